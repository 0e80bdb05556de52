// "app-revoke" records every revocation the owner makes, even of a token whose name the registry
// no longer holds.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/apps/app_verbs.hpp"
#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_request.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace bj = boost::json;
using kelvo_support::Uuid;

const Uuid kRevokeVerbPool = *Uuid::parse("00000000-0000-4000-8000-0000000000c2");

kelvo_agent::control::ControlRequest revoke_request(const Uuid& token_id) {
  kelvo_agent::control::ControlRequest request;
  request.app = kelvo_agent::control::AppBody{};
  request.app->token_id = token_id.to_string();
  return request;
}

std::string revoked_event(kelvo_agent::control::ControlState& state, const Uuid& token_id,
                          bj::object& answer) {
  testing::internal::CaptureStdout();
  auto answered = kelvo_agent::apps::respond("app-revoke", revoke_request(token_id), state);
  const auto events = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answered);
  if (answered) answer = std::move(*answered);
  return events;
}

TEST(AppRevokeVerb, ASecondRevocationOfATokenWithLiveWorkNamesNoApp) {
  kelvo_test::TempDir dir;
  kelvo_agent::control::ControlStateOptions options;
  options.node_id = *Uuid::parse("00000000-0000-4000-8000-00000000000b");
  options.state_dir = dir.path();
  options.app_operations = true;
  const auto state = kelvo_agent::control::ControlState::create(std::move(options));
  auto ask = state->apps().create_ask("render app", {"jobs"});
  ASSERT_TRUE(ask.has_value());
  auto approved = state->approve_app(ask->request_id);
  ASSERT_TRUE(approved.has_value()) << approved.error();
  const Uuid token = approved->first;
  (void)state->apps().poll(ask->request_id, ask->poll_secret);
  auto journal = state->operation_authority()->operations();
  ASSERT_TRUE(journal.has_value());
  // One operation the hub may hold keeps the token in the journal after the registry forgets it.
  auto reserved = (*journal)->reserve_intent({token, kRevokeVerbPool, std::nullopt,
                                              "sha256:" + std::string(64, 'e'),
                                              ops::app_operation_now_ms(),
                                              ops::OperationKind::JobGroup, std::nullopt});
  ASSERT_TRUE(reserved.has_value());
  const auto fresh = std::get<ops::NewReservation>(*reserved);
  ops::PreparedJobGroup group;
  group.workload_id = Uuid::generate_v4();
  group.workload_name = "render.tiles-2";
  group.module_digest = "sha256:" + std::string(64, '1');
  group.max_runtime_seconds = 60;
  group.shards = {{"sha256:" + std::string(64, '2'), 10}};
  group.max_attempts = 3;
  ASSERT_TRUE((*journal)->commit_preparation(fresh.operation_id, 1, fresh.hub_idempotency_key,
                                             group, ops::app_operation_now_ms()));
  ASSERT_TRUE((*journal)->begin_submit(fresh.operation_id, kRevokeVerbPool,
                                       ops::app_operation_now_ms()));

  bj::object answer;
  auto events = revoked_event(*state, token, answer);
  EXPECT_EQ(answer.at("cancellationPending"), true) << bj::serialize(answer);
  EXPECT_NE(events.find(R"("appName":"render app")"), std::string::npos) << events;

  events = revoked_event(*state, token, answer);
  EXPECT_EQ(answer.at("status"), "ok") << bj::serialize(answer);
  EXPECT_NE(events.find(R"("event":"app-connection-revoked")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("appName":null)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("appNameVerified":false)"), std::string::npos) << events;
}

}  // namespace
