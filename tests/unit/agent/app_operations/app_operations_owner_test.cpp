#include "agent/app_operations/app_operations_owner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "journal_records.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_lock.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
namespace persistence = kelvo_agent::app_operation_persistence;
using kelvo_support::Uuid;
using kelvo_test::journal_records::digest_of;
using kelvo_test::journal_records::id;
using kelvo_test::journal_records::kNode;
using kelvo_test::journal_records::kPool;
using kelvo_test::journal_records::kToken;
using ops::JournalError;
using ops::OperationKind;
using persistence::PersistenceOutcome;
namespace fs = std::filesystem;

class ChatRules final : public ops::PreparedRequestRules {
 public:
  std::expected<ops::PreparedFacts, JournalError> inspect(OperationKind,
                                                          std::string_view) const override {
    return ops::PreparedFacts{digest_of('4'), false, 8, 1, std::nullopt, std::nullopt};
  }
  std::expected<std::string, JournalError> hub_request(OperationKind, std::string_view text,
                                                       std::string_view key) const override {
    return std::string(text) + std::string(key);
  }
};

// Answers what each test tells it to, and keeps what it was handed.
class ScriptedStore final : public persistence::OperationPersistence {
 public:
  std::deque<PersistenceOutcome> answers;
  std::vector<std::string> calls;
  std::string refusal;  // what `write_refusal` tells
  // Runs before each answer, as a disk that takes its time would.
  std::function<void()> before_answer;
  std::expected<std::optional<std::string>, PersistenceOutcome> load_existing() override {
    return std::optional<std::string>{};
  }
  PersistenceOutcome initialize(std::string_view bytes) override { return answer("initialize", bytes); }
  PersistenceOutcome write(std::string_view bytes) override { return answer("write", bytes); }
  std::string journal_location() const override { return "/state/app-operations/operations.json"; }
  std::string write_refusal() const override { return refusal; }

 private:
  PersistenceOutcome answer(std::string_view call, std::string_view bytes) {
    if (before_answer) before_answer();
    calls.push_back(std::string(call) + ":" + std::to_string(bytes.size()));
    if (answers.empty()) return PersistenceOutcome::Written;
    const auto next = answers.front();
    answers.pop_front();
    return next;
  }
};

// Created and changed at 1 ms: the changes below only move its clock forward.
ops::OperationRecord owner_operation(std::string_view op_id, OperationKind kind,
                                     ops::OperationPhase phase, std::uint64_t attempt) {
  return kelvo_test::journal_records::operation(op_id, kind, std::move(phase), attempt, 1, 1);
}

ops::AppOperations::Change add_token() {
  return [](ops::Journal& j) -> std::expected<void, JournalError> {
    if (j.tokens.empty()) j.tokens.push_back({kToken, 0, false});
    return {};
  };
}

// A commit behind one the disk holds up waits for it until its caller's bound: past the bound it
// is told busy (not unwritable) and changes nothing, within it it goes through, and the journal
// stays open throughout.
TEST(AppOperationsOwner, ACommitBehindOneTheDiskHoldsUpWaitsUntilItsCallersBound) {
  using Clock = std::chrono::steady_clock;
  using kelvo_support::writer_lock::CallerBound;
  auto store = std::make_shared<ScriptedStore>();
  ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), std::nullopt);
  ASSERT_TRUE(journal.mutate(add_token()).has_value());
  std::promise<void> writing;
  std::promise<void> release;
  const auto released = release.get_future().share();
  bool held_once = false;
  store->before_answer = [&] {
    if (std::exchange(held_once, true)) return;
    writing.set_value();
    released.wait();
  };
  std::expected<void, JournalError> slow;
  std::thread holder([&] { slow = journal.mutate(add_token()); });
  writing.get_future().wait();
  {
    const CallerBound bound(Clock::now() + std::chrono::milliseconds(20));
    EXPECT_EQ(journal.mutate(add_token()).error(), JournalError::WriterBusy);
  }
  EXPECT_EQ(store->calls.size(), 1U) << "a busy commit reached the store";
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  {
    const CallerBound bound(Clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(journal.mutate(add_token()).has_value());
  }
  letting_go.join();
  holder.join();
  EXPECT_TRUE(slow.has_value());
  EXPECT_EQ((*journal.journal_copy())->revision, 3U);
}

