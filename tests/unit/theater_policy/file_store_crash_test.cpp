// Commits from forked children: killed at random points, and two at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "theater_policy/file_store.hpp"

namespace kelvo_theater_policy {
namespace {

namespace fs = std::filesystem;

PolicyInput choices(std::uint64_t ceiling) {
  PolicyInput policy;
  policy.daily_generation_micro_credits = ceiling;
  policy.media_destination_grants = {
      {DestinationKind::Device, "d1", "Den", MediaRoute::GatewayPlaintextSegments}};
  return policy;
}

// One record per attempt on the pipe: the new revision, or 0 and the refusal code.
struct Report {
  std::uint64_t revision = 0;
  char code[48] = {};
};

[[noreturn]] void commit_forever(const FileStore& store, int out, int attempts) {
  // Says it is running, so the parent's timing starts here rather than at the fork.
  Report ready;
  std::strncpy(ready.code, "ready", sizeof ready.code - 1);
  if (::write(out, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) _exit(2);
  for (std::uint64_t i = 0; attempts < 0 || i < static_cast<std::uint64_t>(attempts); ++i) {
    Report report;
    const auto view = store.read();
    if (view) {
      const auto policy = choices(i + static_cast<std::uint64_t>(::getpid()));
      const auto card = render_card(*normalize_policy(policy)).sha256;
      const auto committed = store.commit(view->version, policy, card, true);
      if (committed) {
        report.revision = committed->version.revision;
      } else {
        std::strncpy(report.code, committed.error().code.c_str(), sizeof report.code - 1);
      }
    } else {
      std::strncpy(report.code, view.error().code.c_str(), sizeof report.code - 1);
    }
    if (::write(out, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(2);
  }
  _exit(0);
}

std::vector<Report> drain(int in) {
  std::vector<Report> reports;
  Report report;
  while (::read(in, &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
    if (std::string_view(report.code) != "ready") reports.push_back(report);
  }
  return reports;
}

fs::perms crash_perms_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST(FileStoreCrash, AKilledCommitLeavesTheLastOrTheNextRevision) {
  kelvo_test::TempDir root;
  const FileStore store(root.path() / "theater");
  std::mt19937 random(7);
  // The parent makes the first commits and times one, so the kills spread over a few commits
  // however loaded the machine is.
  ASSERT_TRUE(store.commit(PolicyVersion{}, choices(0), render_card(choices(0)).sha256, true));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      store.commit(store.read()->version, choices(1), render_card(choices(1)).sha256, true));
  const auto one_commit = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  const auto window =
      static_cast<std::uint32_t>(std::max<std::int64_t>(one_commit.count(), 1000) * 2);
  std::uint64_t last = 2;
  for (int kill = 0; kill < 200; ++kill) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      commit_forever(store, pipe_ends[1], -1);
    }
    ::close(pipe_ends[1]);
    Report ready;
    ASSERT_EQ(::read(pipe_ends[0], &ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
    if (kill % 10 == 0) {
      // Every tenth child first finishes one attempt, so some kills land after a finished commit
      // however slow the machine's commits are just then.
      Report finished;
      ASSERT_EQ(::read(pipe_ends[0], &finished, sizeof finished),
                static_cast<ssize_t>(sizeof finished));
      if (finished.revision != 0) last = finished.revision;
    }
    // A commit takes a few fsyncs; kills land before, inside and between them.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % window));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const auto& report : drain(pipe_ends[0])) {
      if (report.revision != 0) last = report.revision;
    }
    ::close(pipe_ends[0]);

    const auto view = store.read();
    ASSERT_TRUE(view) << kill << ": " << view.error().message;
    EXPECT_TRUE(view->version.revision == last || view->version.revision == last + 1)
        << kill << ": read " << view->version.revision << " after " << last;
    last = view->version.revision;
    EXPECT_EQ(crash_perms_of(root.path() / "theater/policy.json"),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(root.path() / "theater/theater-policy.lock"), 28u);
  }
  EXPECT_GT(last, 2u) << "no child ever finished a commit";
}

TEST(FileStoreCrash, TwoWritersAtOnceRaiseTheRevisionOneByOne) {
  kelvo_test::TempDir root;
  const FileStore store(root.path() / "theater");
  ASSERT_TRUE(store.commit(PolicyVersion{}, choices(0), render_card(choices(0)).sha256, true));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      commit_forever(store, pipe_ends[1], 60);
    }
    children.push_back(child);
  }
  ::close(pipe_ends[1]);
  const auto reports = drain(pipe_ends[0]);
  ::close(pipe_ends[0]);
  for (const auto child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(reports.size(), 120u);
  std::set<std::uint64_t> revisions;
  for (const auto& report : reports) {
    if (report.revision != 0) {
      EXPECT_TRUE(revisions.insert(report.revision).second)
          << "revision twice: " << report.revision;
    } else {
      const std::string code = report.code;
      EXPECT_TRUE(code == "theater_policy_stale" || code == "theater_policy_busy") << code;
    }
  }
  ASSERT_FALSE(revisions.empty());
  // Every success took the next revision: 2, 3, ... with no gap.
  EXPECT_EQ(*revisions.begin(), 2u);
  EXPECT_EQ(*revisions.rbegin(), revisions.size() + 1);
  EXPECT_EQ(store.read()->version.revision, revisions.size() + 1);
}

}  // namespace
}  // namespace kelvo_theater_policy
