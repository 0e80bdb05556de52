// The app-operation reconciler through the real `lumaveste-agent run`: an operation the journal
// holds, the owner's "app-revoke" on the control socket, and the fake hub over TLS that resolves,
// cancels and reports job groups; and a journal that the store stops taking while the daemon runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_client.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/app_operations_daemon.hpp"
#include "support/daemon_events.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ops = kelvo_agent::app_operations;
using namespace std::chrono_literals;
using kelvo_support::Uuid;

const Uuid kReconcileDaemonPool = *Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
const Uuid kReconcileDaemonWorkload = *Uuid::parse("00000000-0000-4000-8000-0000000003d1");
const Uuid kReconcileDaemonGroup = *Uuid::parse("00000000-0000-4000-8000-0000000003b1");
const Uuid kReconcileDaemonJob = *Uuid::parse("00000000-0000-4000-8000-0000000003f1");
const std::string kShardDigest = "sha256:" + std::string(64, '2');
const std::string kCancelRoute =
    "/v1/agent/consume/job-groups/" + kReconcileDaemonGroup.to_string() + "/cancel";

// An app token and one job group the hub accepted, as a daemon would have left them.
struct SeededOperation {
  Uuid token;
  Uuid operation;
  std::string hub_key;
};

struct ReconcileDaemon : kelvo_test::AppOperationsDaemon {
  SeededOperation seed() const {
    kelvo_agent::control::ControlStateOptions options;
    options.node_id = node_id();
    options.state_dir = state_dir;
    options.app_operations = true;
    const auto state = kelvo_agent::control::ControlState::create(std::move(options));
    auto ask = state->apps().create_ask("render app", {"jobs"});
    auto approved = state->approve_app(ask->request_id);
    if (!approved) throw std::runtime_error(approved.error());
    (void)state->apps().poll(ask->request_id, ask->poll_secret);
    auto journal = *state->operation_authority()->operations();

    ops::PreparedJobGroup group;
    group.workload_id = kReconcileDaemonWorkload;
    group.workload_name = "render.tiles-2";
    group.module_digest = "sha256:" + std::string(64, '1');
    group.max_runtime_seconds = 60;
    group.shards = {{kShardDigest, 10}};
    group.max_attempts = 3;
    auto reserved = journal->reserve_intent(
        {approved->first, kReconcileDaemonPool, std::nullopt, "sha256:" + std::string(64, 'e'),
         ops::app_operation_now_ms(), ops::OperationKind::JobGroup, std::nullopt});
    const auto fresh = std::get<ops::NewReservation>(*reserved);
    if (!journal->commit_preparation(fresh.operation_id, 1, fresh.hub_idempotency_key, group,
                                     ops::app_operation_now_ms())) {
      throw std::runtime_error("cannot prepare the operation");
    }
    auto submission = journal->begin_submit(fresh.operation_id, kReconcileDaemonPool,
                                            ops::app_operation_now_ms());
    if (!submission ||
        !journal->record_receipt(
            *submission,
            ops::JobGroupBinding{
                kReconcileDaemonGroup, kReconcileDaemonWorkload, 1, {kReconcileDaemonJob}},
            ops::app_operation_now_ms())) {
      throw std::runtime_error("cannot submit the operation");
    }
    return {approved->first, fresh.operation_id, fresh.hub_idempotency_key};
  }

  // The hub holds the group under the operation's key, running.
  void hub_holds(const SeededOperation& seeded) const {
    json::object immutable{
        {"groupId", kReconcileDaemonGroup.to_string()},
        {"workloadId", kReconcileDaemonWorkload.to_string()},
        {"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
        {"shardCount", 1},
        {"replicaCount", 1},
        {"maxAttempts", 3},
        {"priority", 0},
        {"shards", json::array{json::object{{"jobId", kReconcileDaemonJob.to_string()},
                                            {"shardIndex", 0},
                                            {"replicaIndex", 0},
                                            {"inputDigest", kShardDigest},
                                            {"inputSizeBytes", 10}}}}};
    hub.app_operations(json::object{
        {"poolId", kReconcileDaemonPool.to_string()},
        {"operations", json::array{json::object{{"idempotencyKey", seeded.hub_key},
                                                {"operationKind", "job-group"},
                                                {"immutable", immutable},
                                                {"current", {{"cancelRequested", false}}}}}}});
  }

  std::size_t cancels_seen() const {
    return hub.app_operations_seen().at("cancels").as_array().size();
  }

  // Whether the agent ever posted a new job, run or embedding to the hub.
  bool posted_new_work() const {
    for (const auto& request : hub.requests()) {
      if (request.method != "POST") continue;
      for (const char* route : {"/v1/agent/consume/job-groups", "/v1/agent/consume/llm-runs",
                                "/v1/agent/consume/embeddings", "/v1/agent/consume/workloads"}) {
        if (request.path == route) return true;
      }
    }
    return false;
  }
};

bool token_gone(const ops::Journal& journal) {
  return journal.tokens.empty() && journal.operations.empty();
}

TEST(AppOperationReconcileDaemon, RevokingAnAppCancelsItsGroupOnceThenPrunesTheToken) {
  ReconcileDaemon daemon;
  const auto seeded = daemon.seed();
  daemon.hub_holds(seeded);
  daemon.start();

  const auto revoked = daemon.revoke(seeded.token);
  ASSERT_EQ(revoked.at("status"), "ok") << json::serialize(revoked);
  EXPECT_EQ(revoked.at("revoked"), true);
  EXPECT_EQ(revoked.at("cancellationPending"), true);

  // The revocation wakes the reconciler; the bound is generous for a loaded machine, where a
  // pass's TLS calls can take seconds.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (daemon.cancels_seen() == 0 && std::chrono::steady_clock::now() < deadline) {
    daemon.agent->next_line(50ms);
  }
  ASSERT_EQ(daemon.cancels_seen(), 1U) << daemon.agent->transcript();
  EXPECT_TRUE(daemon.journal_until(token_gone, 25s)) << daemon.agent->transcript();
  EXPECT_EQ(daemon.hub.app_operations_seen().at("cancels"), json::array{json::value(kCancelRoute)});
  EXPECT_FALSE(daemon.posted_new_work());

