#include "agent_updater/deployment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "support/private_file.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent_updater::deployment {
namespace {

namespace fs = std::filesystem;

const std::string kShaA(40, 'a');
const std::string kShaB(40, 'b');

std::string identity_json(std::string_view version, std::uint64_t sequence, std::string_view sha,
                          std::string_view product = "kelvo-agent") {
  return R"({"product":")" + std::string(product) + R"(","agentVersion":")" + std::string(version) +
         R"(","releaseSequence":)" + std::to_string(sequence) + R"(,"sourceSha":")" +
         std::string(sha) + R"(","state":{"state":"not-configured"}})";
}

// A stand-in agent whose `status` prints `output` and exits with `code`.
std::string agent_script(std::string_view output, int code = 0, std::string_view before = "") {
  return "#!/bin/sh\n" + std::string(before) + "printf '%s' '" + std::string(output) + "'\nexit " +
         std::to_string(code) + "\n";
}

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string digest_of(const fs::path& path) { return *sha256_file(path); }

// An update home with a tree whose `current` names version A; B is staged beside it.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "updates";
    fs::create_directories(home_ / "versions");
    ::chmod(home_.c_str(), 0700);
    ::chmod((home_ / "versions").c_str(), 0755);
    const fs::path a_dir = home_ / "versions" / "0.1.49-aaaaaaaaaaaa";
    fs::create_directories(a_dir);
    ::chmod(a_dir.c_str(), 0755);
    a_path_ = a_dir / "lumaveste-agent";
    write_file(a_path_, agent_script(identity_json("0.1.49", 47, kShaA)), 0755);
    fs::create_directory_symlink(a_dir, home_ / "current");
    stage(agent_script(identity_json("0.1.50", 48, kShaB)));
  }

  void stage(const std::string& content) {
    staged_.path = dir_.path() / "staged.ready";
    write_file(staged_.path, content, 0600);
    staged_.sha256 = digest_of(staged_.path);
    staged_.size_bytes = content.size();
    staged_.agent_version = "0.1.50";
    staged_.os = "linux";
    staged_.arch = "x86_64";
    staged_.source_sha = kShaB;
    staged_.release_sequence = 48;
  }

  DeploymentPaths paths() const {
    return {home_ / "versions", home_ / "current", home_, home_ / "deployment.json",
            "lumaveste-agent"};
  }
  DeploymentManager manager(StepObserver observer = {}) const {
    auto made = DeploymentManager::create(paths(), std::move(observer));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(*made);
  }
  std::string current_version() const {
    std::error_code error;
    auto target = fs::canonical(home_ / "current" / "lumaveste-agent", error);
    if (error) return "none";
    return target.parent_path().filename().string().substr(0, 6);
  }

  kelvo_test::TempDir dir_;
  fs::path home_;
  fs::path a_path_;
  StagedArtifact staged_;
};

