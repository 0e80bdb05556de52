#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/app_operations/app_operations_owner.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace persistence = kelvo_agent::app_operation_persistence;
using kelvo_support::Uuid;
using ops::JournalError;
using ops::OperationKind;
using ops::TerminalOutcome;

Uuid settle_id(std::string_view text) { return *Uuid::parse(text); }

const Uuid kSettleNode = settle_id("00000000-0000-4000-8000-00000000000a");
const Uuid kSettleToken = settle_id("00000000-0000-4000-8000-0000000000b1");
const Uuid kSettleOther = settle_id("00000000-0000-4000-8000-0000000000b2");
const Uuid kSettlePool = settle_id("00000000-0000-4000-8000-0000000000c1");
const Uuid kSettlePool2 = settle_id("00000000-0000-4000-8000-0000000000c2");
constexpr std::uint64_t kDayMs = 24ULL * 60 * 60 * 1000;

std::string settle_digest(char c) { return "sha256:" + std::string(64, c); }

// A chat body "{"sealed":true}" stands for a sealed request, whose key material comes back.
class SettleRules final : public ops::PreparedRequestRules {
 public:
  std::expected<ops::PreparedFacts, JournalError> inspect(OperationKind,
                                                          std::string_view text) const override {
    ops::PreparedFacts facts{
        settle_digest('4'), text.find("sealed") != std::string_view::npos, 8, 1, std::nullopt,
        std::nullopt};
    if (facts.sealed) {
      ops::PreparedOutputRecovery kept;
      kept.envelope_id = settle_id("00000000-0000-4000-8000-0000000000e1");
      kept.content_key.bytes.fill(5);
      kept.recipients = {kSettleNode};
      kept.version.text = "kelvo.sealed-run/1";
      facts.output_recovery = kept;
    }
    return facts;
  }
  std::expected<std::string, JournalError> hub_request(OperationKind, std::string_view text,
                                                       std::string_view key) const override {
    return std::string(text) + std::string(key);
  }
};

class SettleStore final : public persistence::OperationPersistence {
 public:
  std::atomic<int> writes{0};
  // Runs inside the next write, while the commit holds the journal's writer lock.
  std::function<void()> during_write;
  std::expected<std::optional<std::string>, persistence::PersistenceOutcome> load_existing()
      override {
    return std::optional<std::string>{};
  }
  persistence::PersistenceOutcome initialize(std::string_view) override { return written(); }
  persistence::PersistenceOutcome write(std::string_view) override { return written(); }

 private:
  persistence::PersistenceOutcome written() {
    ++writes;
    if (during_write) std::exchange(during_write, nullptr)();
    return persistence::PersistenceOutcome::Written;
  }
};

struct SettleFixture {
  std::shared_ptr<SettleStore> store = std::make_shared<SettleStore>();
  std::shared_ptr<const SettleRules> rules = std::make_shared<SettleRules>();
  std::unique_ptr<ops::AppOperations> journal;

  explicit SettleFixture(std::optional<ops::Journal> loaded = std::nullopt) {
    journal = std::make_unique<ops::AppOperations>(store, kSettleNode, rules, std::move(loaded));
    if (!journal->journal_copy()->has_value()) {
      EXPECT_TRUE(journal->track_tokens({kSettleToken, kSettleOther}).has_value());
    }
  }
  ops::Journal copy() const { return **journal->journal_copy(); }
  ops::OperationRecord record(const Uuid& op_id) const {
    const auto j = copy();
    return *std::ranges::find(j.operations, op_id, &ops::OperationRecord::operation_id);
  }
  // Stores a prepared request through the preparation commit.
  void prepare(const Uuid& op_id, const ops::PreparedOperation& prepared) {
    const auto op = record(op_id);
    auto committed = journal->commit_preparation(op_id, op.preparation_epoch,
                                                 op.hub_idempotency_key, prepared, 150);
    ASSERT_TRUE(committed.has_value()) << ops::journal_error_code(committed.error());
  }
  Uuid reserve_new(OperationKind kind, std::optional<std::string> key = std::nullopt,
                   std::optional<Uuid> parent = std::nullopt, Uuid pool = kSettlePool) {
    auto r = journal->reserve_intent(
        {kSettleToken, pool, std::move(key), settle_digest('e'), 100, kind, parent});
    EXPECT_TRUE(r.has_value() && std::holds_alternative<ops::NewReservation>(*r));
    return std::get<ops::NewReservation>(*r).operation_id;
  }
};

ops::PreparedJobGroup settle_group() {
  ops::PreparedJobGroup group;
  group.workload_id = settle_id("00000000-0000-4000-8000-0000000000d1");
  group.workload_name = "render.tiles-2";
  group.module_digest = settle_digest('1');
  group.max_runtime_seconds = 60;
  group.shards = {{settle_digest('2'), 10}};
  group.max_attempts = 3;
  return group;
}

ops::RemoteBinding group_binding(char last) {
  return ops::JobGroupBinding{settle_id(std::string("00000000-0000-4000-8000-0000000001f") + last),
                              settle_id("00000000-0000-4000-8000-0000000000d1"),
                              1,
                              {}};
}

ops::RemoteBinding chat_binding(ops::PromptCustody custody, char last = '1') {
  return ops::LlmRunBinding{settle_id(std::string("00000000-0000-4000-8000-0000000002f") + last),
                            std::nullopt, settle_digest('4'), custody};
}