TEST(AppOperationsOwner, CommitsPublishOnlyWhatTheStoreWrote) {
  auto store = std::make_shared<ScriptedStore>();
  ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), std::nullopt);
  EXPECT_EQ(journal.operation_identity(kToken).error(), JournalError::Unknown);

  store->answers = {PersistenceOutcome::Unavailable};
  EXPECT_EQ(journal.mutate(add_token()).error(), JournalError::Unwritable);
  EXPECT_FALSE(journal.journal_copy()->has_value());
  store->answers = {PersistenceOutcome::TooLarge};
  EXPECT_EQ(journal.mutate(add_token()).error(), JournalError::Full);
  ASSERT_TRUE(journal.mutate(add_token()).has_value());
  ASSERT_TRUE(journal.mutate(add_token()).has_value());
  EXPECT_EQ(store->calls.size(), 4U);
  EXPECT_TRUE(store->calls[2].starts_with("initialize:"));
  EXPECT_TRUE(store->calls[3].starts_with("write:"));
  EXPECT_EQ((*journal.journal_copy())->revision, 2U);

  // A refused change writes nothing.
  const auto before = store->calls.size();
  EXPECT_EQ(journal.mutate([](ops::Journal&) -> std::expected<void, JournalError> {
                     return std::unexpected(JournalError::Busy);
                   }).error(),
            JournalError::Busy);
  EXPECT_EQ(store->calls.size(), before);

  store->answers = {PersistenceOutcome::Uncertain};
  EXPECT_EQ(journal.mutate(add_token()).error(), JournalError::CommitUncertain);
  EXPECT_EQ(journal.mutate(add_token()).error(), JournalError::Unavailable);
  EXPECT_EQ(journal.authority(kToken), ops::TokenStanding::JournalFailed);
  EXPECT_EQ(journal.operation_identity(kToken).error(), JournalError::Unavailable);

  // A journal at the largest revision takes no more commits.
  ops::Journal last;
  last.node_id = kNode;
  last.revision = std::numeric_limits<std::uint64_t>::max();
  ops::AppOperations full(std::make_shared<ScriptedStore>(), kNode, std::make_shared<ChatRules>(), last);
  EXPECT_EQ(full.mutate(add_token()).error(), JournalError::Full);

  // A change that throws leaves the journal failed, not half-changed.
  ops::AppOperations throwing(std::make_shared<ScriptedStore>(), kNode, std::make_shared<ChatRules>(),
                              std::nullopt);
  EXPECT_THROW((void)throwing.mutate([](ops::Journal&) -> std::expected<void, JournalError> {
    throw std::runtime_error("change failed");
  }),
               std::runtime_error);
  EXPECT_EQ(throwing.mutate(add_token()).error(), JournalError::Unavailable);
}

