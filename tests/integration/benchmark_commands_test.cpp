// The hand-run benchmark commands through the real executable against the fake hub over TLS. Each
// run sits in a private mount namespace, so fixture power-supply files and a small tmpfs can stand
// in for the machine's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/agent_path.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/needs.hpp"
#include "support/run_process.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using kelvo_support::Timestamp;

using kelvo_test::kAgent;
constexpr std::string_view kBenchmarkNodeId = "5b0e6c2a-8f1d-4c3e-9a7b-2d4f6e8a0c1b";
constexpr std::string_view kSessionId = "0c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";

using kelvo_test::Finished;

Finished run_words(std::vector<std::string> words, const std::map<std::string, std::string>& env) {
  const std::string program = words.front();
  return kelvo_test::run_process(program, std::move(words), env);
}

std::string benchmark_credential_text(
    std::string_view id = "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14") {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      std::string(id) + ".AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
}

// Writes the identity as the agent's own headless custody would.
void store_identity(const fs::path& state_path, std::string_view state, std::string_view expires) {
  kelvo_agent::identity::IdentityRecord record;
  record.organization_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  record.node_id = *kelvo_support::Uuid::parse(kBenchmarkNodeId);
  record.credential = benchmark_credential_text();
  record.credential_expires_at = std::string(expires);
  kelvo_agent::linux_state::CustodyContext context;
  context.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
    return std::nullopt;
  };
  context.now = [] { return Timestamp::now(); };
  auto stored = kelvo_agent::linux_state::store(state_path, record, context);
  if (stored && state != "active") {
    // A pending credential only arrives by rotation, beside the one it replaces.
    auto rotated = record;
    rotated.credential = benchmark_credential_text("4a3c9d2f-0e5b-4f8c-9d32-6b7a1c0e3f25");
    rotated.credential_state = kelvo_agent::identity::CredentialState::PendingActivation;
    rotated.previous_credential = record.credential;
    rotated.previous_credential_expires_at = record.credential_expires_at;
    stored = kelvo_agent::linux_state::replace(state_path, rotated, std::nullopt, context);
  }
  if (!stored) {
    throw std::runtime_error("cannot store the identity: " +
                             std::to_string(static_cast<int>(stored.error())));
  }
}

std::string receipt_body(std::string_view benchmark_id) {
  return R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","benchmarkId":")" +
         std::string(benchmark_id) +
         R"(","measuredAt":"2030-01-01T00:00:00Z","validUntil":"2030-01-02T00:00:00Z",)"
         R"("medianBytesPerSecond":1000,"selfReported":true,"capacityCertified":false,)"
         R"("schedulingAuthority":"advisory"})";
}

kelvo_test::HubAnswer benchmark_answer(std::string body, bool once = false) {
  kelvo_test::HubAnswer answer;
  answer.method = "POST";
  answer.path = "/v1/agent/benchmarks";
  answer.status = 202;
  answer.body = std::move(body);
  answer.once = once;
  return answer;
}

struct HubAndState {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path ca_path = root.path() / "ca.pem";

