#include "agent/consume/consume_refusal.hpp"

#include <algorithm>
#include <array>

#include "agent/control/control_answers.hpp"
#include "agent_core/client/client_error.hpp"

namespace kelvo_agent::consume {

namespace client = kelvo_agent_core::client;

CoreRefusal CoreRefusal::named(std::string_view code) {
  return CoreRefusal(std::string(code), std::nullopt, std::nullopt);
}

CoreRefusal CoreRefusal::with_cause(std::string_view code, std::string_view cause) {
  return CoreRefusal(std::string(code), std::string(cause), std::nullopt);
}

CoreRefusal CoreRefusal::from(client::ClientError error) {
  if (auto hub = control::hub_refusal_of(error)) {
    if (error.rate_limit() == nullptr) {
      CoreRefusal refused(hub->code, "the hub answered " + std::to_string(hub->status),
                          std::nullopt);
      refused.hub_ = std::move(hub);
      return refused;
    }
    std::string cause = hub->cause
                            ? *hub->cause
                            : "the hub refused this call as over a limit (" + hub->code +
                                  ") without saying which; the pool's consume limits and today's "
                                  "usage are on consume-pool";
    CoreRefusal refused(hub->code, std::move(cause),
                        RefusalLimit{hub->retry_after_seconds, hub->resets_at});
    refused.hub_ = std::move(hub);
    return refused;
  }
  // The fixed sentence only: no transport or decoding detail reaches the cause.
  std::string cause = error.message();
  return CoreRefusal("consume_hub_unreachable", std::move(cause), std::nullopt);
}

std::optional<std::uint16_t> CoreRefusal::hub_fault_status() const {
  if (!hub_ || hub_->status < 500 || hub_->status > 599) return std::nullopt;
  return hub_->status == 503 ? 503 : 502;
}

CoreRefusal CoreRefusal::from_run_start(client::ClientError error) {
  const bool took_nothing = error.nothing_sent() || refused_before_acting(error);
  auto refused = from(std::move(error));
  if (!took_nothing) refused.run_start_ = RunStart::MayHaveStarted;
  return refused;
}

CoreRefusal CoreRefusal::with_run_start(RunStart start) && {
  run_start_ = std::max(run_start_, start);
  return std::move(*this);
}

CoreRefusal CoreRefusal::told_run_start(std::optional<std::string_view> lookup) && {
  if (run_start_ != RunStart::MayHaveStarted) return std::move(*this);
  cause_ = run_may_have_started_text(cause_.value_or(code_), lookup);
  run_start_ = RunStart::Told;
  return std::move(*this);
}

CoreRefusal CoreRefusal::limited(std::string_view code, std::string_view cause,
                                 RefusalLimit limit) {
  return CoreRefusal(std::string(code), std::string(cause), std::move(limit));
}

boost::json::object CoreRefusal::into_socket_response() && {
  if (hub_) {
    std::optional<std::string_view> cause;
    if (cause_) cause = *cause_;
    return control::hub_refusal_response(*hub_, code_, cause);
  }
  if (limit_) {
    std::optional<std::string_view> resets_at;
    if (limit_->resets_at) resets_at = *limit_->resets_at;
    std::optional<std::string_view> cause;
    if (cause_) cause = *cause_;
    return control::error_response_limited(code_, cause, limit_->retry_after_seconds, resets_at);
  }
  if (cause_) return control::error_response_with_cause(code_, *cause_);
  return control::error_response(code_);
}

boost::json::object refusal_from_client(client::ClientError error) {
  return CoreRefusal::from(std::move(error)).into_socket_response();
}

bool refused_before_acting(const client::ClientError& error) {
  if (error.rate_limit() != nullptr) return true;
  const auto* rejection = error.rejection();
  return rejection != nullptr && rejection->status >= 400 && rejection->status <= 499 &&
         rejection->code != client::kUnreadableRefusalCode;
}

bool asks_again(std::string_view code) {
  // A full journal refuses before anything is reserved, once it has made what room it can.
  static constexpr std::array<std::string_view, 4> kAskAgain{
      "consume_hub_unreachable", "app_operation_journal_busy", "app_operation_journal_full",
      "attestation_pins_busy"};
  return std::ranges::find(kAskAgain, code) != kAskAgain.end();
}

bool retry_is_safe(RunStart start, bool over_limit, std::string_view code) {
  return start == RunStart::None && (over_limit || asks_again(code));
}

std::string run_may_have_started_text(std::string said, std::optional<std::string_view> lookup) {
  said += "; the run may have started";
  if (lookup) {
    said += " \u2014 look it up with GET ";
    said += *lookup;
  }
  return said;
}

CoreRefusal sealed_run_unknown() {
  return CoreRefusal::with_cause("sealed_run_unknown", "no key is held for this run");
}

}  // namespace kelvo_agent::consume
