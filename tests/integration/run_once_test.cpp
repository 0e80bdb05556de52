// run-once through the real executable against the fake hub over TLS: a WebAssembly grant for
// the text statistics module claimed, fetched, run in the runner child and submitted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "agent/journal/journal_file.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runners/runner.hpp"
#include "node_state_fixture.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/fake_hub.hpp"
#include "support/json_record.hpp"
#include "support/running_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_test::Finished;
using kelvo_test::HubAnswer;
using kelvo_test::HubRequest;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
const fs::path kFixtures = KELVO_WASM_FIXTURE_DIR;
constexpr std::string_view kAssignment = "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kContract = "kelvo.contracts/1";

std::string bytes_of(const fs::path& path) { return kelvo_test::whole_file(path); }

std::string text_at(const boost::json::object& record, std::string_view key) {
  const auto* found = record.if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

std::string digest_of(std::string_view text) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

std::string base64_of(std::string_view text) {
  return kelvo_support::base64::encode_standard(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string rfc3339_in(std::chrono::seconds from_now) {
  const auto at = std::chrono::system_clock::now() + from_now;
  return kelvo_support::Timestamp::from_unix(
             std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count())
      .to_rfc3339();
}

// What text_stats_native prints for `input`: the output the WebAssembly run must match.
std::string native_output(const std::string& input) {
  const fs::path native = kFixtures / "c" / "text_stats_native";
  return kelvo_test::run_process(native, {native.string()}, {}, input).out;
}

std::string grant_json(const std::string& input, const std::string& module,
                       std::string_view lease, std::string_view runner_digest) {
  protocol::AssignmentGrant grant;
  grant.schema_version = std::string(kContract);
  grant.assignment_id = *kelvo_support::Uuid::parse(kAssignment);
  grant.job_id = *kelvo_support::Uuid::parse("5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d");
  grant.node_id = *kelvo_support::Uuid::parse(kelvo_test::kNodeId);
  grant.workload_id = *kelvo_support::Uuid::parse("99999999-8888-4777-a666-555555555555");
  grant.fence_token = *kelvo_support::Uuid::parse("d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");
  grant.fence_epoch = 7;
  grant.lease_expires_at = *kelvo_support::Timestamp::parse_rfc3339(lease);
  grant.runner_digest = std::string(runner_digest);
  grant.input_digest = digest_of(input);
  grant.input_size_bytes = input.size();
  grant.policy.allowed_operating_systems = {protocol::OperatingSystem::Linux};
  grant.policy.allowed_architectures = {protocol::Architecture::X86_64};
  grant.policy.runtime = protocol::RuntimeClass::NativeApproved;
  grant.policy.max_runtime_seconds = 60;
  grant.policy.resources = {1, 64ULL << 20, 1ULL << 20, std::nullopt, std::nullopt};
  grant.wasm_module_digest = digest_of(module);
  grant.wasm_module_size_bytes = module.size();
  return kelvo_support::json::write(grant);
}

class RunOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    ASSERT_TRUE(node.populate(failure)) << failure;
    fs::remove(node.journal);
    ca_file = node.root.path() / "hub-ca.pem";
    std::ofstream(ca_file) << hub.ca_pem();
    fs::create_directories(node.root.path() / "home");
    env = node.env;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = (node.root.path() / "home").string();
    env["KELVO_CONTROL_PLANE_URL"] = hub.base_url();
    env["KELVO_TLS_CA_PATH"] = ca_file.string();
    env["KELVO_WORK_ENABLED"] = "1";
    env["KELVO_OS_VERSION"] = "Debian 12";
    env["KELVO_MEMORY_BYTES"] = "17179869184";
    env["KELVO_STORAGE_AVAILABLE_BYTES"] = "107374182400";
    module = bytes_of(kFixtures / "c" / "text_stats.wasm");
    input = "The quick brown fox jumps over the lazy dog.\nA second line, with 12 digits 0123456789.\n";
  }

  // The hub's standing answers for one grant; `delay` holds back every answer after the claim.
  void script_work(const std::string& grant, const std::string& served_input,
                   const std::string& served_module, double delay = 0) {
    hub.script({.method = "POST", .path = "/v1/agent/sessions", .status = 201,
                .body = R"({"schemaVersion":"kelvo.contracts/1","sessionId":")"
                        "3c3c3c3c-1111-4222-8333-444444444444" R"(","expiresAt":")" +
                        rfc3339_in(std::chrono::hours(1)) + "\"}"});
    hub.script({.method = "POST", .path = "/v1/agent/heartbeat", .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","receivedAt":")" +
                        rfc3339_in({}) + R"(","availableUntil":")" +
                        rfc3339_in(std::chrono::minutes(5)) + "\"}"});
    hub.script({.method = "POST", .path = "/v1/agent/assignments/claim", .status = 200,
                .body = grant});
    hub.script({.method = "GET", .path = "/v1/agent/artifacts/" + digest_of(input), .status = 200,
                .delay_seconds = delay, .body_base64 = base64_of(served_input)});
    hub.script({.method = "GET", .path = "/v1/agent/workload-modules/" + digest_of(module),
                .status = 200, .delay_seconds = delay, .body_base64 = base64_of(served_module)});
    hub.script({.method = "POST", .path = "/v1/agent/assignments/acknowledge", .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged"})",
                .delay_seconds = delay});
    hub.script({.method = "POST", .path = "/v1/agent/wasm-results", .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                        R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})",
                .delay_seconds = delay});
  }

  std::string wasm_grant(std::string_view lease) {
    return grant_json(input, module, lease, kelvo_agent_core::runner::wasm_batch_runner_digest());
  }

  Finished run_once(const std::map<std::string, std::string>& extra = {}) {
    auto merged = env;
    for (const auto& [k, v] : extra) merged[k] = v;
    return kelvo_test::run_process(kAgent, {kAgent.string(), "run-once"}, merged);
  }

  std::vector<HubRequest> requests_to(std::string_view path) const {
    std::vector<HubRequest> found;
    for (auto& request : hub.requests()) {
      if (request.path.starts_with(path)) found.push_back(request);
    }
    return found;
  }

  kelvo_test::FakeHub hub;
  kelvo_test::NodeState node;
  fs::path ca_file;
  std::map<std::string, std::string> env;
  std::string module;
  std::string input;
};