TEST_F(Tree, ApplyThenRollbackTwiceMovesBetweenVersionsAndKeepsRecordAndLinkInStep) {
  auto tree = manager();
  auto first = tree.status();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);  // bootstrapped from the link
  EXPECT_EQ(first->release_sequence, 47u);
  EXPECT_FALSE(tree.status()->changed);

  auto applied = tree.apply(staged_);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->outcome, "activated");
  EXPECT_EQ(applied->release_sequence, 48u);
  EXPECT_EQ(applied->previous_release_sequence, 47u);
  EXPECT_EQ(current_version(), "0.1.50");
  EXPECT_EQ(tree.apply(staged_)->outcome, "already_active");
  fs::remove(staged_.path);
  EXPECT_EQ(tree.apply(staged_)->outcome, "already_active");  // the staged file is not looked at

  auto back = tree.rollback();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->outcome, "rolled_back");
  EXPECT_EQ(back->release_sequence, 47u);
  EXPECT_EQ(current_version(), "0.1.49");
  auto again = tree.rollback();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->release_sequence, 48u);
  EXPECT_EQ(current_version(), "0.1.50");

  // The record is compact, in declared key order, without a null "pending".
  std::ifstream in(home_ / "deployment.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":"kelvo.agent-deployment/1","phase":"stable",)"))
      << text;
  EXPECT_EQ(text.find("pending"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(Tree, RefusalsOfApplyLeaveTreeUnchanged) {
  struct Case {
    std::string name;
    std::function<void(StagedArtifact&, const fs::path&)> change;
    std::string message;
  };
  const std::string mismatch = "staged executable does not match its verified digest or size";
  const std::vector<Case> cases = {
      {"same sequence", [](StagedArtifact& s, const fs::path&) { s.release_sequence = 47; },
       "signed release sequence 47 does not advance active release sequence 47"},
      {"lower sequence", [](StagedArtifact& s, const fs::path&) { s.release_sequence = 46; },
       "signed release sequence 46 does not advance active release sequence 47"},
      {"leading plus", [](StagedArtifact& s, const fs::path&) { s.agent_version = "+1.4"; },
       mismatch},
      {"space", [](StagedArtifact& s, const fs::path&) { s.agent_version = "1.4 beta"; }, mismatch},
      {"darwin", [](StagedArtifact& s, const fs::path&) { s.os = "darwin"; }, mismatch},
      {"aarch64", [](StagedArtifact& s, const fs::path&) { s.arch = "aarch64"; }, mismatch},
      {"mode 0644", [](StagedArtifact& s, const fs::path&) { ::chmod(s.path.c_str(), 0644); },
       mismatch},
      {"one byte longer", [](StagedArtifact& s, const fs::path&) { s.size_bytes -= 1; }, mismatch},
      {"other digest", [](StagedArtifact& s, const fs::path&) { s.sha256 = std::string(64, 'c'); },
       mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage(agent_script(identity_json("0.1.50", 48, kShaB)));
    StagedArtifact changed = staged_;
    c.change(changed, dir_.path());
    auto result = manager().apply(changed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(current_version(), "0.1.49");
  }
  // Accepted version forms.
  for (const std::string version : {"1.4.0+build.7", "1.4.0-rc_1"}) {
    SCOPED_TRACE(version);
    stage(agent_script(identity_json(version, 48, kShaB)));
    staged_.agent_version = version;
    auto result = manager().apply(staged_);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(manager().rollback());
  }
}

TEST_F(Tree, HealthCheckOutcomes) {
  const std::string good = identity_json("0.1.50", 48, kShaB);
  auto padded = [&](std::size_t total) {
    std::string text = good;
    text.pop_back();
    text += R"(,"pad":")";
    text += std::string(total - text.size() - 2, 'x');
    text += "\"}";
    return text;
  };
  struct Case {
    std::string name;
    std::string script;
    std::optional<DeploymentErrorKind> expected;
  };
  const fs::path big = dir_.path() / "big.json";
  const fs::path bigger = dir_.path() / "bigger.json";
  write_file(big, padded(65'536), 0644);
  write_file(bigger, padded(65'537), 0644);
  const std::vector<Case> cases = {
      {"exit 1 with a valid identity", agent_script(good, 1),
       DeploymentErrorKind::HealthCheckFailed},
      {"65536 bytes", "#!/bin/sh\nexec /bin/cat " + big.string() + "\n", std::nullopt},
      {"65537 bytes", "#!/bin/sh\nexec /bin/cat " + bigger.string() + "\n",
       DeploymentErrorKind::HealthCheckFailed},
      {"another product", agent_script(identity_json("0.1.50", 48, kShaB, "kelvo-agent-x")),
       DeploymentErrorKind::HealthCheckFailed},
      {"no product", agent_script(R"({"agentVersion":"0.1.50","sourceSha":"x"})"),
       DeploymentErrorKind::InvalidHealthOutput},
      {"trailing text", agent_script(good + "x"), DeploymentErrorKind::InvalidHealthOutput},
      {"another identity", agent_script(identity_json("0.1.50", 49, kShaB)),
       DeploymentErrorKind::HealthCheckFailed},
      {"environment is empty", agent_script(good, 0, "[ -z \"$HOME$KELVO_X\" ] || exit 3\n"),
       std::nullopt},
  };
  ::setenv("KELVO_X", "set", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(a_path_.c_str());
    write_file(a_path_, c.script, 0755);
    DeployedArtifact artifact{"0.1.50", 48, kShaB, digest_of(a_path_), a_path_.string()};
    auto checked = manager().check_health(artifact);
    if (c.expected) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, *c.expected);
    } else {
      EXPECT_TRUE(checked) << checked.error().message();
    }
  }
  ::unsetenv("KELVO_X");
}

TEST_F(Tree, BusyExecutableIsRetriedUntilItsWriterCloses) {
  ::unlink(a_path_.c_str());
  write_file(a_path_, agent_script(identity_json("0.1.49", 47, kShaA)), 0755);
  const int writer = ::open(a_path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread closer([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ::close(writer);
  });
  auto identity = manager().health_identity(a_path_);
  closer.join();
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->release_sequence, 47u);
}

TEST_F(Tree, SleeperIsKilledAtTheLimitAndTreeStaysAsItWas) {
  ASSERT_TRUE(manager().status());
  stage(agent_script(identity_json("0.1.50", 48, kShaB), 0, "/bin/sleep 11\n"));
  const auto started = std::chrono::steady_clock::now();
  auto result = manager().apply(staged_);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "updated executable failed the bounded local health check");
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(11));
  EXPECT_EQ(current_version(), "0.1.49");
  auto status = manager().status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->release_sequence, 47u);
  EXPECT_FALSE(status->previous_version);
}

TEST_F(Tree, SecondCheckFailureSwitchesBackAndRecoveryHandlesEachCrashPoint) {
  // Healthy on its first run only: the switch is undone.
  const fs::path marker = dir_.path() / "ran-once";
  stage(agent_script(
      identity_json("0.1.50", 48, kShaB), 0,
      "if [ -e " + marker.string() + " ]; then exit 1; fi\n: > " + marker.string() + "\n"));
  auto result = manager().apply(staged_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DeploymentErrorKind::HealthCheckFailed);
  EXPECT_EQ(current_version(), "0.1.49");
  auto status = manager().status();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->release_sequence, 47u);

  // A link on neither executable.
  const fs::path elsewhere = home_ / "versions" / "other";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  write_file(elsewhere / "lumaveste-agent", agent_script(identity_json("0.1.49", 47, kShaA)), 0755);
  fs::remove(home_ / "current");
  fs::create_directory_symlink(elsewhere, home_ / "current");
  EXPECT_EQ(manager().rollback().error().kind, DeploymentErrorKind::CurrentMismatch);
}

TEST_F(Tree, LayoutAndFileRules) {
  auto bad_name = paths();
  for (const std::string& name :
       std::vector<std::string>{".agent", "", std::string(65, 'a'), "a b"}) {
    bad_name.executable_name = name;
    EXPECT_EQ(DeploymentManager::create(bad_name).error().kind, DeploymentErrorKind::UnsafePath)
        << name;
  }
  ::chmod(home_.c_str(), 0755);
  EXPECT_EQ(DeploymentManager::create(paths()).error().message(),
            "updater deployment path is unsafe: " + home_.string());
  ::chmod(home_.c_str(), 0700);
  ::chmod((home_ / "versions").c_str(), 0775);
  EXPECT_EQ(DeploymentManager::create(paths()).error().kind, DeploymentErrorKind::UnsafePath);
  ::chmod((home_ / "versions").c_str(), 0755);

  auto tree = manager();
  EXPECT_EQ(tree.rollback().error().kind, DeploymentErrorKind::StateAbsent);
  ASSERT_TRUE(tree.status());
  EXPECT_EQ(tree.rollback().error().kind, DeploymentErrorKind::NoPrevious);
  {
    auto held = tree.acquire_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(tree.status().error().message(),
              "another updater operation holds the deployment lock");
  }
  ::chmod((home_ / "deployment.json").c_str(), 0640);
  EXPECT_EQ(tree.load_state().error().message(),
            "update deployment I/O failed: deployment state is not a private bounded regular file");
  ::chmod((home_ / "deployment.json").c_str(), 0600);
  // A FIFO where the record belongs is refused at once, never waited on for a writer.
  fs::rename(home_ / "deployment.json", home_ / "kept.json");
  ASSERT_EQ(::mkfifo((home_ / "deployment.json").c_str(), 0600), 0);
  EXPECT_EQ(tree.load_state().error().message(),
            "update deployment I/O failed: deployment state is not a private bounded regular file");
  fs::remove(home_ / "deployment.json");
  fs::rename(home_ / "kept.json", home_ / "deployment.json");

  // Records the reader or the validation refuses.
  const std::string a = digest_of(a_path_);
  auto artifact = [&](std::string_view extra) {
    return R"({"agentVersion":"0.1.49","releaseSequence":47,"sourceSha":")" + kShaA +
           R"(","sha256":")" + a + R"(","path":")" + a_path_.string() + "\"" + std::string(extra) +
           "}";
  };
  auto record = [&](std::string_view phase, const std::string& active, std::string_view rest) {
    return R"({"schemaVersion":"kelvo.agent-deployment/1","phase":")" + std::string(phase) +
           R"(","active":)" + active + std::string(rest) + "}";
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"stable with pending", record("stable", artifact(""), ",\"pending\":" + artifact(""))},
      {"activating alone", record("activating", artifact(""), "")},
      {"unknown key", record("stable", artifact(",\"x\":1"), "")},
      {"phase word", record("Stable", artifact(""), "")},
  };
  for (const auto& [name, text] : refused) {
    write_file(home_ / "deployment.json", text, 0600);
    EXPECT_FALSE(tree.load_state()) << name;
  }
  write_file(home_ / "deployment.json", record("stable", artifact(""), ",\"previous\":null"), 0600);
  EXPECT_TRUE(tree.load_state()) << "null previous";
  ::unlink(a_path_.c_str());
  write_file(a_path_, agent_script(identity_json("0.1.49", 47, kShaA)) + "#", 0755);
  EXPECT_EQ(tree.load_state().error().kind, DeploymentErrorKind::StateInvalid);
}

