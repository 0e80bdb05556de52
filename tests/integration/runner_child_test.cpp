// Runs one runner child through the built executable, as the supervising parent and as a
// shell pipe would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "agent/child_runner/child_runner.hpp"
#include "support/child_start_state.hpp"
#include "support/process_start.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/proc_scan.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelvo_agent::child_runner;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

std::string digest_of(std::string_view text) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

using kelvo_test::slurp;

std::string native_spec(const fs::path& tool, const std::string& argv_json) {
  return "{\"schemaVersion\":\"kelvo.native-job-spec/1\",\"tool\":{\"name\":\"" +
         tool.filename().string() + "\",\"sha256\":\"" + digest_of(slurp(tool)) +
         "\"},\"argv\":" + argv_json + ",\"outputCapture\":\"stdout\"}";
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

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::optional<pid_t> pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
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
  const std::string out = slurp(dir.path() / "stdout");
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

// Supervised as the daemon supervises: from a pool thread that blocks every signal, in a process
// that ignores SIGPIPE and SIGINT and has raised its descriptor limit. The tool, two starts below
// (the runner child, then the tool), blocks and ignores no signal and has the limit the process
// started with.
TEST(RunnerChild, TheToolStartsWithDefaultSignalsAndTheStartingDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 2U);
  const rlim_t started = std::min<rlim_t>(limit.rlim_max - 1, 512);
  const rlimit lowered{started, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_GT(kelvo_support::process_start::raise_descriptor_limit(), started);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_interrupt {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGINT, &ignore, &old_interrupt);
  const std::string spec = native_spec("/bin/grep", std::string(kelvo_test::kChildStartStateArgs));
  std::expected<ChildExecutionOutcome, std::string> done = std::unexpected("not run");
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::atomic<bool> cancel{false};
    done = run_child_execution(native_request(spec, "/bin/grep", "x", 30), cancel);
  }).join();
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_interrupt, nullptr);

  ASSERT_TRUE(done) << done.error();
  const auto* native = std::get_if<outcome::NativeBatch>(&*done);
  ASSERT_NE(native, nullptr);
  const auto seen =
      kelvo_test::child_start_state(std::string(native->output.begin(), native->output.end()));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"SigBlk:", "0000000000000000"},
                                                       {"SigIgn:", "0000000000000000"},
                                                       {"limit", std::to_string(started)}}));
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
  for (int i = 0; i < 20 && (kelvo_test::process_with_argument("47.251") ||
                             kelvo_test::process_with_argument("47.252"));
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(kelvo_test::process_with_argument("47.251"));
  EXPECT_FALSE(kelvo_test::process_with_argument("47.252"));
}

// The child killed on cancel while its tool still runs: the tool and what it started
// must go with it.
TEST(RunnerChild, CancelReachesTheToolsOwnGroup) {
  std::atomic<bool> cancel{false};
  auto request = native_request(
      native_spec("/bin/sh", "[\"-c\",\"sleep 53.761 & sleep 53.762; wait\"]"), "/bin/sh", "", 30);
  // Cancels once the tool has started both sleepers (their own command lines, not the shell's).
  const std::string_view first_sleeper(
      "sleep\0"
      "53.761",
      12);
  const std::string_view second_sleeper(
      "sleep\0"
      "53.762",
      12);
  std::thread canceller([&] {
    for (int i = 0; i < 200 && !(kelvo_test::process_with_argument(first_sleeper) &&
                                 kelvo_test::process_with_argument(second_sleeper));
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    cancel = true;
  });
  auto done = run_child_execution(request, cancel);
  canceller.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*done));
  for (int i = 0; i < 20 && (kelvo_test::process_with_argument("53.761") ||
                             kelvo_test::process_with_argument("53.762"));
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(kelvo_test::process_with_argument("53.761"));
  EXPECT_FALSE(kelvo_test::process_with_argument("53.762"));
}

