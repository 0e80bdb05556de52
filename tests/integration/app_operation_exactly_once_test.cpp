// App operations exactly once under SIGKILL. A forked driver reserves, commits and submits an
// operation against the fake hub over TLS and is killed while the hub holds one of its steps;
// the real `lumaveste-agent run` then reconciles that state directory, is killed while the hub
// holds its resolve, cancel or group status, and restarts; the driver's explicit retry posts
// again only what the hub never saw, and a last daemon run settles what is left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operation_execution.hpp"
#include "agent/app_operations/app_operation_session.hpp"
#include "agent/apps/apps.hpp"
#include "agent/consume/consume_prepared.hpp"
#include "agent/control/control.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/app_operation_bed.hpp"
#include "support/app_operations_daemon.hpp"
#include "support/device_credential.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"
#include "support/json_record.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ops = kelvo_agent::app_operations;
namespace session_ns = kelvo_agent::app_operation_session;
namespace exec = kelvo_agent::app_operation_execution;
using namespace std::chrono_literals;
using kelvo_support::Uuid;

constexpr std::string_view kResolveRoute = "/v1/agent/consume/operations/resolve";

// One path through the kill points: what the hub holds while the driver runs, then while the
// daemon runs, and what the driver's retry and the last daemon run must come to.
struct OnceKillPoint {
  const char* name;
  ops::OperationKind kind;
  const char* driver_route;  // "pool", "workloads", "llm-runs" or "job-groups"
  bool driver_after;         // held after the hub acted: only its answer is lost
  const char* daemon_route;  // "resolve", "status", "cancel", or "" for no daemon step
  bool revoke;               // the owner revokes the app while the daemon runs
  bool daemon_settles;       // the restarted daemon reaches the outcome by itself
  const char* retry;         // what the driver's explicit retry comes to
  int retry_posts;           // keyed posts that retry adds at the hub
};

std::ostream& operator<<(std::ostream& out, const OnceKillPoint& point) {
  return out << point.name;
}

std::string once_key(ops::OperationKind kind) {
  return kind == ops::OperationKind::JobGroup ? "exactly-once-group-0001"
                                              : "exactly-once-run-00001";
}

kelvo_agent::consume::PreparedChat once_chat(const Uuid& token) {
  kelvo_agent::consume::PreparedChat chat;
  chat.model_digest = "sha256:" + std::string(64, '5');
  chat.prompt = "how many tiles are left";
  chat.max_tokens = 64;
  chat.temperature_milli = 700;
  chat.app_attribution = ops::ConsumeAppAttribution{token, std::string("App")};
  return chat;
}

// The driver's whole request: reserve under the caller key (a replay finds the operation),
// store the request when this is a new preparation, then one explicit submit.
boost::asio::awaitable<std::string> once_drive(kelvo_agent::consume::ConsumeContext context,
                                               fs::path policy, Uuid token, ops::OperationKind kind,
                                               session_ns::BlockingPool blocking) {
  const std::string key = once_key(kind);
  auto reserving = session_ns::reserve(
      {policy, context, token, kind, std::make_shared<const json::value>(json::object{{"k", key}}),
       key, std::nullopt, blocking});
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return "refused:" + reserved.error().code();
  std::optional<session_ns::AppOperationSession> session;
  if (auto* existing = std::get_if<session_ns::ExistingOperation>(&*reserved)) {
    session.emplace(existing->session);
  } else {
    auto& preparation = std::get<session_ns::AppPreparation>(*reserved);
    ops::PreparedOperation prepared = ops::PreparedChatText("{}");
    if (kind == ops::OperationKind::JobGroup) {
      // As the gateway does: the workload's id goes into the stored request.
      const auto access = context.hub->current();
      const auto registration =
          exec::workload_registration(kelvo_test::AppOperationBed::job_group(token, {}, 2));
      auto registering =
          access.client().consume_register_workload(access.credential(), registration);
      auto registered = co_await std::move(registering);
      if (!registered) co_return "registration failed";
      prepared = kelvo_test::AppOperationBed::job_group(token, registered->workload_id, 2);
    } else {
      prepared = ops::PreparedChatText(kelvo_support::json::write(once_chat(token)));
    }
    auto committed = std::move(preparation).commit(std::move(prepared));
    if (!committed) co_return "refused:" + committed.error().code();
    session.emplace(std::move(*committed));
  }
  auto begun = session->begin_explicit_submit();
  if (!begun) co_return "refused:" + begun.error().code();
  if (!*begun) co_return "nothing";
  auto submitting = exec::submit(std::move(**begun), *session);
  auto outcome = co_await std::move(submitting);
  if (std::holds_alternative<exec::SubmittedOperation>(outcome)) co_return "submitted";
  if (std::holds_alternative<exec::Journaled>(outcome)) co_return "journaled";
  co_return "refused:" + std::get<exec::Refused>(outcome).refusal.code();
}

