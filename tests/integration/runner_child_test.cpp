// Runs one runner child through the built executable, as the supervising parent and as a
// shell pipe would.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/child_runner/child_runner.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelvo_agent::child_runner;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string digest_of(std::string_view text) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string native_spec(const fs::path& tool, const std::string& argv_json) {
  return "{\"schemaVersion\":\"kelvo.native-job-spec/1\",\"tool\":{\"name\":\"" +
         tool.filename().string() + "\",\"sha256\":\"" + digest_of(read_file(tool)) +
         "\"},\"argv\":" + argv_json + ",\"outputCapture\":\"stdout\"}";
}

bool process_with_argument(std::string_view marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    if (text.find(marker) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    if (line.find(") Z ") == std::string::npos) return true;
  }
  return false;
}

ChildExecutionRequest native_request(const std::string& spec, const fs::path& tool,
                                     const std::string& input, std::uint64_t seconds) {
  ChildExecutionRequest request;
  request.runner = NativeBatchRun{{spec.begin(), spec.end()}, digest_of(spec), tool};
  request.program = LUMAVESTE_AGENT_PATH;
  request.input.assign(input.begin(), input.end());
  request.input_digest = digest_of(input);
  request.input_size_bytes = input.size();
  request.max_runtime_seconds = seconds;
  return request;
}

TEST(RunnerChild, CatThroughAShellPipeUnderAnEmptyEnvironment) {
  kelvo_test::TempDir dir;
  const std::string input = "the quick brown fox\n";
  const std::string spec = native_spec("/bin/cat", "[\"{input}\"]");
  ChildExecutionRequest request = native_request(spec, "/bin/cat", input, 30);
  {
    std::ofstream stream(dir.path() / "stdin", std::ios::binary);
    stream << request_header_line(request) << spec << input;
  }
  const std::string command = "env -i KELVO_RUNNER_CHILD=1 '" + std::string(LUMAVESTE_AGENT_PATH) +
                              "' execute-assigned-workload-child < '" +
                              (dir.path() / "stdin").string() + "' > '" +
                              (dir.path() / "stdout").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string out = read_file(dir.path() / "stdout");
  const auto feed = out.find('\n');
  ASSERT_NE(feed, std::string::npos);
  const std::string line = out.substr(0, feed);
  EXPECT_EQ(line,
            "{\"kind\":\"native-batch\",\"result\":{\"exitCode\":0,\"inputDigest\":\"" +
                digest_of(input) +
                "\",\"inputSizeBytes\":20,\"kind\":\"kelvo.native-batch/1\","
                "\"outputDigest\":\"" +
                digest_of(input) +
                "\",\"outputSizeBytes\":20},\"schemaVersion\":\"kelvo.runner-child-result/2\"}");
  EXPECT_EQ(out.substr(feed + 1), input);
  // The parent's own checks accept the same answer.
  EXPECT_TRUE(std::holds_alternative<outcome::NativeBatch>(evaluate_child_answer(request, out)));
}

TEST(RunnerChild, SupervisedNativeRunReturnsTheToolsOutput) {
  const std::string input = "abc";
  std::atomic<bool> cancel{false};
  auto done = run_child_execution(
      native_request(native_spec("/bin/cat", "[\"{input}\"]"), "/bin/cat", input, 30), cancel);
  ASSERT_TRUE(done) << done.error();
  const auto* native = std::get_if<outcome::NativeBatch>(&*done);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(std::string(native->output.begin(), native->output.end()), input);
}

TEST(RunnerChild, SleepingToolUnderATwoSecondGrantLeavesNothingBehind) {
  std::atomic<bool> cancel{false};
  const auto started = std::chrono::steady_clock::now();
  auto done = run_child_execution(
      native_request(native_spec("/bin/sh", "[\"-c\",\"sleep 47.251 & sleep 47.252; wait\"]"),
                     "/bin/sh", "", 2),
      cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(done) << done.error();
  // The runner's deadline, a second inside the grant, kills the tool and the child fails; on a
  // loaded machine the parent's wall clock may strike first.
  const auto* failed = std::get_if<outcome::Failed>(&*done);
  if (failed != nullptr) {
    EXPECT_EQ(failed->message, "runner child exited with exit status: 1");
  } else {
    EXPECT_TRUE(std::holds_alternative<outcome::TimedOut>(*done));
  }
  EXPECT_LT(took, 4s);
  // Killed processes may take a moment to be torn down.
  for (int i = 0; i < 20 && (process_with_argument("47.251") || process_with_argument("47.252"));
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(process_with_argument("47.251"));
  EXPECT_FALSE(process_with_argument("47.252"));
}

// The child killed on cancel while its tool still runs: the tool and what it started
// must go with it.
TEST(RunnerChild, CancelReachesTheToolsOwnGroup) {
  std::atomic<bool> cancel{false};
  auto request = native_request(
      native_spec("/bin/sh", "[\"-c\",\"sleep 53.761 & sleep 53.762; wait\"]"), "/bin/sh", "", 30);
  std::thread canceller([&] {
    std::this_thread::sleep_for(1500ms);
    cancel = true;
  });
  auto done = run_child_execution(request, cancel);
  canceller.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*done));
  for (int i = 0; i < 20 && (process_with_argument("53.761") || process_with_argument("53.762"));
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(process_with_argument("53.761"));
  EXPECT_FALSE(process_with_argument("53.762"));
}

TEST(RunnerChild, WallClockAndCancelKillTheChild) {
  const std::string input = "x";
  ChildExecutionRequest request;
  request.runner = Sha256ManifestRun{};
  request.program = LUMAVESTE_AGENT_PATH;
  request.input = {'x'};
  request.input_digest = digest_of(input);
  request.input_size_bytes = 1;
  // Pacing keeps the child past the grant's wall clock.
  request.paced_execution_seconds = 30;
  request.max_runtime_seconds = 2;
  std::atomic<bool> cancel{false};
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = run_child_execution(request, cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(timed_out) << timed_out.error();
  EXPECT_TRUE(std::holds_alternative<outcome::TimedOut>(*timed_out));
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);  // loose: only that the kill came at the wall clock, not at pacing's end

  request.max_runtime_seconds = 60;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  auto cancelled = run_child_execution(request, cancel);
  canceller.join();
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*cancelled));

  request.paced_execution_seconds = 0;
  cancel = false;
  auto answered = run_child_execution(request, cancel);
  ASSERT_TRUE(answered) << answered.error();
  const auto* manifest = std::get_if<outcome::Sha256Manifest>(&*answered);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->result.input_digest, digest_of(input));
}

TEST(RunnerChild, MissingExecutableIsASupervisionError) {
  ChildExecutionRequest request;
  request.program = "/nonexistent/lumaveste-agent";
  std::atomic<bool> cancel{false};
  auto done = run_child_execution(request, cancel);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "No such file or directory");
}

}  // namespace