// Killing the child on cancel also reaches what its tool moved into a session of its own.
TEST(RunnerChild, CancelReachesADescendantInItsOwnSession) {
  kelvo_test::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The subshell ends at once, so the sleeper is an orphan in a session of its own.
  const std::string script = "( setsid sh -c 'echo $$ > \"$0\"; exec sleep 25' " +
                             pid_file.string() + " >/dev/null 2>&1 & ); sleep 25";
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    for (int i = 0; i < 200 && !pid_in(pid_file); ++i) std::this_thread::sleep_for(50ms);
    cancel = true;
  });
  auto done = run_child_execution(
      native_request(native_spec("/bin/sh", "[\"-c\"," + json_text(script) + "]"), "/bin/sh", "",
                     30),
      cancel);
  canceller.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(*done));
  const auto pid = pid_in(pid_file);
  ASSERT_TRUE(pid);
  // A killed orphan may take a moment to be torn down by its new parent.
  for (int i = 0; i < 20 && kelvo_test::process_running(*pid); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(kelvo_test::process_running(*pid)) << *pid;
  if (kelvo_test::process_running(*pid)) ::kill(*pid, SIGKILL);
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

// A tool's grandchild moves to a session of its own and sleeps, with standard output sent away
// or still held. Either way the child answers once the tool is done, within the job's limit,
// and the grandchild is gone by the time the answer is in.
TEST(RunnerChild, NothingAToolStartedOutlivesTheAnswer) {
  struct Case {
    std::string name;
    std::string redirect;
  };
  const Case cases[] = {{"own session, output elsewhere", " >/dev/null 2>&1"},
                        {"own session, output held", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const std::string script = "setsid sh -c 'echo $$ > \"$0\"; exec sleep 25' " +
                               pid_file.string() + c.redirect + " & while [ ! -s " +
                               pid_file.string() + " ]; do sleep 0.02; done; echo done";
    std::atomic<bool> cancel{false};
    const auto started = std::chrono::steady_clock::now();
    auto done = run_child_execution(
        native_request(native_spec("/bin/sh", "[\"-c\"," + json_text(script) + "]"), "/bin/sh", "",
                       10),
        cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(done) << done.error();
    const auto* native = std::get_if<outcome::NativeBatch>(&*done);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(std::string(native->output.begin(), native->output.end()), "done\n");
    EXPECT_LT(took, 10s);
    const auto pid = pid_in(pid_file);
    ASSERT_TRUE(pid);
    EXPECT_FALSE(kelvo_test::process_running(*pid)) << *pid;
    if (kelvo_test::process_running(*pid)) ::kill(*pid, SIGKILL);
  }
}

struct ChildRun {
  int status = -1;
  std::string stderr_text;
};

// The real executable fed `request` on standard input, as a shell pipe would.
ChildRun run_child_by_shell(const std::string& request) {
  kelvo_test::TempDir dir;
  {
    std::ofstream stream(dir.path() / "stdin", std::ios::binary);
    stream << request;
  }
  // Standard error goes through a pipe: the child's file size limit of 0 would stop it from
  // writing to a file.
  const std::string command =
      "{ env -i KELVO_RUNNER_CHILD=1 '" + std::string(LUMAVESTE_AGENT_PATH) +
      "' execute-assigned-workload-child < '" + (dir.path() / "stdin").string() +
      "' 2>&1 >/dev/null; echo \"exit $?\"; } | cat > '" + (dir.path() / "stderr").string() + "'";
  ChildRun run;
  if (std::system(command.c_str()) != 0) return run;
  run.stderr_text = slurp(dir.path() / "stderr");
  const auto exit_at = run.stderr_text.rfind("exit ");
  if (exit_at != std::string::npos) {
    run.status = std::stoi(run.stderr_text.substr(exit_at + 5));
    run.stderr_text.erase(exit_at);
  }
  return run;
}

std::string header(std::string_view kind, std::string_view input, std::string_view extra) {
  return "{\"inputDigest\":\"" + digest_of(input) +
         "\",\"inputSizeBytes\":" + std::to_string(input.size()) +
         ",\"maxRuntimeSeconds\":10,\"pacedExecutionSeconds\":0,\"runnerKind\":\"" +
         std::string(kind) + "\",\"schemaVersion\":\"kelvo.runner-child-request/2\"" +
         std::string(extra) + "}\n";
}

// A FIFO would block the child before any deadline starts; /dev/zero would be read until the
// CPU limit struck. Each is refused as fast as a tool path that does not exist, give or take a
// second (the executable's own start-up is measured by that baseline, not counted against it).
TEST(RunnerChild, SpecialFilesAsToolPathAreRefusedAtOnce) {
  kelvo_test::TempDir dir;
  const auto fifo = dir.path() / "tool-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string spec =
      "{\"schemaVersion\":\"kelvo.native-job-spec/1\",\"tool\":{\"name\":\"tool\",\"sha256\":\"" +
      digest_of("tool") + "\"},\"argv\":[\"{input}\"],\"outputCapture\":\"stdout\"}";
  const auto supervised = [&](const fs::path& tool) {
    ChildExecutionRequest request = native_request(spec, tool, "in", 10);
    std::atomic<bool> cancel{false};
    const auto started = std::chrono::steady_clock::now();
    auto done = run_child_execution(request, cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(done);
    const auto* failed = done ? std::get_if<outcome::Failed>(&*done) : nullptr;
    EXPECT_NE(failed, nullptr);
    if (failed != nullptr) {
      EXPECT_EQ(failed->message, "runner child exited with exit status: 1");
    }
    return took;
  };
  const auto baseline = supervised(dir.path() / "absent");
  for (const fs::path& tool : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(tool.string());
    EXPECT_LT(supervised(tool), baseline + 1s);
    const std::string request = header("native-batch", "in",
                                       ",\"moduleDigest\":\"" + digest_of(spec) +
                                           "\",\"moduleSizeBytes\":" + std::to_string(spec.size()) +
                                           ",\"toolPath\":" + json_text(tool.string())) +
                                spec + "in";
    const auto run = run_child_by_shell(request);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.stderr_text.find("the tool binary could not be read: not a regular file"),
              std::string::npos)
        << run.stderr_text;
  }
}

TEST(RunnerChild, BadRequestsAreRefusedEachWithItsSentence) {
  const std::string input = "abc";
  const std::string module = "\0asm-module"s;
  const std::string binding =
      ",\"fuelBudget\":1000,\"memoryLimitBytes\":65536,\"moduleDigest\":\"" + digest_of(module) +
      "\",\"moduleSizeBytes\":" + std::to_string(module.size());
  const std::string spec =
      "{\"schemaVersion\":\"kelvo.native-job-spec/1\",\"tool\":{\"name\":\"cat\",\"sha256\":\"" +
      digest_of(slurp("/bin/cat")) + "\"},\"argv\":[\"{input}\"],\"outputCapture\":\"stdout\"}";
  const std::string native_binding = ",\"moduleDigest\":\"" + digest_of(spec) +
                                     "\",\"moduleSizeBytes\":" + std::to_string(spec.size());
  struct Case {
    std::string name;
    std::string request;
    std::string sentence;
  };
  const Case cases[] = {
      {"manifest with a tool path",
       header("sha256-manifest", input, ",\"toolPath\":\"/bin/cat\"") + input,
       "runner child sha256 request must not carry a tool path"},
      {"wasm with a tool path",
       header("wasm-batch", input, binding + ",\"toolPath\":\"/bin/cat\"") + module + input,
       "runner child wasm request must not carry a tool path"},
      {"tool path cut by a NUL",
       header("native-batch", input, native_binding + ",\"toolPath\":\"/bin/cat\\u0000x\"") + spec +
           input,
       "runner child native tool path carries a NUL"},
      {"a byte after the input", header("sha256-manifest", input, "") + input + "!",
       "runner child request carried bytes after its input"},
      {"native input one byte short",
       header("native-batch", input, native_binding + ",\"toolPath\":\"/bin/cat\"") + spec + "ab",
       "runner child input ended after 2 of 3 bytes"},
      {"wasm module one byte short",
       header("wasm-batch", input, binding) + module.substr(1) + input,
       "runner child wasm module does not match its declared digest"},
      {"wasm stream ends inside the module",
       header("wasm-batch", input, binding) + module.substr(0, 4),
       "runner child wasm module ended after 4 of 11 bytes"},
      {"native stream ends inside the spec",
       header("native-batch", input, native_binding + ",\"toolPath\":\"/bin/cat\"") +
           spec.substr(0, 10),
       "runner child native job spec ended after 10 of " + std::to_string(spec.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_child_by_shell(c.request);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.stderr_text.find(c.sentence), std::string::npos) << run.stderr_text;
  }
  // The same stream without the fault is served.
  EXPECT_EQ(run_child_by_shell(header("sha256-manifest", input, "") + input).status, 0);
}

// A stand-in for the child that ignores its request and answers as told.
class FakeChild {
 public:
  explicit FakeChild(const std::string& answer) {
    {
      std::ofstream stream(dir_.path() / "answer", std::ios::binary);
      stream << answer;
    }
    const auto script = dir_.path() / "child";
    {
      std::ofstream stream(script);
      stream << "#!/bin/sh\n/bin/cat >/dev/null\n/bin/cat '" << (dir_.path() / "answer").string()
             << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    program_ = script;
  }
  const fs::path& program() const { return program_; }

 private:
  kelvo_test::TempDir dir_;
  fs::path program_;
};

TEST(RunnerChild, ParentRefusesRepeatedKeysAndFuelAboveTheBudget) {
  const std::string input = "in";
  const std::string output = "out";
  const std::string wasm_record = "{\"inputDigest\":\"" + digest_of(input) +
                                  "\",\"inputSizeBytes\":2,\"kind\":\"kelvo.wasm-batch/1\","
                                  "\"outputDigest\":\"" +
                                  digest_of(output) + "\",\"outputSizeBytes\":3}";
  const std::string manifest_record =
      "{\"inputDigest\":\"" + digest_of(input) +
      "\",\"inputSizeBytes\":2,\"kind\":\"kelvo.sha256-manifest/1\"}";
  const auto wasm_answer = [&](std::string_view fuel) {
    return "{\"fuelConsumed\":" + std::string(fuel) +
           ",\"kind\":\"wasm-batch\",\"result\":" + wasm_record +
           ",\"schemaVersion\":\"kelvo.runner-child-result/2\"}\n" + output;
  };
  struct Case {
    std::string name;
    bool wasm;
    std::string answer;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"fuel at the budget", true, wasm_answer("1000"), ""},
      {"fuel above the budget", true, wasm_answer("1001"),
       "runner child wasm result consumed more fuel than its budget"},
      {"fuel given twice", true,
       "{\"fuelConsumed\":1,\"fuelConsumed\":5000,\"kind\":\"wasm-batch\",\"result\":" +
           wasm_record + ",\"schemaVersion\":\"kelvo.runner-child-result/2\"}\n" + output,
       "runner child result repeated a key"},
      {"kind given twice", false,
       "{\"kind\":\"sha256-manifest\",\"kind\":\"wasm-batch\",\"result\":" + manifest_record +
           ",\"schemaVersion\":\"kelvo.runner-child-result/2\"}\n",
       "runner child result repeated a key"},
      {"a clean manifest answer", false,
       "{\"kind\":\"sha256-manifest\",\"result\":" + manifest_record +
           ",\"schemaVersion\":\"kelvo.runner-child-result/2\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChild child(c.answer);
    ChildExecutionRequest request;
    if (c.wasm) request.runner = WasmBatchRun{{'m'}, digest_of("m"), 1000, 65536};
    request.program = child.program();
    request.input.assign(input.begin(), input.end());
    request.input_digest = digest_of(input);
    request.input_size_bytes = input.size();
    request.max_runtime_seconds = 10;
    std::atomic<bool> cancel{false};
    auto done = run_child_execution(request, cancel);
    ASSERT_TRUE(done) << done.error();
    const auto* failed = std::get_if<outcome::Failed>(&*done);
    if (c.refusal.empty()) {
      EXPECT_EQ(failed, nullptr) << failed->message;
    } else {
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->message, c.refusal);
    }
  }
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
