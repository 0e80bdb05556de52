// A refusal the hub gives, as every verb family that asks the hub answers it: the hub's code,
// status, retry time and reset time reach the control answer, under the family's own code where
// its verbs keep one. Through a real control socket against the fake hub over TLS, and through
// the app operations' hub submission.

#include "agent/control/hub_refusal.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/app_operations/app_operation_execution.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_client.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/client/client_error.hpp"
#include "live_control_server.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"

namespace kelvo_agent::control::hub_refusal_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_agent_core::client::AgentClient;
using kelvo_agent_core::client::ClientError;

const std::string kDeviceCredential =
    "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q');

// What the hub answers: its status and its error envelope.
struct HubSaid {
  const char* name;
  std::uint16_t status;
  std::string code;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> resets_at;

  std::string body() const {
    bj::object envelope{{"code", code}};
    if (retry_after_seconds) envelope["retryAfterSeconds"] = *retry_after_seconds;
    if (resets_at) envelope["resetsAt"] = *resets_at;
    return bj::serialize(envelope);
  }
};

const std::vector<HubSaid>& hub_refusals() {
  static const std::vector<HubSaid> said = {
      {"over a limit", 429, "daily_tokens", 30, "2030-01-01T00:00:00Z"},
      {"busy", 503, "hub_busy", 7, "2030-01-01T00:05:00Z"},
      {"forbidden", 403, "pool_forbidden", std::nullopt, std::nullopt},
  };
  return said;
}

// The answer holds what the hub said, under `code`.
void expect_hub_words(const bj::object& answer, const HubSaid& hub, const std::string& code) {
  EXPECT_EQ(answer.at("status"), "refused") << bj::serialize(answer);
  EXPECT_EQ(answer.at("code"), bj::value(code)) << bj::serialize(answer);
  EXPECT_EQ(answer.at("hubCode"), bj::value(hub.code)) << bj::serialize(answer);
  EXPECT_EQ(answer.at("hubStatus"), bj::value(hub.status)) << bj::serialize(answer);
  if (hub.retry_after_seconds) {
    EXPECT_EQ(answer.at("retryAfterSeconds"), bj::value(*hub.retry_after_seconds))
        << bj::serialize(answer);
  } else {
    EXPECT_FALSE(answer.contains("retryAfterSeconds")) << bj::serialize(answer);
  }
  if (hub.resets_at) {
    EXPECT_EQ(answer.at("resetsAt"), bj::value(*hub.resets_at)) << bj::serialize(answer);
  } else {
    EXPECT_FALSE(answer.contains("resetsAt")) << bj::serialize(answer);
  }
}

std::shared_ptr<HubAccessCell> access_to(const kelvo_test::FakeHub& hub) {
  kelvo_agent_core::client::ClientOptions options;
  options.limits.connect = std::chrono::milliseconds(5000);
  options.limits.exchange = std::chrono::milliseconds(5000);
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto client =
      AgentClient::new_with_ca_bundle(hub.base_url(), false, hub.ca_pem(), std::move(options));
  if (!client) throw std::runtime_error(client.error().message());
  return kelvo_test::hub_access(std::move(*client), kDeviceCredential);
}

TEST(HubRefusal, EveryFamilyOnTheSocketKeepsTheHubsCodeStatusAndTimes) {
  struct Family {
    const char* verb;
    const char* path;                 // the hub route its verb asks, with GET
    std::optional<std::string> code;  // the family's own code for a hub refusal; none: the hub's
    // The family's own code for a hub limit, where it differs from its refusal's.
    std::optional<std::string> limit_code = std::nullopt;
  };
  const std::vector<Family> families = {
      {"bots-list", "/v1/agent/bots", "bots_refused"},
      {"collections-list", "/v1/agent/consume/collections", "collections_refused",
       "collections_unavailable"},
      {"site-keys-list", "/v1/agent/site-keys", "site_keys_refused"},
      {"crews-connections-list", "/v1/agent/provider-connections", "crews_hub_refused"},
      {"consume-pool", "/v1/agent/consume/pool", std::nullopt},
      {"account-status", "/v1/agent/account", std::nullopt},
  };
  kelvo_test::FakeHub hub;
  kelvo_test::LiveControlServer server({}, {}, access_to(hub));
  std::ofstream(server.policy_path())
      << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      << R"("onlyOnAc":false,"minBatteryPercent":0,"agentAccess":true})";
  fs::permissions(server.policy_path(), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  for (const auto& said : hub_refusals()) {
    for (const auto& family : families) {
      SCOPED_TRACE(std::string(family.verb) + ", " + said.name);
      hub.script(
          {.method = "GET", .path = family.path, .status = said.status, .body = said.body()});
      auto answer = control_client::request(
          server.path(),
          bj::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", family.verb}},
          std::chrono::seconds(20), 1 << 20);
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      const auto& code = said.status == 429 && family.limit_code ? family.limit_code : family.code;
      expect_hub_words(answer->as_object(), said, code.value_or(said.code));
    }
  }
}

// The hub submission of an app operation keeps a refusal the hub gave before acting (a limit, or
// a 4xx in its envelope); a server error leaves the post in doubt and is no refusal.
TEST(HubRefusal, AnAppOperationsHubRefusalKeepsTheHubsCodeStatusAndTimes) {
  for (const auto& said : hub_refusals()) {
    SCOPED_TRACE(said.name);
    const auto error = kelvo_agent_core::client::classify_rejection(said.status, {}, said.body());
    auto refused = app_operation_execution::hub_refusal(error);
    if (said.status >= 500) {
      EXPECT_FALSE(refused.has_value());
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    expect_hub_words(std::move(*refused).into_socket_response(), said, said.code);
  }
}

// What the converter takes from the hub client's error, and what it leaves to the family.
TEST(HubRefusal, OnlyTheHubsOwnAnswerIsARefusalOfTheHub) {
  EXPECT_EQ(hub_refusal_of(ClientError::rejected(409, "conflict", 3, "2030-01-01T00:00:00Z")),
            (HubRefusal{409, "conflict", std::nullopt, 3, "2030-01-01T00:00:00Z"}));
  EXPECT_EQ(hub_refusal_of(ClientError::rate_limited({"slow_down", "busy", 30, std::nullopt})),
            (HubRefusal{429, "slow_down", "busy", 30, std::nullopt}));
  EXPECT_FALSE(hub_refusal_of(ClientError::with_underlying(
      kelvo_agent_core::client::ClientErrorKind::Transport, "connection reset")));
  EXPECT_FALSE(hub_refusal_of(ClientError::protocol(
      kelvo_agent_core::protocol::ProtocolError::UnsupportedContractVersion)));
  EXPECT_EQ(
      hub_refusal_response(HubRefusal{409, "conflict", std::nullopt, std::nullopt, std::nullopt},
                           "bots_refused", "conflict"),
      (bj::object{{"schemaVersion", "kelvo.agent-control/1"},
                  {"status", "refused"},
                  {"code", "bots_refused"},
                  {"cause", "conflict"},
                  {"hubCode", "conflict"},
                  {"hubStatus", 409}}));
}

}  // namespace
}  // namespace kelvo_agent::control::hub_refusal_test