// A store that refuses a write or leaves it in doubt closes the journal: the closing commit's
// code and the store's reason (or, when the store has none, the journal's file and what befell
// the write) are kept and told once; a store that only could not write this time closes nothing.
TEST(AppOperationsOwner, AJournalClosedByItsStoreTellsWhyOnce) {
  struct Case {
    const char* name;
    PersistenceOutcome outcome;
    std::string store_refusal;
    std::optional<JournalError> closed_with;  // none: still open
    std::string cause;
  };
  const std::string file = "/state/app-operations/operations.json";
  const std::vector<Case> cases = {
      {"refused, with the store's reason", PersistenceOutcome::Rejected,
       file + ": the file is not a regular file", JournalError::Unavailable,
       file + ": the file is not a regular file"},
      {"refused, no reason given", PersistenceOutcome::Rejected, "", JournalError::Unavailable,
       file + ": the store refused the journal's write"},
      {"in doubt", PersistenceOutcome::Uncertain, "", JournalError::CommitUncertain,
       file + ": the store cannot tell whether the journal's write landed"},
      {"could not write this time", PersistenceOutcome::Unavailable, "", std::nullopt, ""},
      {"too large", PersistenceOutcome::TooLarge, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<ScriptedStore>();
    ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), std::nullopt);
    std::vector<ops::JournalClosing> told;
    journal.on_closing([&](const ops::JournalClosing& closed) { told.push_back(closed); });
    ASSERT_TRUE(journal.mutate(add_token()).has_value());
    store->refusal = c.store_refusal;
    store->answers = {c.outcome};
    (void)journal.mutate(add_token());
    (void)journal.mutate(add_token());
    if (!c.closed_with) {
      EXPECT_TRUE(told.empty());
      EXPECT_FALSE(journal.closing().has_value());
      continue;
    }
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0].code, *c.closed_with);
    EXPECT_EQ(told[0].cause, c.cause);
    ASSERT_TRUE(journal.closing().has_value());
    EXPECT_EQ(journal.closing()->cause, c.cause);
    EXPECT_EQ(journal.authority(kToken), ops::TokenStanding::JournalFailed);
  }

  // A change cut short by an exception closes the journal the same way, and says why.
  ops::AppOperations journal(std::make_shared<ScriptedStore>(), kNode,
                             std::make_shared<ChatRules>(), std::nullopt);
  std::vector<ops::JournalClosing> told;
  journal.on_closing([&](const ops::JournalClosing& closed) { told.push_back(closed); });
  EXPECT_THROW((void)journal.mutate([](ops::Journal&) -> std::expected<void, JournalError> {
    throw std::runtime_error("change failed");
  }),
               std::runtime_error);
  (void)journal.mutate(add_token());
  const std::string cause =
      file + ": a change of the journal failed part-way (change failed)";
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].code, JournalError::Unavailable);
  EXPECT_EQ(told[0].cause, cause);
  ASSERT_TRUE(journal.closing().has_value());
  EXPECT_EQ(journal.closing()->cause, cause);
}

TEST(AppOperationsOwner, CancelTakesTheOperationAndItsChildrenAndOnlyForItsOwner) {
  ops::Journal j;
  j.node_id = kNode;
  j.tokens = {{kToken, 0, false}};
  auto parent = owner_operation("00000000-0000-4000-8000-000000000001", OperationKind::LlmRun,
                                ops::PhasePreparing{}, 0);
  auto first = owner_operation("00000000-0000-4000-8000-000000000003", OperationKind::Embedding,
                               ops::PhasePreparing{}, 0);
  auto second = owner_operation("00000000-0000-4000-8000-000000000002", OperationKind::Embedding,
                                ops::PhasePreparing{}, 0);
  first.parent_operation_id = second.parent_operation_id = parent.operation_id;
  parent.child_operation_ids = {first.operation_id, second.operation_id};
  ops::PreparedOutputRecovery kept;
  kept.envelope_id = id("00000000-0000-4000-8000-0000000000e1");
  kept.content_key.bytes.fill(9);
  kept.recipients = {kNode};
  kept.version.text = "kelvo.sealed-run/1";
  auto done = owner_operation(
      "00000000-0000-4000-8000-000000000004", OperationKind::LlmRun,
      ops::PhaseTerminal{
          ops::TerminalOutcome::Completed,
          ops::LlmRunBinding{id("00000000-0000-4000-8000-0000000000f1"), std::nullopt,
                             digest_of('4'), ops::PromptCustody::Sealed},
          kept},
      1);
  j.operations = {parent, first, second, done};
  ops::sort_journal(j);
  ASSERT_TRUE(ops::validate_journal(j, kNode, ChatRules{}).has_value());

  auto store = std::make_shared<ScriptedStore>();
  ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), j);
  EXPECT_EQ(journal.request_cancel(kNode, kPool, parent.operation_id, 50).error(), JournalError::Unknown);
  EXPECT_EQ(journal.request_cancel(kToken, kNode, parent.operation_id, 50).error(), JournalError::Unknown);
  EXPECT_TRUE(store->calls.empty());

  auto work = journal.request_cancel(kToken, kPool, parent.operation_id, 50);
  ASSERT_TRUE(work.has_value());
  ASSERT_EQ(work->size(), 3U);
  EXPECT_EQ((*work)[0].operation_id, parent.operation_id);
  // Children follow their parent in the order the journal keeps them, ascending.
  EXPECT_EQ((*work)[1].operation_id, second.operation_id);
  EXPECT_EQ((*work)[2].operation_id, first.operation_id);

  auto settled = journal.request_cancel(kToken, kPool, done.operation_id, 60);
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(settled->empty());
  const auto after = **journal.journal_copy();
  EXPECT_EQ(after.revision, j.revision + 2);
  const auto& terminal = std::get<ops::PhaseTerminal>(after.operations.back().phase);
  EXPECT_EQ(terminal.outcome, ops::TerminalOutcome::Cancelled);
  EXPECT_FALSE(terminal.retained_output.has_value());
  EXPECT_EQ(ops::view(after.operations[0]).phase, "cancel-pending");
}

