#pragma once

// The daemon's "readiness" verb: gathers the facts under their time limits and answers the
// record.

#include <chrono>
#include <memory>
#include <string_view>
#include <variant>

#include "agent/control/control.hpp"
#include "agent/readiness/readiness.hpp"
#include "agent_core/client/client_error.hpp"
#include "agent_core/protocol/consumer_records.hpp"

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::readiness {

inline constexpr std::chrono::seconds kHubReadLimit{4};
inline constexpr std::string_view kNoHubClient = "the daemon has no hub client";

// A read whose limit ran out.
Unreachable timed_out(std::chrono::seconds limit = kHubReadLimit);
// A failed read: refusals keep their status and code, rate limits become 429.
std::variant<Refused, Unreachable> failed_read(const kelvo_agent_core::client::ClientError& error);

// The pool's model listing as the fold reads it.
ModelsRead models_read(const kelvo_agent_core::protocol::ConsumeModelsResponse& response);

// The verb after the router's gates; `hub` is none when the daemon holds no hub client.
control::AwaitedAnswer respond(control::ControlState& state,
                               std::shared_ptr<control::HubAccessCell> hub);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::readiness
