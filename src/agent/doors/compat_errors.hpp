#pragma once

// The error shapes of the model-compatible routes: the OpenAI and Anthropic bodies, the
// converters from a consumption refusal or a gateway refusal. Every body carries the machine
// code so either client can tell refusals apart.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/drain_cause.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent/doors/gateway_http.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_gateway {

enum class Flavour : std::uint8_t { OpenAi, Anthropic };

inline constexpr std::string_view kTrustBasis = "owner-accepted-personal-preview";

boost::json::object openai_error_body(std::string_view code, std::string_view message,
                                      std::optional<std::string_view> param = std::nullopt);
boost::json::object openai_limit_body(std::string_view code, std::string_view message,
                                      const consume::RefusalLimit& limit);
boost::json::object anthropic_error_body(std::uint16_t status, std::string_view code,
                                         std::string_view message);
// The Anthropic error type a status stands for.
std::string_view anthropic_error_type(std::uint16_t status);

Answer openai_refusal(consume::CoreRefusal refused);
Answer anthropic_refusal(consume::CoreRefusal refused);
// A gateway refusal re-shaped for a compatible client; the status is kept.
Answer framed_app_error(const Refusal& refused, Flavour flavour);
Answer refusal_in(consume::CoreRefusal refused, Flavour flavour);

// The gateway's view of a consumption refusal, for `refusal_http`.
CoreRefusalView refusal_view(const consume::CoreRefusal& refused);

// An operation whose outcome cannot be given now: its hub submission is not confirmed yet, its
// run gave nothing within the wait, or the daemon drains. The compatible routes answer it as an
// error: a library that read a success would hand its caller no choices or vectors, and one that
// retried would start a second run.
struct PendingOperation {
  kelvo_support::Uuid operation_id;
  // The operation view's "operation" and "jobId" values, null when absent: a job id means the
  // hub accepted the run.
  boost::json::value operation;
  boost::json::value job_id;
  // Where the app reads the outcome.
  std::string resume;
  // Set when the daemon's drain ended the wait: "daemon_draining" in place of the pending code.
  std::optional<kelvo_agent::DrainCause> drained;
};

inline constexpr std::string_view kPendingCode = "app_operation_pending";
// About one pass of the daemon's reconciler, which settles such submissions.
inline constexpr std::uint64_t kPendingRetryAfterSeconds = 10;

// From an operation's view; the outcome is read on the native operation route.
PendingOperation pending_of(const boost::json::object& view,
                            const kelvo_support::Uuid& operation_id);

// 503 in the flavour's shape with the resume path and operation id, Retry-After and
// "x-should-retry: false"; it says whether the hub accepted the run.
Answer pending_operation_answer(const PendingOperation& pending, Flavour flavour);

// A gateway refusal of a compatible route with an OpenAI "error" object (code, message, type)
// beside its keys, so the libraries show its code and cause; any other answer passes unchanged.
Answer with_openai_error(Answer answer);
// The same refusal with Ollama's "error" text, "<code>: <cause>", beside its keys.
Answer with_ollama_error(Answer answer);

}  // namespace kelvo_agent::app_gateway
