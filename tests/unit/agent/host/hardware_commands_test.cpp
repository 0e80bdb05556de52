#include "agent/host/hardware_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvo_agent::hardware {
namespace {

using namespace std::chrono_literals;

// Whether the process still runs; a zombie waiting for a reaper does not count.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

class Runner : public ::testing::Test {
 protected:
  std::string script(std::string_view name, std::string_view body) {
    return dir_.write(name, "#!/bin/sh\n" + std::string(body), 0755).string();
  }
  kelvo_test::TempDir dir_;
};

TEST_F(Runner, OverrunKillsTheWholeGroupWithinTheGrace) {
  const auto pid_file = dir_.path() / "pids";
  // The grandchild inherits the output pipe and keeps it open.
  const std::string program =
      script("slow", "echo $$ > " + pid_file.string() + "\nsleep 30 &\necho $! >> " +
                         pid_file.string() + "\nsleep 10\n");
  const auto started = std::chrono::steady_clock::now();
  const auto result = bounded_command_status_output(program, {});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "hardware probe command timed out: " + program);
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, 7s);
  const auto pids = pids_in(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) EXPECT_FALSE(running(pid)) << pid;
}

TEST_F(Runner, OutputBound) {
  const RunnerLimits limits{.output_cap = 4'194'304};
  const auto exact = bounded_command_output(script("exact", "head -c 4194304 /dev/zero\n"), {});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 4'194'304u);

  const auto pid_file = dir_.path() / "flood-pid";
  const std::string flood =
      script("flood", "echo $$ > " + pid_file.string() + "\nexec cat /dev/zero\n");
  const auto started = std::chrono::steady_clock::now();
  const auto flooded = bounded_command_output(flood, {}, limits);
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message(), "hardware probe output from " + flood + " is too large");
  // Cut at the bound: the writer meets a closed pipe instead of waiting out the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  for (const pid_t pid : pids_in(pid_file)) EXPECT_FALSE(running(pid));

  const auto one_over = bounded_command_output(script("over", "head -c 4194305 /dev/zero\n"), {});
  ASSERT_FALSE(one_over);
  EXPECT_EQ(one_over.error().fault, RunnerFault::OutputTooLarge);
}

TEST_F(Runner, StatusArgumentsAndFailures) {
  const std::string echo = script("echo", "printf '%s|' \"$@\"\nread line || echo no-input\n");
  const std::vector<std::string> args = {"a b", "", "$HOME", "--x=1"};
  const auto echoed = bounded_command_status_output(echo, args);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->success());
  EXPECT_EQ(echoed->output, "a b||$HOME|--x=1|no-input\n");

  const std::string failing = script("fails", "echo valid output\necho noise >&2\nexit 1\n");
  const auto status = bounded_command_status_output(failing, {});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->output, "valid output\n");
  EXPECT_EQ(bounded_command_output(failing, {}).error().message(),
            "hardware probe command failed: " + failing);
  const std::string killed = script("killed", "echo partial\nkill -9 $$\n");
  EXPECT_EQ(bounded_command_output(killed, {}).error().fault, RunnerFault::CommandFailed);

  const std::string missing = (dir_.path() / "missing").string();
  EXPECT_EQ(bounded_command_output(missing, {}).error().message(),
            "hardware probe could not start " + missing);
}

// A program that ends in time but leaves a background process: what stayed in its group is
// killed so the output is had at once; what left the group and keeps the pipe costs at most
// the reader's grace, and nothing the probe started is left running by the group's fault.
TEST_F(Runner, LeftoversOfATimelyExitCostNoMoreThanTheGrace) {
  const auto pid_file = dir_.path() / "left-pids";
  const std::string in_group =
      script("in-group", "sleep 9 &\necho $! > " + pid_file.string() + "\necho hi\n");
  const RunnerLimits limits{.wait = 5s, .reader_grace = 500ms};
  auto started = std::chrono::steady_clock::now();
  const auto quick = bounded_command_output(in_group, {}, limits);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(*quick, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  for (const pid_t pid : pids_in(pid_file)) EXPECT_FALSE(running(pid)) << pid;

  const auto escaped_file = dir_.path() / "escaped-pid";
  const std::string escaped = script(
      "escaped", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 9' " + escaped_file.string() +
                     " &\nwhile [ ! -s " + escaped_file.string() + " ]; do sleep 0.02; done\n" +
                     "echo hi\n");
  started = std::chrono::steady_clock::now();
  const auto held = bounded_command_output(escaped, {}, limits);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "hardware probe command timed out: " + escaped);
  for (const pid_t pid : pids_in(escaped_file)) ::kill(pid, SIGKILL);
}

