// Kills a process that rotates the attestation key and advances its counter at arbitrary
// moments, and checks what it leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "agent/attestation/attestation_lifecycle.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lc = kelvo_agent::attestation_lifecycle;
using kelvo_support::Uuid;

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

// The local side of repeated ceremonies, with counter advances between them. Runs in a child.
[[noreturn]] void churn(const fs::path& dir, int fd) {
  for (;;) {
    for (int i = 0; i < 3; ++i) {
      auto loaded = lc::load(dir);
      if (!loaded) _exit(3);
      if (!*loaded) break;
      auto counter = lc::advance_counter(dir);
      if (!counter) _exit(4);
      report(fd, "counter " + (*loaded)->pointer.key_digest + " " + std::to_string(*counter));
    }
    lc::AttestationPointer fresh;
    fresh.reference = Uuid::generate_v4();
    fresh.tier = "software-key";
    fresh.code_identity_kind = "tuf-only";
    fresh.source_sha = "unidentified";
    fresh.enrolled_at = "2026-12-14T12:00:00Z";
    auto staged = lc::stage(dir, fresh);
    if (!staged) _exit(5);
    report(fd, "staged " + staged->pointer.key_digest);
    if (!lc::install_staged(dir)) _exit(6);
    report(fd, "installed " + staged->pointer.key_digest);
  }
}

TEST(AttestationCrash, KilledAnywhereThePairLoadsAndNoCounterRepeats) {
  kelvo_test::TempDir temp;
  ::chmod(temp.path().c_str(), 0700);
  std::mt19937 random(20261214);
  std::string installed;                         // the digest last reported in force
  std::map<std::string, std::uint64_t> highest;  // per key, the highest counter handed out
  int rounds_with_work = 0;
  for (int round = 0; round < 40; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      churn(temp.path(), fds[1]);
    }
    ::close(fds[1]);
    // Let the child get a few steps in, then cut it a little later, wherever it is.
    std::string log;
    char buffer[4096];
    const auto wanted = static_cast<std::ptrdiff_t>(random() % 8);
    while (std::count(log.begin(), log.end(), '\n') < wanted) {
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      log.append(buffer, static_cast<std::size_t>(got));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      log.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    std::string staged;  // staged after the last install report
    std::istringstream lines(log);
    for (std::string word, digest; lines >> word >> digest;) {
      if (word == "counter") {
        std::uint64_t n = 0;
        lines >> n;
        EXPECT_GT(n, highest[digest]) << "a counter repeated under one key";
        highest[digest] = n;
      } else if (word == "staged") {
        staged = digest;
      } else {
        installed = digest;
        staged.clear();
      }
    }
    if (!log.empty()) ++rounds_with_work;

    auto loaded = lc::load(temp.path());
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().text;
    if (installed.empty() && staged.empty()) continue;
    ASSERT_TRUE(*loaded) << "round " << round;
    const std::string& digest = (*loaded)->pointer.key_digest;
    // The old key until the install was reported, unless the cut fell inside the install.
    EXPECT_TRUE(digest == installed || (!staged.empty() && digest == staged))
        << "round " << round << " holds " << digest;
    EXPECT_GE((*loaded)->pointer.counter, highest[digest]) << "round " << round;
    installed = digest;
  }
  EXPECT_GT(rounds_with_work, 20);
}

}  // namespace