// ---- crash safety: the process stops at each named step ------------------------------------

struct Killed {
  bool killed = false;
};

// Runs `operation` in a child that SIGKILLs itself at step number `stop_at`.
Killed run_killed_at(const Tree& fixture, const std::function<void(const DeploymentManager&)>& op,
                     const DeploymentPaths& paths, int stop_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    auto made = DeploymentManager::create(paths, [&](std::string_view) {
      if (seen++ == stop_at) ::raise(SIGKILL);
    });
    if (made) op(*made);
    ::_exit(0);
  }
  (void)fixture;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL};
}

// After any stop the current executable answers as one of the two versions, and the next
// status settles the record onto the link.
void expect_usable(const fs::path& home, const DeploymentManager& tree) {
  const fs::path current = home / "current" / "lumaveste-agent";
  auto identity = tree.health_identity(current);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_TRUE(identity->release_sequence == 47 || identity->release_sequence == 48);
  auto status = tree.status();
  ASSERT_TRUE(status) << status.error().message();
  auto loaded = tree.load_state();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->phase, DeploymentPhase::Stable);
  EXPECT_TRUE(tree.require_current((*loaded)->active.path));
  EXPECT_EQ(identity->release_sequence, status->release_sequence);
}

// The temporaries of installs and switches in the tree: versions/*/.*.tmp and .*.tmp beside
// `current`.
std::vector<std::string> install_temporaries(const fs::path& home) {
  std::vector<std::string> found;
  std::vector<fs::path> directories{home};
  for (const auto& version : fs::directory_iterator(home / "versions")) {
    if (version.is_directory() && !version.is_symlink()) directories.push_back(version.path());
  }
  for (const fs::path& directory : directories) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with('.') && name.ends_with(".tmp")) found.push_back(entry.path().string());
    }
  }
  return found;
}

