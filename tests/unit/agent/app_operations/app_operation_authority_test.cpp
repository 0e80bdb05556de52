#include "agent/app_operations/app_operation_authority.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "journal_records.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_lock.hpp"

namespace {

namespace auth = kelvo_agent::app_operation_authority;
namespace ops = kelvo_agent::app_operations;
namespace persistence = kelvo_agent::app_operation_persistence;
using kelvo_support::Uuid;
using kelvo_test::journal_records::id;
using kelvo_test::journal_records::kNode;

const Uuid kApp = id("00000000-0000-4000-8000-0000000000b1");
const Uuid kAsked = id("00000000-0000-4000-8000-0000000000b2");
const Uuid kStranger = id("00000000-0000-4000-8000-0000000000b9");
const Uuid kLater = id("00000000-0000-4000-8000-0000000000b3");

class NoRequests final : public ops::PreparedRequestRules {
 public:
  std::expected<ops::PreparedFacts, ops::JournalError> inspect(ops::OperationKind,
                                                               std::string_view) const override {
    return std::unexpected(ops::JournalError::Invalid);
  }
  std::expected<std::string, ops::JournalError> hub_request(ops::OperationKind, std::string_view,
                                                            std::string_view) const override {
    return std::unexpected(ops::JournalError::Invalid);
  }
};

// A registry of rows (name, scopes, revoked) and connect asks.
class FakeRegistry final : public auth::AppRegistry {
 public:
  struct Row {
    std::string name;
    std::vector<std::string> scopes;
    bool revoked = false;
  };
  std::map<Uuid, Row> rows;
  std::vector<Uuid> asked;
  bool readable = true;

  auth::RegistryTokenState token_state(const Uuid& token) override {
    if (!readable) return auth::RegistryUnavailable{};
    auto row = rows.find(token);
    if (row == rows.end()) return auth::RegistryAbsent{};
    if (row->second.revoked) return auth::RegistryRevoked{};
    return auth::RegistryActive{row->second.scopes};
  }
  std::optional<auth::RegistrySnapshot> token_snapshot() override {
    if (!readable) return std::nullopt;
    auth::RegistrySnapshot snapshot{{}, asked};
    for (const auto& [token, row] : rows) {
      if (!row.revoked) snapshot.live.push_back(token);
    }
    return snapshot;
  }
  std::expected<std::string, std::string> revoke(const Uuid& token) override {
    if (!readable) return std::unexpected("app_state_unavailable");
    auto row = rows.find(token);
    if (row == rows.end() || row->second.revoked) return std::unexpected("app_token_unknown");
    row->second.revoked = true;
    return row->second.name;
  }
};

// The journal's store, whose writes wait while the test holds them: the commit at work keeps the
// journal's writer for as long as a slow disk would.
class HeldStore final : public persistence::OperationPersistence {
 public:
  explicit HeldStore(std::filesystem::path directory) : inner_(std::move(directory)) {}

  std::expected<std::optional<std::string>, persistence::PersistenceOutcome> load_existing()
      override {
    return inner_.load_existing();
  }
  persistence::PersistenceOutcome initialize(std::string_view bytes) override {
    wait_while_held();
    return inner_.initialize(bytes);
  }
  persistence::PersistenceOutcome write(std::string_view bytes) override {
    wait_while_held();
    return inner_.write(bytes);
  }

  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Until a write waits at the hold.
  void until_waiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }

 private:
  void wait_while_held() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
  }

  persistence::CustodyPersistence inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int waiting_ = 0;
};

std::uint64_t revision(const auth::AppOperationAuthority& authority) {
  auto journal = (*authority.operations())->journal_copy();
  return *journal ? (**journal).revision : 0;
}

TEST(AppOperationAuthority, AdmitsLiveScopedTokensAndRevokesJournalFirst) {
  kelvo_test::TempDir state;
  FakeRegistry registry;
  registry.rows[kApp] = {"notes", {"llm", "jobs"}, false};
  auto authority = auth::AppOperationAuthority::load(
      kNode, std::make_shared<persistence::CustodyPersistence>(state.path() / "app-operations"),
      std::make_shared<NoRequests>(), registry);
  ASSERT_TRUE(authority->synchronized());
  EXPECT_EQ(revision(*authority), 1U);

  EXPECT_TRUE(authority->authorize(registry, kApp, "llm").has_value());
  EXPECT_TRUE(authority->authorize(registry, kApp, std::nullopt).has_value());
  EXPECT_EQ(authority->authorize(registry, kApp, "tools").error(), "app_scope_missing");
  EXPECT_EQ(authority->authorize(registry, kStranger, std::nullopt).error(), "app_token_revoked");
  registry.readable = false;
  EXPECT_EQ(authority->authorize(registry, kApp, "llm").error(), "app_state_unavailable");
  EXPECT_EQ(auth::registry_confirms_dead(registry, kApp).error(), "app_revocation_pending");
  EXPECT_EQ(authority->synchronize_registry(registry).error(), "app_state_unavailable");
  EXPECT_EQ(authority->authorize(registry, kApp, "llm").error(),
            "app_operation_journal_unavailable");
  registry.readable = true;
  ASSERT_TRUE(authority->synchronize_registry(registry).has_value());

  const auto before = revision(*authority);
  EXPECT_EQ(authority->revoke(registry, kStranger, 10).error(), "app_token_unknown");
  EXPECT_EQ(revision(*authority), before);

  auto receipt = authority->revoke(registry, kApp, 20);
  ASSERT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_EQ(receipt->app_name, "notes");
  EXPECT_EQ(authority->authorize(registry, kApp, "llm").error(), "app_token_revoked");
  const auto confirmed = revision(*authority);
  auto repeat = authority->revoke(registry, kApp, 30);
  ASSERT_TRUE(repeat.has_value());
  EXPECT_FALSE(repeat->app_name.has_value());
  EXPECT_EQ(revision(*authority), confirmed);

  // A token an unsettled connect ask may still hand out is not confirmed dead.
  registry.asked = {kAsked};
  auto pending = authority->revoke(registry, kAsked, 40);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error(), "app_revocation_pending");
  EXPECT_EQ(authority->authorize(registry, kAsked, std::nullopt).error(), "app_token_revoked");
}