TEST(AppOperationsOwner, SortsByIdentifierBytesFromTheFirstAndKeepsRevocationHeadroom) {
  ops::Journal j;
  j.node_id = kNode;
  std::array<std::uint8_t, 16> low{};
  low[15] = 2;
  std::array<std::uint8_t, 16> high{};
  high[0] = 0x10;
  high[15] = 1;
  j.tokens = {{Uuid(high), 0, false}, {Uuid(low), 0, false}};
  ops::sort_journal(j);
  EXPECT_EQ(j.tokens[0].token_id, Uuid(low));

  // A journal that fits now but not once every token is revoked and every time is the largest.
  j.tokens = {{kToken, 0, false}};
  const ChatRules rules;
  auto op = owner_operation("00000000-0000-4000-8000-000000000001", OperationKind::LlmRun,
                            ops::PhasePrepared{{"", ops::PreparedChatText("{}")}}, 0);
  std::get<ops::PhasePrepared>(op.phase).value.effective_request_sha256 = digest_of('0');
  j.operations = {op};
  const std::size_t base = ops::encode_journal(j)->size();
  auto& prepared = std::get<ops::PhasePrepared>(j.operations[0].phase).value;
  prepared.prepared = ops::PreparedChatText(R"({"p":")" + std::string(ops::kMaxJournalBytes - base - 16, 'x') + R"("})");
  prepared.effective_request_sha256 = *ops::effective_request_sha256(prepared.prepared, op.hub_idempotency_key, rules);
  ASSERT_LE(ops::encode_journal(j)->size(), ops::kMaxJournalBytes);
  ASSERT_TRUE(ops::validate_journal(j, kNode, rules).has_value());
  EXPECT_EQ(ops::validate_revocation_reserve(j, rules).error(), JournalError::Full);
}

