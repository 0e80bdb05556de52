#include "agent/host/hardware_capabilities.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_core/runners/runner.hpp"
#include "support/fixture.hpp"
#include "support/json_record.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::hardware {
namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace runner = kelvo_agent_core::runner;
using kelvo_agent::Citizenship;
using Variables = std::map<std::string, std::string, std::less<>>;

kelvo_support::environment::EnvLookup fake_environment(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

class Sensing : public ::testing::Test {
 protected:
  CapabilitySensor sensor(Variables variables,
                          std::filesystem::path root = kelvo_test::fixture_path("hosts/desktop"),
                          std::string nvidia_smi = "/nonexistent/nvidia-smi") {
    return CapabilitySensor(SensingSources{fake_environment(std::move(variables)), std::move(root),
                                           CommandProbe(ProbeCommands{nvidia_smi, "", ""}),
                                           [] { return std::optional<std::uint64_t>(6); }});
  }
  std::string sense_message(Variables variables) {
    const auto sensed =
        sensor(std::move(variables))
            .sense_capabilities(false, false, false, Citizenship::Home, {});
    return sensed ? "ok" : sensed.error().message();
  }
  kelvo_test::TempDir dir_;
};

TEST_F(Sensing, DeclaredMode) {
  const auto sensed = sensor({{"KELVO_HARDWARE_SENSING_ENABLED", "true"},
                              {"KELVO_OS_VERSION", ""},
                              {"KELVO_MEMORY_BYTES", "0"},
                              {"KELVO_STORAGE_AVAILABLE_BYTES", "+512"},
                              {"KELVO_ACCELERATOR_MEMORY_BYTES", "8589934592"}})
                          .sense_capabilities(false, false, false, Citizenship::Worker, {});
  ASSERT_TRUE(sensed) << sensed.error().message();
  EXPECT_EQ(kelvo_support::json::write(*sensed),
            R"({"os":"linux","osVersion":"","architecture":"x86_64","cpuLogicalCores":6,)"
            R"("memoryBytes":0,"storageAvailableBytes":512,"accelerators":[{"vendor":"other",)"
            R"("model":"declared","memoryBytes":8589934592,"runtime":"declared",)"
            R"("driverVersion":"declared"}],"runtimes":["native-approved"],)"
            R"("certifiedRunnerDigests":[")" +
                std::string(runner::wasm_batch_runner_digest()) + R"("]})");
}

TEST_F(Sensing, DeclaredModeFailures) {
  const Variables declared = {{"KELVO_OS_VERSION", "debian-12"},
                              {"KELVO_MEMORY_BYTES", "1024"},
                              {"KELVO_STORAGE_AVAILABLE_BYTES", "2048"}};
  const auto with = [&](std::string name, std::string value) {
    Variables v = declared;
    v[name] = value;
    return v;
  };
  const auto without = [&](std::string name) {
    Variables v = declared;
    v.erase(name);
    return v;
  };
  struct Case {
    Variables variables;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {declared, "ok"},
      {with("KELVO_HARDWARE_SENSING_ENABLED", "yes"), "ok"},
      {without("KELVO_OS_VERSION"), "required environment variable is absent: KELVO_OS_VERSION"},
      {with("KELVO_OS_VERSION", "\xff"),
       "required environment variable is absent: KELVO_OS_VERSION"},
      {without("KELVO_STORAGE_AVAILABLE_BYTES"),
       "required environment variable is absent: KELVO_STORAGE_AVAILABLE_BYTES"},
      {with("KELVO_MEMORY_BYTES", "-1"), "invalid digit found in string"},
      {with("KELVO_MEMORY_BYTES", " 5"), "invalid digit found in string"},
      {with("KELVO_MEMORY_BYTES", "+"), "invalid digit found in string"},
      {with("KELVO_MEMORY_BYTES", ""), "cannot parse integer from empty string"},
      {with("KELVO_STORAGE_AVAILABLE_BYTES", "18446744073709551616"),
       "number too large to fit in target type"},
      {with("KELVO_ACCELERATOR_MEMORY_BYTES", "0"),
       "KELVO_ACCELERATOR_MEMORY_BYTES must be a positive integer"},
      {with("KELVO_ACCELERATOR_MEMORY_BYTES", "8 GiB"),
       "KELVO_ACCELERATOR_MEMORY_BYTES must be a positive integer"},
  };
  for (const Case& c : cases) EXPECT_EQ(sense_message(c.variables), c.expected);
}

