#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/apps/apps.hpp"
#include "agent/control/control.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace ops = kelvo_agent::app_operations;
using kelvo_support::Uuid;

const Uuid kCancelNode = *Uuid::parse("00000000-0000-4000-8000-00000000000a");
const Uuid kCancelPool = *Uuid::parse("00000000-0000-4000-8000-0000000000c1");

ops::PreparedJobGroup cancel_group() {
  ops::PreparedJobGroup group;
  group.workload_id = *Uuid::parse("00000000-0000-4000-8000-0000000000d1");
  group.workload_name = "render.tiles-2";
  group.module_digest = "sha256:" + std::string(64, '1');
  group.max_runtime_seconds = 60;
  group.shards = {{"sha256:" + std::string(64, '2'), 10}};
  group.max_attempts = 3;
  return group;
}

// A control state holding the journal, with one app token the app has collected.
std::pair<std::shared_ptr<kelvo_agent::control::ControlState>, Uuid> cancel_state(
    const kelvo_test::TempDir& dir) {
  kelvo_agent::control::ControlStateOptions options;
  options.node_id = kCancelNode;
  options.state_dir = dir.path();
  options.app_operations = true;
  auto state = kelvo_agent::control::ControlState::create(std::move(options));
  auto ask = state->apps().create_ask("render app", {"jobs"});
  EXPECT_TRUE(ask.has_value());
  auto approved = state->approve_app(ask->request_id);
  EXPECT_TRUE(approved.has_value()) << approved.error();
  // The token is stored, and tracked by the journal, when the app collects it.
  (void)state->apps().poll(ask->request_id, ask->poll_secret);
  return {std::move(state), approved->first};
}

TEST(AppOperationCancel, TheOwnersCancelEndsWhatNeverLeftAndWakesTheReconciler) {
  kelvo_test::TempDir dir;
  const auto [state, token] = cancel_state(dir);
  auto journal = state->operation_authority()->operations();
  ASSERT_TRUE(journal.has_value());

  auto reserve = [&] {
    auto r = (*journal)->reserve_intent({token, kCancelPool, std::nullopt,
                                         "sha256:" + std::string(64, 'e'), ops::app_operation_now_ms(),
                                         ops::OperationKind::JobGroup, std::nullopt});
    EXPECT_TRUE(r.has_value()) << ops::journal_error_code(r.error());
    const auto fresh = std::get<ops::NewReservation>(*r);
    EXPECT_TRUE((*journal)->commit_preparation(fresh.operation_id, 1, fresh.hub_idempotency_key,
                                               cancel_group(), ops::app_operation_now_ms()));
    return fresh.operation_id;
  };
  const Uuid unposted = reserve();
  const Uuid posted = reserve();
  ASSERT_TRUE((*journal)->begin_submit(posted, kCancelPool, ops::app_operation_now_ms()));
  (void)state->reconcile_notifier().take_permit();

  EXPECT_EQ(state->cancel_app_operation(Uuid::generate_v4(), kCancelPool, unposted).error(),
            "app_operation_unknown");
  EXPECT_EQ(state->cancel_app_operation(token, Uuid::generate_v4(), unposted).error(),
            "app_operation_unknown");

  auto ended = state->cancel_app_operation(token, kCancelPool, unposted);
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(ended->phase, "terminal");
  EXPECT_EQ(ended->outcome, ops::TerminalOutcome::Cancelled);
  EXPECT_TRUE(state->reconcile_notifier().take_permit());

  // A post that may have reached the hub waits for the reconciler's withdrawal.
  auto pending = state->cancel_app_operation(token, kCancelPool, posted);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_EQ(pending->phase, "cancel-pending");
  EXPECT_TRUE(pending->cancel_pending);
  EXPECT_TRUE(state->reconcile_notifier().take_permit());
}

// A token the registry dropped on its own side is revoked in the journal by the next resume; its
// operations wait for the hub, and once they are settled the token leaves the journal.
TEST(AppOperationCancel, ResumeFinishesRevocationsTheRegistryStartedAlone) {
  kelvo_test::TempDir dir;
  const auto [state, token] = cancel_state(dir);
  auto journal = *state->operation_authority()->operations();
  auto reserved = journal->reserve_intent({token, kCancelPool, std::nullopt,
                                           "sha256:" + std::string(64, 'e'),
                                           ops::app_operation_now_ms(), ops::OperationKind::JobGroup,
                                           std::nullopt});
  const auto fresh = std::get<ops::NewReservation>(*reserved);
  ASSERT_TRUE(journal->commit_preparation(fresh.operation_id, 1, fresh.hub_idempotency_key,
                                          cancel_group(), ops::app_operation_now_ms()));
  ASSERT_TRUE(journal->begin_submit(fresh.operation_id, kCancelPool, ops::app_operation_now_ms()));

  ASSERT_TRUE(state->apps().revoke(token).has_value());
  EXPECT_EQ(state->admit_app(token, std::nullopt), "app_token_revoked");
  state->resume_app_registry_revocations();
  auto copy = *journal->journal_copy();
  ASSERT_EQ(copy->tokens.size(), 1U);
  EXPECT_NE(copy->tokens[0].revocation_epoch, 0U);
  EXPECT_TRUE(copy->tokens[0].registry_revocation_confirmed);
  EXPECT_EQ(ops::view(copy->operations[0]).phase, "cancel-pending");

  // The reconciler settles the withdrawn group; the next resume prunes the token.
  auto work = journal->cancellation_work(fresh.operation_id);
  ASSERT_TRUE(work.has_value());
  ASSERT_TRUE(journal->record_terminal(fresh.operation_id, kCancelPool,
                                       ops::TerminalOutcome::Cancelled,
                                       ops::JobGroupBinding{Uuid::generate_v4(),
                                                            cancel_group().workload_id, 1, {}},
                                       ops::app_operation_now_ms()));
  state->resume_app_registry_revocations();
  copy = *journal->journal_copy();
  EXPECT_TRUE(copy->tokens.empty());
  EXPECT_TRUE(copy->operations.empty());
  EXPECT_TRUE(state->operation_authority()->synchronized());
}

