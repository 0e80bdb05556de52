#include "agent_core/runners/native_batch_runner.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent_core::native_batch_runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string file_digest(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const auto bytes = text.str();
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

NativeJobSpec spec_for(const fs::path& tool, std::vector<std::string> argv,
                       protocol::NativeOutputCapture capture = std::string("stdout")) {
  NativeJobSpec spec;
  spec.tool = {tool.filename().string(), file_digest(tool)};
  spec.argv = std::move(argv);
  spec.output_capture = std::move(capture);
  return spec;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(NativeBatchRunner, SubstitutesBothPlaceholdersInEveryItem) {
  EXPECT_EQ(
      substitute_placeholders({"{input}", "--out", "{output}", "a{input}b{output}{input}"},
                              "/w/input", "/w/output"),
      (std::vector<std::string>{"/w/input", "--out", "/w/output", "a/w/inputb/w/output/w/input"}));
}

TEST(NativeBatchRunner, RunsTheToolOnItsInputWithOnlyTmpdirSet) {
  kelvo_test::TempDir work;
  auto out = execute_native_batch(spec_for("/bin/cat", {"{input}"}), "/bin/cat",
                                  bytes_of("payload"), work.path(), 5s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->output, bytes_of("payload"));
  EXPECT_EQ(out->exit_code, 0u);

  kelvo_test::TempDir env_work;
  auto env =
      execute_native_batch(spec_for("/usr/bin/env", {}), "/usr/bin/env", {}, env_work.path(), 5s);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(std::string(env->output.begin(), env->output.end()),
            "TMPDIR=" + env_work.path().string() + "\n");
}

TEST(NativeBatchRunner, RefusesAToolThatDoesNotMatchItsDigest) {
  kelvo_test::TempDir work;
  auto spec = spec_for("/bin/cat", {"{input}"});
  spec.tool.sha256 = "sha256:" + std::string(64, '0');
  auto out = execute_native_batch(spec, "/bin/cat", {}, work.path(), 5s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, NativeExecutionErrorKind::ToolDigestMismatch);
  auto missing = execute_native_batch(spec, work.path() / "absent", {}, work.path(), 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the tool binary could not be read: No such file or directory");
}

// A FIFO would block the open before any deadline runs; a device would be hashed without end.
TEST(NativeBatchRunner, RefusesAToolPathThatIsNotARegularFile) {
  kelvo_test::TempDir work;
  const auto fifo = work.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto spec = spec_for("/bin/cat", {"{input}"});
  for (const fs::path& tool : {fifo, fs::path("/dev/zero"), work.path()}) {
    auto out = execute_native_batch(spec, tool, {}, work.path(), 30s);
    ASSERT_FALSE(out) << tool;
    EXPECT_EQ(out.error().message(), "the tool binary could not be read: not a regular file")
        << tool;
  }
}

// What the tool leaves in its own group is killed when it exits, so the output is had at once;
// a process that left the group and holds the output pipe costs no more than the deadline.
TEST(NativeBatchRunner, LeftoversHoldingTheOutputCannotOutlastTheDeadline) {
  kelvo_test::TempDir work;
  const auto started = std::chrono::steady_clock::now();
  auto in_group = execute_native_batch(spec_for("/bin/sh", {"-c", "sleep 27.181 & echo hi"}),
                                       "/bin/sh", {}, work.path(), 20s);
  ASSERT_TRUE(in_group) << in_group.error().message();
  EXPECT_EQ(std::string(in_group->output.begin(), in_group->output.end()), "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  const auto pid_file = work.path() / "escaped";
  const std::string escape = "setsid sh -c 'echo $$ > \"$0\"; exec sleep 27.182' " +
                             pid_file.string() + " & while [ ! -s " + pid_file.string() +
                             " ]; do sleep 0.02; done; echo hi";
  const auto held_from = std::chrono::steady_clock::now();
  auto held =
      execute_native_batch(spec_for("/bin/sh", {"-c", escape}), "/bin/sh", {}, work.path(), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - held_from, 3s);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, NativeExecutionErrorKind::ToolTimedOut);
  std::ifstream pid_text(pid_file);
  pid_t escaped_pid = 0;
  if (pid_text >> escaped_pid && escaped_pid > 0) ::kill(escaped_pid, SIGKILL);
  for (int i = 0; i < 20 && kelvo_test::process_with_argument("27.181"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(kelvo_test::process_with_argument("27.181"));
}

TEST(NativeBatchRunner, KillsTheToolAndEverythingItStartedAtTheDeadline) {
  kelvo_test::TempDir work;
  const auto started = std::chrono::steady_clock::now();
  auto out = execute_native_batch(spec_for("/bin/sh", {"-c", "sleep 31.417 & sleep 31.418; wait"}),
                                  "/bin/sh", {}, work.path(), 1s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the tool exceeded its runtime and was killed");
  EXPECT_LT(took, 3s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(kelvo_test::process_with_argument("31.417"));
  EXPECT_FALSE(kelvo_test::process_with_argument("31.418"));
}

TEST(NativeBatchRunner, ReportsExitCodesAndSignals) {
  kelvo_test::TempDir work;
  auto three =
      execute_native_batch(spec_for("/bin/sh", {"-c", "exit 3"}), "/bin/sh", {}, work.path(), 5s);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "the tool exited with status 3");
  auto killed = execute_native_batch(spec_for("/bin/sh", {"-c", "kill -9 $$"}), "/bin/sh", {},
                                     work.path(), 5s);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().exit_code, -1);
}

TEST(NativeBatchRunner, BoundsStandardOutputAtTheCap) {
  struct Row {
    std::size_t bytes;
    bool ok;
  };
  for (const Row row : {Row{675'000, true}, Row{675'001, false}}) {
    kelvo_test::TempDir work;
    auto out = execute_native_batch(
        spec_for("/bin/sh", {"-c", "head -c " + std::to_string(row.bytes) + " /dev/zero"}),
        "/bin/sh", {}, work.path(), 5s);
    EXPECT_EQ(out.has_value(), row.ok) << row.bytes;
    if (!out) {
      EXPECT_EQ(out.error().message(), "the tool's output exceeds the 675000-byte bound");
    }
  }
}

TEST(NativeBatchRunner, FileCaptureTakesOnlyAPlainFileBeneathTheWorkdir) {
  struct Row {
    const char* script;
    bool ok;
  };
  const std::vector<Row> rows{
      {"cp \"$1\" \"$2\"", true},
      {"", false},
      {"mkdir \"$2\"", false},
      {"ln -s /etc/hostname \"$2\"", false},
      // A link on the way to the file is refused too, not just a final one.
      {"mkdir real; echo x > real/result.bin; rmdir out; ln -s real out", false},
  };
  for (const auto& row : rows) {
    kelvo_test::TempDir work;
    auto out =
        execute_native_batch(spec_for("/bin/sh", {"-c", row.script, "sh", "{input}", "{output}"},
                                      protocol::NativeOutputFile{"out/result.bin"}),
                             "/bin/sh", bytes_of("data"), work.path(), 5s);
    EXPECT_EQ(out.has_value(), row.ok) << row.script;
    if (row.ok && out) {
      EXPECT_EQ(out->output, bytes_of("data"));
    }
    if (!row.ok && !out) {
      EXPECT_EQ(out.error().kind, NativeExecutionErrorKind::OutputMissing) << row.script;
    }
  }
}

}  // namespace
}  // namespace kelvo_agent_core::native_batch_runner
