#include "agent/app_operations/app_operation_reconciler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/apps/apps.hpp"
#include "agent/consume/consume_prepared.hpp"
#include "agent/control/control.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ops = kelvo_agent::app_operations;
namespace rec = kelvo_agent::app_operation_reconciler;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Uuid;
using Failure = rec::TransportFailure;

const Uuid kReconcileNode = *Uuid::parse("00000000-0000-4000-8000-00000000010a");
const Uuid kReconcilePool = *Uuid::parse("00000000-0000-4000-8000-0000000001c1");
const Uuid kReconcileWorkload = *Uuid::parse("00000000-0000-4000-8000-0000000001d1");
const Uuid kReconcileGroup = *Uuid::parse("00000000-0000-4000-8000-0000000001b1");
const Uuid kReconcileShardJob = *Uuid::parse("00000000-0000-4000-8000-0000000001f1");

ops::PreparedJobGroup reconcile_group() {
  ops::PreparedJobGroup group;
  group.workload_id = kReconcileWorkload;
  group.workload_name = "render.tiles-2";
  group.module_digest = "sha256:" + std::string(64, '1');
  group.max_runtime_seconds = 60;
  group.shards = {{"sha256:" + std::string(64, '2'), 10}};
  group.max_attempts = 3;
  return group;
}

ops::RemoteBinding reconcile_binding() {
  return ops::JobGroupBinding{kReconcileGroup, kReconcileWorkload, 1, {kReconcileShardJob}};
}

protocol::ConsumeOperationJobGroupFound reconcile_found(bool cancel_requested) {
  protocol::ConsumeOperationJobGroupFound found;
  found.schema_version = std::string(protocol::kContractTag);
  found.operation_kind = protocol::ConsumeOperationKind::JobGroup;
  found.found = true;
  found.immutable.group_id = kReconcileGroup;
  found.immutable.workload_id = kReconcileWorkload;
  found.immutable.runner_digest = kelvo_agent_core::runner::wasm_batch_runner_digest();
  found.immutable.shard_count = 1;
  found.immutable.replica_count = 1;
  found.immutable.max_attempts = 3;
  found.immutable.shards = {{kReconcileShardJob, 0, 0, "sha256:" + std::string(64, '2'), 10}};
  found.current.cancel_requested = cancel_requested;
  return found;
}

protocol::ConsumeJobGroupStatusResponse reconcile_status(std::string phase,
                                                         std::vector<std::string> states) {
  protocol::ConsumeJobGroupStatusResponse status;
  status.schema_version = std::string(protocol::kContractTag);
  status.group_id = kReconcileGroup;
  status.workload_id = kReconcileWorkload;
  status.shard_count = static_cast<std::uint32_t>(states.size());
  status.submitted_shards = status.shard_count;
  status.max_attempts = 3;
  status.phase = std::move(phase);
  for (std::uint32_t i = 0; i < states.size(); ++i) {
    const bool accepted = states[i] == "accepted";
    const bool terminal = accepted || states[i] == "cancelled" || states[i] == "quarantined" ||
                          states[i] == "failed_exhausted";
    status.accepted_shards += accepted ? 1 : 0;
    status.terminal_shards += terminal ? 1 : 0;
    status.shards.push_back(
        {i, Uuid::generate_v4(), states[i],
         accepted ? std::optional<std::string>("sha256:" + std::string(64, 'f')) : std::nullopt});
  }
  return status;
}

// The hub as the test scripts it; a hanging resolve never answers.
class ScriptedHub final : public rec::ReconcileTransport {
 public:
  rec::TransportResult<protocol::ConsumePoolResponse> pool_answer;
  rec::TransportResult<protocol::ConsumeOperationResolveResponse> resolve_answer =
      std::unexpected(Failure::NotFound);
  rec::TransportResult<protocol::ConsumeCancelReceipt> cancel_answer;
  rec::TransportResult<protocol::ConsumeJobGroupStatusResponse> status_answer =
      std::unexpected(Failure::Failed);
  bool resolve_hangs = false;
  // When set, answers each resolve in place of `resolve_answer`.
  std::function<rec::TransportResult<protocol::ConsumeOperationResolveResponse>()> resolve_with;
  int pools = 0, resolves = 0, cancels = 0, statuses = 0;

