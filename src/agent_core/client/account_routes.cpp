// The route methods of AgentClient for the account and its actors: account codes, agent
// instances, provider connections and usage, bots and site keys.

#include <string>

// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_core/client/client.hpp"
#include "agent_core/client/decode.hpp"
#include "agent_core/client/route_calls.hpp"

namespace kelvo_agent_core::client {
namespace json = kelvo_support::json;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Uuid;
using namespace route_calls;

namespace {

using Check = std::expected<void, protocol::ProtocolError>;

// A receipt's check with its expected status word.
template <class Receipt>
struct ExpectingWord {
  std::string_view word;
  Check operator()(const Receipt& receipt) const { return receipt.validate(word); }
};

struct OwnCheck {
  template <class Record>
  Check operator()(const Record& record) const {
    return record.validate();
  }
};

// A receipt about another identity than the one asked for is no answer to the call.
Check about(const Uuid& answered, const Uuid& asked) {
  if (answered != asked) return std::unexpected(protocol::ProtocolError::UnexpectedCrewsAnswer);
  return {};
}

}  // namespace

AgentClient::Result<protocol::AgentAccountStatusResponse> AgentClient::account_status(
    const Credential& credential) const {
  const Call call = get("v1/agent/account", &credential);
  co_return co_await exchange_tagged<protocol::AgentAccountStatusResponse>(*this, call, 200);
}

AgentClient::Result<protocol::AgentAccountLinkCodeResponse> AgentClient::create_account_link_code(
    const Credential& credential) const {
  const Call call = post("v1/agent/account/link-codes", &credential, std::nullopt);
  co_return co_await exchange_tagged<protocol::AgentAccountLinkCodeResponse>(*this, call, 201);
}

AgentClient::Result<protocol::AgentAccountRecoveryCodeResponse>
AgentClient::issue_account_recovery_code(const Credential& credential) const {
  const Call call = post("v1/agent/account/recovery-code", &credential, std::nullopt);
  co_return co_await exchange_tagged<protocol::AgentAccountRecoveryCodeResponse>(*this, call, 201);
}

AgentClient::Result<protocol::AgentInstancesResponse> AgentClient::list_agent_instances(
    const Credential& credential) const {
  const Call call = get("v1/agent/agent-instances", &credential);
  const OwnCheck check;
  co_return co_await exchange_crews<protocol::AgentInstancesResponse>(*this, call, check);
}

AgentClient::Result<protocol::AgentInstanceReceipt> AgentClient::create_agent_instance(
    const Credential& credential, const protocol::AgentInstanceCreateRequest& request) const {
  const Call call = post("v1/agent/agent-instances", &credential, json::write(request));
  const ExpectingWord<protocol::AgentInstanceReceipt> check{"created"};
  co_return co_await exchange_crews<protocol::AgentInstanceReceipt>(*this, call, check);
}

AgentClient::Result<protocol::AgentInstanceReceipt> AgentClient::set_agent_ceiling(
    const Credential& credential, const Uuid& instance_id,
    const protocol::AgentInstanceCeilingRequest& request) const {
  const Call call = post(route_with("v1/agent/agent-instances/", instance_id, "/ceiling"),
                         &credential, json::write(request));
  const auto check = [asked = instance_id](const protocol::AgentInstanceReceipt& receipt) -> Check {
    if (auto valid = receipt.validate("set"); !valid) return valid;
    return about(receipt.instance.instance_id, asked);
  };
  co_return co_await exchange_crews<protocol::AgentInstanceReceipt>(*this, call, check);
}

AgentClient::Result<protocol::AgentInstanceRemoveReceipt> AgentClient::remove_agent_instance(
    const Credential& credential, const Uuid& instance_id) const {
  const Call call = post(route_with("v1/agent/agent-instances/", instance_id, "/remove"),
                         &credential, json::write(protocol::CrewsBareRequest{}));
  const auto check = [asked = instance_id](const protocol::AgentInstanceRemoveReceipt& receipt) {
    if (auto valid = receipt.validate(); !valid) return valid;
    return about(receipt.instance_id, asked);
  };
  co_return co_await exchange_crews<protocol::AgentInstanceRemoveReceipt>(*this, call, check);
}

AgentClient::Result<protocol::ProviderConnectionsResponse> AgentClient::list_provider_connections(
    const Credential& credential) const {
  const Call call = get("v1/agent/provider-connections", &credential);
  const OwnCheck check;
  co_return co_await exchange_crews<protocol::ProviderConnectionsResponse>(*this, call, check);
}

AgentClient::Result<protocol::ProviderConnectionRegisterReceipt>
AgentClient::register_provider_connection(
    const Credential& credential,
    const protocol::ProviderConnectionRegisterRequest& request) const {
  const Call call = post("v1/agent/provider-connections", &credential, json::write(request));
  const OwnCheck check;
  co_return co_await exchange_crews<protocol::ProviderConnectionRegisterReceipt>(*this, call,
                                                                                 check);
}

AgentClient::Result<protocol::ProviderWindowReceipt> AgentClient::anchor_provider_window(
    const Credential& credential, const Uuid& connection_id,
    const protocol::ProviderAnchorRequest& request) const {
  const Call call = post(route_with("v1/agent/provider-connections/", connection_id, "/anchor"),
                         &credential, json::write(request));
  const ExpectingWord<protocol::ProviderWindowReceipt> check{"anchored"};
  co_return co_await exchange_crews<protocol::ProviderWindowReceipt>(*this, call, check);
}

AgentClient::Result<protocol::ProviderConnectionRevokeReceipt>
AgentClient::revoke_provider_connection(const Credential& credential,
                                        const Uuid& connection_id) const {
  const Call call = post(route_with("v1/agent/provider-connections/", connection_id, "/revoke"),
                         &credential, json::write(protocol::CrewsBareRequest{}));
  const auto check = [asked =
                          connection_id](const protocol::ProviderConnectionRevokeReceipt& receipt) {
    if (auto valid = receipt.validate(); !valid) return valid;
    return about(receipt.connection_id, asked);
  };
  co_return co_await exchange_crews<protocol::ProviderConnectionRevokeReceipt>(*this, call, check);
}

AgentClient::Result<protocol::ProviderUsageVerdict> AgentClient::report_provider_usage(
    const Credential& credential, const protocol::ProviderUsageReport& report) const {
  const Call call = post("v1/agent/provider-usage", &credential, json::write(report));
  const OwnCheck check;
  co_return co_await exchange_crews<protocol::ProviderUsageVerdict>(*this, call, check);
}

AgentClient::Result<protocol::BotsResponse> AgentClient::list_bots(
    const Credential& credential) const {
  const Call call = get("v1/agent/bots", &credential);
  co_return co_await exchange_tagged<protocol::BotsResponse>(*this, call, 200);
}

AgentClient::Result<protocol::BotCreateReceipt> AgentClient::create_bot(
    const Credential& credential, const protocol::BotCreateRequest& request) const {
  const Call call = post("v1/agent/bots", &credential, json::write(request));
  co_return co_await exchange_tagged<protocol::BotCreateReceipt>(*this, call, 201);
}

AgentClient::Result<protocol::BotUpdateReceipt> AgentClient::update_bot(
    const Credential& credential, const Uuid& bot_id,
    const protocol::BotUpdateRequest& request) const {
  const Call call = patch(route_with("v1/agent/bots/", bot_id), &credential, json::write(request));
  co_return co_await exchange_tagged<protocol::BotUpdateReceipt>(*this, call, 200);
}

AgentClient::Result<protocol::BotRevokeReceipt> AgentClient::revoke_bot(
    const Credential& credential, const Uuid& bot_id) const {
  const Call call =
      post(route_with("v1/agent/bots/", bot_id, "/revoke"), &credential, std::nullopt);
  co_return co_await exchange_tagged<protocol::BotRevokeReceipt>(*this, call, 200);
}

AgentClient::Result<protocol::SiteKeysResponse> AgentClient::list_site_keys(
    const Credential& credential) const {
  const Call call = get("v1/agent/site-keys", &credential);
  co_return co_await exchange_tagged<protocol::SiteKeysResponse>(*this, call, 200);
}

AgentClient::Result<protocol::SiteKeyCreateReceipt> AgentClient::create_site_key(
    const Credential& credential, const protocol::SiteKeyCreateRequest& request) const {
  const Call call = post("v1/agent/site-keys", &credential, json::write(request));
  co_return co_await exchange_tagged<protocol::SiteKeyCreateReceipt>(*this, call, 201);
}

AgentClient::Result<protocol::SiteKeyRevokeReceipt> AgentClient::revoke_site_key(
    const Credential& credential, const Uuid& key_id) const {
  const Call call =
      post(route_with("v1/agent/site-keys/", key_id, "/revoke"), &credential, std::nullopt);
  co_return co_await exchange_tagged<protocol::SiteKeyRevokeReceipt>(*this, call, 202);
}

}  // namespace kelvo_agent_core::client
