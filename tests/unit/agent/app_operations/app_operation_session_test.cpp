#include "agent/app_operations/app_operation_session.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/app_operation_bed.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace session_ns = kelvo_agent::app_operation_session;
using kelvo_support::Uuid;
using ops::OperationKind;

std::shared_ptr<const boost::json::value> session_intent(std::string_view text) {
  return std::make_shared<const boost::json::value>(boost::json::parse(text));
}

ops::PreparedJobGroup session_group(const Uuid& token) {
  ops::PreparedJobGroup group;
  group.workload_id = *Uuid::parse("00000000-0000-4000-8000-0000000000d1");
  group.workload_name = "tiles";
  group.module_digest = "sha256:" + std::string(64, '1');
  group.max_runtime_seconds = 60;
  group.shards = {{"sha256:" + std::string(64, '2'), 10}};
  group.max_attempts = 3;
  group.app_attribution = ops::ConsumeAppAttribution{token, std::string("App")};
  return group;
}

struct SessionBed : kelvo_test::AppOperationBed {
  session_ns::ReserveRequest request(const Uuid& token, OperationKind kind,
                                     std::optional<std::string> key = std::nullopt,
                                     std::string_view intent = R"({"a":1})") {
    return {policy,         context,      token,   kind, session_intent(intent),
            std::move(key), std::nullopt, blocking};
  }
  std::expected<session_ns::ReserveOutcome, kelvo_agent::consume::CoreRefusal> reserve(
      session_ns::ReserveRequest asked) {
    return run(session_ns::reserve(std::move(asked)));
  }
  std::size_t pool_reads() const {
    std::size_t reads = 0;
    for (const auto& seen : hub.requests()) reads += seen.path == "/v1/agent/consume/pool";
    return reads;
  }
  std::string phase_of(const Uuid& operation) const {
    auto copy = journal()->journal_copy();
    const auto* op = ops::find_operation(**copy, operation);
    return op == nullptr ? "(gone)" : std::string(ops::view(*op).phase);
  }
};

session_ns::AppPreparation& preparation_of(session_ns::ReserveOutcome& outcome) {
  return std::get<session_ns::AppPreparation>(outcome);
}

TEST(AppOperationSession, AdmissionRefusesInOrderAndBeforeAnyHubCall) {
  SessionBed bed;
  const Uuid jobs = bed.connect({"jobs"});
  const Uuid llm = bed.connect({"llm"});
  struct Case {
    const char* name;
    Uuid token;
    OperationKind kind;
    std::optional<std::string> key;
    std::string code;
  };
  const std::vector<Case> cases{
      {"job group without jobs", llm, OperationKind::JobGroup, std::nullopt, "app_scope_missing"},
      {"chat without llm", jobs, OperationKind::LlmRun, std::nullopt, "app_scope_missing"},
      {"embedding without llm", jobs, OperationKind::Embedding, std::nullopt, "app_scope_missing"},
      {"unknown token", Uuid::generate_v4(), OperationKind::JobGroup, std::nullopt,
       "app_token_revoked"},
      {"key of 15", jobs, OperationKind::JobGroup, std::string(15, 'k'),
       "app_idempotency_key_invalid"},
      {"key of 129", jobs, OperationKind::JobGroup, std::string(129, 'k'),
       "app_idempotency_key_invalid"},
      {"key with a space", jobs, OperationKind::JobGroup, "key-with a-space-x",
       "app_idempotency_key_invalid"},
      {"key with a slash", jobs, OperationKind::JobGroup, "key-with/a-slash-x",
       "app_idempotency_key_invalid"},
      {"key with a colon", jobs, OperationKind::JobGroup, "key-with:a-colon-x",
       "app_idempotency_key_invalid"},
  };
  for (const auto& c : cases) {
    auto refused = bed.reserve(bed.request(c.token, c.kind, c.key));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code(), c.code) << c.name;
  }
  EXPECT_EQ(bed.pool_reads(), 0U);

  bed.write_policy(false);
  EXPECT_EQ(bed.reserve(bed.request(jobs, OperationKind::JobGroup)).error().code(),
            "app_connections_disabled");
  bed.write_policy(true);
  auto stateless = bed.request(jobs, OperationKind::JobGroup);
  stateless.context.state = nullptr;
  EXPECT_EQ(bed.reserve(stateless).error().code(), "consume_unavailable");
  EXPECT_EQ(bed.pool_reads(), 0U);

  // Keys of exactly 16 and 128 allowed bytes pass.
  for (const std::size_t length : {16U, 128U}) {
    std::string key(length, 'a');
    key[0] = '~';
    key[1] = '.';
    auto admitted = bed.reserve(bed.request(jobs, OperationKind::JobGroup, key));
    ASSERT_TRUE(admitted.has_value()) << admitted.error().code();
    EXPECT_TRUE(std::holds_alternative<session_ns::AppPreparation>(*admitted));
  }
}

