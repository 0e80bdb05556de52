#include "agent/app_operations/app_operation_execution.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "support/app_operation_bed.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace exec = kelvo_agent::app_operation_execution;
namespace session_ns = kelvo_agent::app_operation_session;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Uuid;

constexpr std::string_view kTrust = "owner-accepted-personal-preview";
const std::string kModuleDigest = "sha256:" + std::string(64, '3');

struct ExecutionBed : kelvo_test::AppOperationBed {
  Uuid token = connect({"jobs"});

  session_ns::AppOperationSession committed(const std::string& key, std::size_t shards = 2) {
    return AppOperationBed::committed(token, key, shards);
  }

  std::string phase(const session_ns::AppOperationSession& session) const {
    return std::string(
        journal()->owner_operation_view(token, session.pool_id(), session.operation_id())->phase);
  }

  std::string hub_key(const session_ns::AppOperationSession& session) const {
    auto copy = journal()->journal_copy();
    return ops::find_operation(**copy, session.operation_id())->hub_idempotency_key;
  }

  std::int64_t posts_of(const std::string& key) const {
    const auto held = hub.app_submission_state();
    const auto* count = held.at("posts").as_object().if_contains(key);
    return count == nullptr ? 0 : count->as_int64();
  }
};

TEST(AppOperationExecution, OneKeyMakesOneJobGroupAndAReplayPostsNothing) {
  ExecutionBed bed;
  auto session = bed.committed("submit-once-00001", 3);
  auto outcome = bed.post(session);
  const auto* submitted = std::get_if<exec::SubmittedOperation>(&outcome);
  ASSERT_NE(submitted, nullptr);
  const auto& group = std::get<exec::SubmittedJobGroup>(*submitted);
  EXPECT_EQ(group.operation_id, session.operation_id());
  EXPECT_EQ(group.shard_count, 3U);
  EXPECT_EQ(group.job_ids.size(), 3U);
  EXPECT_EQ(bed.phase(session), "active");
  const std::string key = bed.hub_key(session);
  EXPECT_EQ(key.size(), 116U);
  EXPECT_EQ(bed.posts_of(key), 1);

  // The same request again finds the operation; nothing is posted a second time.
  auto replay =
      bed.run(session_ns::reserve({bed.policy, bed.context, bed.token, ops::OperationKind::JobGroup,
                                   std::make_shared<const boost::json::value>(
                                       boost::json::parse(R"({"k":"submit-once-00001"})")),
                                   std::string("submit-once-00001"), std::nullopt, bed.blocking}));
  ASSERT_TRUE(replay.has_value());
  const auto& existing = std::get<session_ns::ExistingOperation>(*replay);
  EXPECT_EQ(existing.view.operation_id, session.operation_id());
  EXPECT_EQ(existing.view.remote_id, group.group_id);
  auto nothing = existing.session.begin_explicit_submit();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(bed.posts_of(key), 1);
  EXPECT_EQ(bed.hub.app_submission_state().at("groups").as_object().size(), 1U);
}

