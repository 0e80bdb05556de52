#pragma once

// The consume verbs that put batch work at the hub: a WebAssembly module or a native job spec,
// its input files one after another, the workload and a job group of one shard per input.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "agent/consume/consume_context.hpp"
#include "agent/control/consume_body.hpp"

namespace kelvo_agent::consume {

boost::asio::awaitable<boost::json::object> submit_wasm_verb(ConsumeContext context,
                                                             std::optional<ConsumeBody> body);
boost::asio::awaitable<boost::json::object> submit_native_verb(ConsumeContext context,
                                                               std::optional<ConsumeBody> body);

// The native job spec a submission uploads, as compact JSON in its declared key order.
std::string native_spec_json(const ConsumeBody& body);

}  // namespace kelvo_agent::consume