// A fake nvidia-smi, loginctl or date that answers by its first arguments.
class Probes : public Runner {
 protected:
  CommandProbe probe_with(std::string_view body, std::int64_t now_seconds = 2'000'000'000) {
    const std::string program = script("tool-" + std::to_string(++made_), body);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(now_seconds));
    return CommandProbe(ProbeCommands{program, program, program}, RunnerLimits{.wait = 2s},
                        [now] { return now; });
  }
  int made_ = 0;
};

TEST_F(Probes, Accelerators) {
  const auto models = [](const CommandProbe& probe) {
    std::vector<std::string> seen;
    for (const auto& accelerator : probe.probe_accelerators()) seen.push_back(accelerator.model);
    return seen;
  };
  // A unit in the memory field, a comma inside the name and an empty driver are skipped.
  const CommandProbe mixed = probe_with(
      "[ \"$1\" = --query-gpu=name,memory.total,driver_version ] || exit 3\n"
      "[ \"$2\" = --format=csv,noheader,nounits ] || exit 3\n"
      "printf 'A100, 40960, 550\\nT4, 15360 MiB, 550\\nQuadro, RTX, 8192, 550\\n"
      "L4, 8192, \\nL40S ,+49152 , 550 \\r\\n'\n");
  EXPECT_EQ(models(mixed), (std::vector<std::string>{"A100", "L40S"}));
  const auto l40s = mixed.probe_accelerators().at(1);
  EXPECT_EQ(l40s.memory_bytes, 49152ull * 1048576);
  EXPECT_EQ(l40s.runtime, "cuda");
  EXPECT_EQ(l40s.driver_version, "550");
  EXPECT_EQ(l40s.vendor, kelvo_agent_core::protocol::AcceleratorVendor::Nvidia);

  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "GPU " + std::to_string(i) + ", 1, 1\\n";
  const auto first_32 = models(probe_with("printf '" + forty + "'\n"));
  ASSERT_EQ(first_32.size(), 32u);
  EXPECT_EQ(first_32.back(), "GPU 31");

  EXPECT_TRUE(models(probe_with("echo 'A100, 40960, 550'\nexit 1\n")).empty());
}

TEST_F(Probes, FreeAcceleratorMemory) {
  EXPECT_EQ(probe_with("[ \"$1\" = --query-gpu=memory.used,memory.total ] || exit 3\n"
                       "printf '1024, 8192\\n9000, 8192, extra\\nbad\\n'\n")
                .probe_gpu_free_vram_bytes(),
            7'516'192'768u);
  EXPECT_EQ(probe_with("echo 'N/A, N/A'\n").probe_gpu_free_vram_bytes(), std::nullopt);
  EXPECT_EQ(probe_with("exit 1\n").probe_gpu_free_vram_bytes(), std::nullopt);
}

// A tool that is not installed is looked for again only after the recheck interval; copies of the
// probe share what was found missing.
TEST_F(Probes, MissingToolIsLeftAloneUntilTheRecheck) {
  const std::string program = (dir_.path() / "nvidia-smi").string();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000));
  const CommandProbe probe(ProbeCommands{program, program, program}, RunnerLimits{.wait = 2s},
                           [&now] { return now; });
  const CommandProbe copy = probe;
  EXPECT_TRUE(probe.probe_accelerators().empty());
  // Installed now, with a trace of every start.
  const auto starts = dir_.path() / "starts";
  script("nvidia-smi", "echo started >> '" + starts.string() + "'\necho 'A100, 40960, 550'\n");
  now += kMissingToolRecheck - 1s;
  EXPECT_TRUE(copy.probe_accelerators().empty());
  EXPECT_EQ(copy.probe_gpu_free_vram_bytes(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(starts));
  now += 1s;
  ASSERT_EQ(copy.probe_accelerators().size(), 1u);
  EXPECT_EQ(probe.probe_accelerators().size(), 1u);
  std::ifstream trace(starts);
  std::string line;
  int started = 0;
  while (std::getline(trace, line)) ++started;
  EXPECT_EQ(started, 2);
}