TEST(AppOperationExecution, APostInDoubtStaysSubmittingAndTheExplicitRetryPostsTheSameKey) {
  struct Case {
    const char* name;
    const char* mode;  // "refuse": the hub never saw the post; "lose": its answer was lost
  };
  for (const Case c : {Case{"never seen", "refuse"}, Case{"answer lost", "lose"}}) {
    ExecutionBed bed;
    auto session = bed.committed("in-doubt-key-0001");
    bed.hub.app_submission({{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
                            {"poolId", bed.pool_id},
                            {c.mode, {{"job-groups", 1}}}});
    (void)bed.state->reconcile_notifier().take_permit();
    auto first = bed.post(session);
    ASSERT_TRUE(std::holds_alternative<exec::Journaled>(first)) << c.name;
    EXPECT_EQ(bed.phase(session), "submitting") << c.name;
    EXPECT_TRUE(bed.state->reconcile_notifier().take_permit()) << c.name;

    auto second = bed.post(session);
    const auto* submitted = std::get_if<exec::SubmittedOperation>(&second);
    ASSERT_NE(submitted, nullptr) << c.name;
    EXPECT_EQ(bed.phase(session), "active");
    const auto state = bed.hub.app_submission_state();
    EXPECT_EQ(state.at("groups").as_object().size(), 1U) << c.name;
    EXPECT_EQ(bed.posts_of(bed.hub_key(session)), 2) << c.name;
    EXPECT_EQ(std::string(state.at("groups").as_object().at(bed.hub_key(session)).as_string()),
              std::get<exec::SubmittedJobGroup>(*submitted).group_id.to_string());
  }
}

// A call that failed before any byte of the group's post left is the hub taking nothing: the app
// hears it can ask again, a keyed attempt waits for that and its retry posts once, and a keyless
// one, which nobody can post again, ends at once.
TEST(AppOperationExecution, ARunStartThatNeverLeftIsHeldForTheKeyOrEnds) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answered_first;
    bool keyed;
  };
  const std::vector<Case> cases{
      {"no connection for the pool read, keyed", {}, true},
      {"no connection for the group post, keyed", {{"POST", "/v1/agent/consume/workloads"}}, true},
      {"no connection for the pool read, keyless", {}, false},
      {"no connection for the group post, keyless", {{"POST", "/v1/agent/consume/workloads"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionBed bed;
    auto session = bed.committed(c.keyed ? "unsent-key-000001" : "");
    bed.hub.app_submission({{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
                            {"poolId", bed.pool_id}});
    bed.hub.refuse_after(c.answered_first, 30.0);
    auto outcome = bed.post(session);
    bed.hub.stop_refusing();
    const auto* refused = std::get_if<exec::Refused>(&outcome);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->refusal.code(), "consume_hub_unreachable");
    EXPECT_EQ(refused->refusal.run_start(), kelvo_agent::consume::RunStart::None);
    EXPECT_TRUE(refused->refusal.retry_is_safe());
    EXPECT_EQ(bed.posts_of(bed.hub_key(session)), 0);
    if (!c.keyed) {
      auto view =
          bed.journal()->owner_operation_view(bed.token, session.pool_id(), session.operation_id());
      EXPECT_EQ(view->phase, "terminal");
      EXPECT_EQ(view->outcome, ops::TerminalOutcome::Refused);
      EXPECT_EQ(view->refusal_code, "consume_hub_unreachable");
      continue;
    }
    EXPECT_EQ(bed.phase(session), "submitting");
    ASSERT_TRUE(std::holds_alternative<exec::SubmittedOperation>(bed.post(session)));
    EXPECT_EQ(bed.phase(session), "active");
    EXPECT_EQ(bed.posts_of(bed.hub_key(session)), 1);
  }

  // Cancelled while it waits for that retry, it ends cancelled at once: the hub holds nothing.
  ExecutionBed bed;
  auto session = bed.committed("unsent-cancelled-1");
  bed.hub.refuse_after({}, 30.0);
  ASSERT_TRUE(std::holds_alternative<exec::Refused>(bed.post(session)));
  bed.hub.stop_refusing();
  (void)bed.state->cancel_app_operation(bed.token, session.pool_id(), session.operation_id());
  auto view =
      bed.journal()->owner_operation_view(bed.token, session.pool_id(), session.operation_id());
  EXPECT_EQ(view->phase, "terminal");
  EXPECT_EQ(view->outcome, ops::TerminalOutcome::Cancelled);
}

// The hub's own refusal of a first attempt ends the operation "refused" with the hub's code and
// answers the app at once; a replay answers the same refusal and posts nothing more. What leaves
// the hub's action in doubt, or meets a later attempt, stays "submitting".
TEST(AppOperationExecution, AHubRefusalOfAFirstAttemptEndsItRefused) {
  namespace bj = boost::json;
  struct Case {
    const char* name;
    const char* route;
    bj::value fault;                  // "refuse" of the fake hub, or a script of the pool view
    std::optional<std::string> code;  // none: left in doubt
    std::optional<std::uint64_t> retry_after;
  };
  const std::vector<Case> cases{
      {"an input never uploaded", "job-groups",
       bj::object{{"count", 1},
                  {"status", 422},
                  {"code", "job_group_input_unknown"},
                  {"cause", "shard 0 names no uploaded artifact"}},
       "job_group_input_unknown", std::nullopt},
      {"a rate limit", "job-groups",
       bj::object{{"count", 1},
                  {"status", 429},
                  {"code", "consume_rate_limited"},
                  {"retryAfterSeconds", 7}},
       "consume_rate_limited", 7},
      {"the registration refused", "workloads",
       bj::object{{"count", 1}, {"status", 403}, {"code", "workload_forbidden"}},
       "workload_forbidden", std::nullopt},
      {"a code the journal cannot keep", "job-groups",
       bj::object{{"count", 1}, {"status", 400}, {"code", "Bad Input!"}}, "hub_refused",
       std::nullopt},
      {"a server error", "job-groups", bj::object{{"count", 1}, {"status", 500}, {"code", "boom"}},
       std::nullopt, std::nullopt},
      {"the hub never saw it", "job-groups", bj::value(1), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionBed bed;
    auto session = bed.committed("refused-key-00001");
    bed.hub.app_submission({{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
                            {"poolId", bed.pool_id},
                            {"refuse", {{c.route, c.fault}}}});
    auto outcome = bed.post(session);
    if (!c.code) {
      EXPECT_TRUE(std::holds_alternative<exec::Journaled>(outcome));
      EXPECT_EQ(bed.phase(session), "submitting");
      continue;
    }
    const auto* refused = std::get_if<exec::Refused>(&outcome);
    ASSERT_NE(refused, nullptr);
    if (c.retry_after) {
      // A limit under a caller's key: the hub took nothing, and the same key may post again
      // after the Retry-After, not before.
      EXPECT_EQ(refused->refusal.limit()->retry_after_seconds, c.retry_after);
      EXPECT_EQ(bed.phase(session), "submitting");
      auto early = session.begin_explicit_submit();
      ASSERT_FALSE(early.has_value());
      EXPECT_EQ(early.error().code(), "consume_rate_limited");
      EXPECT_TRUE(early.error().limit().has_value());
      continue;
    }
    // The app hears the hub's own code, whatever the journal keeps of it.
    EXPECT_EQ(refused->refusal.code(), bj::value_to<std::string>(c.fault.as_object().at("code")));
    EXPECT_EQ(refused->refusal.limit().has_value(), c.retry_after.has_value());
    if (c.retry_after) {
      EXPECT_EQ(refused->refusal.limit()->retry_after_seconds, c.retry_after);
    }
    auto view =
        bed.journal()->owner_operation_view(bed.token, session.pool_id(), session.operation_id());
    EXPECT_EQ(view->phase, "terminal");
    EXPECT_EQ(view->outcome, ops::TerminalOutcome::Refused);
    EXPECT_EQ(view->refusal_code, c.code);
    EXPECT_EQ(bed.hub.app_submission_state().at("groups").as_object().size(), 0U);
    // The same request again hears the refusal from the journal.
    auto again = session.begin_explicit_submit();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), *c.code);
  }

  // A second attempt is settled by its key: the first may have reached the hub after all.
  ExecutionBed bed;
  auto session = bed.committed("refused-key-00002");
  bed.hub.app_submission({{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
                          {"poolId", bed.pool_id},
                          {"refuse", {{"job-groups", 1}}}});
  ASSERT_TRUE(std::holds_alternative<exec::Journaled>(bed.post(session)));
  bed.hub.app_submission(
      {{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
       {"poolId", bed.pool_id},
       {"refuse",
        {{"job-groups",
          bj::object{{"count", 1}, {"status", 429}, {"code", "consume_rate_limited"}}}}}});
  EXPECT_TRUE(std::holds_alternative<exec::Refused>(bed.post(session)));
  EXPECT_EQ(bed.phase(session), "submitting");
}

TEST(AppOperationExecution, AStaleFirstAttemptEndsWithoutAnyPost) {
  ExecutionBed bed;
  auto session = bed.committed("stale-first-00001");
  auto submission = session.begin_explicit_submit();
  ASSERT_TRUE(submission.has_value() && submission->has_value());
  (void)bed.state->cancel_app_operation(bed.token, session.pool_id(), session.operation_id());
  auto outcome = bed.run(exec::submit(std::move(**submission), session));
  ASSERT_TRUE(std::holds_alternative<exec::Journaled>(outcome));
  auto view =
      bed.journal()->owner_operation_view(bed.token, session.pool_id(), session.operation_id());
  EXPECT_EQ(view->phase, "terminal");
  EXPECT_EQ(view->outcome, ops::TerminalOutcome::Cancelled);
  EXPECT_EQ(bed.posts_of(bed.hub_key(session)), 0);
}

TEST(AppOperationExecution, APoolViewOfAnotherPoolRefusesAndLeavesTheAttemptRetryable) {
  ExecutionBed bed;
  auto session = bed.committed("pool-changed-0001");
  bed.hub.script({.method = "GET",
                  .path = "/v1/agent/consume/pool",
                  .status = 200,
                  .body = R"({"schemaVersion":"kelvo.contracts/1","poolId":")" +
                          Uuid::generate_v4().to_string() +
                          R"(","generatedAt":"2026-01-01T00:00:00Z","pool":{},"labels":{}})"});
  auto outcome = bed.post(session);
  ASSERT_TRUE(std::holds_alternative<exec::Refused>(outcome));
  EXPECT_EQ(std::get<exec::Refused>(outcome).refusal.code(), "app_operation_pool_invalid");
  EXPECT_EQ(bed.phase(session), "submitting");
  bed.hub.unscript("GET", "/v1/agent/consume/pool");
  EXPECT_TRUE(std::holds_alternative<exec::SubmittedOperation>(bed.post(session)));
}

TEST(AppOperationExecution, ACompletedOperationPassesTheCheckAndAFailedOneIsCancelled) {
  ExecutionBed bed;
  auto done = bed.committed("ends-completed-01", 1);
  auto failed = bed.committed("ends-in-failure-1", 1);
  for (auto* session : {&done, &failed}) {
    ASSERT_TRUE(std::holds_alternative<exec::SubmittedOperation>(bed.post(*session)));
  }
  const auto journal = bed.journal();
  ASSERT_TRUE(journal->record_terminal(done.operation_id(), done.pool_id(),
                                       ops::TerminalOutcome::Completed, std::nullopt,
                                       ops::app_operation_now_ms()));
  ASSERT_TRUE(journal->record_terminal(failed.operation_id(), failed.pool_id(),
                                       ops::TerminalOutcome::Failed, std::nullopt,
                                       ops::app_operation_now_ms()));
  EXPECT_TRUE(done.check().has_value());
  EXPECT_EQ(failed.check().error().code(), "app_operation_cancelled");
}

TEST(AppOperationExecution, RunsAndEmbeddingsPostOnceAndReplayUnderTheirKey) {
  ExecutionBed bed;
  const Uuid token = bed.connect({"llm"});
  kelvo_agent::consume::PreparedChat chat;
  chat.model_digest = "sha256:" + std::string(64, '5');
  chat.prompt = "what is the pool";
  chat.max_tokens = 64;
  chat.temperature_milli = 700;
  chat.app_attribution = ops::ConsumeAppAttribution{token, std::string("App")};
  kelvo_agent::consume::PreparedEmbed embed;
  embed.model_digest = "sha256:" + std::string(64, '6');
  embed.dimensions = 4;
  embed.inputs = std::vector<std::string>{"one", "two"};
  struct Case {
    ops::OperationKind kind;
    const char* route;
    ops::PreparedOperation prepared;
  };
  const std::vector<Case> cases{{ops::OperationKind::LlmRun, "llm-runs",
                                 ops::PreparedChatText(kelvo_support::json::write(chat))},
                                {ops::OperationKind::Embedding, "embeddings",
                                 ops::PreparedEmbedText(kelvo_support::json::write(embed))}};
  for (const auto& c : cases) {
    const std::string key = std::string("run-key-") + c.route + "-00001";
    auto outcome = bed.run(session_ns::reserve(
        {bed.policy, bed.context, token, c.kind,
         std::make_shared<const boost::json::value>(boost::json::object{{"k", key}}), key,
         std::nullopt, bed.blocking}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().code();
    auto session = std::move(std::get<session_ns::AppPreparation>(*outcome)).commit(c.prepared);
    ASSERT_TRUE(session.has_value()) << c.route << " " << session.error().code();
    bed.hub.app_submission({{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()},
                            {"poolId", bed.pool_id},
                            {"lose", {{c.route, 1}}}});
    EXPECT_TRUE(std::holds_alternative<exec::Journaled>(bed.post(*session))) << c.route;
    auto replayed = bed.post(*session);
    const auto* submitted = std::get_if<exec::SubmittedOperation>(&replayed);
    ASSERT_NE(submitted, nullptr) << c.route;
    if (const auto* run = std::get_if<exec::SubmittedLlmRun>(submitted)) {
      EXPECT_EQ(run->outcome, "replayed");
      EXPECT_EQ(run->prompt_custody, ops::PromptCustody::HubReadable);
      EXPECT_FALSE(run->sealed_recipients.has_value());
      EXPECT_EQ(run->model_digest, chat.model_digest);
    } else {
      const auto& embedded = std::get<exec::SubmittedEmbedding>(*submitted);
      EXPECT_EQ(embedded.outcome, "replayed");
      EXPECT_EQ(embedded.dimensions, 4U);
      EXPECT_EQ(embedded.input_count, 2U);
    }
    EXPECT_EQ(bed.journal()
                  ->owner_operation_view(token, session->pool_id(), session->operation_id())
                  ->phase,
              "active");
    EXPECT_EQ(bed.posts_of(bed.hub_key(*session)), 2) << c.route;
    // What reached the hub is the app's request, not a wiped copy of it.
    bool carried = false;
    for (const auto& seen : bed.hub.requests()) {
      if (seen.path == std::string("/v1/agent/consume/") + c.route) {
        carried = seen.body.find(c.kind == ops::OperationKind::LlmRun ? "what is the pool"
                                                                      : "two") != std::string::npos;
      }
    }
    EXPECT_TRUE(carried) << c.route;
  }
}

TEST(AppOperationExecution, ReceiptChecksAcceptOnlyAnEchoOfTheRequest) {
  const Uuid token = Uuid::generate_v4();
  const Uuid workload = Uuid::generate_v4();
  const auto group = kelvo_test::AppOperationBed::job_group(token, workload, 3);
  protocol::ConsumeWorkloadRegisterReceipt registered;
  registered.schema_version = "kelvo.contracts/1";
  registered.workload_id = workload;
  registered.name = "tiles";
  registered.version = "1.0.0";
  registered.runner_digest = kelvo_agent_core::runner::wasm_batch_runner_digest();
  registered.verifier_digest = "sha256:" + std::string(64, 'f');
  registered.module_digest = kModuleDigest;
  registered.trust_basis = std::string(kTrust);
  EXPECT_TRUE(exec::valid_workload_receipt(group, registered));
  {
    auto other = registered;
    other.version = "1.0.1";
    EXPECT_FALSE(exec::valid_workload_receipt(group, other));
    other = registered;
    other.runner_digest = "sha256:" + std::string(64, '9');
    EXPECT_FALSE(exec::valid_workload_receipt(group, other));
    other = registered;
    other.verifier_digest = "sha256:" + std::string(64, 'F');
    EXPECT_FALSE(exec::valid_workload_receipt(group, other));
  }

  protocol::ConsumeJobGroupCreateReceipt created;
  created.schema_version = "kelvo.contracts/1";
  created.group_id = Uuid::generate_v4();
  created.shard_count = 3;
  created.job_ids = {Uuid::generate_v4(), Uuid::generate_v4(), Uuid::generate_v4()};
  EXPECT_TRUE(exec::valid_group_receipt(group, created));
  {
    auto repeated = created;
    repeated.job_ids[2] = repeated.job_ids[0];
    auto nil_job = created;
    nil_job.job_ids[1] = Uuid();
    auto fewer = created;
    fewer.shard_count = 2;
    fewer.job_ids.pop_back();
    for (const auto* bad : {&repeated, &nil_job, &fewer}) {
      EXPECT_FALSE(exec::valid_group_receipt(group, *bad));
    }
  }

  kelvo_agent::consume::PreparedChat chat;
  chat.model_digest = "sha256:" + std::string(64, '5');
  chat.prompt = "hello";
  chat.max_tokens = 16;
  protocol::ConsumeLlmRunCreateReceipt run;
  run.schema_version = "kelvo.contracts/1";
  run.job_id = Uuid::generate_v4();
  run.outcome = "queued";
  run.prompt_custody = "hub-readable";
  run.trust_basis = std::string(kTrust);
  struct RunCase {
    const char* name;
    std::function<void(protocol::ConsumeLlmRunCreateReceipt&)> change;
    bool valid;
  };
  const std::vector<RunCase> runs{
      {"queued", [](auto&) {}, true},
      {"queued with a group", [](auto& r) { r.group_id = Uuid::generate_v4(); }, false},
      {"replayed without a group", [](auto& r) { r.outcome = "replayed"; }, false},
      {"replayed",
       [](auto& r) {
         r.outcome = "replayed";
         r.group_id = Uuid::generate_v4();
       },
       true},
      {"formed, footprint 0",
       [](auto& r) {
         r.outcome = "formed";
         r.group_id = Uuid::generate_v4();
         r.kind = "sharded";
         r.estimated_footprint_bytes = 0;
       },
       false},
      {"formed, footprint 2^53 - 1",
       [](auto& r) {
         r.outcome = "formed";
         r.group_id = Uuid::generate_v4();
         r.kind = "sharded";
         r.estimated_footprint_bytes = 9'007'199'254'740'991ULL;
       },
       true},
      {"formed, footprint 2^53",
       [](auto& r) {
         r.outcome = "formed";
         r.group_id = Uuid::generate_v4();
         r.kind = "single-node";
         r.estimated_footprint_bytes = 9'007'199'254'740'992ULL;
       },
       false},
      {"sealed custody for a readable prompt", [](auto& r) { r.prompt_custody = "sealed"; }, false},
      {"no custody", [](auto& r) { r.prompt_custody.reset(); }, false},
      {"another trust basis", [](auto& r) { r.trust_basis = "hub-verified"; }, false},
      {"another outcome", [](auto& r) { r.outcome = "accepted"; }, false},
  };
  for (const auto& c : runs) {
    auto receipt = run;
    c.change(receipt);
    EXPECT_EQ(exec::valid_llm_receipt(chat, receipt), c.valid) << c.name;
  }

  kelvo_agent::consume::PreparedEmbed embed;
  embed.model_digest = "sha256:" + std::string(64, '6');
  embed.dimensions = 4;
  embed.inputs = std::vector<std::string>{"a"};
  protocol::ConsumeEmbedCreateReceipt embedded;
  embedded.schema_version = "kelvo.contracts/1";
  embedded.job_id = Uuid::generate_v4();
  embedded.group_id = Uuid::generate_v4();
  embedded.model_digest = embed.model_digest;
  embedded.dimensions = 4;
  embedded.outcome = "formed";
  embedded.prompt_custody = "hub-readable";
  embedded.trust_basis = std::string(kTrust);
  EXPECT_TRUE(exec::valid_embed_receipt(embed, embedded));
  auto queued = embedded;
  queued.outcome = "queued";
  auto wider = embedded;
  wider.dimensions = 8;
  auto ungrouped = embedded;
  ungrouped.group_id.reset();
  for (const auto* bad : {&queued, &wider, &ungrouped}) {
    EXPECT_FALSE(exec::valid_embed_receipt(embed, *bad));
  }
}

TEST(AppOperationExecution, OnlyTheFifteenStableCodesReachTheApp) {
  for (const char* kept :
       {"app_scope_denied", "app_operation_busy", "app_operation_full", "app_operation_stale",
        "consume_unavailable", "app_knowledge_denied", "app_operation_invalid",
        "app_operation_unknown", "app_state_unavailable", "app_operation_conflict",
        "app_permission_revoked", "app_operation_cancelled", "app_connections_disabled",
        "app_operation_unwritable", "app_operation_journal_unavailable"}) {
    EXPECT_EQ(exec::stable_code(kept), kept);
  }
  for (const char* hidden :
       {"app_operation_journal_full", "app_operation_idempotency_conflict", "app_token_revoked",
        "app_operation_journal_unwritable", "app_operation_commit_uncertain", "hub_busy", ""}) {
    EXPECT_EQ(exec::stable_code(hidden), "app_operation_unavailable") << hidden;
  }
  EXPECT_EQ(exec::core_error(kelvo_agent::consume::CoreRefusal::named("app_token_revoked")),
            "app_operation_unavailable");
  EXPECT_TRUE(exec::digest("sha256:" + std::string(64, 'a')));
  EXPECT_FALSE(exec::digest("sha256:" + std::string(64, 'A')));
  EXPECT_FALSE(exec::digest("sha256:" + std::string(63, 'a')));
}

}  // namespace