// A pickup's token is tracked by the journal before its row is stored. While the disk holds that
// write, the token is neither an ask nor a row; the resume that revokes tokens the registry let go
// must still leave it alone, or the app's first call with it is refused as revoked.
TEST(AppOperationCancel, APickupTheDiskHoldsUpKeepsItsTokenThroughAResume) {
  using namespace std::chrono_literals;
  kelvo_test::TempDir dir;
  const auto [state, first] = cancel_state(dir);
  auto ask = state->apps().create_ask("second app", {"jobs"});
  ASSERT_TRUE(ask.has_value());
  const auto approved = state->approve_app(ask->request_id);
  ASSERT_TRUE(approved.has_value()) << approved.error();

  // Only the sync of the state directory, where the registry's file is renamed, is held.
  struct stat root {};
  ASSERT_EQ(::stat(dir.path().c_str(), &root), 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool stalled = false;
  bool released = false;
  kelvo_support::private_file::testing::DirectorySyncFault fault([&](int directory_fd) {
    struct stat seen {};
    if (::fstat(directory_fd, &seen) != 0 || seen.st_ino != root.st_ino ||
        seen.st_dev != root.st_dev) {
      return 0;
    }
    std::unique_lock lock(mutex);
    if (stalled) return 0;
    stalled = true;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return released; });
    return 0;
  });
  auto picking = std::async(std::launch::async, [&, request_id = ask->request_id,
                                                 secret = ask->poll_secret] {
    return state->apps().poll(request_id, secret);
  });
  bool held = false;
  {
    std::unique_lock lock(mutex);
    held = changed.wait_for(lock, 30s, [&] { return stalled; });
  }
  if (held) state->resume_app_registry_revocations();
  {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(held) << "the pickup never wrote the registry";
  ASSERT_TRUE(std::holds_alternative<kelvo_agent::apps::PollDelivered>(picking.get()));
  EXPECT_EQ(state->admit_app(approved->first, std::nullopt), std::nullopt);
  EXPECT_EQ(state->admit_app(first, std::nullopt), std::nullopt);
}

// Until the journal knows every token the registry holds, no new token is handed out: the
// owner's approval is refused, and so is the pickup of an ask granted some other way, and the
// registry keeps its bytes.
TEST(AppOperationCancel, NoTokenIsHandedOutWhileTheJournalDoesNotKnowTheRegistry) {
  namespace apps = kelvo_agent::apps;
  kelvo_test::TempDir dir;
  {
    const auto [state, token] = cancel_state(dir);
    std::vector<Uuid> others(ops::kMaxTokens - 1);
    for (auto& other : others) other = Uuid::generate_v4();
    ASSERT_TRUE((*state->operation_authority()->operations())->track_tokens(others));
  }
  {
    // A token the journal never saw, written by a registry without one.
    apps::AppsControl registry({.state_dir = dir.path()});
    auto ask = registry.create_ask("side app", {"llm"});
    ASSERT_TRUE(registry.approve(ask->request_id).has_value());
    ASSERT_TRUE(std::holds_alternative<apps::PollDelivered>(
        registry.poll(ask->request_id, ask->poll_secret)));
  }
  const auto registry_file = dir.path() / "app-tokens.json";
  const auto read_registry = [&] {
    std::ifstream in(registry_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read_registry();

  kelvo_agent::control::ControlStateOptions options;
  options.node_id = kCancelNode;
  options.state_dir = dir.path();
  options.app_operations = true;
  auto state = kelvo_agent::control::ControlState::create(std::move(options));
  ASSERT_FALSE(state->operation_authority()->synchronized());
  auto ask = state->apps().create_ask("new app", {"llm"});
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(state->approve_app(ask->request_id).error(), "app_operation_journal_unavailable");
  ASSERT_TRUE(state->apps().approve(ask->request_id).has_value());
  const auto polled = state->apps().poll(ask->request_id, ask->poll_secret);
  ASSERT_TRUE(std::holds_alternative<apps::PollRefused>(polled));
  EXPECT_EQ(std::get<apps::PollRefused>(polled).code, "app_operation_journal_unavailable");
  EXPECT_EQ(read_registry(), before);
}

}  // namespace