// What the next start takes: the shared temporaries of the home's records, and the tree's own.
void sweep_as_a_start_does(const DeploymentManager& tree) {
  kelvo_support::private_file::sweep_temporaries(tree.paths().root, 1);
  (void)tree.sweep_install_temporaries();
}

// What an install or a switch killed midway leaves, its copy of the executable and its link on
// the way to `current`, goes with the next sweep. While an operation of another process holds
// the tree's lock nothing goes, and names of any other form stay.
TEST_F(Tree, SweepTakesAKilledInstallsTemporariesOnlyWhileTheTreeIsFree) {
  const fs::path version = home_ / "versions" / "0.1.50-bbbbbbbbbbbb";
  fs::create_directories(version);
  ::chmod(version.c_str(), 0755);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path copy = version / (".lumaveste-agent." + uuid + ".tmp");
  const fs::path link = home_ / (".kelvo-current." + uuid + ".tmp");
  write_file(copy, "the first bytes of a copy", 0755);
  fs::create_directory_symlink(version, link);
  const std::vector<fs::path> others = {
      version / ".lumaveste-agent.tmp", version / (".other-agent." + uuid + ".tmp"),
      home_ / (".kelvo-current." + uuid + ".TMP"), home_ / ".kelvo-current.0f8fad5b.tmp"};
  for (const fs::path& other : others) write_file(other, "x", 0600);

  const int held = ::open((home_ / "deployment.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(manager().sweep_install_temporaries(), 0U);
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::is_symlink(link));
  ::close(held);

  EXPECT_EQ(manager().sweep_install_temporaries(), 2U);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(version));
  for (const fs::path& other : others) EXPECT_TRUE(fs::exists(other)) << other;
  EXPECT_TRUE(manager().status());
}