TEST(AppOperationSession, APoolViewOfAnotherContractOrANilPoolReservesNothing) {
  SessionBed bed;
  const Uuid token = bed.connect({"jobs"});
  // The client itself refuses another contract tag, as a failed hub call.
  const std::vector<std::pair<std::string, std::string>> views{
      {R"({"schemaVersion":"kelvo.contracts/2","poolId":"00000000-0000-4000-8000-0000000000c1",)"
       R"("generatedAt":"2026-01-01T00:00:00Z","pool":{},"labels":{}})",
       "consume_hub_unreachable"},
      {R"({"schemaVersion":"kelvo.contracts/1","poolId":"00000000-0000-0000-0000-000000000000",)"
       R"("generatedAt":"2026-01-01T00:00:00Z","pool":{},"labels":{}})",
       "app_operation_pool_invalid"}};
  for (const auto& [view, code] : views) {
    bed.hub.script(
        {.method = "GET", .path = "/v1/agent/consume/pool", .status = 200, .body = view});
    auto refused = bed.reserve(bed.request(token, OperationKind::JobGroup));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), code) << view;
  }
  bed.hub.script({.method = "GET",
                  .path = "/v1/agent/consume/pool",
                  .status = 503,
                  .body = R"({"code":"hub_busy"})"});
  EXPECT_EQ(bed.reserve(bed.request(token, OperationKind::JobGroup)).error().code(), "hub_busy");
  EXPECT_TRUE((*bed.journal()->journal_copy())->operations.empty());
}

TEST(AppOperationSession, TheIntentDigestIsOverSortedCompactTextOfTokenKindAndValue) {
  const Uuid token = *Uuid::parse("00000000-0000-4000-8000-0000000000b1");
  const auto value = boost::json::parse(R"({"b":[2,{"y":"\u0001","x":null}],"a":"é"})");
  const std::string text = std::string(R"(["kelvo.app-operation-intent/1",")") + token.to_string() +
                           R"(","job-group",{"a":"é","b":[2,{"x":null,"y":"\u0001"}]}])";
  const auto expected = kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(session_ns::intent_sha256(token, OperationKind::JobGroup, value).value(), expected);

  const auto reordered = boost::json::parse(R"({"a":"é","b":[2,{"x":null,"y":"\u0001"}]})");
  EXPECT_EQ(session_ns::intent_sha256(token, OperationKind::JobGroup, reordered).value(), expected);
  EXPECT_NE(session_ns::intent_sha256(token, OperationKind::LlmRun, value).value(), expected);
  EXPECT_NE(session_ns::intent_sha256(Uuid::generate_v4(), OperationKind::JobGroup, value).value(),
            expected);
}

TEST(AppOperationSession, JournalRefusalsKeepTheirCodes) {
  const std::vector<std::pair<ops::JournalError, std::string>> table{
      {ops::JournalError::Unavailable, "app_operation_journal_unavailable"},
      {ops::JournalError::Busy, "app_operation_busy"},
      {ops::JournalError::Full, "app_operation_journal_full"},
      {ops::JournalError::IdempotencyConflict, "app_operation_idempotency_conflict"},
      {ops::JournalError::TokenRevoked, "app_token_revoked"},
      {ops::JournalError::Unknown, "app_operation_unknown"},
      {ops::JournalError::Stale, "app_operation_stale"},
      {ops::JournalError::Invalid, "app_operation_invalid"},
      {ops::JournalError::Unwritable, "app_operation_journal_unwritable"},
      {ops::JournalError::CommitUncertain, "app_operation_commit_uncertain"},
      {ops::JournalError::WriterBusy, "app_operation_journal_busy"}};
  for (const auto& [kind, code] : table) {
    const auto refusal = session_ns::journal_refusal(kind);
    EXPECT_EQ(refusal.code(), code);
    EXPECT_FALSE(refusal.cause().has_value());
  }
}

