#pragma once

// The `app-url` command: the gateway's base URL, from the discovery file the daemon writes.

#include <expected>
#include <string>

#include "support/environment.hpp"

namespace kelvo_agent::app_gateway {

// "http://127.0.0.1:<port>/v1", or the error text the command prints.
std::expected<std::string, std::string> app_url(
    const kelvo_support::environment::EnvLookup& environment =
        kelvo_support::environment::process_environment());

}  // namespace kelvo_agent::app_gateway