TEST_F(Tree, StopAtEveryStepOfApplyAndRollbackLeavesUsableTree) {
  const fs::path pristine = dir_.path() / "pristine";
  fs::copy(home_, pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto reset = [&] {
    fs::remove_all(home_);
    fs::copy(pristine, home_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ::chmod(home_.c_str(), 0700);
    fs::remove(home_ / "current");
    fs::create_directory_symlink(home_ / "versions" / "0.1.49-aaaaaaaaaaaa", home_ / "current");
  };
  auto apply = [&](const DeploymentManager& tree) { (void)tree.apply(staged_); };
  auto rollback = [](const DeploymentManager& tree) { (void)tree.rollback(); };

  int apply_steps = 0;
  for (int stop = 0;; ++stop) {
    reset();
    ASSERT_TRUE(manager().status());
    if (!run_killed_at(*this, apply, paths(), stop).killed) break;
    SCOPED_TRACE("apply stopped at step " + std::to_string(stop));
    expect_usable(home_, manager());
    sweep_as_a_start_does(manager());
    EXPECT_EQ(install_temporaries(home_), std::vector<std::string>());
    ++apply_steps;
  }
  EXPECT_GE(apply_steps, 10);

  int rollback_steps = 0;
  for (int stop = 0;; ++stop) {
    reset();
    ASSERT_TRUE(manager().apply(staged_));
    if (!run_killed_at(*this, rollback, paths(), stop).killed) break;
    SCOPED_TRACE("rollback stopped at step " + std::to_string(stop));
    expect_usable(home_, manager());
    sweep_as_a_start_does(manager());
    EXPECT_EQ(install_temporaries(home_), std::vector<std::string>());
    ++rollback_steps;
  }
  EXPECT_GE(rollback_steps, 9);

  // Then random stops of rollbacks back and forth; KELVO_UPDATE_KILLS asks for more.
  const char* asked = std::getenv("KELVO_UPDATE_KILLS");
  const int rounds = asked != nullptr ? std::atoi(asked) : 20;
  std::mt19937 random(20261214);
  reset();
  ASSERT_TRUE(manager().apply(staged_));
  for (int round = 0; round < rounds; ++round) {
    const int stop = std::uniform_int_distribution<int>(0, rollback_steps + 2)(random);
    run_killed_at(*this, rollback, paths(), stop);
    SCOPED_TRACE("random round " + std::to_string(round) + " at step " + std::to_string(stop));
    expect_usable(home_, manager());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelvo_agent_updater::deployment