  HubAndState() {
    fs::create_directory(state_dir);
    fs::permissions(state_dir, fs::perms::owner_all);
    std::ofstream(ca_path) << hub.ca_pem();
    kelvo_test::HubAnswer session;
    session.method = "POST";
    session.path = "/v1/agent/sessions";
    session.status = 201;
    session.body = R"({"schemaVersion":"kelvo.contracts/1","sessionId":")" +
                   std::string(kSessionId) + R"(","expiresAt":"2099-01-01T00:00:00Z"})";
    hub.script(session);
  }

  std::map<std::string, std::string> env() const {
    return {{"KELVO_ALLOW_BENCHMARK_SESSION", "1"},
            {"KELVO_AGENT_STATE_PATH", state_path.string()},
            {"KELVO_CONTROL_PLANE_URL", hub.base_url()},
            {"KELVO_TLS_CA_PATH", ca_path.string()},
            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  }

  // The command in a private mount namespace: with `mains` the desktop fixture's /sys/class, with
  // `small_state` the state directory's files moved onto a 1 GiB tmpfs.
  Finished agent(const std::string& command, bool mains, bool small_state = false,
                 std::map<std::string, std::string> extra = {}) const {
    kelvo_test::need_user_namespace();
    std::string script = "set -e; ";
    if (mains) {
      script += "mount --bind '" + kelvo_test::fixture_path("hosts/desktop/sys/class").string() +
                "' /sys/class; ";
    }
    if (small_state) {
      script += "cp -a '" + state_dir.string() + "' '" + root.path().string() + "/saved'; " +
                "mount -t tmpfs -o size=1g,mode=0700 none '" + state_dir.string() + "'; " +
                "cp -a '" + root.path().string() + "/saved/.' '" + state_dir.string() + "/'; ";
    }
    script += "exec '" + kAgent.string() + "' " + command;
    auto environment = env();
    for (auto& [name, value] : extra) environment[name] = value;
    return run_words({"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script}, environment);
  }

  std::vector<kelvo_test::HubRequest> benchmark_posts() const {
    std::vector<kelvo_test::HubRequest> posts;
    for (auto& request : hub.requests()) {
      if (request.path == "/v1/agent/benchmarks") posts.push_back(std::move(request));
    }
    return posts;
  }
};

const std::vector<std::string> kReportKeys = {"schemaVersion",
                                              "reportId",
                                              "nodeId",
                                              "sessionId",
                                              "benchmarkId",
                                              "runnerDigest",
                                              "runnerImplementationDigest",
                                              "benchmarkInputDigest",
                                              "sourceSha",
                                              "agentVersion",
                                              "observedAt",
                                              "sampleBytes",
                                              "sampleDurationsNanoseconds",
                                              "selfReported"};

// Every member in order, and the values that do not depend on the run.
void expect_report(const kelvo_test::HubRequest& request, std::string_view benchmark_id,
                   std::uint64_t sample_bytes, std::size_t samples,
                   const std::string& bearer = benchmark_credential_text()) {
  const json::object report = json::parse(request.body).as_object();
  std::vector<std::string> keys;
  for (const auto& member : report) keys.emplace_back(member.key());
  EXPECT_EQ(keys, kReportKeys);
  EXPECT_EQ(report.at("schemaVersion"), "kelvo.contracts/1");
  EXPECT_EQ(report.at("nodeId").as_string(), kBenchmarkNodeId);
  EXPECT_EQ(report.at("sessionId").as_string(), kSessionId);
  EXPECT_EQ(report.at("benchmarkId").as_string(), benchmark_id);
  EXPECT_EQ(report.at("sourceSha").as_string().size(), 40u);
  EXPECT_EQ(report.at("agentVersion"), "0.1.49");
  EXPECT_EQ(report.at("sampleBytes").to_number<std::uint64_t>(), sample_bytes);
  EXPECT_EQ(report.at("selfReported"), true);
  const auto& durations = report.at("sampleDurationsNanoseconds").as_array();
  EXPECT_EQ(durations.size(), samples);
  for (const auto& d : durations) EXPECT_GE(d.to_number<std::uint64_t>(), 1u);
  for (const char* key : {"runnerDigest", "runnerImplementationDigest", "benchmarkInputDigest"}) {
    EXPECT_TRUE(kelvo_support::is_sha256_digest_text(report.at(key).as_string())) << key;
  }
  EXPECT_EQ(request.header("Authorization"), "Bearer " + bearer);
}

bool no_benchmark_file(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".kelvo-disk-benchmark-")) return false;
  }
  return true;
}

TEST(BenchmarkCommands, DiskRunPostsWriteThenReadAndLeavesNoFile) {
  HubAndState setup;
  store_identity(setup.state_path, "active", "2099-01-01T00:00:00Z");
  std::ofstream(setup.state_dir / ".kelvo-disk-benchmark-stale.tmp") << "left over";
  setup.hub.script(benchmark_answer(receipt_body("kelvo.disk-sequential-write/1"), true));
  setup.hub.script(benchmark_answer(receipt_body("kelvo.disk-sequential-read/1")));
  const Finished done = setup.agent("disk-benchmark-once", true);
  ASSERT_EQ(done.status, 0) << done.err;
  const auto posts = setup.benchmark_posts();
  ASSERT_EQ(posts.size(), 2u);
  expect_report(posts[0], "kelvo.disk-sequential-write/1", 8'388'608, 9);
  expect_report(posts[1], "kelvo.disk-sequential-read/1", 8'388'608, 9);
  const json::object printed = json::parse(done.out).as_object();
  EXPECT_EQ(printed.at("schemaVersion"), "kelvo.disk-benchmark-receipt/1");
  EXPECT_EQ(printed.at("status"), "accepted");
  EXPECT_EQ(printed.at("sweptStaleFiles"), 1);
  EXPECT_EQ(printed.at("receipts").at("write").at("benchmarkId"), "kelvo.disk-sequential-write/1");
  EXPECT_EQ(printed.at("receipts").at("read").at("benchmarkId"), "kelvo.disk-sequential-read/1");
  EXPECT_TRUE(no_benchmark_file(setup.state_dir));
}

TEST(BenchmarkCommands, DiskRefusalsPostNothing) {
  struct Case {
    bool mains;
    bool small_state;
    std::string code;
    json::value on_ac;
  };
  for (const Case& c : {Case{false, false, "power-unknown", nullptr},
                        Case{true, true, "insufficient-free-space", true}}) {
    HubAndState setup;
    store_identity(setup.state_path, "active", "2099-01-01T00:00:00Z");
    const Finished done = setup.agent("disk-benchmark-once", c.mains, c.small_state);
    ASSERT_EQ(done.status, 0) << c.code << ": " << done.err;
    const json::object printed = json::parse(done.out).as_object();
    EXPECT_EQ(printed.at("status"), "refused") << c.code;
    EXPECT_EQ(printed.at("code").as_string(), c.code);
    EXPECT_EQ(printed.at("onAc"), c.on_ac);
    EXPECT_EQ(printed.at("directory").as_string(), setup.state_dir.string());
    EXPECT_TRUE(setup.hub.requests().empty()) << c.code;
  }
}