TEST(AppOperationSession, AKeyedRequestReplaysAndADroppedPreparationIsTakenOver) {
  SessionBed bed;
  const Uuid token = bed.connect({"jobs"});
  const std::string key = "render-tiles-0001";
  auto first = bed.reserve(bed.request(token, OperationKind::JobGroup, key));
  ASSERT_TRUE(first.has_value()) << first.error().code();
  const auto reservation = *preparation_of(*first).reservation();
  EXPECT_EQ(reservation.preparation_epoch, 1U);
  EXPECT_EQ(reservation.hub_idempotency_key.size(), 116U);

  // The same key with another intent is a conflict; while the first is held, a retry waits.
  EXPECT_EQ(
      bed.reserve(bed.request(token, OperationKind::JobGroup, key, R"({"a":2})")).error().code(),
      "app_operation_idempotency_conflict");
  auto held = bed.reserve(bed.request(token, OperationKind::JobGroup, key));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::get<session_ns::ExistingOperation>(*held).view.operation_id,
            reservation.operation_id);

  first = std::unexpected(kelvo_agent::consume::CoreRefusal::named("dropped"));
  EXPECT_EQ(bed.phase_of(reservation.operation_id), "preparing");
  auto second = bed.reserve(bed.request(token, OperationKind::JobGroup, key));
  ASSERT_TRUE(second.has_value());
  auto& taken = preparation_of(*second);
  EXPECT_EQ(taken.reservation()->operation_id, reservation.operation_id);
  EXPECT_EQ(taken.reservation()->preparation_epoch, 2U);
  // The first preparation's epoch no longer commits.
  EXPECT_EQ(bed.journal()
                ->commit_preparation(reservation.operation_id, 1, reservation.hub_idempotency_key,
                                     session_group(token), ops::app_operation_now_ms())
                .error(),
            ops::JournalError::Stale);

  auto committed = std::move(taken).commit(session_group(token));
  ASSERT_TRUE(committed.has_value()) << committed.error().code();
  EXPECT_EQ(bed.phase_of(reservation.operation_id), "prepared");
  auto replay = bed.reserve(bed.request(token, OperationKind::JobGroup, key));
  ASSERT_TRUE(replay.has_value());
  const auto& existing = std::get<session_ns::ExistingOperation>(*replay);
  EXPECT_EQ(existing.view.operation_id, reservation.operation_id);
  EXPECT_EQ(existing.view.phase, "prepared");
}

TEST(AppOperationSession, AKeylessPreparationDroppedUncommittedIsCancelledOnThePool) {
  SessionBed bed;
  const Uuid token = bed.connect({"jobs"});
  Uuid operation;
  {
    auto outcome = bed.reserve(bed.request(token, OperationKind::JobGroup));
    ASSERT_TRUE(outcome.has_value());
    operation = preparation_of(*outcome).reservation()->operation_id;
  }
  bed.drain_pool();
  auto copy = bed.journal()->journal_copy();
  const auto* op = ops::find_operation(**copy, operation);
  ASSERT_NE(op, nullptr);
  const auto* ended = std::get_if<ops::PhaseTerminal>(&op->phase);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->outcome, ops::TerminalOutcome::Cancelled);
}

