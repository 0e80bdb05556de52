#include "agent/seal/seal_sync.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sync = kelvo_agent::seal_sync;
namespace metadata = kelvo_agent_core::folder_sync_metadata;
using kelvo_support::Uuid;

const Uuid kThis = *Uuid::parse("33333333-3333-4333-8333-333333333333");
const Uuid kOther = *Uuid::parse("44444444-4444-4444-8444-444444444444");

metadata::Inventory inventory_with(std::string path) {
  metadata::Inventory inventory;
  inventory.policy.chosen_device_ids = {kThis, kOther};
  metadata::Revision revision;
  revision.path = std::move(path);
  revision.clock = {{kThis, 1}};
  revision.sealed_object_sha256 = std::string(64, 'b');
  inventory.revisions.push_back(revision);
  return inventory;
}

struct Store {
  kelvo_test::TempDir root;
  fs::path state = root.path() / "state";
  metadata::SealKey key = metadata::SealKey::generate().value();
  metadata::Binding binding;

  Store() {
    fs::create_directory(state);
    ::chmod(state.c_str(), 0700);
    binding = {Uuid::generate_v4(), Uuid::generate_v4(), kThis, "docs",
               metadata::policy_digest(inventory_with("a").policy).value()};
  }
  fs::path directory() const { return state / "folder-sync-metadata"; }
  fs::path slot() const { return directory() / *sync::slot(binding); }
};

using kelvo_test::slurp;

TEST(SealSyncStore, OpenDirectoryWalksWithoutLinksToAPrivateDirectory) {
  kelvo_test::TempDir root;
  const fs::path real = root.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  fs::create_directory_symlink(real, root.path() / "link");
  fs::create_directory(real / "open");
  ::chmod((real / "open").c_str(), 0750);
  EXPECT_TRUE(sync::open_directory(real));
  const std::vector<fs::path> refused = {"relative", root.path() / "link",
                                         root.path() / "link" / ".." / "real", real / "open",
                                         real / "missing"};
  for (const auto& path : refused) {
    auto opened = sync::open_directory(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error(), sync::SyncError::Unavailable) << path;
  }
}

TEST(SealSyncStore, UnsoundFilesAndPlacesAreUnavailable) {
  struct Case {
    const char* what;
    std::function<void(const Store&)> spoil;
    sync::SyncError error;
  };
  const std::vector<Case> cases = {
      {"state directory 0750", [](const Store& s) { ::chmod(s.state.c_str(), 0750); },
       sync::SyncError::Unavailable},
      {"store directory 0750", [](const Store& s) { ::chmod(s.directory().c_str(), 0750); },
       sync::SyncError::Unavailable},
      {"lock with a second link",
       [](const Store& s) {
         fs::create_hard_link(s.directory() / ".coordination-lock", s.state / "lock-link");
       },
       sync::SyncError::Unavailable},
      {"lock not empty",
       [](const Store& s) { std::ofstream(s.directory() / ".coordination-lock") << "x"; },
       sync::SyncError::Unavailable},
      {"slot 0644", [](const Store& s) { ::chmod(s.slot().c_str(), 0644); },
       sync::SyncError::Unavailable},
      {"slot too large",
       [](const Store& s) { std::ofstream(s.slot(), std::ios::app) << std::string(720897, ' '); },
       sync::SyncError::Unavailable},
      {"store behind a link",
       [](const Store& s) {
         fs::rename(s.directory(), s.state / "real-store");
         fs::create_directory_symlink(s.state / "real-store", s.directory());
       },
       sync::SyncError::Unavailable},
      {"slot removed", [](const Store& s) { fs::remove(s.slot()); }, sync::SyncError::Unavailable},
      {"slot damaged",
       [](const Store& s) {
         auto text = slurp(s.slot());
         text[40] = text[40] == 'A' ? 'B' : 'A';
         std::ofstream(s.slot(), std::ios::trunc) << text;
       },
       sync::SyncError::Invalid},
  };
  for (const auto& c : cases) {
    Store store;
    ASSERT_TRUE(sync::write(store.state, store.key, store.binding, std::nullopt, inventory_with("a")));
    c.spoil(store);
    auto read = sync::read(store.state, store.key, store.binding);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
    ::chmod(store.state.c_str(), 0700);
  }
  Store fresh;
  EXPECT_EQ(sync::read(fresh.state, fresh.key, fresh.binding).error(), sync::SyncError::Unavailable);
  EXPECT_FALSE(fs::exists(fresh.directory())) << "inspect never creates the store";
}