TEST_F(RunOnce, ClaimsFetchesRunsAndSubmitsTheNativeProgramsOutput) {
  script_work(wasm_grant(rfc3339_in(std::chrono::minutes(10))), input, module);
  const Finished done = run_once();
  ASSERT_EQ(done.status, 0) << done.err;
  const auto outcome = boost::json::parse(done.out).as_object();
  EXPECT_EQ(text_at(outcome, "status"), "accepted") << done.out;
  EXPECT_FALSE(fs::exists(node.journal));

  for (const auto* route : {"/v1/agent/artifacts/", "/v1/agent/workload-modules/"}) {
    const auto downloads = requests_to(route);
    ASSERT_EQ(downloads.size(), 1U) << route;
    EXPECT_EQ(downloads[0].header("x-kelvo-assignment-id"), std::string(kAssignment));
    EXPECT_EQ(downloads[0].header("x-kelvo-fence-token"), "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");
    EXPECT_EQ(downloads[0].header("x-kelvo-fence-epoch"), "7");
  }
  const auto results = requests_to("/v1/agent/wasm-results");
  ASSERT_EQ(results.size(), 1U);
  const auto body = boost::json::parse(results[0].body).as_object();
  EXPECT_EQ(text_at(body, "completionIdempotencyKey"),
            "kelvo-completion:" + std::string(kAssignment) + ":7");
  const std::string expected = native_output(input);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(text_at(body, "outputBase64"), base64_of(expected));
  const auto& metering = body.at("metering").as_object();
  EXPECT_EQ(metering.at("bytesDownloaded").to_number<std::uint64_t>(),
            input.size() + module.size());
  EXPECT_EQ(metering.at("bytesUploaded").to_number<std::uint64_t>(), expected.size());
  EXPECT_EQ(requests_to("/v1/agent/assignments/acknowledge").size(), 1U);
}