// A tool that runs and fails is tried again only after a minute, so a machine without a login
// manager does not start loginctl at every reading.
TEST_F(Probes, FailingToolIsTriedAgainAfterAMinute) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000));
  const auto starts = dir_.path() / "starts";
  const std::string program =
      script("loginctl", "echo started >> '" + starts.string() + "'\nexit 1\n");
  const CommandProbe probe(ProbeCommands{program, program, program}, RunnerLimits{.wait = 2s},
                           [&now] { return now; });
  const auto started = [&] {
    std::ifstream trace(starts);
    int count = 0;
    for (std::string line; std::getline(trace, line);) ++count;
    return count;
  };
  EXPECT_EQ(probe.probe_idle_seconds(), std::nullopt);
  now += kFailedToolRetry - 1s;
  EXPECT_EQ(probe.probe_idle_seconds(), std::nullopt);
  EXPECT_EQ(started(), 1);
  now += 1s;
  EXPECT_EQ(probe.probe_idle_seconds(), std::nullopt);
  EXPECT_EQ(started(), 2);
}

TEST_F(Probes, IdleSeconds) {
  constexpr std::int64_t kNow = 2'000'000'000;
  const std::string us = std::to_string(kNow) + "000000";
  const auto show = [](std::string_view id, std::string_view answer) {
    return "  " + std::string(id) + ") printf '" + std::string(answer) + "' ;;\n";
  };
  const auto loginctl = [&](std::string_view sessions, std::string_view cases) {
    return "if [ \"$1\" = list-sessions ]; then [ \"$2\" = --no-legend ] || exit 9; printf '" +
           std::string(sessions) +
           "'; exit 0; fi\n"
           "[ \"$3\" = --property=IdleHint ] && [ \"$4\" = --property=IdleSinceHint ] || exit 9\n"
           "case \"$2\" in\n" +
           std::string(cases) + "  *) exit 1 ;;\nesac\n";
  };
  const std::string t1 = std::to_string((kNow - 600) * 1'000'000);
  const std::string t2 = std::to_string((kNow - 90) * 1'000'000 + 999'999);
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::uint64_t> idle;
  };
  const std::vector<Case> cases = {
      {"no sessions", loginctl("\\n  \\n", ""), 31'536'000},
      {"busy session", loginctl("c1 1000 me seat0\\n", show("c1", "IdleHint=maybe\\n")), 0},
      {"hint without since", loginctl("c1 x\\n", show("c1", "IdleHint=yes\\n")), std::nullopt},
      {"no hint", loginctl("c1 x\\n", show("c1", "IdleSinceHint=5\\n")), std::nullopt},
      {"unparsable since", loginctl("c1 x\\n", show("c1", "IdleHint=yes\\nIdleSinceHint=-5\\n")),
       std::nullopt},
      {"most recent idle session counts",
       loginctl("c1 x\\n  c2 y\\n", show("c1", "IdleHint=yes\\nIdleSinceHint=" + t1 + "\\n") +
                                        show("c2",
                                             "IdleSinceHint=1\\r\\nIdleHint= yes \\n"
                                             "IdleSinceHint=" +
                                                 t2 + "\\n")),
       89},
      {"one failing session spoils the reading",
       loginctl("c1 x\\nc3 z\\n", show("c1", "IdleHint=yes\\nIdleSinceHint=" + t1 + "\\n")),
       std::nullopt},
      {"idle since the future",
       loginctl("c1 x\\n", show("c1", "IdleHint=yes\\nIdleSinceHint=" + us + "000\\n")), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_with(c.body, kNow).probe_idle_seconds(), c.idle) << c.name;
  }
}

TEST_F(Probes, LocalTimeLabel) {
  EXPECT_EQ(probe_with("[ \"$1\" = +%H:%M ] && printf '  09:41 \\n'\n").probe_local_time_label(),
            "09:41");
  EXPECT_EQ(probe_with("printf ' \\n'\n").probe_local_time_label(), std::nullopt);
  EXPECT_EQ(probe_with("sleep 5\n").probe_local_time_label(), std::nullopt);
}

}  // namespace
}  // namespace kelvo_agent::hardware
