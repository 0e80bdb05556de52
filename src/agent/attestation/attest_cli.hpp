#pragma once

// The `attest` command: the owner's view of the attestation key, and the enrolment ceremony.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "agent/attestation/attestation_identity.hpp"
#include "agent/base/command_error.hpp"

namespace kelvo_agent::attest_cli {

inline constexpr std::string_view kUsage =
    "usage: lumaveste-agent attest enroll --confirm <node-id> [--custody software-key] | attest "
    "status";

// The words after "attest".
boost::asio::awaitable<Outcome> command(std::vector<std::string> arguments);
boost::asio::awaitable<Outcome> enroll(std::string confirmation, std::string custody);

// The parent directory of KELVO_AGENT_STATE_PATH.
std::expected<std::filesystem::path, CommandError> state_directory();

Outcome status();
// The status record of the custody in `state_dir`, with the given sensing of the running code.
Outcome status_at(const std::filesystem::path& state_dir,
                  const attestation_identity::RunningCodeIdentity& running, std::ostream& out);

}  // namespace kelvo_agent::attest_cli