class OnceBed : public kelvo_test::AppOperationsDaemon {
 public:
  fs::path app_policy = root.path() / "app-policy.json";
  std::string pool_id;
  // The job state the hub gives a run that was not cancelled.
  std::string run_state = "accepted";
  Uuid token;

  OnceBed() {
    std::ofstream(app_policy)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
           R"("onlyOnAc":false,"minBatteryPercent":0,"appConnections":true})";
    fs::permissions(app_policy, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    pool_id = hub.app_submission(settings({}));
    // The owner approves the app once; the journal tracks its token from then on.
    const auto state = control_state();
    auto ask = state->apps().create_ask("App", {"jobs", "llm"});
    auto approved = state->approve_app(ask->request_id);
    if (!approved) throw std::runtime_error(approved.error());
    (void)state->apps().poll(ask->request_id, ask->poll_secret);
    token = approved->first;
  }

  std::shared_ptr<kelvo_agent::control::ControlState> control_state() const {
    kelvo_agent::control::ControlStateOptions options;
    options.node_id = node_id();
    options.state_dir = state_dir;
    options.app_operations = true;
    return kelvo_agent::control::ControlState::create(std::move(options));
  }

  // The hub's app-submission settings with `holds` added; any held request is released.
  json::object settings(json::object holds) const {
    holds["runnerDigest"] = kelvo_agent_core::runner::wasm_batch_runner_digest();
    holds["llmRunnerDigest"] = kelvo_agent_core::runner::llm_generate_runner_digest();
    holds["settle"] = true;
    holds["runState"] = run_state;
    if (!pool_id.empty()) holds["poolId"] = pool_id;
    return holds;
  }
  void hold(const std::string& route, bool after = false) const {
    hub.app_submission(settings({{after ? "holdAnswer" : "hold", {{route, 1}}}}));
  }
  void release() const { hub.app_submission(settings({})); }

  json::object held_state() const { return hub.app_submission_state(); }
  // Whether the hub holds a request of `route` (bounded poll), reading the daemon's lines.
  bool held(const std::string& route, std::chrono::seconds limit) const {
    return poll_until(
        [&] {
          const auto held = held_state().at("held").as_object();
          return held.contains(route);
        },
        limit);
  }
  // Whether the hub has seen every held connection end.
  bool nothing_held(std::chrono::seconds limit) const {
    return poll_until([&] { return held_state().at("holding") == 0; }, limit);
  }
  // Keyed posts the hub has seen, and workload registrations, as one comparable value.
  json::object posts() const {
    const auto state = held_state();
    return {{"posts", state.at("posts")}, {"workloads", state.at("workloads")}};
  }

  // The driver in a child of this test: it writes what it came to into `result`.
  pid_t start_driver(ops::OperationKind kind, const fs::path& result) const {
    const pid_t child = ::fork();
    if (child != 0) return child;
    std::string outcome = "driver failed";
    try {
      kelvo_agent_core::client::ClientOptions client_options;
      client_options.environment = [](std::string_view) { return std::optional<std::string>(); };
      auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(
          hub.base_url(), false, std::string_view(hub.ca_pem()), client_options);
      if (client) {
        kelvo_agent::consume::ConsumeContext context;
        context.hub =
            kelvo_test::hub_access(std::move(*client), kelvo_test::device_credential_text());
        context.state = control_state();
        auto blocking = std::make_shared<boost::asio::thread_pool>(1);
        outcome = kelvo_test::AppOperationBed::run(
            once_drive(context, app_policy, token, kind, blocking));
        blocking->join();
      }
    } catch (const std::exception& error) {
      outcome = std::string("driver threw: ") + error.what();
    }
    std::ofstream(result) << outcome;
    ::_exit(0);
  }
  static void kill_driver(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // What the driver came to, once it ended by itself (bounded wait).
  std::string finish_driver(pid_t child, const fs::path& result) const {
    int status = 0;
    const bool ended = poll_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
    if (!ended) {
      kill_driver(child);
      return "driver hung";
    }
    return kelvo_test::read_file(result);
  }

  std::size_t resolves_seen() const {
    std::size_t seen = 0;
    for (const auto& request : hub.requests()) {
      if (request.method == "POST" && request.path == kResolveRoute) ++seen;
    }
    return seen;
  }
};

bool once_terminal(const ops::Journal& journal) {
  return journal.operations.size() == 1 &&
         std::holds_alternative<ops::PhaseTerminal>(journal.operations[0].phase);
}

bool once_token_gone(const ops::Journal& journal) {
  return journal.tokens.empty() && journal.operations.empty();
}

class AppOperationExactlyOnce : public ::testing::TestWithParam<OnceKillPoint> {};

TEST_P(AppOperationExactlyOnce, EveryPathSettlesOnceUnderOneKey) {
  const OnceKillPoint& point = GetParam();
  OnceBed bed;
  const std::string table = point.kind == ops::OperationKind::JobGroup ? "groups" : "runs";
  // A revoked run still running at the hub is withdrawn there with a cancel.
  if (point.revoke) bed.run_state = "running";

  // The driver dies while the hub holds its step.
  bed.hold(point.driver_route, point.driver_after);
  const pid_t driver = bed.start_driver(point.kind, bed.root.path() / "first.txt");
  ASSERT_TRUE(bed.held(point.driver_route, 30s)) << bed.held_state();
  OnceBed::kill_driver(driver);
  ASSERT_TRUE(bed.nothing_held(10s)) << bed.held_state();
  ASSERT_TRUE(bed.journal().has_value()) << "after the driver's death";
  const auto after_driver = bed.posts();

  // The daemon reconciles, dies while the hub holds its step, and starts again.
  if (*point.daemon_route != '\0') {
    bed.hold(point.revoke ? "resolve" : point.daemon_route);
    bed.start();
    if (point.revoke) {
      ASSERT_TRUE(bed.held("resolve", 30s)) << bed.agent->transcript();
      const auto revoked = bed.revoke(bed.token);
      ASSERT_EQ(revoked.at("status"), "ok") << json::serialize(revoked);
      EXPECT_EQ(revoked.at("cancellationPending"), true);
      // Releases the resolve: the hub names the operation, whose cancel it then holds.
      bed.hold("cancel");
    }
    ASSERT_TRUE(bed.held(point.daemon_route, 30s)) << bed.agent->transcript();
    bed.stop(SIGKILL);
    ASSERT_TRUE(bed.nothing_held(10s)) << bed.held_state();
    ASSERT_TRUE(bed.journal().has_value()) << "after the daemon's death";

    bed.release();
    const std::size_t resolves = bed.resolves_seen();
    bed.start();
    if (point.revoke) {
      EXPECT_TRUE(bed.journal_until(once_token_gone, 30s)) << bed.agent->transcript();
    } else if (point.daemon_settles) {
      EXPECT_TRUE(bed.journal_until(once_terminal, 30s)) << bed.agent->transcript();
    } else {
      EXPECT_TRUE(bed.poll_until([&] { return bed.resolves_seen() > resolves; }, 30s));
    }
    bed.stop(SIGTERM);
    ASSERT_TRUE(bed.journal().has_value()) << "after the daemon's stop";
    EXPECT_EQ(bed.posts(), after_driver) << "the reconciler posted";
  }

  // The driver's explicit retry posts again only what the hub never saw.
  bed.release();
  const auto before_retry = bed.posts();
  const auto retry_result = bed.root.path() / "retry.txt";
  EXPECT_EQ(bed.finish_driver(bed.start_driver(point.kind, retry_result), retry_result),
            point.retry);
  const auto after_retry = bed.posts();
  std::int64_t added = 0;
  for (const auto& [key, count] : after_retry.at("posts").as_object()) {
    const auto* earlier = before_retry.at("posts").as_object().if_contains(key);
    added += count.as_int64() - (earlier != nullptr ? earlier->as_int64() : 0);
  }
  EXPECT_EQ(added, point.retry_posts);

  const auto state = bed.held_state();
  const auto& posts = state.at("posts").as_object();
  ASSERT_EQ(posts.size(), 1U) << state;
  const std::string key(posts.begin()->key());
  EXPECT_EQ(key.size(), 116U);
  EXPECT_TRUE(key.starts_with("agent-app-v1:" + bed.token.to_string() + ":")) << key;
  // One job or group per key at the hub.
  ASSERT_EQ(state.at(table).as_object().size(), 1U) << state;
  ASSERT_TRUE(state.at(table).as_object().contains(key)) << state;

  if (point.revoke) {
    EXPECT_EQ(state.at("cancels").at(key), 1) << state;
    EXPECT_EQ(posts.at(key), 1);
    return;
  }

  // A last daemon run settles whatever is still open, without posting.
  bed.start();
  EXPECT_TRUE(bed.journal_until(once_terminal, 30s)) << bed.agent->transcript();
  bed.stop(SIGTERM);
  EXPECT_EQ(bed.posts(), after_retry) << "the reconciler posted";
  const auto settled = bed.journal();
  ASSERT_TRUE(settled.has_value());
  ASSERT_EQ(settled->operations.size(), 1U);
  const auto& record = settled->operations[0];
  EXPECT_EQ(record.hub_idempotency_key, key);
  // At most one post per attempt, every one under the operation's key.
  EXPECT_LE(posts.at(key).as_int64(), static_cast<std::int64_t>(record.submission_attempt));
  const auto view = ops::view(record);
  EXPECT_EQ(view.outcome, ops::TerminalOutcome::Completed);
  ASSERT_TRUE(view.remote_id.has_value());
  EXPECT_EQ(view.remote_id->to_string(), state.at(table).at(key).as_string());
  EXPECT_TRUE(bed.held_state().at("cancels").as_object().empty());
}

// Keyed posts: a held pool call or registration comes before any, a held post counts once.
INSTANTIATE_TEST_SUITE_P(
    KillPoints, AppOperationExactlyOnce,
    ::testing::Values(
        OnceKillPoint{"RunDiesAtThePoolCall", ops::OperationKind::LlmRun, "pool", false, "", false,
                      false, "submitted", 1},
        OnceKillPoint{"RunDiesBeforeTheHubActs", ops::OperationKind::LlmRun, "llm-runs", false,
                      "resolve", false, false, "submitted", 1},
        OnceKillPoint{"RunDiesWithTheAnswerLost", ops::OperationKind::LlmRun, "llm-runs", true,
                      "resolve", false, true, "nothing", 0},
        OnceKillPoint{"RunRevokedDiesWhileTheCancelIsHeld", ops::OperationKind::LlmRun, "llm-runs",
                      true, "cancel", true, true, "refused:app_token_revoked", 0},
        OnceKillPoint{"GroupDiesWhilePreparing", ops::OperationKind::JobGroup, "workloads", false,
                      "", false, false, "submitted", 1},
        OnceKillPoint{"GroupDiesBeforeTheHubActs", ops::OperationKind::JobGroup, "job-groups",
                      false, "resolve", false, false, "submitted", 1},
        OnceKillPoint{"GroupDiesWithTheAnswerLostThenAtItsStatus", ops::OperationKind::JobGroup,
                      "job-groups", true, "status", false, true, "nothing", 0},
        OnceKillPoint{"GroupRevokedDiesWhileTheCancelIsHeld", ops::OperationKind::JobGroup,
                      "job-groups", true, "cancel", true, true, "refused:app_token_revoked", 0}),
    [](const ::testing::TestParamInfo<OnceKillPoint>& row) { return row.param.name; });

}  // namespace