TEST(BenchmarkCommands, IdentityAndSwitchFailuresEndWithTheirMessage) {
  struct Case {
    std::string command;
    std::string state;
    std::string expires;
    std::map<std::string, std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"disk-benchmark-once",
       "pending_activation",
       "2099-01-01T00:00:00Z",
       {},
       "benchmark submission requires an active enrolled identity"},
      {"disk-benchmark-once",
       "active",
       "2001-01-01T00:00:00Z",
       {},
       "device credential has expired"},
      {"disk-benchmark-once",
       "active",
       "2099-01-01T00:00:00Z",
       {{"KELVO_ALLOW_BENCHMARK_SESSION", "true"}},
       "disk benchmark session requires KELVO_ALLOW_BENCHMARK_SESSION=1"},
      {"benchmark-once",
       "active",
       "2099-01-01T00:00:00Z",
       {{"KELVO_ALLOW_BENCHMARK_SESSION", "0"}},
       "benchmark session requires KELVO_ALLOW_BENCHMARK_SESSION=1"},
      {"host-bandwidth-benchmark-once",
       "active",
       "2099-01-01T00:00:00Z",
       {{"KELVO_ALLOW_BENCHMARK_SESSION", "yes"}},
       "host bandwidth benchmark session requires KELVO_ALLOW_BENCHMARK_SESSION=1 (or "
       "KELVO_BENCHMARK_MEASURE_ONLY=1 to measure without a hub)"},
  };
  for (const Case& c : cases) {
    HubAndState setup;
    store_identity(setup.state_path, c.state, c.expires);
    const Finished done = setup.agent(c.command, true, false, c.extra);
    EXPECT_EQ(done.status, 1) << c.message;
    // Message errors print in their quoted debug form.
    EXPECT_EQ(done.err, "Error: \"" + c.message + "\"\n");
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(setup.benchmark_posts().empty());
  }
}

TEST(BenchmarkCommands, HostBandwidthRunPostsOneReport) {
  HubAndState setup;
  store_identity(setup.state_path, "active", "2099-01-01T00:00:00Z");
  setup.hub.script(benchmark_answer(receipt_body("kelvo.host-expert-bandwidth/1")));
  const Finished done = setup.agent("host-bandwidth-benchmark-once", true);
  ASSERT_EQ(done.status, 0) << done.err;
  const auto posts = setup.benchmark_posts();
  ASSERT_EQ(posts.size(), 1u);
  expect_report(posts[0], "kelvo.host-expert-bandwidth/1", 8'388'608, 9);
  const json::object printed = json::parse(done.out).as_object();
  EXPECT_EQ(printed.at("schemaVersion"), "kelvo.host-bandwidth-benchmark-receipt/1");
  EXPECT_EQ(printed.at("status"), "accepted");
  EXPECT_EQ(printed.at("receipt").at("benchmarkId"), "kelvo.host-expert-bandwidth/1");
}

TEST(BenchmarkCommands, HostBandwidthMeasureOnlyNeedsNoIdentityNorHub) {
  HubAndState setup;
  const Finished done = setup.agent("host-bandwidth-benchmark-once", true, false,
                                    {{"KELVO_BENCHMARK_MEASURE_ONLY", "1"},
                                     {"KELVO_AGENT_STATE_PATH", "/nonexistent/identity.json"}});
  ASSERT_EQ(done.status, 0) << done.err;
  const json::object printed = json::parse(done.out).as_object();
  EXPECT_EQ(printed.at("status"), "measured");
  EXPECT_EQ(printed.at("measureOnly"), true);
  EXPECT_EQ(printed.at("submitted"), false);
  EXPECT_EQ(printed.at("acceleratorCopy").at("cause"), "no-accelerator");
  EXPECT_TRUE(setup.hub.requests().empty());
}

TEST(BenchmarkCommands, HashManifestRunPostsFiveSamplesOfTheFixedInput) {
  HubAndState setup;
  store_identity(setup.state_path, "pending_activation", "2099-01-01T00:00:00Z");
  setup.hub.script(benchmark_answer(receipt_body("kelvo.sha256-manifest/1")));
  const Finished done = setup.agent("benchmark-once", false);
  ASSERT_EQ(done.status, 0) << done.err;
  const auto posts = setup.benchmark_posts();
  ASSERT_EQ(posts.size(), 1u);
  // The state of the credential is not looked at: the pending one is the bearer.
  expect_report(posts[0], "kelvo.sha256-manifest/1", 4'194'304, 5,
                benchmark_credential_text("4a3c9d2f-0e5b-4f8c-9d32-6b7a1c0e3f25"));
  const std::vector<std::uint8_t> input(4'194'304, 0xA5);
  EXPECT_EQ(json::parse(posts[0].body).at("benchmarkInputDigest").as_string(),
            kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(input)));
  EXPECT_EQ(json::parse(done.out).at("benchmarkId"), "kelvo.sha256-manifest/1");
}

}  // namespace