TEST(AppOperationSession, CommitRefusesAForeignAttributionAnotherKindAndARevokedOwner) {
  SessionBed bed;
  const Uuid token = bed.connect({"jobs", "llm"});
  const std::string key = "commit-check-0001";
  auto outcome = bed.reserve(bed.request(token, OperationKind::JobGroup, key));
  ASSERT_TRUE(outcome.has_value());
  const Uuid operation = preparation_of(*outcome).reservation()->operation_id;

  auto foreign = session_group(token);
  foreign.app_attribution->token_id = Uuid::generate_v4();
  EXPECT_EQ(std::move(preparation_of(*outcome)).commit(foreign).error().code(),
            "app_operation_invalid");
  EXPECT_EQ(bed.phase_of(operation), "preparing");

  auto chat = bed.reserve(bed.request(token, OperationKind::LlmRun, "commit-check-0002"));
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(std::move(preparation_of(*chat)).commit(session_group(token)).error().code(),
            "app_operation_invalid");

  // The retry takes the keyed preparation over; the owner is revoked before it commits.
  outcome = std::unexpected(kelvo_agent::consume::CoreRefusal::named("dropped"));
  auto retry = bed.reserve(bed.request(token, OperationKind::JobGroup, key));
  ASSERT_TRUE(retry.has_value());
  ASSERT_TRUE(bed.state->revoke_app_inner(token).has_value());
  auto revoked = std::move(preparation_of(*retry)).commit(session_group(token));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().code(), "app_token_revoked");
  EXPECT_EQ(bed.phase_of(operation), "cancel-pending");
}

TEST(AppOperationSession, ExplicitSubmitHandsOutEachAttemptOnce) {
  SessionBed bed;
  const Uuid token = bed.connect({"jobs"});
  auto outcome = bed.reserve(bed.request(token, OperationKind::JobGroup, "explicit-submit-01"));
  ASSERT_TRUE(outcome.has_value());
  auto session = std::move(preparation_of(*outcome)).commit(session_group(token));
  ASSERT_TRUE(session.has_value()) << session.error().code();

  auto first = session->begin_explicit_submit();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->submission_attempt, 1U);
  // Submitting in this process and not retryable: nothing to hand out.
  auto busy = session->begin_explicit_submit();
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());
  bed.journal()->mark_retryable_submit(session->operation_id(), session->pool_id(), 1);
  auto again = session->begin_explicit_submit();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->submission_attempt, 2U);
  EXPECT_EQ((*again)->hub_idempotency_key, (*first)->hub_idempotency_key);
  EXPECT_TRUE(session->check().has_value());

  (void)bed.state->cancel_app_operation(token, session->pool_id(), session->operation_id());
  EXPECT_EQ(session->check().error().code(), "app_operation_cancelled");
  EXPECT_EQ(session->begin_explicit_submit().error().code(), "app_operation_cancelled");
}

// A request that stored its preparation and ended before submitting it leaves nothing that will:
// once the last copy of its session goes, a keyless preparation ends at the journal's next
// ending of abandoned ones, while one that was submitted, or whose session lives on, stays.
TEST(AppOperationSession, APreparationWhoseRequestEndedUnsubmittedIsLeftToEnd) {
  SessionBed bed;
  const Uuid token = bed.connect({"jobs"});
  const auto committed = [&] {
    auto outcome = bed.reserve(bed.request(token, OperationKind::JobGroup));
    EXPECT_TRUE(outcome.has_value());
    auto session = std::move(preparation_of(*outcome)).commit(session_group(token));
    EXPECT_TRUE(session.has_value());
    return *session;
  };
  Uuid ended;
  {
    const auto session = committed();
    ended = session.operation_id();
    const auto copy = session;
  }
  const auto submitted = committed();
  ASSERT_TRUE(submitted.begin_explicit_submit().has_value());
  const auto held = committed();
  std::optional<session_ns::AppOperationSession> dropped_after_submit = committed();
  const Uuid posted = dropped_after_submit->operation_id();
  ASSERT_TRUE(dropped_after_submit->begin_explicit_submit().has_value());
  dropped_after_submit.reset();

  auto swept = bed.journal()->end_abandoned(ops::app_operation_now_ms(), std::chrono::minutes(5));
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(swept->prepared, 1U);
  EXPECT_EQ(bed.phase_of(ended), "terminal");
  EXPECT_EQ(bed.phase_of(held.operation_id()), "prepared");
  EXPECT_EQ(bed.phase_of(submitted.operation_id()), "submitting");
  EXPECT_EQ(bed.phase_of(posted), "submitting");
}

}  // namespace
