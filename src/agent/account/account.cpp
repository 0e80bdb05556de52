// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/account/account.hpp"

#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/hub_refusal.hpp"
#include "agent_core/client/client.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::account {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_agent_core::client::ClientError;
using kelvo_agent_core::client::ClientErrorKind;

bj::value raw(const protocol::RawJson& json) {
  return kelvo_support::json::value_from_compact(json.compact);
}

bj::object status_answer(const protocol::AgentAccountStatusResponse& status) {
  return control::ok_response(bj::object{
      {"accountAccessEnabled", status.account_access_enabled},
      {"linked", status.linked},
      {"account", status.account ? raw(*status.account) : bj::value(nullptr)},
      {"pageUrl", status.page_url},
      {"signIn", status.sign_in},
      {"labels", raw(status.labels)},
  });
}

bj::object link_code_answer(const protocol::AgentAccountLinkCodeResponse& code) {
  return control::ok_response(bj::object{
      {"linkCode", code.link_code.view()},
      {"linkCodePrinted", code.link_code_printed},
      {"pageUrl", code.page_url},
      {"expiresAt", code.expires_at},
      {"labels", raw(code.labels)},
  });
}

bj::object recovery_code_answer(const protocol::AgentAccountRecoveryCodeResponse& code) {
  return control::ok_response(bj::object{
      {"accountId", code.account_id.to_string()},
      {"recoveryCode", code.recovery_code.view()},
      {"recoveryCodePrinted", code.recovery_code_printed},
      {"issuedAt", code.issued_at},
      {"replaces", code.replaces},
      {"labels", raw(code.labels)},
  });
}

}  // namespace

bj::object identity_clause(const protocol::AgentAccountStatusResponse& status) {
  bj::value account = status.account ? raw(*status.account) : bj::value(nullptr);
  const auto* object = account.if_object();
  const auto copied = [&](std::string_view key) {
    const auto* member = object != nullptr ? object->if_contains(key) : nullptr;
    return member != nullptr ? *member : bj::value(nullptr);
  };
  return bj::object{
      {"accountAccessEnabled", status.account_access_enabled},
      {"accountId", copied("accountId")},
      {"available", true},
      {"displayName", copied("displayName")},
      {"linked", status.linked},
      {"pageUrl", status.page_url},
      {"proof", copied("proof")},
      {"status", copied("status")},
  };
}

bj::object refusal(const ClientError& error) {
  const auto hub = control::hub_refusal_of(error);
  if (!hub) return control::error_response_with_cause("account_hub_unreachable", error.message());
  if (error.rate_limit() != nullptr) {
    return control::hub_refusal_response(*hub, hub->code, hub->cause);
  }
  if (hub->status == 404 && hub->code != "pool_not_found" && hub->code != "account_not_linked") {
    return control::hub_refusal_response(
        *hub, "account_unavailable",
        "the hub has no account surface configured (its KELVO_ACCOUNT_RP_ID and "
        "KELVO_ACCOUNT_ORIGINS)");
  }
  return control::hub_refusal_response(*hub, hub->code,
                                       "the hub answered " + std::to_string(hub->status));
}

boost::asio::awaitable<bj::object> respond(std::string verb,
                                           std::shared_ptr<control::ControlState> state,
                                           std::optional<control::HubAccess> hub) {
  if (!hub) co_return control::error_response_with_cause("account_unavailable", kNoHubClientCause);
  const auto& client = hub->client();
  if (verb == "account-status") {
    auto status = co_await client.account_status(hub->credential());
    if (!status) co_return refusal(status.error());
    state->set_identity_account(identity_clause(*status));
    co_return status_answer(*status);
  }
  if (verb == "account-link-code") {
    auto code = co_await client.create_account_link_code(hub->credential());
    if (!code) co_return refusal(code.error());
    co_return link_code_answer(*code);
  }
  if (verb == "account-recovery-code") {
    auto code = co_await client.issue_account_recovery_code(hub->credential());
    if (!code) co_return refusal(code.error());
    co_return recovery_code_answer(*code);
  }
  co_return control::error_response("unknown_control_verb");
}

boost::asio::awaitable<void> refresh_identity(control::HubAccess hub,
                                              std::shared_ptr<control::ControlState> state) {
  // Held weakly across the exchange: the control state's last owner joins its threads when it
  // lets go, which must not fall to this task on an io thread after the daemon has ended.
  const std::weak_ptr<control::ControlState> held = std::exchange(state, nullptr);
  auto status = co_await hub.client().account_status(hub.credential());
  if (const auto live = held.lock()) {
    live->set_identity_account(status ? bj::value(identity_clause(*status))
                                      : bj::value(bj::object{{"available", false}}));
  }
}

}  // namespace kelvo_agent::account