// What a commit stores is the writer's own text of the journal it publishes, whichever records
// the commit changed, added or removed; a changed record is checked again.
TEST(AppOperationsOwner, EachCommitStoresTheWritersOwnTextOfTheJournal) {
  class KeepingStore final : public persistence::OperationPersistence {
   public:
    std::string bytes;
    std::expected<std::optional<std::string>, PersistenceOutcome> load_existing() override {
      return std::optional<std::string>{};
    }
    PersistenceOutcome initialize(std::string_view stored) override { return write(stored); }
    PersistenceOutcome write(std::string_view stored) override {
      bytes = std::string(stored);
      return PersistenceOutcome::Written;
    }
  };
  auto store = std::make_shared<KeepingStore>();
  ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), std::nullopt);
  const auto op_id = [](int n) {
    return "00000000-0000-4000-8000-00000000000" + std::to_string(n);
  };
  const std::vector<std::pair<const char*, ops::AppOperations::Change>> steps{
      {"three operations",
       [&](ops::Journal& j) -> std::expected<void, JournalError> {
         j.tokens = {{kToken, 0, false}};
         for (int n = 1; n <= 3; ++n) {
           j.operations.push_back(
               owner_operation(op_id(n), OperationKind::JobGroup, ops::PhasePreparing{}, 0));
         }
         return {};
       }},
      {"one changed",
       [](ops::Journal& j) -> std::expected<void, JournalError> {
         j.operations[1].updated_at_ms = 7;
         return {};
       }},
      {"one removed",
       [](ops::Journal& j) -> std::expected<void, JournalError> {
         j.operations.erase(j.operations.begin());
         return {};
       }},
      {"one added before the rest",
       [&](ops::Journal& j) -> std::expected<void, JournalError> {
         j.operations.push_back(
             owner_operation(op_id(0), OperationKind::JobGroup, ops::PhasePreparing{}, 0));
         return {};
       }},
      {"nothing changed", [](ops::Journal&) -> std::expected<void, JournalError> { return {}; }},
  };
  for (const auto& [name, change] : steps) {
    ASSERT_TRUE(journal.mutate(change).has_value()) << name;
    const auto published = journal.journal_copy();
    ASSERT_TRUE(published.has_value() && published->has_value()) << name;
    EXPECT_EQ(store->bytes, *ops::encode_journal(**published)) << name;
  }
  const std::string stored = store->bytes;
  EXPECT_EQ(journal.mutate([](ops::Journal& j) -> std::expected<void, JournalError> {
                     j.operations[2].submission_attempt = 1;
                     return {};
                   }).error(),
            JournalError::Invalid);
  EXPECT_EQ(store->bytes, stored);
}