TEST(AppOperationsReservation, RefusesMalformedIntentsAndUntrackedOrRevokedTokens) {
  SettleFixture f;
  ASSERT_TRUE(f.journal->revoke_token(kSettleOther, 1).has_value());
  const Uuid untracked = settle_id("00000000-0000-4000-8000-0000000000b9");
  struct Case {
    const char* name;
    ops::OperationIntent intent;
    std::optional<JournalError> refusal;
  };
  auto intent = [](Uuid token, std::optional<std::string> key, std::string digest) {
    return ops::OperationIntent{
        token,       kSettlePool, std::move(key), std::move(digest), 1, OperationKind::JobGroup,
        std::nullopt};
  };
  const std::string upper = "sha256:" + std::string(63, 'a') + "A";
  const Case cases[] = {
      {"uppercase digest", intent(kSettleToken, std::nullopt, upper), JournalError::Invalid},
      {"short digest", intent(kSettleToken, std::nullopt, "sha256:ab"), JournalError::Invalid},
      {"15-byte key", intent(kSettleToken, std::string(15, 'k'), settle_digest('e')),
       JournalError::Invalid},
      {"129-byte key", intent(kSettleToken, std::string(129, 'k'), settle_digest('e')),
       JournalError::Invalid},
      {"key with space", intent(kSettleToken, "key with a space", settle_digest('e')),
       JournalError::Invalid},
      {"key with plus", intent(kSettleToken, "key+with+a+plus!", settle_digest('e')),
       JournalError::Invalid},
      {"key with slash", intent(kSettleToken, "key/with/a/slash", settle_digest('e')),
       JournalError::Invalid},
      {"untracked token", intent(untracked, std::nullopt, settle_digest('e')),
       JournalError::Unknown},
      {"revoked token", intent(kSettleOther, std::nullopt, settle_digest('e')),
       JournalError::TokenRevoked},
      {"16-byte key", intent(kSettleToken, "Aa0-._~Aa0-._~Aa", settle_digest('e')), std::nullopt},
      {"128-byte key", intent(kSettleToken, std::string(128, '~'), settle_digest('e')),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = f.journal->reserve_intent(c.intent);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
}

TEST(AppOperationsReservation, CallerKeysReplayConflictOrSplitByKind) {
  SettleFixture f;
  const std::string key = "0123456789abcdef";
  const Uuid first = f.reserve_new(OperationKind::JobGroup, key);
  const auto record = f.record(first);

  // The caller key's digest covers the domain, one zero byte and the key, and ends the hub key.
  kelvo_support::crypto::Sha256 hash;
  const std::string domain("kelvo.app-operation-caller-key/1\0", 33);
  hash.update({reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()});
  hash.update({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  const std::string expected = kelvo_support::sha256_digest_text(hash.finish());
  EXPECT_EQ(record.caller_key_sha256, expected);
  EXPECT_EQ(record.hub_idempotency_key.size(), 116U);
  EXPECT_TRUE(record.hub_idempotency_key.ends_with(expected.substr(7)));
  EXPECT_TRUE(
      record.hub_idempotency_key.starts_with("agent-app-v1:" + kSettleToken.to_string() + ":j:"));

  const auto revision = f.copy().revision;
  auto replay = f.journal->reserve_intent({kSettleToken, kSettlePool, key, settle_digest('e'), 200,
                                           OperationKind::JobGroup, std::nullopt});
  ASSERT_TRUE(replay.has_value());
  ASSERT_TRUE(std::holds_alternative<ops::ExistingReservation>(*replay));
  EXPECT_EQ(std::get<ops::ExistingReservation>(*replay).view.operation_id, first);
  EXPECT_EQ(f.copy().revision, revision + 1);

  auto conflict = f.journal->reserve_intent({kSettleToken, kSettlePool, key, settle_digest('f'),
                                             200, OperationKind::JobGroup, std::nullopt});
  EXPECT_EQ(conflict.error(), JournalError::IdempotencyConflict);
  auto other_pool = f.journal->reserve_intent({kSettleToken, kSettlePool2, key, settle_digest('e'),
                                               200, OperationKind::JobGroup, std::nullopt});
  EXPECT_EQ(other_pool.error(), JournalError::Unknown);
  const Uuid other_kind = f.reserve_new(OperationKind::LlmRun, key);
  EXPECT_NE(other_kind, first);

  // Without a caller key the same content makes a new operation under a new hub key.
  const Uuid a = f.reserve_new(OperationKind::JobGroup);
  const Uuid b = f.reserve_new(OperationKind::JobGroup);
  EXPECT_NE(f.record(a).hub_idempotency_key, f.record(b).hub_idempotency_key);
}

TEST(AppOperationsReservation, ChildrenNeedAPreparingLlmParentOfTheSameOwnerAndAtMost32) {
  SettleFixture f;
  const Uuid parent = f.reserve_new(OperationKind::LlmRun);
  const Uuid prepared_parent = f.reserve_new(OperationKind::LlmRun);
  f.prepare(prepared_parent, ops::PreparedChatText{"{}"});
  const Uuid embed = f.reserve_new(OperationKind::Embedding);
  auto child = [&](Uuid of, Uuid pool = kSettlePool) {
    return f.journal->reserve_intent(
        {kSettleToken, pool, std::nullopt, settle_digest('e'), 1, OperationKind::Embedding, of});
  };
  EXPECT_EQ(child(prepared_parent).error(), JournalError::Invalid);
  EXPECT_EQ(child(embed).error(), JournalError::Invalid);
  EXPECT_EQ(child(parent, kSettlePool2).error(), JournalError::Invalid);
  EXPECT_EQ(child(settle_id("00000000-0000-4000-8000-000000000999")).error(),
            JournalError::Unknown);
  for (int i = 0; i < 32; ++i) {
    auto made = child(parent);
    ASSERT_TRUE(made.has_value()) << i << ops::journal_error_code(made.error());
  }
  EXPECT_EQ(child(parent).error(), JournalError::Full);
  EXPECT_EQ(f.record(parent).child_operation_ids.size(), 32U);
}

// Builds a journal at the cap: 256 terminal job groups, some with caller keys.
ops::Journal settled_journal(std::uint64_t updated_ms, bool with_keys) {
  ops::Journal j;
  j.node_id = kSettleNode;
  j.tokens = {{kSettleToken, 0, false}};
  for (std::size_t i = 0; i < ops::kMaxOperations; ++i) {
    ops::OperationRecord op;
    std::array<std::uint8_t, 16> bytes{};
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    bytes[14] = static_cast<std::uint8_t>(i >> 8);
    bytes[15] = static_cast<std::uint8_t>(i);
    op.operation_id = Uuid(bytes);
    op.owner_token_id = kSettleToken;
    op.requester_node_id = kSettleNode;
    op.consume_pool_id = kSettlePool;
    op.caller_intent_sha256 = settle_digest('e');
    if (with_keys) op.caller_key_sha256 = ops::sha256_parts("key", std::to_string(i));
    op.created_at_ms = 1;
    op.updated_at_ms = updated_ms + i;
    op.phase = ops::PhaseTerminal{TerminalOutcome::Failed, std::nullopt, std::nullopt};
    op.hub_idempotency_key = ops::expected_hub_key(kSettleToken, op.kind, op);
    j.operations.push_back(std::move(op));
  }
  return j;
}

TEST(AppOperationsReservation, AFullJournalMakesRoomFromSettledFamiliesOldestFirst) {
  {
    // Keyless settled operations go at once, the oldest first.
    SettleFixture f(settled_journal(1'000, false));
    const Uuid oldest = f.copy().operations.front().operation_id;
    const Uuid fresh = f.reserve_new(OperationKind::JobGroup, std::nullopt, std::nullopt);
    const auto j = f.copy();
    EXPECT_EQ(j.operations.size(), ops::kMaxOperations);
    EXPECT_EQ(std::ranges::count(j.operations, oldest, &ops::OperationRecord::operation_id), 0);
    EXPECT_EQ(std::ranges::count(j.operations, fresh, &ops::OperationRecord::operation_id), 1);
  }
  {
    // Keyed ones kept for their day against conflicts go last, the oldest of them first: a full
    // journal takes them rather than refuse. Here the oldest family is keyed and young, one
    // later is keyless and one keyed family is past its day.
    const std::uint64_t now = 10 * kDayMs;
    auto j = settled_journal(now - 1'000, true);
    const std::string purged_key = "purged-key-0123456";
    j.operations[0].caller_key_sha256 =
        ops::sha256_parts(std::string("kelvo.app-operation-caller-key/1\0", 33), purged_key);
    j.operations[1].caller_key_sha256.reset();
    j.operations[2].updated_at_ms = now - kDayMs - 1;
    for (auto& op : j.operations) {
      op.hub_idempotency_key = ops::expected_hub_key(kSettleToken, op.kind, op);
    }
    const Uuid young_keyed = j.operations[0].operation_id;
    const std::string purged_hub_key = j.operations[0].hub_idempotency_key;
    const Uuid keyless = j.operations[1].operation_id;
    const Uuid past_its_day = j.operations[2].operation_id;
    const Uuid next_young = j.operations[3].operation_id;
    SettleFixture f(j);
    const auto held = [&](const Uuid& id) {
      return std::ranges::count(f.copy().operations, id, &ops::OperationRecord::operation_id) == 1;
    };
    const std::vector<std::pair<const Uuid*, std::string_view>> taken_in_turn{
        {&past_its_day, "past its day"},
        {&keyless, "keyless"},
        {&young_keyed, "the oldest kept one"},
        {&next_young, "the next kept one"}};
    for (const auto& [id, what] : taken_in_turn) {
      auto made =
          f.journal->reserve_intent({kSettleToken, kSettlePool, std::nullopt, settle_digest('e'),
                                     now, OperationKind::JobGroup, std::nullopt});
      ASSERT_TRUE(made.has_value()) << what;
      EXPECT_FALSE(held(*id)) << what;
      EXPECT_EQ(f.copy().operations.size(), ops::kMaxOperations);
    }
    // A key that left is a new operation when replayed, under the same hub key, which the hub
    // answers as the run it holds.
    auto replay =
        f.journal->reserve_intent({kSettleToken, kSettlePool, purged_key, settle_digest('e'), now,
                                   OperationKind::JobGroup, std::nullopt});
    ASSERT_TRUE(replay.has_value());
    ASSERT_TRUE(std::holds_alternative<ops::NewReservation>(*replay));
    EXPECT_EQ(std::get<ops::NewReservation>(*replay).hub_idempotency_key, purged_hub_key);
  }
  {
    // A live operation is never taken, and a replay needs no room.
    auto j = settled_journal(1'000, false);
    for (auto& op : j.operations) op.phase = ops::PhasePreparing{};
    j.operations[0].caller_key_sha256 = ops::sha256_parts(
        std::string("kelvo.app-operation-caller-key/1\0", 33), "0123456789abcdef");
    j.operations[0].hub_idempotency_key =
        ops::expected_hub_key(kSettleToken, OperationKind::JobGroup, j.operations[0]);
    SettleFixture f(j);
    EXPECT_EQ(f.journal
                  ->reserve_intent({kSettleToken, kSettlePool, std::nullopt, settle_digest('e'), 5,
                                    OperationKind::JobGroup, std::nullopt})
                  .error(),
              JournalError::Full);
    auto replay =
        f.journal->reserve_intent({kSettleToken, kSettlePool, "0123456789abcdef",
                                   settle_digest('e'), 5, OperationKind::JobGroup, std::nullopt});
    ASSERT_TRUE(replay.has_value());
    // The earlier process left it preparing: the replay takes it over.
    ASSERT_TRUE(std::holds_alternative<ops::NewReservation>(*replay));
    EXPECT_EQ(std::get<ops::NewReservation>(*replay).preparation_epoch, 2U);
  }
}

TEST(AppOperationsReservation, AnAbandonedPreparationIsTakenOverOnceAtATime) {
  const std::string key = "abandoned-preparation";
  Uuid op_id;
  std::optional<ops::Journal> left;
  {
    SettleFixture before;
    op_id = before.reserve_new(OperationKind::JobGroup, key);
    left = before.copy();
  }
  SettleFixture f(std::move(left));
  const ops::OperationIntent again{kSettleToken,       kSettlePool, key,
                                   settle_digest('e'), 300,         OperationKind::JobGroup,
                                   std::nullopt};
  auto taken = f.journal->reserve_intent(again);
  ASSERT_TRUE(taken.has_value());
  const auto& fresh = std::get<ops::NewReservation>(*taken);
  EXPECT_EQ(fresh.operation_id, op_id);
  EXPECT_EQ(fresh.preparation_epoch, 2U);
  EXPECT_EQ(fresh.hub_idempotency_key, f.record(op_id).hub_idempotency_key);

  auto running = f.journal->reserve_intent(again);
  ASSERT_TRUE(std::holds_alternative<ops::ExistingReservation>(*running));
  EXPECT_EQ(std::get<ops::ExistingReservation>(*running).view.phase, "preparing");
  EXPECT_EQ(f.journal->reclaim_preparation(op_id, 1).error(), JournalError::Busy);

  f.journal->restore_reclaimable_preparing(op_id);
  auto third = f.journal->reserve_intent(again);
  ASSERT_TRUE(std::holds_alternative<ops::NewReservation>(*third));
  EXPECT_EQ(std::get<ops::NewReservation>(*third).preparation_epoch, 3U);
}

TEST(AppOperationsReservation, ATokenRevokedDuringTheCommitCancelsTheNewOperation) {
  SettleFixture f;
  std::thread revoker;
  // The revocation is refused at once but waits for the writer lock the commit holds.
  f.store->during_write = [&] {
    revoker = std::thread([&] { (void)f.journal->revoke_token(kSettleToken, 5); });
    for (int i = 0; i < 2'000 && f.journal->authority(kSettleToken) == ops::TokenStanding::Live;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto r = f.journal->reserve_intent({kSettleToken, kSettlePool, std::nullopt, settle_digest('e'),
                                      1, OperationKind::JobGroup, std::nullopt});
  revoker.join();
  EXPECT_EQ(r.error(), JournalError::TokenRevoked);
  const auto j = f.copy();
  ASSERT_EQ(j.operations.size(), 1U);
  EXPECT_EQ(ops::view(j.operations[0]).phase, "cancel-pending");
}

TEST(AppOperationsSubmission, EachAttemptIsDurableAndHandedOutOnce) {
  SettleFixture f;
  const Uuid op_id = f.reserve_new(OperationKind::JobGroup);
  EXPECT_EQ(f.journal->begin_submit(op_id, kSettlePool, 1).error(), JournalError::Stale);
  f.prepare(op_id, settle_group());
  EXPECT_EQ(f.journal->begin_submit(op_id, kSettlePool2, 1).error(), JournalError::Unknown);

  std::atomic<int> handed{0};
  std::atomic<int> stale{0};
  std::vector<std::thread> racers;
  std::optional<ops::Submission> submission;
  std::mutex keep;
  for (int i = 0; i < 2; ++i) {
    racers.emplace_back([&] {
      auto s = f.journal->begin_submit(op_id, kSettlePool, 10);
      if (s) {
        ++handed;
        const std::lock_guard hold(keep);
        submission = std::move(*s);
      } else if (s.error() == JournalError::Stale) {
        ++stale;
      }
    });
  }
  for (auto& t : racers) t.join();
  ASSERT_EQ(handed.load(), 1);
  EXPECT_EQ(stale.load(), 1);
  EXPECT_EQ(submission->submission_attempt, 1U);
  EXPECT_EQ(submission->hub_idempotency_key, f.record(op_id).hub_idempotency_key);
  EXPECT_EQ(submission->identity,
            (ops::SubmissionIdentity{op_id, kSettleToken, kSettleNode, kSettlePool, 1}));
  EXPECT_EQ(ops::view(f.record(op_id)).phase, "submitting");
  // Submitted "at 10" though reserved at 100: a clock stepped back keeps the record valid.
  EXPECT_EQ(f.record(op_id).updated_at_ms, 100U);

  // In this process nothing is retryable until a post failed or ended in doubt.
  EXPECT_EQ(f.journal->begin_explicit_retry(kSettleToken, kSettlePool, op_id, 1, 11).error(),
            JournalError::Busy);
  f.journal->mark_retryable_submit(op_id, kSettlePool2, 1);
  EXPECT_EQ(f.journal->begin_explicit_retry(kSettleToken, kSettlePool, op_id, 1, 11).error(),
            JournalError::Busy);
  f.journal->mark_retryable_submit(op_id, kSettlePool, 1);
  EXPECT_EQ(f.journal->begin_explicit_retry(kSettleOther, kSettlePool, op_id, 1, 11).error(),
            JournalError::Unknown);
  auto retry = f.journal->begin_explicit_retry(kSettleToken, kSettlePool, op_id, 1, 11);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->submission_attempt, 2U);
  EXPECT_EQ(retry->hub_idempotency_key, submission->hub_idempotency_key);
  EXPECT_EQ(f.journal->begin_explicit_retry(kSettleToken, kSettlePool, op_id, 1, 12).error(),
            JournalError::Stale);

  // A receipt for the superseded attempt is stale; the current one makes it active, twice.
  EXPECT_EQ(f.journal->record_receipt(*submission, group_binding('1'), 20).error(),
            JournalError::Stale);
  EXPECT_EQ(f.journal->record_receipt(*retry, chat_binding(ops::PromptCustody::Sealed), 20).error(),
            JournalError::Stale);
  EXPECT_EQ(f.journal->record_receipt(*retry, group_binding('1'), 20), false);
  EXPECT_EQ(f.journal->record_receipt(*retry, group_binding('1'), 21), false);
  EXPECT_EQ(f.journal->record_receipt(*retry, group_binding('2'), 22).error(), JournalError::Stale);
  EXPECT_EQ(ops::view(f.record(op_id)).phase, "active");
}

TEST(AppOperationsSubmission, ARestartLeavesEachDoubtfulAttemptToOneRetry) {
  SettleFixture before;
  const Uuid op_id = before.reserve_new(OperationKind::JobGroup);
  before.prepare(op_id, settle_group());
  for (std::uint64_t i = 0; i < 3; ++i) {
    if (i == 0) {
      ASSERT_TRUE(before.journal->begin_submit(op_id, kSettlePool, 1).has_value());
    } else {
      before.journal->mark_retryable_submit(op_id, kSettlePool, i);
      ASSERT_TRUE(before.journal->begin_explicit_retry(kSettleToken, kSettlePool, op_id, i, 1));
    }
  }
  SettleFixture f(before.copy());
  std::atomic<int> handed{0};
  std::atomic<int> busy_or_stale{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&] {
      auto s = f.journal->begin_explicit_retry(kSettleToken, kSettlePool, op_id, 3, 5);
      if (s) {
        EXPECT_EQ(s->submission_attempt, 4U);
        ++handed;
      } else if (s.error() == JournalError::Busy || s.error() == JournalError::Stale) {
        ++busy_or_stale;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(handed.load(), 1);
  EXPECT_EQ(busy_or_stale.load(), 3);
}

TEST(AppOperationsSubmission, RevokedOwnersGetNoSubmissionAndTheirReceiptsCancel) {
  {
    SettleFixture f;
    const Uuid op_id = f.reserve_new(OperationKind::JobGroup);
    f.prepare(op_id, settle_group());
    auto s = f.journal->begin_submit(op_id, kSettlePool, 1);
    ASSERT_TRUE(s.has_value()) << ops::journal_error_code(s.error());
    ASSERT_TRUE(f.journal->revoke_token(kSettleToken, 2).has_value());
    EXPECT_EQ(f.journal->record_receipt(*s, group_binding('1'), 3), true);
    const auto record = f.record(op_id);
    const auto& cancel = std::get<ops::PhaseCancelPending>(record.phase).value;
    EXPECT_TRUE(cancel.had_submission);
    EXPECT_EQ(cancel.remote, group_binding('1'));
    EXPECT_EQ(f.journal->begin_submit(op_id, kSettlePool, 4).error(), JournalError::TokenRevoked);
  }
}

TEST(AppOperationsSettlement, TerminalOutcomesFollowThePhaseTable) {
  struct Case {
    const char* name;
    std::function<void(SettleFixture&, const Uuid&)> setup;
    TerminalOutcome outcome;
    std::optional<ops::RemoteBinding> binding;
    std::optional<JournalError> refusal;
  };
  auto prepared = [](SettleFixture& f, const Uuid& op) { f.prepare(op, settle_group()); };
  auto submitting = [prepared](SettleFixture& f, const Uuid& op) {
    prepared(f, op);
    ASSERT_TRUE(f.journal->begin_submit(op, kSettlePool, 2).has_value());
  };
  auto active = [submitting](SettleFixture& f, const Uuid& op) {
    submitting(f, op);
    ops::Submission sub{op, kSettlePool, 1, "", settle_group(), {}};
    ASSERT_TRUE(f.journal->record_receipt(sub, group_binding('1'), 3).has_value());
  };
  auto cancelled_unposted = [prepared](SettleFixture& f, const Uuid& op) {
    prepared(f, op);
    ASSERT_TRUE(f.journal->request_cancel(kSettleToken, kSettlePool, op, 2).has_value());
  };
  auto cancelled_posted = [submitting](SettleFixture& f, const Uuid& op) {
    submitting(f, op);
    ASSERT_TRUE(f.journal->request_cancel(kSettleToken, kSettlePool, op, 2).has_value());
  };
  auto none = [](SettleFixture&, const Uuid&) {};
  const auto completed = TerminalOutcome::Completed;
  const auto failed = TerminalOutcome::Failed;
  const Case cases[] = {
      {"preparing", none, failed, std::nullopt, JournalError::Stale},
      {"prepared", prepared, failed, std::nullopt, JournalError::Stale},
      {"submitting without binding", submitting, failed, std::nullopt, JournalError::Stale},
      {"submitting with binding", submitting, completed, group_binding('1'), std::nullopt},
      {"submitting with a binding of another kind", submitting, completed,
       chat_binding(ops::PromptCustody::Sealed), JournalError::Invalid},
      {"active without binding", active, completed, std::nullopt, std::nullopt},
      {"active with another group", active, completed, group_binding('2'), JournalError::Stale},
      {"cancel-pending never posted", cancelled_unposted, TerminalOutcome::Cancelled, std::nullopt,
       std::nullopt},
      {"cancel-pending posted, no binding", cancelled_posted, TerminalOutcome::Cancelled,
       std::nullopt, JournalError::Stale},
      {"cancel-pending posted, binding", cancelled_posted, TerminalOutcome::Cancelled,
       group_binding('1'), std::nullopt},
  };
  for (const auto& c : cases) {
    SettleFixture f;
    const Uuid op = f.reserve_new(OperationKind::JobGroup);
    c.setup(f, op);
    const auto before = f.copy();
    auto r = f.journal->record_terminal(op, kSettlePool, c.outcome, c.binding, 9);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.refusal) << c.name;
      EXPECT_EQ(f.copy(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(ops::view(f.record(op)).outcome, c.outcome) << c.name;
    // Only a repetition of the same end, with the binding it kept, is accepted again.
    const auto ended = f.record(op);
    std::optional<ops::RemoteBinding> kept;
    if (const auto* remote = ops::phase_remote(ended.phase)) kept = *remote;
    // Without a binding given, the end keeps the one the phase held.
    const bool held_one = std::string_view(c.name) == "active without binding";
    EXPECT_EQ(kept, held_one ? std::optional(group_binding('1')) : c.binding) << c.name;
    EXPECT_TRUE(f.journal->record_terminal(op, kSettlePool, c.outcome, kept, 10)) << c.name;
    EXPECT_EQ(f.copy().revision, before.revision + 2) << c.name;
    const auto other = c.outcome == completed ? failed : completed;
    EXPECT_EQ(f.journal->record_terminal(op, kSettlePool, other, kept, 10).error(),
              JournalError::Stale)
        << c.name;
    EXPECT_EQ(f.journal->record_terminal(op, kSettlePool2, c.outcome, kept, 10).error(),
              JournalError::Unknown)
        << c.name;
  }
}

TEST(AppOperationsSettlement, ACompletedSealedRunKeepsItsKeyOnlyForALiveOwner) {
  for (const bool revoke : {false, true}) {
    SettleFixture f;
    const Uuid op = f.reserve_new(OperationKind::LlmRun);
    f.prepare(op, ops::PreparedChatText{"{\"sealed\":true}"});
    auto s = f.journal->begin_submit(op, kSettlePool, 2);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(f.journal->record_receipt(*s, chat_binding(ops::PromptCustody::Sealed), 3), false);
    if (revoke) {
      ASSERT_TRUE(f.journal->revoke_token(kSettleToken, 4).has_value());
    }
    ASSERT_TRUE(
        f.journal->record_terminal(op, kSettlePool, TerminalOutcome::Completed, std::nullopt, 5));
    const auto record = f.record(op);
    const auto& terminal = std::get<ops::PhaseTerminal>(record.phase);
    EXPECT_EQ(terminal.retained_output.has_value(), !revoke);
    if (!revoke) {
      EXPECT_EQ(terminal.retained_output->content_key.bytes[0], 5);
    }
  }
}

TEST(AppOperationsPreparation, OnlyTheCurrentEpochCommitsAMatchingRequest) {
  SettleFixture f;
  const Uuid op = f.reserve_new(OperationKind::JobGroup, "prepare-epoch-key-1");
  const auto hub_key = f.record(op).hub_idempotency_key;
  auto attributed = settle_group();
  attributed.app_attribution = ops::ConsumeAppAttribution{kSettleOther, {}};
  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::string key;
    ops::PreparedOperation prepared;
    JournalError refusal;
  };
  const Case cases[] = {
      {"another epoch", 2, hub_key, settle_group(), JournalError::Stale},
      {"another kind", 1, hub_key, ops::PreparedChatText{"{}"}, JournalError::Invalid},
      {"another token's attribution", 1, hub_key, attributed, JournalError::Invalid},
      {"digest under another key", 1, hub_key.substr(0, 115) + "0", settle_group(),
       JournalError::Invalid},
  };
  for (const auto& c : cases) {
    auto r = f.journal->commit_preparation(op, c.epoch, c.key, c.prepared, 5);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
    EXPECT_EQ(ops::view(f.record(op)).phase, "preparing") << c.name;
  }
  EXPECT_EQ(f.journal->commit_preparation(op, 1, hub_key, settle_group(), 5), true);
  EXPECT_EQ(f.journal->commit_preparation(op, 1, hub_key, settle_group(), 5).error(),
            JournalError::Stale);

  // A revocation withdrew the preparation: its commit is stale and stores nothing.
  const Uuid late = f.reserve_new(OperationKind::JobGroup);
  ASSERT_TRUE(f.journal->revoke_token(kSettleToken, 6).has_value());
  const auto rec = f.record(late);
  EXPECT_EQ(
      f.journal->commit_preparation(late, 1, rec.hub_idempotency_key, settle_group(), 7).error(),
      JournalError::Stale);
  const auto after = f.record(late);
  const auto& cancel = std::get<ops::PhaseCancelPending>(after.phase).value;
  EXPECT_FALSE(cancel.prepared.has_value());
  EXPECT_FALSE(cancel.had_submission);
}

std::string settle_phase(const SettleFixture& f, const Uuid& op) {
  return std::string(ops::view(f.record(op)).phase);
}

// At the next start nobody carries any preparation: a keyless one, which nobody can ask for
// again, ends at once; a keyed one waits for its caller's retry, then ends refused, and that
// retry comes later under the same hub key as a new operation, not as the old end.
TEST(AppOperationsAbandoned, AtTheNextStartKeylessPreparationsEndAndKeyedOnesWaitForTheirCaller) {
  constexpr std::chrono::milliseconds kWait(1'000);
  const std::string keyed_key = "keyed-preparing-0123";
  std::optional<ops::Journal> left;
  Uuid keyless_preparing, keyless_prepared, keyed_preparing, keyed_prepared, submitting;
  {
    SettleFixture before;
    keyless_preparing = before.reserve_new(OperationKind::JobGroup);
    keyless_prepared = before.reserve_new(OperationKind::JobGroup);
    before.prepare(keyless_prepared, settle_group());
    keyed_preparing = before.reserve_new(OperationKind::JobGroup, keyed_key);
    keyed_prepared = before.reserve_new(OperationKind::JobGroup, "keyed-prepared-01234");
    before.prepare(keyed_prepared, settle_group());
    submitting = before.reserve_new(OperationKind::JobGroup);
    before.prepare(submitting, settle_group());
    ASSERT_TRUE(before.journal->begin_submit(submitting, kSettlePool, 150).has_value());
    left = before.copy();
  }
  SettleFixture f(std::move(left));
  struct Step {
    std::uint64_t now;
    std::size_t preparing, prepared;
  };
  // Reserved at 100, prepared at 150.
  const std::vector<Step> steps{{200, 1, 1}, {1'099, 0, 0}, {1'100, 1, 0}, {1'150, 0, 1}};
  for (const auto& step : steps) {
    auto ended = f.journal->end_abandoned(step.now, kWait);
    ASSERT_TRUE(ended.has_value()) << step.now;
    EXPECT_EQ(ended->preparing, step.preparing) << step.now;
    EXPECT_EQ(ended->prepared, step.prepared) << step.now;
    EXPECT_EQ(ended->submitting, 0U) << step.now;
  }
  for (const Uuid& id : {keyless_preparing, keyless_prepared}) {
    EXPECT_EQ(ops::view(f.record(id)).outcome, TerminalOutcome::Cancelled);
  }
  for (const Uuid& id : {keyed_preparing, keyed_prepared}) {
    const auto viewed = ops::view(f.record(id));
    EXPECT_EQ(viewed.outcome, TerminalOutcome::Refused);
    EXPECT_EQ(viewed.refusal_code, std::string(ops::kUnresolvedCode));
  }
  // A submission in doubt is the reconciler's to resolve at the hub.
  EXPECT_EQ(settle_phase(f, submitting), "submitting");

  const auto hub_key = f.record(keyed_preparing).hub_idempotency_key;
  auto again = f.journal->reserve_intent({kSettleToken, kSettlePool, keyed_key, settle_digest('e'),
                                          2'000, OperationKind::JobGroup, std::nullopt});
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(std::holds_alternative<ops::NewReservation>(*again));
  const auto& fresh = std::get<ops::NewReservation>(*again);
  EXPECT_NE(fresh.operation_id, keyed_preparing);
  EXPECT_EQ(fresh.hub_idempotency_key, hub_key);
  EXPECT_EQ(
      std::ranges::count(f.copy().operations, keyed_preparing, &ops::OperationRecord::operation_id),
      0);
  // The same key for other content is still a conflict.
  EXPECT_EQ(f.journal
                ->reserve_intent({kSettleToken, kSettlePool, keyed_key, settle_digest('f'), 2'000,
                                  OperationKind::JobGroup, std::nullopt})
                .error(),
            JournalError::IdempotencyConflict);
}

// In this process a preparation ends only once nobody carries it: its guard dropped it, or its
// request stored it and ended before submitting it; one stored and never submitted ends after
// the wait whatever the cause. A parent takes its descendants to their withdrawal.
TEST(AppOperationsAbandoned, InThisProcessOnlyWhatNobodyCarriesEnds) {
  constexpr std::chrono::milliseconds kWait(1'000);
  SettleFixture f;
  const Uuid carried = f.reserve_new(OperationKind::JobGroup);
  const Uuid dropped = f.reserve_new(OperationKind::JobGroup);
  f.journal->restore_reclaimable_preparing(dropped, 1);
  const Uuid never_submitted = f.reserve_new(OperationKind::JobGroup);
  f.prepare(never_submitted, settle_group());
  const Uuid request_ended = f.reserve_new(OperationKind::JobGroup);
  f.prepare(request_ended, settle_group());
  f.journal->abandon_prepared(request_ended);
  const Uuid parent = f.reserve_new(OperationKind::LlmRun);
  const Uuid child = f.reserve_new(OperationKind::Embedding, std::nullopt, parent);
  f.prepare(child, ops::PreparedEmbedText{"{}"});
  f.journal->restore_reclaimable_preparing(parent, 1);

  auto ended = f.journal->end_abandoned(200, kWait);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->preparing, 2U);
  EXPECT_EQ(ended->prepared, 1U);
  for (const Uuid& id : {dropped, request_ended, parent}) {
    EXPECT_EQ(ops::view(f.record(id)).outcome, TerminalOutcome::Cancelled);
  }
  EXPECT_EQ(settle_phase(f, child), "cancel-pending");
  EXPECT_EQ(settle_phase(f, never_submitted), "prepared");
  EXPECT_EQ(settle_phase(f, carried), "preparing");

  const auto writes = f.store->writes.load();
  EXPECT_EQ(f.journal->end_abandoned(1'000, kWait)->total(), 0U);
  EXPECT_EQ(f.store->writes.load(), writes) << "nothing due writes nothing";
  ended = f.journal->end_abandoned(1'150, kWait);
  EXPECT_EQ(ended->prepared, 1U);
  EXPECT_EQ(ops::view(f.record(never_submitted)).outcome, TerminalOutcome::Cancelled);
  EXPECT_EQ(f.journal->end_abandoned(1'000'000'000, kWait)->total(), 0U);
  EXPECT_EQ(settle_phase(f, carried), "preparing");
}

// A first attempt held for its keyed caller after taking nothing waits for the retry a bounded
// time past its hold; a later attempt, which an earlier one may have left at the hub, is left
// for the reconciler to resolve by its key.
TEST(AppOperationsAbandoned, AHeldFirstAttemptEndsPastItsCallersWait) {
  constexpr std::chrono::milliseconds kWait(1'000);
  SettleFixture f;
  const auto submitted = [&](const std::string& key) {
    const Uuid op = f.reserve_new(OperationKind::JobGroup, key);
    f.prepare(op, settle_group());
    EXPECT_TRUE(f.journal->begin_submit(op, kSettlePool, 200).has_value());
    return op;
  };
  const Uuid first = submitted("held-first-attempt-01");
  const Uuid second = submitted("held-later-attempt-01");
  const Uuid unheld = submitted("never-held-attempt-01");
  f.journal->mark_retryable_submit(second, kSettlePool, 1);
  ASSERT_TRUE(f.journal->begin_explicit_retry(kSettleToken, kSettlePool, second, 1, 250));
  // The hub limited both: retry after 3 s.
  ASSERT_TRUE(f.journal->hold_limited_submit(first, 1, 3'200));
  ASSERT_TRUE(f.journal->hold_limited_submit(second, 2, 3'250));

  EXPECT_TRUE(f.journal->resumable_by_caller(first, 4'199, kWait));
  EXPECT_EQ(f.journal->end_abandoned(4'199, kWait)->total(), 0U);
  EXPECT_FALSE(f.journal->resumable_by_caller(first, 4'200, kWait));
  auto ended = f.journal->end_abandoned(4'200, kWait);
  EXPECT_EQ(ended->submitting, 1U);
  const auto viewed = ops::view(f.record(first));
  EXPECT_EQ(viewed.outcome, TerminalOutcome::Refused);
  EXPECT_EQ(viewed.refusal_code, std::string(ops::kUnresolvedCode));
  EXPECT_EQ(f.journal->end_abandoned(1'000'000, kWait)->total(), 0U);
  EXPECT_EQ(settle_phase(f, second), "submitting");
  EXPECT_EQ(settle_phase(f, unheld), "submitting");
  // Unheld, a keyed attempt waits from its start.
  EXPECT_TRUE(f.journal->resumable_by_caller(unheld, 1'199, kWait));
  EXPECT_FALSE(f.journal->resumable_by_caller(unheld, 1'200, kWait));
}

// Settling cannot wait for the tick once many operations wait on the hub, or once unsettled
// ones, whatever they wait on, leave little room.
TEST(AppOperationsAbandoned, ManyOperationsWaitingOrLittleRoomCallForSettlingNow) {
  {
    SettleFixture f;
    for (std::size_t i = 0; i < ops::kSettleWakeMark; ++i) {
      EXPECT_FALSE(f.journal->settling_due()) << i;
      const Uuid op =
          f.reserve_new(OperationKind::JobGroup, "waiting-" + std::to_string(10'000'000 + i));
      f.prepare(op, settle_group());
      ASSERT_TRUE(f.journal->begin_submit(op, kSettlePool, 200).has_value());
      // Held for its caller, one such attempt waits on no hub, nor does a preparation.
      if (i == 0) {
        ASSERT_TRUE(f.journal->hold_limited_submit(op, 1, 300));
      }
      (void)f.reserve_new(OperationKind::JobGroup);
    }
    EXPECT_FALSE(f.journal->settling_due());
    const Uuid last = f.reserve_new(OperationKind::JobGroup);
    f.prepare(last, settle_group());
    ASSERT_TRUE(f.journal->begin_submit(last, kSettlePool, 200).has_value());
    EXPECT_TRUE(f.journal->settling_due());
  }
  {
    SettleFixture f;
    const std::size_t crowded = ops::kMaxOperations - ops::kSettleWakeMark;
    for (std::size_t i = 0; i + 1 < crowded; ++i) (void)f.reserve_new(OperationKind::JobGroup);
    EXPECT_FALSE(f.journal->settling_due());
    (void)f.reserve_new(OperationKind::JobGroup);
    EXPECT_TRUE(f.journal->settling_due());
  }
}

TEST(AppOperationsOwnerViews, AnAppReachesOnlyItsOwnOperations) {
  SettleFixture f;
  const Uuid op = f.reserve_new(OperationKind::JobGroup);
  f.prepare(op, settle_group());
  auto s = f.journal->begin_submit(op, kSettlePool, 200);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(f.journal->record_receipt(*s, group_binding('1'), 201), false);
  const Uuid group_id = ops::primary_remote_id(group_binding('1'));

  EXPECT_EQ(f.journal->owner_operation_view(kSettleToken, kSettlePool, op)->phase, "active");
  EXPECT_EQ(f.journal->owner_operation_view(kSettleToken, kSettlePool2, op).error(),
            JournalError::Unknown);
  EXPECT_EQ(f.journal->owner_operation_view(kSettleOther, kSettlePool, op).error(),
            JournalError::Unknown);
  EXPECT_EQ(f.journal->owner_operation_locator(kSettleToken, op),
            (std::pair{kSettlePool, OperationKind::JobGroup}));
  EXPECT_EQ(f.journal->owner_operation_locator(kSettleOther, op).error(), JournalError::Unknown);
  EXPECT_EQ(**f.journal->owner_remote_binding(kSettleToken, kSettlePool, op), group_binding('1'));
  EXPECT_EQ(f.journal->owner_remote_locator(kSettleToken, OperationKind::JobGroup, group_id),
            (std::pair{op, kSettlePool}));
  EXPECT_EQ(f.journal->owner_remote_locator(kSettleToken, OperationKind::LlmRun, group_id).error(),
            JournalError::Unknown);
  EXPECT_EQ(f.journal
                ->owner_active_output_recovery(kSettleToken, kSettlePool, OperationKind::JobGroup,
                                               group_id)
                .value(),
            std::nullopt);

  // The child attribution: unset, then agreeing children, then a disagreement.
  const Uuid parent = f.reserve_new(OperationKind::LlmRun);
  auto attribution = [&] {
    return f.journal->prepared_retrieval_child_attribution(kSettleToken, kSettlePool, parent);
  };
  EXPECT_EQ(attribution().value(), std::nullopt);
  EXPECT_EQ(
      f.journal->prepared_retrieval_child_attribution(kSettleOther, kSettlePool, parent).error(),
      JournalError::Unknown);
  const Uuid plain = f.reserve_new(OperationKind::Embedding, std::nullopt, parent);
  f.prepare(plain, ops::PreparedEmbedText{"{}"});
  EXPECT_EQ(attribution().value(),
            std::optional<std::optional<ops::ConsumeAppAttribution>>(std::in_place, std::nullopt));

  // Refused by the standing alone, before the journal records the revocation.
  f.store->during_write = [&] {
    EXPECT_EQ(f.journal->owner_operation_view(kSettleToken, kSettlePool, op).error(),
              JournalError::TokenRevoked);
  };
  ASSERT_TRUE(f.journal->revoke_token(kSettleToken, 300).has_value());
  EXPECT_EQ(f.journal->owner_operation_view(kSettleToken, kSettlePool, op).error(),
            JournalError::TokenRevoked);
}

TEST(AppOperationsConsumeRules, ChatAndEmbeddingRequestsUsePoolConsumptionsOwnRules) {
  const auto rules = ops::consume_request_rules();
  const std::string model = settle_digest('7');
  const std::string chat =
      R"({"modelDigest":")" + model +
      R"(","prompt":"hello there","sealed":null,"maxTokens":16,"temperatureMilli":700,)"
      R"("pinnedNode":null,"preferFastest":false,"taskType":null,"taskTypeBasis":null,)"
      R"("botId":null,"citations":null})";
  auto facts = rules->inspect(OperationKind::LlmRun, chat);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->model_digest, model);
  EXPECT_FALSE(facts->sealed);
  EXPECT_FALSE(facts->output_recovery.has_value());
  const std::string key = "agent-app-v1:" + kSettleToken.to_string() + ":l:" + std::string(64, 'a');
  auto body = rules->hub_request(OperationKind::LlmRun, chat, key);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"schemaVersion":"kelvo.contracts/1","modelDigest":")" + model +
                       R"(","prompt":"hello there","maxTokens":16,"temperatureMilli":700,)"
                       R"("idempotencyKey":")" +
                       key + R"(","queueIfUnavailable":true})");

  const std::string embed =
      R"({"modelDigest":")" + model + R"(","dimensions":8,"inputs":["a","b","c"],"sealed":null})";
  auto embed_facts = rules->inspect(OperationKind::Embedding, embed);
  ASSERT_TRUE(embed_facts.has_value());
  EXPECT_EQ(embed_facts->input_count, 3U);
  EXPECT_EQ(embed_facts->dimensions, 8U);

  struct Refused {
    const char* name;
    OperationKind kind;
    std::string text;
  };
  std::string with_bot = chat;
  with_bot.replace(with_bot.find(R"("botId":null)"), 12, R"("botId":"b")");
  std::string zero_tokens = chat;
  zero_tokens.replace(zero_tokens.find(R"("maxTokens":16)"), 14, R"("maxTokens":0)");
  const Refused refused[] = {
      {"a job group", OperationKind::JobGroup, chat},
      {"a chat read as an embedding", OperationKind::Embedding, chat},
      {"a bot id", OperationKind::LlmRun, with_bot},
      {"no tokens", OperationKind::LlmRun, zero_tokens},
      {"an unknown key", OperationKind::LlmRun, chat.substr(0, chat.size() - 1) + R"(,"x":1})"},
  };
  for (const auto& r : refused) {
    auto got = rules->inspect(r.kind, r.text);
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error(), JournalError::Invalid) << r.name;
  }
}

TEST(AppOperationsReconcileWork, WorkFollowsThePhaseAndTheHubsEndSettlesOnce) {
  SettleFixture f;
  const Uuid sealed_run = f.reserve_new(OperationKind::LlmRun);
  f.prepare(sealed_run, ops::PreparedChatText{"{\"sealed\":true}"});
  EXPECT_EQ(f.journal->reconciliation_work(sealed_run).error(), JournalError::Stale);
  auto s = f.journal->begin_submit(sealed_run, kSettlePool, 200);
  ASSERT_TRUE(s.has_value());
  auto work = f.journal->reconciliation_work(sealed_run);
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->hub_idempotency_key, s->hub_idempotency_key);
  EXPECT_EQ(work->submission_attempt, 1U);
  EXPECT_FALSE(work->remote.has_value());
  EXPECT_FALSE(work->cancel_requested);
  EXPECT_EQ(work->prepared, s->prepared);

  const auto binding = chat_binding(ops::PromptCustody::Sealed);
  EXPECT_EQ(f.journal
                ->record_reconciled_terminal(sealed_run, kSettlePool, 2, TerminalOutcome::Completed,
                                             binding, 210)
                .error(),
            JournalError::Stale);
  EXPECT_EQ(f.journal
                ->record_reconciled_terminal(sealed_run, kSettlePool, 1, TerminalOutcome::Completed,
                                             group_binding('1'), 210)
                .error(),
            JournalError::Stale);
  ASSERT_TRUE(f.journal->record_reconciled_terminal(sealed_run, kSettlePool, 1,
                                                    TerminalOutcome::Completed, binding, 210));
  auto done = f.record(sealed_run);
  EXPECT_TRUE(std::get<ops::PhaseTerminal>(done.phase).retained_output.has_value());
  EXPECT_TRUE(f.journal->record_reconciled_terminal(sealed_run, kSettlePool, 1,
                                                    TerminalOutcome::Completed, binding, 211));
  EXPECT_EQ(f.journal
                ->record_reconciled_terminal(sealed_run, kSettlePool, 1, TerminalOutcome::Failed,
                                             binding, 211)
                .error(),
            JournalError::Stale);

  // A cancelled operation settles as cancelled whatever the hub says, and keeps no key.
  const Uuid withdrawn = f.reserve_new(OperationKind::LlmRun);
  f.prepare(withdrawn, ops::PreparedChatText{"{\"sealed\":true}"});
  ASSERT_TRUE(f.journal->begin_submit(withdrawn, kSettlePool, 300).has_value());
  ASSERT_TRUE(f.journal->request_cancel(kSettleToken, kSettlePool, withdrawn, 301).has_value());
  auto cancel_work = f.journal->reconciliation_work(withdrawn);
  ASSERT_TRUE(cancel_work.has_value());
  EXPECT_TRUE(cancel_work->cancel_requested);
  auto settled =
      f.journal->record_reconciled_terminal(withdrawn, kSettlePool, 1, TerminalOutcome::Completed,
                                            chat_binding(ops::PromptCustody::Sealed, '2'), 302);
  ASSERT_TRUE(settled.has_value()) << ops::journal_error_code(settled.error());
  const auto ended = f.record(withdrawn);
  const auto& terminal = std::get<ops::PhaseTerminal>(ended.phase);
  EXPECT_EQ(terminal.outcome, TerminalOutcome::Cancelled);
  EXPECT_FALSE(terminal.retained_output.has_value());

  // A cancel that never reached the hub has nothing to reconcile.
  const Uuid unposted = f.reserve_new(OperationKind::JobGroup);
  f.prepare(unposted, settle_group());
  ASSERT_TRUE(f.journal->request_cancel(kSettleToken, kSettlePool, unposted, 400).has_value());
  EXPECT_EQ(f.journal->reconciliation_work(unposted).error(), JournalError::Stale);
}

}  // namespace