  daemon.stop();
  // A minted token's row goes with its revocation.
  kelvo_agent::apps::AppsControl registry({.state_dir = daemon.state_dir});
  EXPECT_TRUE(
      std::holds_alternative<kelvo_agent::apps::TokenAbsent>(registry.token_state(seeded.token)));
}

TEST(AppOperationReconcileDaemon, ADaemonKilledWhileTheCancelIsHeldFinishesTheRevocationOnRestart) {
  ReconcileDaemon daemon;
  const auto seeded = daemon.seed();
  daemon.hub_holds(seeded);
  // The hub takes the cancel and never answers it.
  daemon.hub.script({.method = "POST", .path = kCancelRoute, .stall = "headers"});
  daemon.start();
  const auto revoked = daemon.revoke(seeded.token);
  ASSERT_EQ(revoked.at("status"), "ok") << json::serialize(revoked);
  EXPECT_EQ(revoked.at("cancellationPending"), true);

  auto cancel_asked = [&] {
    for (const auto& request : daemon.hub.requests()) {
      if (request.method == "POST" && request.path == kCancelRoute) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cancel_asked() && std::chrono::steady_clock::now() < deadline) {
    daemon.agent->next_line(50ms);
  }
  ASSERT_TRUE(cancel_asked()) << daemon.agent->transcript();
  daemon.stop(SIGKILL);
  const auto held = daemon.journal();
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->operations.size(), 1U);
  EXPECT_EQ(ops::view(held->operations[0]).phase, "cancel-pending");

  daemon.hub.unscript("POST", kCancelRoute);
  daemon.start();
  EXPECT_TRUE(daemon.journal_until(token_gone, 25s)) << daemon.agent->transcript();
  EXPECT_EQ(daemon.cancels_seen(), 1U);
  EXPECT_FALSE(daemon.posted_new_work());
}

// The journal's file swapped for a FIFO while the daemon runs: the next commit (the owner's
// revocation) is refused by the store, and the journal, now closed, is named with the store's
// reason in an event and in the status answer.
TEST(AppOperationReconcileDaemon, AJournalClosedWhileTheDaemonRunsIsNamedInAnEventAndTheStatus) {
  ReconcileDaemon daemon;
  const auto seeded = daemon.seed();
  daemon.hub_holds(seeded);
  daemon.start();
  const auto status = [&] {
    auto answer = kelvo_agent::control_client::request(
        daemon.socket_path,
        json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}}, 10s, 1 << 22);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  };
  ASSERT_EQ(status().at("apps").at("operationJournalError"), nullptr);

  const auto file = daemon.state_dir / "app-operations" / "operations.json";
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const auto refused = daemon.revoke(seeded.token);
  EXPECT_EQ(refused.at("status"), "refused") << json::serialize(refused);

  const std::string cause = file.string() + ": the file is not a regular file";
  const auto told =
      kelvo_test::until_daemon_event(*daemon.agent, "app-operation-journal-unavailable", 10s);
  ASSERT_TRUE(told) << daemon.agent->transcript();
  EXPECT_EQ(told->at("code"), "app_operation_journal_unavailable");
  EXPECT_EQ(told->at("error"), json::value(cause));
  EXPECT_EQ(status().at("apps").at("operationJournalError"), json::value(cause));
  // Every later request of the journal is refused, and told no more.
  EXPECT_EQ(daemon.revoke(seeded.token).at("status"), "refused");
  EXPECT_FALSE(
      kelvo_test::until_daemon_event(*daemon.agent, "app-operation-journal-unavailable", 1s));
  EXPECT_TRUE(fs::is_fifo(file));
}

}  // namespace