TEST(SealSyncStore, SlotsAreSeparatePerDeviceAndKeepTheirChain) {
  Store store;
  auto first = sync::write(store.state, store.key, store.binding, std::nullopt, inventory_with("a"));
  ASSERT_TRUE(first);
  auto second = sync::write(store.state, store.key, store.binding, first->envelope_sha256,
                            inventory_with("b"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
  auto opened = metadata::open_snapshot(store.key, store.binding, slurp(store.slot())).value();
  EXPECT_EQ(opened.previous_envelope_sha256, first->envelope_sha256);
  auto other = store.binding;
  other.device_id = kOther;
  EXPECT_NE(*sync::slot(other), *sync::slot(store.binding));
}

TEST(SealSyncStore, TwoConcurrentPutsOnOneDigestGiveOneReceipt) {
  for (int round = 0; round < 10; ++round) {
    Store store;
    auto first = sync::write(store.state, store.key, store.binding, std::nullopt, inventory_with("a"));
    ASSERT_TRUE(first);
    std::array<pid_t, 2> children{};
    for (auto& child : children) {
      child = ::fork();
      if (child == 0) {
        auto done = sync::write(store.state, store.key, store.binding, first->envelope_sha256,
                                inventory_with("b"));
        ::_exit(done ? 0 : 10 + static_cast<int>(done.error()));
      }
    }
    std::vector<int> codes;
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      codes.push_back(WEXITSTATUS(status));
    }
    std::ranges::sort(codes);
    EXPECT_EQ(codes[0], 0) << round;
    EXPECT_TRUE(codes[1] == 10 + static_cast<int>(sync::SyncError::Conflict) ||
                codes[1] == 10 + static_cast<int>(sync::SyncError::Busy))
        << round << " " << codes[1];
    EXPECT_EQ(sync::read(store.state, store.key, store.binding)->sequence, 2u);
  }
}

TEST(SealSyncStore, AKilledPutLeavesTheOldOrTheNewSlotNeverATornOne) {
  Store store;
  auto current = sync::write(store.state, store.key, store.binding, std::nullopt, inventory_with("a"));
  ASSERT_TRUE(current);
  std::mt19937 random(11);
  // The span of one uninterrupted put in a forked child, within which the kills fall.
  const auto start = std::chrono::steady_clock::now();
  const pid_t timed = ::fork();
  if (timed == 0) {
    auto done = sync::write(store.state, store.key, store.binding, current->envelope_sha256,
                            inventory_with("timed"));
    ::_exit(done ? 0 : 1);
  }
  int timed_status = 0;
  ::waitpid(timed, &timed_status, 0);
  ASSERT_EQ(WEXITSTATUS(timed_status), 0);
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  current = sync::read(store.state, store.key, store.binding);
  ASSERT_TRUE(current);
  std::uint64_t sequence = 2;
  for (int round = 0; round < 110; ++round) {
    const std::string expected = current->envelope_sha256;
    const pid_t child = ::fork();
    if (child == 0) {
      auto done = sync::write(store.state, store.key, store.binding, expected,
                              inventory_with("r" + std::to_string(round)));
      ::_exit(done ? 0 : 1);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count() + 1)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    current = sync::read(store.state, store.key, store.binding);
    ASSERT_TRUE(current) << round;
    ASSERT_TRUE(current->sequence == sequence || current->sequence == sequence + 1) << round;
    sequence = current->sequence;
    // The next put on the digest now in the slot succeeds.
    current = sync::write(store.state, store.key, store.binding, current->envelope_sha256,
                          inventory_with("n" + std::to_string(round)));
    ASSERT_TRUE(current) << round;
    ++sequence;
  }
}

}  // namespace