  ScriptedHub() {
    protocol::ConsumePoolResponse pool;
    pool.schema_version = std::string(protocol::kContractTag);
    pool.pool_id = kReconcilePool;
    pool_answer = pool;
    cancel_answer = protocol::ConsumeCancelReceipt{std::string(protocol::kContractTag), "cancelled",
                                                   std::nullopt};
  }

  rec::Task<rec::TransportResult<protocol::ConsumePoolResponse>> pool() override {
    ++pools;
    co_return pool_answer;
  }
  rec::Task<rec::TransportResult<protocol::ConsumeOperationResolveResponse>> resolve(
      const protocol::ConsumeOperationResolveRequest&) override {
    ++resolves;
    if (resolve_hangs) {
      asio::steady_timer forever(co_await asio::this_coro::executor);
      forever.expires_after(std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return resolve_with ? resolve_with() : resolve_answer;
  }
  rec::Task<rec::TransportResult<protocol::ConsumeCancelReceipt>> cancel_job(const Uuid&) override {
    ++cancels;
    co_return cancel_answer;
  }
  rec::Task<rec::TransportResult<protocol::ConsumeJobGroupStatusResponse>> job_group_status(
      const Uuid&) override {
    ++statuses;
    co_return status_answer;
  }
  rec::Task<rec::TransportResult<protocol::ConsumeCancelReceipt>> cancel_job_group(
      const Uuid&) override {
    ++cancels;
    co_return cancel_answer;
  }
};

struct ReconcileBed {
  kelvo_test::TempDir dir;
  std::shared_ptr<kelvo_agent::control::ControlState> state;
  std::shared_ptr<ops::AppOperations> journal;
  Uuid token;
  // The events the state emitted, with their fields.
  std::vector<std::pair<std::string, boost::json::object>> events;

  ReconcileBed() {
    kelvo_agent::control::ControlStateOptions options;
    options.node_id = kReconcileNode;
    options.state_dir = dir.path();
    options.app_operations = true;
    options.events = [this](std::string_view event, const boost::json::object& fields) {
      events.emplace_back(std::string(event), fields);
    };
    state = kelvo_agent::control::ControlState::create(std::move(options));
    auto ask = state->apps().create_ask("render app", {"jobs"});
    auto approved = state->approve_app(ask->request_id);
    token = approved->first;
    (void)state->apps().poll(ask->request_id, ask->poll_secret);
    journal = *state->operation_authority()->operations();
  }

  ops::NewReservation reserved(ops::OperationKind kind,
                               std::optional<std::string> caller_key = std::nullopt,
                               const Uuid& pool = kReconcilePool) {
    auto reservation = journal->reserve_intent({token, pool, std::move(caller_key),
                                                "sha256:" + std::string(64, 'e'),
                                                ops::app_operation_now_ms(), kind, std::nullopt});
    return std::get<ops::NewReservation>(*reservation);
  }
  Uuid prepared(const ops::PreparedOperation& request = reconcile_group(),
                std::optional<std::string> caller_key = std::nullopt,
                const Uuid& pool = kReconcilePool) {
    const auto fresh = reserved(ops::prepared_kind(request), std::move(caller_key), pool);
    EXPECT_TRUE(journal->commit_preparation(fresh.operation_id, 1, fresh.hub_idempotency_key,
                                            request, ops::app_operation_now_ms()));
    return fresh.operation_id;
  }
  ops::Submission submitting(const ops::PreparedOperation& request = reconcile_group(),
                             std::optional<std::string> caller_key = std::nullopt,
                             const Uuid& pool = kReconcilePool) {
    auto submission = journal->begin_submit(prepared(request, std::move(caller_key), pool), pool,
                                            ops::app_operation_now_ms());
    EXPECT_TRUE(submission.has_value());
    return std::move(*submission);
  }
  Uuid active(const Uuid& pool = kReconcilePool) {
    auto submission = submitting(reconcile_group(), std::nullopt, pool);
    EXPECT_TRUE(
        journal->record_receipt(submission, reconcile_binding(), ops::app_operation_now_ms()));
    return submission.operation_id;
  }

  void pass(rec::AppOperationReconciler& reconciler, ScriptedHub& hub) {
    asio::io_context io;
    auto done = asio::co_spawn(io, reconciler.tick_with(*state, hub), asio::use_future);
    io.run();
    done.get();
  }

  std::string phase(const Uuid& id) const {
    auto copy = journal->journal_copy();
    const auto* op = ops::find_operation(**copy, id);
    return op == nullptr ? "gone" : std::string(ops::view(*op).phase);
  }
  std::optional<ops::TerminalOutcome> outcome(const Uuid& id) const {
    auto copy = journal->journal_copy();
    return ops::view(*ops::find_operation(**copy, id)).outcome;
  }
};

TEST(AppOperationReconciler, TheCursorRotatesOverTheReconcilableOperations) {
  ReconcileBed bed;
  for (int i = 0; i < 20; ++i) (void)bed.submitting();
  ScriptedHub hub;
  hub.pool_answer = std::unexpected(Failure::Failed);
  rec::AppOperationReconciler reconciler;
  const std::vector<std::size_t> cursors{8, 16, 4, 12};
  for (const auto expected : cursors) {
    bed.pass(reconciler, hub);
    EXPECT_EQ(reconciler.cursor(), expected);
  }
  // The hub's pool never answered, so nothing was asked of it beyond that.
  EXPECT_EQ(hub.pools, 4);
  EXPECT_EQ(hub.resolves, 0);
}

TEST(AppOperationReconciler, NeverSubmittedCancellationsEndWithoutTheHub) {
  ReconcileBed bed;
  const Uuid unposted = bed.prepared();
  ASSERT_TRUE(bed.journal->request_cancel(bed.token, kReconcilePool, unposted,
                                          ops::app_operation_now_ms()));
  ASSERT_EQ(bed.phase(unposted), "cancel-pending");
  ScriptedHub hub;
  rec::AppOperationReconciler reconciler;
  bed.pass(reconciler, hub);
  EXPECT_EQ(bed.phase(unposted), "terminal");
  EXPECT_EQ(bed.outcome(unposted), ops::TerminalOutcome::Cancelled);
  EXPECT_EQ(hub.pools + hub.resolves + hub.cancels, 0);
}

TEST(AppOperationReconciler, ALostSubmissionIsBoundThenSettledFromTheGroupStatus) {
  ReconcileBed bed;
  const Uuid lost = bed.submitting().operation_id;
  ScriptedHub hub;
  hub.resolve_answer = protocol::ConsumeOperationResolveResponse{reconcile_found(false)};
  hub.status_answer = reconcile_status("running", {"running"});
  rec::AppOperationReconciler reconciler;
  bed.pass(reconciler, hub);
  EXPECT_EQ(bed.phase(lost), "active");

  auto done = reconcile_status("completed", {"accepted"});
  done.shards[0].job_id = kReconcileShardJob;
  hub.status_answer = done;
  bed.pass(reconciler, hub);
  EXPECT_EQ(bed.phase(lost), "terminal");
  EXPECT_EQ(bed.outcome(lost), ops::TerminalOutcome::Completed);
  EXPECT_EQ(hub.cancels, 0);
}

TEST(AppOperationReconciler, AWrongPoolViewSettlesNothingFromTheHub) {
  ReconcileBed bed;
  const Uuid lost = bed.submitting().operation_id;
  ScriptedHub hub;
  hub.resolve_answer = protocol::ConsumeOperationResolveResponse{reconcile_found(false)};
  rec::AppOperationReconciler reconciler;
  for (const auto& [tag, pool] :
       std::vector<std::pair<std::string, Uuid>>{{"kelvo.contracts/2", kReconcilePool},
                                                 {"kelvo.contracts/1", Uuid{}},
                                                 {"kelvo.contracts/1", Uuid::generate_v4()}}) {
    protocol::ConsumePoolResponse view;
    view.schema_version = tag;
    view.pool_id = pool;
    hub.pool_answer = view;
    bed.pass(reconciler, hub);
  }
  EXPECT_EQ(hub.resolves, 0);
  EXPECT_EQ(bed.phase(lost), "submitting");
}

TEST(AppOperationReconciler, AnOwedCancelIsSentWhenResolutionTimesOutAndRecordedOnlyWhenConfirmed) {
  ReconcileBed bed;
  const Uuid withdrawn = bed.active();
  ASSERT_TRUE(bed.journal->request_cancel(bed.token, kReconcilePool, withdrawn,
                                          ops::app_operation_now_ms()));
  ScriptedHub hub;
  hub.resolve_hangs = true;
  hub.cancel_answer =
      protocol::ConsumeCancelReceipt{std::string(protocol::kContractTag), "accepted", std::nullopt};
  rec::AppOperationReconciler reconciler(nullptr, std::chrono::milliseconds(50));
  bed.pass(reconciler, hub);
  EXPECT_EQ(hub.cancels, 1);
  EXPECT_EQ(bed.phase(withdrawn), "cancel-pending");

  hub.cancel_answer = protocol::ConsumeCancelReceipt{std::string(protocol::kContractTag),
                                                     "cancelled", std::nullopt};
  bed.pass(reconciler, hub);
  EXPECT_EQ(hub.cancels, 2);
  EXPECT_EQ(bed.phase(withdrawn), "terminal");
  EXPECT_EQ(bed.outcome(withdrawn), ops::TerminalOutcome::Cancelled);
}

// A submission in doubt that the hub keeps resolving as unknown is given up only past both the
// count of such answers and the time since the first; a failed resolve proves nothing. One its
// caller keyed stays for the caller to post again.
TEST(AppOperationReconciler, AnAttemptTheHubNeverSawEndsPastTheBound) {
  ReconcileBed bed;
  const Uuid doubtful = bed.submitting().operation_id;
  const Uuid cancelled = bed.submitting().operation_id;
  const Uuid keyed = bed.submitting(reconcile_group(), "caller-key-0123456789").operation_id;
  ASSERT_TRUE(bed.journal->request_cancel(bed.token, kReconcilePool, cancelled,
                                          ops::app_operation_now_ms()));
  ScriptedHub hub;
  const auto unknown = protocol::ConsumeOperationResolveResponse{protocol::ConsumeOperationNotFound{
      std::string(protocol::kContractTag), protocol::ConsumeOperationKind::JobGroup, false}};
  auto now = std::chrono::steady_clock::time_point{};
  rec::AppOperationReconciler reconciler(
      nullptr, std::chrono::seconds(5),
      rec::UnresolvedBound{3, std::chrono::minutes(10), std::chrono::minutes(10)},
      [&now] { return now; });
  struct Pass {
    const char* what;
    rec::TransportResult<protocol::ConsumeOperationResolveResponse> answer;
    std::chrono::minutes later;
    const char* phase;
  };
  const std::vector<Pass> passes{
      {"first unknown", unknown, std::chrono::minutes(0), "submitting"},
      {"a failed resolve", std::unexpected(Failure::Failed), std::chrono::minutes(9), "submitting"},
      {"a 404 from the route", std::unexpected(Failure::NotFound), std::chrono::minutes(9),
       "submitting"},
      {"second unknown", unknown, std::chrono::minutes(9), "submitting"},
      {"third unknown, too soon", unknown, std::chrono::minutes(9), "submitting"},
      {"fourth unknown, ten minutes after the first", unknown, std::chrono::minutes(10),
       "terminal"},
  };
  for (const auto& p : passes) {
    now = std::chrono::steady_clock::time_point{} + p.later;
    hub.resolve_answer = p.answer;
    bed.pass(reconciler, hub);
    EXPECT_EQ(bed.phase(doubtful), p.phase) << p.what;
  }
  EXPECT_EQ(bed.outcome(doubtful), ops::TerminalOutcome::Refused);
  auto copy = bed.journal->journal_copy();
  EXPECT_EQ(ops::view(*ops::find_operation(**copy, doubtful)).refusal_code,
            std::string(rec::kUnresolvedCode));
  // A cancel the owner asked for while it was in doubt ends as a cancel.
  EXPECT_EQ(bed.outcome(cancelled), ops::TerminalOutcome::Cancelled);
  EXPECT_EQ(bed.phase(keyed), "submitting");
  EXPECT_EQ(hub.cancels, 0);
}

// The bound follows the hub client's own time limits, longest for a job group's long post.
TEST(AppOperationReconciler, TheBoundOutlastsEveryCallOfAnAttempt) {
  const kelvo_agent_core::client::ClientLimits limits;
  const auto bound = rec::UnresolvedBound::from_call_limits();
  EXPECT_GT(bound.age(ops::OperationKind::LlmRun), 2 * limits.exchange);
  EXPECT_EQ(bound.age(ops::OperationKind::Embedding), bound.age(ops::OperationKind::LlmRun));
  EXPECT_GT(bound.age(ops::OperationKind::JobGroup), 2 * limits.exchange + limits.long_exchange);
}

TEST(AppOperationReconciler, AGroupWhoseCancelTheHubAlreadyHoldsEndsWithoutAnotherCancel) {
  ReconcileBed bed;
  const Uuid withdrawn = bed.active();
  ASSERT_TRUE(bed.journal->request_cancel(bed.token, kReconcilePool, withdrawn,
                                          ops::app_operation_now_ms()));
  ScriptedHub hub;
  hub.resolve_answer = protocol::ConsumeOperationResolveResponse{reconcile_found(true)};
  rec::AppOperationReconciler reconciler;
  bed.pass(reconciler, hub);
  EXPECT_EQ(hub.cancels, 0);
  EXPECT_EQ(bed.outcome(withdrawn), ops::TerminalOutcome::Cancelled);
}

// A chat the hub holds, as the journal prepared it.
kelvo_agent::consume::PreparedChat reconcile_chat() {
  kelvo_agent::consume::PreparedChat chat;
  chat.model_digest = "sha256:" + std::string(64, 'a');
  chat.prompt = "tell me about tides";
  chat.max_tokens = 64;
  chat.temperature_milli = 700;
  return chat;
}

const ops::PreparedOperation kReconcileChatRequest =
    ops::PreparedChatText(kelvo_support::json::write(reconcile_chat()));

// What resolution tells of that chat under the job id `job`, ended in `state`.
protocol::ConsumeOperationResolveResponse chat_found(
    const Uuid& job,
    protocol::ConsumeOperationJobState state = protocol::ConsumeOperationJobState::Accepted) {
  const auto chat = reconcile_chat();
  const auto input = chat.input_binding();
  protocol::ConsumeOperationLlmRunFound found;
  found.schema_version = std::string(protocol::kContractTag);
  found.operation_kind = protocol::ConsumeOperationKind::LlmRun;
  found.found = true;
  found.immutable = {job,
                     kReconcileWorkload,
                     kelvo_agent_core::runner::llm_generate_runner_digest(),
                     input->digest,
                     input->length,
                     chat.model_digest,
                     protocol::ConsumeOperationPromptCustody::HubReadable,
                     chat.max_tokens,
                     true,
                     std::nullopt,
                     std::nullopt,
                     protocol::llm_citation_binding_sha256({})};
  found.current = {state, std::nullopt};
  return protocol::ConsumeOperationResolveResponse{found};
}

// A chat run the hub reports accepted completes, unless its cancel is owed: then it ends
// cancelled, and no cancel is sent for a run that is over.
TEST(AppOperationReconciler, AnAcceptedRunCompletesUnlessItsCancelWasOwed) {
  for (const bool cancel_owed : {false, true}) {
    ReconcileBed bed;
    const Uuid run = bed.submitting(kReconcileChatRequest).operation_id;
    if (cancel_owed) {
      ASSERT_TRUE(
          bed.journal->request_cancel(bed.token, kReconcilePool, run, ops::app_operation_now_ms()));
    }
    ScriptedHub hub;
    hub.resolve_answer = chat_found(Uuid::generate_v4());
    rec::AppOperationReconciler reconciler;
    bed.pass(reconciler, hub);
    EXPECT_EQ(bed.phase(run), "terminal") << cancel_owed;
    EXPECT_EQ(bed.outcome(run),
              cancel_owed ? ops::TerminalOutcome::Cancelled : ops::TerminalOutcome::Completed);
    EXPECT_EQ(hub.cancels, 0);
  }
}

TEST(AppOperationReconciler, GroupStatusVerdicts) {
  const ops::PreparedOperation prepared = [] {
    auto group = reconcile_group();
    group.shards = {{"sha256:" + std::string(64, '2'), 10}, {"sha256:" + std::string(64, '3'), 20}};
    return group;
  }();
  auto check = [&](protocol::ConsumeJobGroupStatusResponse status) {
    ops::JobGroupBinding binding{kReconcileGroup, kReconcileWorkload, 2, {}};
    for (const auto& shard : status.shards) binding.job_ids.push_back(shard.job_id);
    return rec::validate_group_status(prepared, binding, status);
  };
  using V = rec::GroupVerdict;
  EXPECT_EQ(check(reconcile_status("running", {"timed_out", "accepted"})), V::NotYet);
  EXPECT_EQ(check(reconcile_status("running", {"running", "accepted"})), V::NotYet);
  EXPECT_EQ(check(reconcile_status("running", {"accepted", "accepted"})), V::Invalid);
  EXPECT_EQ(check(reconcile_status("completed", {"accepted", "accepted"})), V::Completed);
  EXPECT_EQ(check(reconcile_status("completed", {"accepted", "cancelled"})), V::Invalid);
  EXPECT_EQ(check(reconcile_status("failed", {"quarantined", "accepted"})), V::Failed);
  EXPECT_EQ(check(reconcile_status("failed", {"running", "accepted"})), V::Invalid);
  EXPECT_EQ(check(reconcile_status("paused", {"running", "running"})), V::Invalid);
  EXPECT_EQ(check(reconcile_status("running", {"running", "lost"})), V::Invalid);

  auto no_digest = reconcile_status("completed", {"accepted", "accepted"});
  no_digest.shards[1].output_digest.reset();
  EXPECT_EQ(check(no_digest), V::Invalid);
  auto miscounted = reconcile_status("completed", {"accepted", "accepted"});
  miscounted.accepted_shards = 1;
  EXPECT_EQ(check(miscounted), V::Invalid);
  auto reordered = reconcile_status("completed", {"accepted", "accepted"});
  reordered.shards[1].shard_index = 0;
  EXPECT_EQ(check(reordered), V::Invalid);
  auto short_submitted = reconcile_status("completed", {"accepted", "accepted"});
  short_submitted.submitted_shards = 1;
  EXPECT_EQ(check(short_submitted), V::Invalid);
}

// A reconciler whose clocks the test turns: the steady one for the hub's answers, the wall one
// for the journal's times, with a caller's wait of one minute.
struct TurnedClocks {
  std::chrono::steady_clock::time_point steady{};
  std::uint64_t wall = ops::app_operation_now_ms();
  rec::AppOperationReconciler reconciler{
      nullptr,
      std::chrono::seconds(5),
      rec::UnresolvedBound{2, std::chrono::minutes(10), std::chrono::minutes(10)},
      [this] { return steady; },
      std::chrono::minutes(1),
      [this] { return wall; }};
  void later(std::chrono::milliseconds by) {
    steady += by;
    wall += static_cast<std::uint64_t>(by.count());
  }
};

// Preparations nothing will submit end at a pass without the hub, and each pass that ends some
// says how many in an event: a keyless one its guard could not cancel at once, a keyed one
// once its caller's wait is over.
TEST(AppOperationReconciler, AbandonedPreparationsEndAtAPassAndAreCounted) {
  ReconcileBed bed;
  const auto keyless = bed.reserved(ops::OperationKind::JobGroup);
  bed.journal->restore_reclaimable_preparing(keyless.operation_id, keyless.preparation_epoch);
  const Uuid keyed = bed.prepared(reconcile_group(), "keyed-prepared-0123456");
  const auto carried = bed.reserved(ops::OperationKind::JobGroup);
  ScriptedHub hub;
  TurnedClocks clocks;
  const auto abandoned = [&] {
    std::vector<boost::json::object> told;
    for (const auto& [event, fields] : bed.events) {
      if (event == rec::kAbandonedEvent) told.push_back(fields);
    }
    return told;
  };

  bed.pass(clocks.reconciler, hub);
  EXPECT_EQ(bed.outcome(keyless.operation_id), ops::TerminalOutcome::Cancelled);
  EXPECT_EQ(bed.phase(keyed), "prepared");
  ASSERT_EQ(abandoned().size(), 1U);
  EXPECT_EQ(abandoned()[0],
            (boost::json::object{{"preparing", 1}, {"prepared", 0}, {"submitting", 0}}));

  clocks.later(std::chrono::seconds(59));
  bed.pass(clocks.reconciler, hub);
  EXPECT_EQ(bed.phase(keyed), "prepared");
  EXPECT_EQ(abandoned().size(), 1U) << "a pass that ends nothing tells nothing";
  clocks.later(std::chrono::seconds(1));
  bed.pass(clocks.reconciler, hub);
  EXPECT_EQ(bed.outcome(keyed), ops::TerminalOutcome::Refused);
  ASSERT_EQ(abandoned().size(), 2U);
  EXPECT_EQ(abandoned()[1],
            (boost::json::object{{"preparing", 0}, {"prepared", 1}, {"submitting", 0}}));
  EXPECT_EQ(bed.phase(carried.operation_id), "preparing");
  EXPECT_EQ(hub.pools + hub.resolves + hub.cancels, 0);
}

// A first attempt held for its keyed caller ends at the first pass past its wait, the hub's
// answers aside; its caller's retry afterwards is a new operation under the same hub key. An
// attempt after a restart, whose hold memory lost, waits as long, then for the hub's answers.
TEST(AppOperationReconciler, AHeldKeyedAttemptWaitsForItsCallerABoundedTime) {
  ReconcileBed bed;
  const std::string key = "held-keyed-attempt-012345";
  const auto held = bed.submitting(reconcile_group(), key);
  const auto unheld = bed.submitting(reconcile_group(), "restarted-keyed-attempt-01");
  TurnedClocks clocks;
  // The hub limited the post for 30 s.
  ASSERT_TRUE(bed.journal->hold_limited_submit(held.operation_id, 1, clocks.wall + 30'000));
  bed.journal->mark_retryable_submit(unheld.operation_id, kReconcilePool, 1);
  ScriptedHub hub;
  hub.resolve_answer = protocol::ConsumeOperationResolveResponse{protocol::ConsumeOperationNotFound{
      std::string(protocol::kContractTag), protocol::ConsumeOperationKind::JobGroup, false}};

  struct Pass {
    std::chrono::seconds later;
    const char* held_phase;
    const char* unheld_phase;
  };
  // The hold's 30 s and the caller's minute; then the hub's second "not found", ten minutes on.
  const std::vector<Pass> passes{{std::chrono::seconds(0), "submitting", "submitting"},
                                 {std::chrono::seconds(89), "submitting", "submitting"},
                                 {std::chrono::seconds(1), "terminal", "submitting"},
                                 {std::chrono::seconds(600), "terminal", "terminal"}};
  for (const auto& p : passes) {
    clocks.later(p.later);
    bed.pass(clocks.reconciler, hub);
    EXPECT_EQ(bed.phase(held.operation_id), p.held_phase) << p.later.count();
    EXPECT_EQ(bed.phase(unheld.operation_id), p.unheld_phase) << p.later.count();
  }
  for (const Uuid& id : {held.operation_id, unheld.operation_id}) {
    auto copy = bed.journal->journal_copy();
    EXPECT_EQ(ops::view(*ops::find_operation(**copy, id)).refusal_code,
              std::string(rec::kUnresolvedCode));
  }
  auto again =
      bed.journal->reserve_intent({bed.token, kReconcilePool, key, "sha256:" + std::string(64, 'e'),
                                   clocks.wall, ops::OperationKind::JobGroup, std::nullopt});
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(std::holds_alternative<ops::NewReservation>(*again));
  EXPECT_EQ(std::get<ops::NewReservation>(*again).hub_idempotency_key, held.hub_idempotency_key);
  EXPECT_NE(std::get<ops::NewReservation>(*again).operation_id, held.operation_id);
}

// The hub no longer reports the pool an operation was made in: it is never asked after, and past
// the bound of an attempt the hub never answered for it ends as the journal knows it.
TEST(AppOperationReconciler, OperationsOfAPoolTheHubNoLongerReportsEndPastTheBound) {
  ReconcileBed bed;
  const Uuid gone_pool = *Uuid::parse("00000000-0000-4000-8000-0000000001c9");
  const Uuid in_doubt = bed.submitting(reconcile_group(), std::nullopt, gone_pool).operation_id;
  const Uuid running = bed.active(gone_pool);
  const Uuid keyed =
      bed.submitting(reconcile_group(), "gone-pool-keyed-0123", gone_pool).operation_id;
  ScriptedHub hub;
  TurnedClocks clocks;
  const std::vector<std::pair<std::chrono::minutes, const char*>> passes{
      {std::chrono::minutes(0), "submitting"},
      {std::chrono::minutes(9), "submitting"},
      {std::chrono::minutes(1), "terminal"}};
  for (const auto& [later, phase] : passes) {
    clocks.later(later);
    bed.pass(clocks.reconciler, hub);
    EXPECT_EQ(bed.phase(in_doubt), phase) << later.count();
  }
  EXPECT_EQ(bed.outcome(in_doubt), ops::TerminalOutcome::Refused);
  EXPECT_EQ(bed.outcome(running), ops::TerminalOutcome::Failed);
  // Past its caller's minute too: its caller's retry starts it afresh in the pool the hub reports.
  EXPECT_EQ(bed.outcome(keyed), ops::TerminalOutcome::Refused);
  EXPECT_EQ(hub.resolves + hub.cancels, 0);
}

// A pass that settles operations and leaves more than it took calls for the next at once; one
// that settles none, or takes them all, leaves the rest to the tick.
TEST(AppOperationReconciler, PassesFollowAtOnceOnlyWhileTheyLeaveMoreThanTheyTook) {
  ReconcileBed bed;
  for (int i = 0; i < 20; ++i) (void)bed.submitting(kReconcileChatRequest);
  ScriptedHub hub;
  hub.resolve_with = [] { return chat_found(Uuid::generate_v4()); };
  rec::AppOperationReconciler reconciler;
  const auto open = [&] {
    auto copy = bed.journal->journal_copy();
    return std::ranges::count_if((*copy)->operations, [](const ops::OperationRecord& op) {
      return ops::view(op).phase != "terminal";
    });
  };
  const std::vector<std::pair<long, bool>> after_each{{12, true}, {4, true}, {0, false}};
  for (const auto& [left, more] : after_each) {
    bed.pass(reconciler, hub);
    EXPECT_EQ(open(), left);
    EXPECT_EQ(reconciler.more_due(), more) << left;
  }

  // Runs still going at the hub settle nothing: no pass follows at once.
  for (int i = 0; i < 20; ++i) (void)bed.submitting(kReconcileChatRequest);
  hub.resolve_with = [] {
    return chat_found(Uuid::generate_v4(), protocol::ConsumeOperationJobState::Running);
  };
  bed.pass(reconciler, hub);
  EXPECT_EQ(open(), 20);
  EXPECT_FALSE(reconciler.more_due());
}

}  // namespace
