#include "agent/collections/collections.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>

#include "agent/control/control_answers.hpp"
#include "agent/control_router/control_hub_verbs.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::collections {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The daemon loop is not running here: the teach's claim request stays on the control state.
TEST(CollectionsRespond, ATeachRequestsAClaimAndAMissingHubIsUnavailable) {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir dir;
  const fs::path policy = dir.path() / "policy.json";
  std::ofstream(policy) << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
                        << R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,)"
                        << R"("agentAccess":true})";
  fs::permissions(policy, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const auto read = std::make_shared<const contribution::PolicyReading>(
      contribution::load_current_policy(policy));
  kelvo_agent_core::client::ClientOptions options;
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(hub.base_url(), false,
                                                                          hub.ca_pem(), options);
  ASSERT_TRUE(client);
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  auto cell = kelvo_test::hub_access(
      std::move(*client),
      body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body));
  auto state = control::ControlState::create({});
  const std::string id = "a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5";
  hub.script({.method = "POST",
              .path = "/v1/agent/consume/collections",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","state":"queued","collectionId":")" +
                      id + R"(","sourceId":")" + id + R"(","groupId":")" + id +
                      R"(","shardCount":1,"replicaCount":1,"trustBasis":"t"})"});
  hub.script({.method = "POST",
              .path = "/v1/agent/consume/collections/" + id + "/forget",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","state":"forgetting",)"
                      R"("collectionId":")" +
                      id + R"(","holdersNotified":0,"trustBasis":"t"})"});
  auto teach = kelvo_support::json::read<control::CollectionsBody>(
      R"({"sealedFileId":")" + id + R"(","name":"n","collectionId":")" + id + R"("})");
  ASSERT_TRUE(teach);

  const auto forgotten = control::run_awaited(
      [&] { return respond("collections-forget", read, *teach, cell->current(), state); });
  EXPECT_EQ(forgotten.at("status"), "ok");
  EXPECT_FALSE(state->take_flag(control::RequestFlag::Claim));
  const auto taught = control::run_awaited(
      [&] { return respond("collections-teach", read, *teach, cell->current(), state); });
  EXPECT_EQ(taught.at("status"), "ok");
  EXPECT_TRUE(state->take_flag(control::RequestFlag::Claim));
  EXPECT_TRUE(state->wake().take_permit());

  // A teach the hub refuses raises nothing.
  hub.reset();
  hub.script({.method = "POST",
              .path = "/v1/agent/consume/collections",
              .status = 409,
              .body = R"({"code":"collection_busy"})"});
  const auto refused = control::run_awaited(
      [&] { return respond("collections-teach", read, *teach, cell->current(), state); });
  EXPECT_EQ(refused.at("cause"), "the hub answered 409 collection_busy");
  EXPECT_FALSE(state->take_flag(control::RequestFlag::Claim));

  for (const char* verb : {"collections-list", "collections-frob"}) {
    const auto unlinked = control::run_awaited(
        [&] { return respond(verb, read, std::nullopt, std::nullopt, state); });
    EXPECT_EQ(unlinked, control::error_response_with_cause(
                            "collections_unavailable",
                            "the daemon has no hub client (not joined, or started without a "
                            "control-plane URL)"));
  }
}

}  // namespace
}  // namespace kelvo_agent::collections
