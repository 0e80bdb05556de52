#include "agent/control/hub_refusal.hpp"

#include "agent/control/control_answers.hpp"
#include "agent_core/client/client_error.hpp"

namespace kelvo_agent::control {

std::optional<HubRefusal> hub_refusal_of(const kelvo_agent_core::client::ClientError& error) {
  if (const auto* rejection = error.rejection()) {
    return HubRefusal{rejection->status, rejection->code, std::nullopt,
                      rejection->retry_after_seconds, rejection->resets_at};
  }
  if (const auto* limit = error.rate_limit()) {
    return HubRefusal{429, limit->code, limit->cause, limit->retry_after_seconds, limit->resets_at};
  }
  return std::nullopt;
}

boost::json::object hub_refusal_response(const HubRefusal& hub, std::string_view code,
                                         std::optional<std::string_view> cause) {
  std::optional<std::string_view> resets_at;
  if (hub.resets_at) resets_at = *hub.resets_at;
  auto answer = error_response_limited(code, cause, hub.retry_after_seconds, resets_at);
  answer["hubCode"] = hub.code;
  answer["hubStatus"] = hub.status;
  return answer;
}

}  // namespace kelvo_agent::control
