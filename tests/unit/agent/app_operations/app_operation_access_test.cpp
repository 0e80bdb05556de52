#include <gtest/gtest.h>

#include <chrono>

#include "agent/app_operations/app_operation_access.hpp"
#include "support/app_operation_bed.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace exec = kelvo_agent::app_operation_execution;
using kelvo_agent::app_operation_access::AppOperationAccess;
using kelvo_support::Uuid;

struct AccessBed : kelvo_test::AppOperationBed {
  Uuid token = connect({"jobs"});

  std::expected<AppOperationAccess, kelvo_agent::consume::CoreRefusal> bind(
      const Uuid& caller, const Uuid& remote,
      std::optional<std::pair<Uuid, Uuid>> expected = std::nullopt,
      ops::OperationKind kind = ops::OperationKind::JobGroup) {
    return run(AppOperationAccess::bind(policy, context, caller, remote, expected, kind));
  }

  // A job group the hub holds, and its group id.
  std::pair<kelvo_agent::app_operation_session::AppOperationSession, Uuid> active(
      const std::string& key) {
    auto session = committed(token, key, 2);
    auto outcome = post(session);
    const auto& submitted = std::get<exec::SubmittedOperation>(outcome);
    return {session, std::get<exec::SubmittedJobGroup>(submitted).group_id};
  }
};

TEST(AppOperationAccess, BindFindsOnlyTheCallersOwnOperationByItsHubId) {
  AccessBed bed;
  const Uuid other = bed.connect({"jobs"});
  auto [session, group] = bed.active("access-bind-00001");
  auto [second, second_group] = bed.active("access-bind-00002");

  struct Case {
    const char* name;
    Uuid caller;
    Uuid remote;
    std::optional<std::pair<Uuid, Uuid>> expected;
    ops::OperationKind kind;
    std::string code;
  };
  const std::vector<Case> cases{
      {"nil token", Uuid(), group, std::nullopt, ops::OperationKind::JobGroup,
       "app_operation_unknown"},
      {"nil remote", bed.token, Uuid(), std::nullopt, ops::OperationKind::JobGroup,
       "app_operation_unknown"},
      {"another app's group", other, group, std::nullopt, ops::OperationKind::JobGroup,
       "app_operation_unknown"},
      {"unknown group", bed.token, Uuid::generate_v4(), std::nullopt,
       ops::OperationKind::JobGroup, "app_operation_unknown"},
      {"expected names another operation", bed.token, group,
       std::pair{second.operation_id(), second.pool_id()}, ops::OperationKind::JobGroup,
       "app_operation_unknown"},
      {"kind needs a scope the app lacks", bed.token, group, std::nullopt,
       ops::OperationKind::LlmRun, "app_scope_missing"},
  };
  for (const auto& c : cases) {
    auto refused = bed.bind(c.caller, c.remote, c.expected, c.kind);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code(), c.code) << c.name;
  }
  auto bound = bed.bind(bed.token, group, std::pair{session.operation_id(), session.pool_id()});
  ASSERT_TRUE(bound.has_value()) << bound.error().code();
  EXPECT_EQ(bound->operation_id(), session.operation_id());
  EXPECT_EQ(bound->check_output()->phase, "active");
  EXPECT_EQ(std::get<ops::JobGroupBinding>(*bound->exact_remote_binding()).group_id, group);
  EXPECT_EQ(bound->model_digest().error().code(), "app_operation_unknown");
  EXPECT_EQ(bound->embedding_shape().error().code(), "app_operation_unknown");
}

TEST(AppOperationAccess, APoolViewThatNoLongerMatchesRefusesTheBinding) {
  AccessBed bed;
  auto [session, group] = bed.active("access-pool-00001");
  const std::vector<std::pair<std::string, std::string>> views{
      {R"({"schemaVersion":"kelvo.contracts/1","poolId":")" + Uuid::generate_v4().to_string() +
           R"(","generatedAt":"2026-01-01T00:00:00Z","pool":{},"labels":{}})",
       "app_operation_pool_changed"},
      {R"({"schemaVersion":"kelvo.contracts/1","poolId":"00000000-0000-0000-0000-000000000000",)"
       R"("generatedAt":"2026-01-01T00:00:00Z","pool":{},"labels":{}})",
       "app_operation_pool_changed"},
      // The client refuses another contract tag itself, as a failed hub call.
      {R"({"schemaVersion":"kelvo.contracts/9","poolId":")" + session.pool_id().to_string() +
           R"(","generatedAt":"2026-01-01T00:00:00Z","pool":{},"labels":{}})",
       "consume_hub_unreachable"}};
  for (const auto& [view, code] : views) {
    bed.hub.script({.method = "GET", .path = "/v1/agent/consume/pool", .status = 200, .body = view});
    EXPECT_EQ(bed.bind(bed.token, group).error().code(), code) << view;
  }
  // A hub that does not answer within 5 seconds.
  bed.hub.script({.method = "GET", .path = "/v1/agent/consume/pool", .stall = "headers"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bed.bind(bed.token, group).error().code(), "consume_hub_unreachable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST(AppOperationAccess, EveryReadGoesBackToTheJournal) {
  AccessBed bed;
  auto [session, group] = bed.active("access-read-00001");
  auto bound = bed.bind(bed.token, group);
  ASSERT_TRUE(bound.has_value()) << bound.error().code();
  EXPECT_TRUE(bound->prepare_output().has_value());

  // A cancel the owner asked for closes the output at once; the status still reads.
  (void)bed.state->cancel_app_operation(bed.token, session.pool_id(), session.operation_id());
  EXPECT_EQ(bound->check_output().error().code(), "app_operation_output_unavailable");
  EXPECT_EQ(bound->prepare_output().error().code(), "app_operation_output_unavailable");
  EXPECT_TRUE(bound->check_status()->cancel_pending);

  // A revoked token is refused on the next read.
  ASSERT_TRUE(bed.state->revoke_app_inner(bed.token).has_value());
  EXPECT_EQ(bound->check_status().error().code(), "app_token_revoked");

  bed.write_policy(false);
  EXPECT_EQ(bound->check_status().error().code(), "app_connections_disabled");
  auto stateless = bed.context;
  stateless.state = nullptr;
  EXPECT_EQ(bed.run(AppOperationAccess::bind_remote(bed.policy, stateless, bed.token, group,
                                                    ops::OperationKind::JobGroup))
                .error()
                .code(),
            "consume_unavailable");
}

}  // namespace