// A commit does not inspect again a prepared request that a record carried over unchanged, so a
// request that did change, in place or along with the phase, must still meet the rules.
TEST(AppOperationsOwner, AChangedPreparedRequestIsCheckedAgain) {
  // A request naming "refused" is attributed to another app, which the journal refuses.
  class RefusingRules final : public ops::PreparedRequestRules {
   public:
    std::expected<ops::PreparedFacts, JournalError> inspect(OperationKind,
                                                            std::string_view text) const override {
      ops::PreparedFacts facts{digest_of('4'), false, 8, 1, std::nullopt, std::nullopt};
      if (text.find("refused") != std::string_view::npos) {
        facts.app_attribution =
            ops::ConsumeAppAttribution{id("00000000-0000-4000-8000-0000000000b2"), std::nullopt};
      }
      return facts;
    }
    std::expected<std::string, JournalError> hub_request(OperationKind, std::string_view text,
                                                         std::string_view key) const override {
      return std::string(text) + std::string(key);
    }
  };
  const auto rules = std::make_shared<RefusingRules>();
  const auto state_of = [&](const ops::OperationRecord& op, std::string_view text) {
    ops::PreparedState state{"", ops::PreparedChatText(std::string(text))};
    state.effective_request_sha256 =
        *ops::effective_request_sha256(state.prepared, op.hub_idempotency_key, *rules);
    return state;
  };
  using Edit = std::function<void(ops::OperationRecord&)>;
  const struct {
    const char* name;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"submitted as prepared",
       [&](ops::OperationRecord& op) {
         op.phase = ops::PhaseSubmitting{std::get<ops::PhasePrepared>(op.phase).value};
         op.submission_attempt = 1;
       },
       true},
      {"request replaced in place",
       [&](ops::OperationRecord& op) {
         std::get<ops::PhasePrepared>(op.phase).value = state_of(op, R"({"m":"refused"})");
       },
       false},
      {"request replaced on submission",
       [&](ops::OperationRecord& op) {
         ops::PhaseSubmitting next;
         next.value = state_of(op, R"({"m":"refused"})");
         op.phase = std::move(next);
         op.submission_attempt = 1;
       },
       false},
      {"digest changed alone",
       [&](ops::OperationRecord& op) {
         std::get<ops::PhasePrepared>(op.phase).value.effective_request_sha256 = digest_of('1');
       },
       false},
      {"request replaced on cancel",
       [&](ops::OperationRecord& op) {
         auto state = state_of(op, R"({"m":"refused"})");
         op.phase = ops::PhaseCancelPending{ops::CancelState{
             state.effective_request_sha256, std::move(state.prepared), std::nullopt, false}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops::AppOperations journal(std::make_shared<ScriptedStore>(), kNode, rules, std::nullopt);
    ASSERT_TRUE(journal.mutate([&](ops::Journal& j) -> std::expected<void, JournalError> {
      j.tokens = {{kToken, 0, false}};
      auto op = owner_operation("00000000-0000-4000-8000-000000000001", OperationKind::LlmRun,
                                ops::PhasePreparing{}, 0);
      ops::PhasePrepared prepared;
      prepared.value = state_of(op, R"({"m":"ok"})");
      op.phase = std::move(prepared);
      j.operations = {std::move(op)};
      return {};
    }));
    const auto committed = journal.mutate([&](ops::Journal& j) -> std::expected<void, JournalError> {
      c.edit(j.operations[0]);
      return {};
    });
    EXPECT_EQ(committed.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(committed.error(), JournalError::Invalid);
    }
  }
}

TEST(AppOperationsTokens, RevocationRefusesAtOnceThenWithdrawsRecordsConfirmsAndPrunes) {
  auto store = std::make_shared<ScriptedStore>();
  ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), std::nullopt);
  const Uuid other = id("00000000-0000-4000-8000-0000000000b2");
  EXPECT_EQ(journal.track_tokens({kToken, kToken}).error(), JournalError::Invalid);
  ASSERT_TRUE(journal.track_tokens({kToken, other}).has_value());
  EXPECT_EQ(*journal.tracked_token_ids(), (std::vector<Uuid>{kToken, other}));
  const auto sealed_job = id("00000000-0000-4000-8000-0000000000f1");
  ASSERT_TRUE(
      journal
          .mutate([&](ops::Journal& j) -> std::expected<void, JournalError> {
            j.operations = {
                owner_operation("00000000-0000-4000-8000-000000000001", OperationKind::LlmRun,
                                ops::PhasePreparing{}, 0),
                owner_operation(
                    "00000000-0000-4000-8000-000000000002", OperationKind::LlmRun,
                    ops::PhaseTerminal{ops::TerminalOutcome::Completed,
                                       ops::LlmRunBinding{sealed_job, std::nullopt, digest_of('4'),
                                                          ops::PromptCustody::Sealed},
                                       std::nullopt},
                    1)};
            return {};
          })
          .has_value());
  EXPECT_EQ(journal.confirm_registry_revoked(kToken).error(), JournalError::Invalid);
  EXPECT_TRUE(journal.unreadable_sealed_job_ids()->empty());

  auto work = journal.revoke_token(kToken, 70);
  ASSERT_TRUE(work.has_value());
  ASSERT_EQ(work->size(), 1U);
  EXPECT_EQ(journal.authority(kToken), ops::TokenStanding::Revoked);
  EXPECT_EQ(journal.authority(other), ops::TokenStanding::Live);
  EXPECT_EQ(journal.track_tokens({kToken}).error(), JournalError::TokenRevoked);
  EXPECT_EQ(*journal.unreadable_sealed_job_ids(), std::vector<Uuid>{sealed_job});
  const auto after_revoke = **journal.journal_copy();
  EXPECT_EQ(after_revoke.next_sequence, 1U);
  EXPECT_EQ(after_revoke.tokens[0].revocation_epoch, 1U);

  // A repeat finds everything withdrawn already and writes nothing.
  const auto calls = store->calls.size();
  auto again = journal.revoke_token(kToken, 80);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1U);
  EXPECT_EQ(store->calls.size(), calls);

  auto maintenance = journal.revoked_token_maintenance();
  ASSERT_TRUE(maintenance.has_value());
  ASSERT_EQ(maintenance->size(), 1U);
  EXPECT_FALSE((*maintenance)[0].registry_confirmed);
  EXPECT_EQ((*maintenance)[0].sealed_job_ids, std::vector<Uuid>{sealed_job});
  EXPECT_EQ(journal.prune_confirmed_dead_token(kToken).error(), JournalError::Invalid);
  ASSERT_TRUE(journal.confirm_registry_revoked(kToken).has_value());
  EXPECT_EQ(journal.prune_confirmed_dead_token(kToken).error(), JournalError::Busy);
  EXPECT_EQ(*journal.reconciliation_ids(), std::vector<Uuid>{id("00000000-0000-4000-8000-000000000001")});
  EXPECT_EQ(journal.cancellation_work(id("00000000-0000-4000-8000-000000000002")).error(), JournalError::Stale);

  ASSERT_TRUE(journal
                  .mutate([](ops::Journal& j) -> std::expected<void, JournalError> {
                    j.operations[0].phase = ops::PhaseTerminal{ops::TerminalOutcome::Cancelled, std::nullopt, std::nullopt};
                    return {};
                  }, false)
                  .has_value());
  ASSERT_TRUE(journal.prune_confirmed_dead_token(kToken).has_value());
  const auto pruned = **journal.journal_copy();
  EXPECT_EQ(pruned.tokens.size(), 1U);
  EXPECT_TRUE(pruned.operations.empty());
  EXPECT_EQ(journal.authority(kToken), ops::TokenStanding::Live);

  // A token the journal never tracked is recorded already revoked.
  ASSERT_TRUE(journal.revoke_token(id("00000000-0000-4000-8000-0000000000b3"), 90).has_value());
  EXPECT_EQ((**journal.journal_copy()).tokens.size(), 2U);
}

