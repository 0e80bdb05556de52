#pragma once

// The app gateway's router over a real control state and registry, without sockets: a request
// head and body bytes in, the answer out. Tokens are minted through the real connect flow.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "support/device_credential.hpp"
#include "support/hub_access.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_test {

// The body the router reads, with the connection's length rules.
class StringBody final : public kelvo_agent::app_gateway::BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<kelvo_agent::app_gateway::BodyRead> read(
      std::optional<std::uint64_t> content_length, std::uint64_t cap) override {
    namespace gw = kelvo_agent::app_gateway;
    ++reads;
    if (auto refused = gw::body_refusal(content_length, cap)) co_return std::move(*refused);
    if (bytes_.size() < *content_length) co_return gw::body_truncated();
    co_return bytes_.substr(0, static_cast<std::size_t>(*content_length));
  }
  int reads = 0;

 private:
  std::string bytes_;
};

struct RouteReply {
  int status = 0;
  boost::json::value body;
  // The answer's head says "x-should-retry: false".
  bool no_retry = false;
  std::string code() const {
    const auto* object = body.if_object();
    const auto* code = object == nullptr ? nullptr : object->if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->get_string()) : "(none)";
  }
  std::string cause() const {
    const auto* cause = body.as_object().if_contains("cause");
    return cause != nullptr ? std::string(cause->get_string()) : "(none)";
  }
};

struct GatewayRouteBed {
  TempDir root;
  std::filesystem::path policy = root.path() / "policy.json";
  std::shared_ptr<kelvo_agent::control::ControlState> state;
  kelvo_agent::daemon::AppGatewayContext context;

  explicit GatewayRouteBed(kelvo_agent::control::ControlStateOptions options = {}) {
    options.state_dir = root.path();
    state = kelvo_agent::control::ControlState::create(std::move(options));
    write_policy(R"(,"appConnections":true)");
    context = kelvo_agent::daemon::AppGatewayContext{
        .control = state,
        .drain = kelvo_agent::daemon::DrainSignals::never(),
        .policy_path = policy,
        .theater_policy_path = std::nullopt,
        .nonce = "n",
        .port = 1,
        .hub = nullptr,
        .blocking = nullptr};
  }

  void write_policy(const std::string& more) const {
    std::ofstream(policy, std::ios::trunc)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
           R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0)"
        << more << "}";
    std::filesystem::permissions(
        policy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace);
  }

  // A hub client at `base_url` (trusting `ca_pem`), so the caller checks find one.
  void with_hub(const std::string& base_url, std::optional<std::string> ca_pem = std::nullopt) {
    kelvo_agent_core::client::ClientOptions options;
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
    auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(
        base_url, false, ca_pem ? std::optional<std::string_view>(*ca_pem) : std::nullopt,
        options);
    if (!client) throw std::runtime_error("the test hub client does not build");
    context.hub = hub_access(std::move(*client), device_credential_text());
  }

  // A token the owner approved and the app picked up.
  kelvo_agent::apps::PollDelivered connect(const std::vector<std::string>& scopes) {
    auto& apps = state->apps();
    auto ticket = apps.create_ask("App", scopes);
    EXPECT_TRUE(ticket);
    EXPECT_TRUE(apps.approve(ticket->request_id));
    auto outcome = apps.poll(ticket->request_id, ticket->poll_secret);
    EXPECT_TRUE(std::holds_alternative<kelvo_agent::apps::PollDelivered>(outcome));
    return std::get<kelvo_agent::apps::PollDelivered>(outcome);
  }

  // `target` may carry a query; `token` empty sends no Authorization.
  RouteReply send(std::string method, const std::string& target, const std::string& token,
                  std::optional<std::string> body = std::nullopt) {
    namespace gw = kelvo_agent::app_gateway;
    gw::RequestHead head;
    head.method = std::move(method);
    const auto question = target.find('?');
    head.path = target.substr(0, question);
    if (question != std::string::npos) head.query = target.substr(question + 1);
    if (!token.empty()) head.authorization = "Bearer " + token;
    if (body) head.content_length = body->size();
    return send_head(head, body.value_or(""));
  }

  RouteReply send_head(const kelvo_agent::app_gateway::RequestHead& head,
                       const std::string& bytes = {}) {
    namespace gw = kelvo_agent::app_gateway;
    boost::asio::io_context io;
    StringBody body(bytes);
    auto answer =
        boost::asio::co_spawn(io, gw::dispatch(head, body, context), boost::asio::use_future);
    io.run();
    last_body_reads = body.reads;
    const auto result = answer.get();
    const auto* json = std::get_if<gw::JsonAnswer>(&result);
    RouteReply reply;
    if (json == nullptr) return reply;
    reply.status = json->status;
    reply.body = json->body;
    reply.no_retry = json->hints.no_retry;
    return reply;
  }

  int last_body_reads = 0;
};

}  // namespace kelvo_test