// Killed at every phase in turn (downloads, acknowledgement, child run, result exchange), the
// command picks the work up again until one run prints the outcome; every result the hub saw
// is the same body under the same key.
TEST_F(RunOnce, KilledInAnyPhaseResumesUnderOneCompletionKey) {
  script_work(wasm_grant(rfc3339_in(std::chrono::minutes(10))), input, module, 0.25);
  auto merged = env;
  merged["KELVO_RUNNER_MIN_EXECUTION_SECONDS"] = "1";
  std::string printed;
  int attempts = 0;
  for (; attempts < 16 && printed.empty(); ++attempts) {
    kelvo_test::RunningProcess run(kAgent, {kAgent.string(), "run-once"}, merged);
    const auto allowance = std::chrono::milliseconds(300 + 400 * attempts);
    if (auto line = run.next_line(allowance)) {
      printed = *line;
      EXPECT_EQ(run.wait(std::chrono::seconds(10)), 0);
      break;
    }
    run.signal(SIGKILL);
    run.wait(std::chrono::seconds(10));
  }
  ASSERT_FALSE(printed.empty()) << "no run finished";
  EXPECT_GT(attempts, 2) << "the kills never landed inside the work";
  EXPECT_EQ(text_at(boost::json::parse(printed).as_object(), "status"), "accepted") << printed;
  EXPECT_FALSE(fs::exists(node.journal));

  const auto results = requests_to("/v1/agent/wasm-results");
  ASSERT_FALSE(results.empty());
  std::set<std::string> bodies;
  for (const auto& result : results) bodies.insert(result.body);
  EXPECT_EQ(bodies.size(), 1U) << "every attempt sends the journalled result unchanged";
  EXPECT_EQ(text_at(boost::json::parse(*bodies.begin()).as_object(), "completionIdempotencyKey"),
            "kelvo-completion:" + std::string(kAssignment) + ":7");
}

TEST_F(RunOnce, TamperedArtifactIsNeitherAcknowledgedNorRunAndExpiresLocally) {
  struct Case {
    const char* name;
    bool tamper_module;
    const char* error;
  };
  const Case cases[] = {
      {"module", true, "the downloaded wasm module digest does not match the grant"},
      {"input", false, "the input artifact digest does not match the grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    fs::remove(node.journal);
    std::string served_module = module;
    std::string served_input = input;
    std::string& tampered = c.tamper_module ? served_module : served_input;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
    script_work(wasm_grant(rfc3339_in(std::chrono::minutes(10))), served_input, served_module);

    const Finished done = run_once();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Error: \"" + std::string(c.error) + "\"\n");
    EXPECT_TRUE(requests_to("/v1/agent/assignments/acknowledge").empty());
    auto held = kelvo_agent::journal::load(node.journal);
    ASSERT_TRUE(held && *held);
    EXPECT_TRUE(std::holds_alternative<kelvo_agent::journal::OfferedPhase>((*held)->phase));

    // Once the lease has passed, the next attempt drops the offer without a download.
    auto journal = boost::json::parse(kelvo_test::whole_file(node.journal)).as_object();
    journal["phase"].as_object()["grant"].as_object()["leaseExpiresAt"] =
        rfc3339_in(-std::chrono::seconds(1));
    kelvo_test::write_private(node.journal, boost::json::serialize(journal));
    const auto downloads_before = requests_to("/v1/agent/artifacts/").size();
    const Finished expired = run_once();
    EXPECT_EQ(expired.status, 0) << expired.err;
    EXPECT_EQ(expired.out,
              R"({"acceptedWork":false,"nodeId":")" + std::string(kelvo_test::kNodeId) +
                  R"(","reason":"local-assignment-lease-expired","status":"available"})"
                  "\n");
    EXPECT_FALSE(fs::exists(node.journal));
    EXPECT_EQ(requests_to("/v1/agent/artifacts/").size(), downloads_before);
  }
}

TEST_F(RunOnce, RefusesBeforeTouchingTheJournal) {
  struct Case {
    const char* name;
    std::string runner;
    std::map<std::string, std::string> extra;
    std::string error;
  };
  const Case cases[] = {
      {"journal path naming the identity another way",
       kelvo_agent_core::runner::wasm_batch_runner_digest(),
       {{"KELVO_AGENT_JOURNAL_PATH", node.dir.string() + "//identity.json"}},
       "identity and work journal paths must be different"},
      {"a runner the child does not run", kelvo_agent_core::runner::llm_engine_generate_runner_digest(),
       {}, "run-once runs only hash-manifest, WebAssembly and native batch assignments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    const std::string identity_before = kelvo_test::whole_file(node.state);
    script_work(grant_json(input, module, rfc3339_in(std::chrono::minutes(10)), c.runner), input,
                module);
    const Finished done = run_once(c.extra);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Error: \"" + c.error + "\"\n");
    EXPECT_FALSE(fs::exists(node.journal));
    EXPECT_EQ(kelvo_test::whole_file(node.state), identity_before);
    EXPECT_TRUE(requests_to("/v1/agent/assignments/acknowledge").empty());
  }
}

}  // namespace