// One committed revision per record on the pipe.
[[noreturn]] void commit_forever(const fs::path& dir, int out) {
  auto store = std::make_shared<persistence::CustodyPersistence>(dir);
  auto loaded = store->load_existing();
  if (!loaded || !loaded->has_value()) _exit(3);
  auto rules = std::make_shared<ChatRules>();
  auto decoded = ops::decode_journal(**loaded, kNode, *rules);
  if (!decoded) _exit(4);
  ops::AppOperations journal(store, kNode, rules, std::move(*decoded));
  const char ready = 'r';
  if (::write(out, &ready, 1) != 1) _exit(2);
  for (std::uint64_t i = 0;; ++i) {
    auto done = journal.mutate([i](ops::Journal& j) -> std::expected<void, JournalError> {
      j.tokens[0].revocation_epoch = 0;
      j.operations[0].updated_at_ms = 1 + i;
      return {};
    });
    if (!done) _exit(5);
    const std::uint64_t revision = (**journal.journal_copy()).revision;
    if (::write(out, &revision, sizeof revision) != sizeof revision) _exit(2);
  }
}

TEST(AppOperationsOwnerCrash, EveryLoadAfterAKilledCommitIsThePreviousOrNextRevision) {
  kelvo_test::TempDir state;
  const fs::path dir = state.path() / "app-operations";
  {
    auto store = std::make_shared<persistence::CustodyPersistence>(dir);
    ASSERT_TRUE(store->load_existing().has_value());
    ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), std::nullopt);
    ASSERT_TRUE(journal
                    .mutate([](ops::Journal& j) -> std::expected<void, JournalError> {
                      j.tokens = {{kToken, 0, false}};
                      j.operations = {owner_operation("00000000-0000-4000-8000-000000000001",
                                                      OperationKind::LlmRun, ops::PhasePreparing{},
                                                      0)};
                      return {};
                    })
                    .has_value());
  }
  // One commit timed here spreads the kills over a few commits however loaded the machine is.
  std::uint32_t window = 1000;
  {
    auto store = std::make_shared<persistence::CustodyPersistence>(dir);
    auto loaded = store->load_existing();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(),
                               *ops::decode_journal(**loaded, kNode, ChatRules{}));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(journal.mutate([](ops::Journal&) -> std::expected<void, JournalError> { return {}; }));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    window = static_cast<std::uint32_t>(std::max<std::int64_t>(took.count(), 1000) * 3);
  }
  std::mt19937 random(102);
  std::uint64_t last = 2;
  bool some_child_committed = false;
  for (int kill = 0; kill < 200; ++kill) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ends[0]);
      commit_forever(dir, ends[1]);
    }
    ::close(ends[1]);
    char ready = 0;
    ASSERT_EQ(::read(ends[0], &ready, 1), 1) << kill;
    if (kill % 10 == 0) {
      // Some children finish a commit first, so kills also land just after one.
      std::uint64_t first = 0;
      ASSERT_EQ(::read(ends[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
      last = first;
      some_child_committed = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << kill << ": the child stopped with " << status;
    std::uint64_t revision = 0;
    while (::read(ends[0], &revision, sizeof revision) == static_cast<ssize_t>(sizeof revision)) {
      last = revision;
      some_child_committed = true;
    }
    ::close(ends[0]);

    persistence::CustodyPersistence store(dir);
    auto loaded = store.load_existing();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << kill;
    auto journal = ops::decode_journal(**loaded, kNode, ChatRules{});
    ASSERT_TRUE(journal.has_value()) << kill;
    EXPECT_TRUE(journal->revision == last || journal->revision == last + 1)
        << kill << ": read " << journal->revision << " after " << last;
    last = journal->revision;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2) << kill;
  }
  EXPECT_TRUE(some_child_committed);
  ASSERT_TRUE(persistence::forget(state.path(), kNode).has_value());
  EXPECT_FALSE(fs::exists(dir));
}

// A control verb's commit whose write is ready only past the verb's deadline is given up before
// the journal's file is replaced: it is told busy, the file and the published journal are as
// they were, and the journal stays open for the next commit. The first journal is written whole
// even so, since a store whose first write fails stays failed.
TEST(AppOperationsOwner, ACommitPastItsCallersDeadlineIsBusyAndChangesNothing) {
  using Clock = std::chrono::steady_clock;
  using kelvo_support::private_file::CommitDeadline;
  kelvo_test::TempDir state;
  const fs::path dir = state.path() / "app-operations";
  auto store = std::make_shared<persistence::CustodyPersistence>(dir);
  ASSERT_TRUE(store->load_existing().has_value());
  ops::AppOperations journal(store, kNode, std::make_shared<ChatRules>(), std::nullopt);
  const auto stored = [&] {
    std::ifstream in(dir / "operations.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto again = [](ops::Journal&) -> std::expected<void, JournalError> { return {}; };
  {
    const CommitDeadline passed(Clock::now() - std::chrono::milliseconds(1));
    ASSERT_TRUE(journal.mutate(add_token()).has_value()) << "the first journal was given up";
    const std::string before = stored();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(journal.mutate(again).error(), JournalError::WriterBusy);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ((*journal.journal_copy())->revision, 1U);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2)
        << "a temporary was left behind";
  }
  EXPECT_FALSE(journal.unavailable());
  EXPECT_FALSE(journal.closing());
  ASSERT_TRUE(journal.mutate(again).has_value());
  EXPECT_EQ((*journal.journal_copy())->revision, 2U);
}

}  // namespace