TEST_F(Sensing, SensingModeReadsTheHost) {
  const std::string nvidia_smi = dir_.write(
      "nvidia-smi", "#!/bin/sh\nprintf 'NVIDIA A100, 40960, 550.54\\nTesla T4, 15360, 550.54\\n'\n",
      0755);
  const auto sensed = sensor({{"KELVO_HARDWARE_SENSING_ENABLED", "1"},
                              {"KELVO_AGENT_STATE_PATH", (dir_.path() / "state.json").string()}},
                             kelvo_test::fixture_path("hosts/desktop"), nvidia_smi)
                          .sense_capabilities(true, true, false, Citizenship::Home, {});
  ASSERT_TRUE(sensed) << sensed.error().message();
  EXPECT_EQ(sensed->os_version, "ubuntu-24.04");
  EXPECT_EQ(sensed->memory_bytes, 32'768'000ull * 1024);
  EXPECT_GT(sensed->storage_available_bytes, 0u);
  ASSERT_EQ(sensed->accelerators.size(), 2u);
  EXPECT_EQ(sensed->accelerators[0],
            (protocol::Accelerator{protocol::AcceleratorVendor::Nvidia, "NVIDIA A100",
                                   42'949'672'960, "cuda", "550.54"}));
  EXPECT_EQ(sensed->accelerators[1].memory_bytes, 16'106'127'360u);
  EXPECT_EQ(sensed->certified_runner_digests.size(), 4u);

  // Overrides win, and an unreadable state directory names the variable to set.
  const auto overridden = sensor({{"KELVO_HARDWARE_SENSING_ENABLED", "1"},
                                  {"KELVO_OS_VERSION", std::string(130, 'v')},
                                  {"KELVO_MEMORY_BYTES", "0"},
                                  {"KELVO_AGENT_STATE_PATH", "/nonexistent/dir/state.json"}})
                              .sense_capabilities(false, false, false, Citizenship::Home, {});
  ASSERT_FALSE(overridden);
  EXPECT_EQ(overridden.error().message(),
            "hardware storage probe could not read the filesystem of /nonexistent/dir; set "
            "KELVO_STORAGE_AVAILABLE_BYTES to declare storage");
}

TEST_F(Sensing, ProbedMemory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MemTotal:       16303428 kB\n", "16694710272"},
      {"MemTotal: 16kBkB\n", "16384"},
      {"MemFree: 5 kB\n", "hardware memory probe could not find MemTotal in /proc/meminfo"},
      {"MemTotal: 5 MB\n",
       "hardware probe returned a non-integer value from /proc/meminfo MemTotal"},
      {"MemTotal: 0 kB\n",
       "hardware memory probe reported zero bytes; set KELVO_MEMORY_BYTES to declare memory"},
  };
  for (const auto& [meminfo, expected] : cases) {
    dir_.write("proc/meminfo", meminfo);
    const auto memory = sensor({}, dir_.path()).resolve_memory(std::nullopt);
    EXPECT_EQ(memory ? std::to_string(*memory) : memory.error().message(), expected) << meminfo;
  }
  std::filesystem::remove(dir_.path() / "proc/meminfo");
  EXPECT_EQ(sensor({}, dir_.path()).resolve_memory(std::nullopt).error().message(),
            "hardware memory probe could not read /proc/meminfo");
  EXPECT_EQ(sensor({}, dir_.path()).resolve_memory("0"), 0u);
}

TEST_F(Sensing, OsReleaseLabels) {
  const std::string identity_error =
      "hardware OS probe could not read an identity from /etc/os-release";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ID=ubuntu\nVERSION_ID=\"24.04\"\n", "ubuntu-24.04"},
      {"ID=arch\nID_LIKE=x\n", "arch"},
      {"ID=old\nID=\"debian\"\nVERSION_ID=12\n", "debian-12"},
      {"VERSION_ID=12\n", identity_error},
      {"ID=debian\nVERSION_ID=\"\"\n", identity_error},
      {"ID=\"\"\n", identity_error},
      {"ID=" + std::string(121, 'x') + "\n",
       "hardware OS probe returned an unusable version label; set KELVO_OS_VERSION to declare "
       "the version"},
      {"ID=" + std::string(117, 'x') + "\nVERSION_ID=12\n", std::string(117, 'x') + "-12"},
  };
  for (const auto& [release, expected] : cases) {
    dir_.write("etc/os-release", release);
    const auto label = sensor({}, dir_.path()).resolve_os_version(std::nullopt);
    EXPECT_EQ(label ? *label : label.error().message(), expected) << release;
  }
  EXPECT_EQ(sensor({}, dir_.path()).resolve_os_version(std::string(200, 'o')),
            std::string(200, 'o'));

  // Most systems make the file a link into /usr/lib; a FIFO there is unreadable, not waited on.
  const auto release = dir_.path() / "etc/os-release";
  std::filesystem::remove(release);
  dir_.write("usr/lib/os-release", "ID=debian\nVERSION_ID=12\n");
  std::filesystem::create_symlink("../usr/lib/os-release", release);
  EXPECT_EQ(sensor({}, dir_.path()).resolve_os_version(std::nullopt), "debian-12");
  std::filesystem::remove(release);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  EXPECT_EQ(sensor({}, dir_.path()).resolve_os_version(std::nullopt).error().message(),
            "hardware OS probe could not read /etc/os-release");
}

TEST_F(Sensing, StateDirectory) {
  EXPECT_EQ(sensor({}).resolve_storage(std::nullopt).error().message(),
            "required environment variable is absent: KELVO_AGENT_STATE_PATH");
  EXPECT_EQ(
      sensor({{"KELVO_AGENT_STATE_PATH", "/"}}).resolve_storage(std::nullopt).error().message(),
      "the agent state path has no parent directory");
  EXPECT_TRUE(sensor({{"KELVO_AGENT_STATE_PATH", (dir_.path() / "s.json").string()}})
                  .resolve_storage(std::nullopt));
}

TEST(CertifiedDigests, ByCitizenship) {
  protocol::GuestProfile both;
  both.tiers.wasm_batch = true;
  both.tiers.native = true;
  protocol::GuestProfile native_only;
  native_only.tiers.native = true;
  const std::string built_in(runner::built_in_runner_digest());
  const std::string wasm(runner::wasm_batch_runner_digest());
  const std::string native(runner::native_batch_runner_digest());
  const std::string engine(runner::llm_engine_generate_runner_digest());
  const std::string teach(runner::collection_embed_runner_digest());
  struct Case {
    bool native_jobs;
    bool serving;
    bool teaching;
    Citizenship citizenship;
    std::optional<protocol::GuestProfile> profile;
    std::vector<std::string> digests;
  };
  const std::vector<Case> cases = {
      {false, false, false, Citizenship::Home, std::nullopt, {built_in, wasm}},
      {true, true, false, Citizenship::Home, std::nullopt, {built_in, wasm, native, engine}},
      {false, true, false, Citizenship::Home, std::nullopt, {built_in, wasm, engine}},
      // Teaching is consented to, but this build hands collection shards back: not offered.
      {false, false, true, Citizenship::Home, std::nullopt, {built_in, wasm}},
      {true, true, true, Citizenship::Home, std::nullopt, {built_in, wasm, native, engine}},
      {true, true, true, Citizenship::Worker, both, {wasm}},
      {true, true, false, Citizenship::Guest, std::nullopt, {}},
      {true, true, true, Citizenship::Guest, both, {wasm, native}},
      {false, true, false, Citizenship::Guest, both, {wasm}},
      {true, false, false, Citizenship::Guest, native_only, {native}},
  };
  for (const Case& c : cases) {
    const auto digests =
        certified_runner_digests(c.native_jobs, c.serving, c.teaching, c.citizenship, c.profile);
    EXPECT_EQ(digests, c.digests);
    // A node is offered only work that it keeps.
    for (const std::string& digest : digests) EXPECT_TRUE(runner::runs_in_this_build(digest));
  }
  EXPECT_FALSE(runner::runs_in_this_build(teach));
  for (const std::string& digest : {built_in, wasm, native, engine, teach}) {
    EXPECT_EQ(digest.size(), 71u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  }
}

TEST(Architecture, IsTheBuildTarget) {
#if defined(__aarch64__)
  EXPECT_EQ(build_architecture(), protocol::Architecture::Aarch64);
#else
  EXPECT_EQ(build_architecture(), protocol::Architecture::X86_64);
#endif
}

}  // namespace
}  // namespace kelvo_agent::hardware