TEST(AppOperationAuthority, AJournalThatDoesNotDecodeClosesEveryDoor) {
  kelvo_test::TempDir state;
  FakeRegistry registry;
  registry.rows[kApp] = {"notes", {"llm"}, false};
  {
    auto first = auth::AppOperationAuthority::load(
        kNode, std::make_shared<persistence::CustodyPersistence>(state.path() / "app-operations"),
        std::make_shared<NoRequests>(), registry);
    ASSERT_TRUE(first->synchronized());
  }
  const auto journal = state.path() / "app-operations" / "operations.json";
  std::string bytes;
  {
    std::ifstream in(journal);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  state.write("app-operations/operations.json", bytes + "\n");
  auto authority = auth::AppOperationAuthority::load(
      kNode, std::make_shared<persistence::CustodyPersistence>(state.path() / "app-operations"),
      std::make_shared<NoRequests>(), registry);
  EXPECT_FALSE(authority->synchronized());
  EXPECT_EQ(authority->authorize(registry, kApp, "llm").error(),
            "app_operation_journal_unavailable");
  EXPECT_EQ(authority->revoke(registry, kApp, 1).error(), "app_operation_journal_unavailable");
  // The closed journal says which file and why, and the open one says nothing.
  EXPECT_EQ(authority->closed_cause(),
            journal.string() + ": it is not in the form this agent writes");
  authority.reset();  // its store holds the journal's lock while it lives
  state.write("app-operations/operations.json", bytes);
  EXPECT_EQ(
      auth::AppOperationAuthority::load(
          kNode, std::make_shared<persistence::CustodyPersistence>(state.path() / "app-operations"),
          std::make_shared<NoRequests>(), registry)
          ->closed_cause(),
      std::nullopt);
}

// A pass that waits for the journal's writer leaves the apps to their calls: they are admitted
// while it waits, and still once it ends busy, since it changed nothing; the tokens it came for
// are tracked by the pass that gets the writer.
TEST(AppOperationAuthority, ASynchronisationWaitingForTheWriterKeepsEveryAppAdmitted) {
  using namespace std::chrono_literals;
  kelvo_test::TempDir state;
  FakeRegistry registry;
  registry.rows[kApp] = {"notes", {"llm"}, false};
  auto store = std::make_shared<HeldStore>(state.path() / "app-operations");
  auto authority =
      auth::AppOperationAuthority::load(kNode, store, std::make_shared<NoRequests>(), registry);
  ASSERT_TRUE(authority->synchronized());
  auto journal = *authority->operations();
  const auto tracked = [&](const Uuid& token) {
    const auto ids = journal->tracked_token_ids();
    return ids && std::ranges::find(*ids, token) != ids->end();
  };

  // Another writer's commit is at work on a disk that keeps it.
  store->hold();
  std::thread holder([&] { EXPECT_TRUE(journal->track_tokens({kStranger}).has_value()); });
  store->until_waiting();
  registry.rows[kLater] = {"later", {"llm"}, false};

  {
    const kelvo_support::writer_lock::CallerBound short_wait(
        kelvo_support::writer_lock::Clock::now() + 200ms);
    EXPECT_EQ(authority->synchronize_registry(registry).error(), "app_operation_journal_busy");
  }
  EXPECT_TRUE(authority->synchronized());
  EXPECT_TRUE(authority->authorize(registry, kApp, "llm").has_value());

  std::atomic<bool> passed{false};
  std::thread pass([&] {
    EXPECT_TRUE(authority->synchronize_registry(registry).has_value());
    passed.store(true);
  });
  // The pass cannot end while the writer is held: whatever is seen here is seen during its wait.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(authority->authorize(registry, kApp, "llm").has_value());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(passed.load());
  EXPECT_TRUE(authority->synchronized());
  store->release();
  holder.join();
  pass.join();
  EXPECT_TRUE(tracked(kLater));
  EXPECT_TRUE(authority->authorize(registry, kLater, "llm").has_value());

  // Only a pass that fails puts the apps out: refused until the next pass succeeds.
  registry.readable = false;
  EXPECT_EQ(authority->synchronize_registry(registry).error(), "app_state_unavailable");
  registry.readable = true;
  EXPECT_FALSE(authority->synchronized());
  EXPECT_EQ(authority->authorize(registry, kApp, "llm").error(),
            "app_operation_journal_unavailable");
  ASSERT_TRUE(authority->synchronize_registry(registry).has_value());
  EXPECT_TRUE(authority->authorize(registry, kApp, "llm").has_value());
}

}  // namespace
