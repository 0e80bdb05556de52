// run-once through the real executable against the fake hub over TLS: a WebAssembly grant for
// the text statistics module claimed, fetched, run in the runner child and submitted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent/journal/journal_file.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runners/runner.hpp"
#include "node_state_fixture.hpp"
#include "support/agent_path.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/fake_hub.hpp"
#include "support/json_record.hpp"
#include "support/running_process.hpp"
#include "support/time.hpp"
#include "work_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_test::Finished;
using kelvo_test::HubAnswer;
using kelvo_test::HubRequest;
using namespace kelvo_test::work_fixture;

using kelvo_test::kAgent;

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
    input =
        "The quick brown fox jumps over the lazy dog.\nA second line, with 12 digits 0123456789.\n";
  }

  void script_work(const std::string& grant, const std::string& served_input,
                   const std::string& served_module, double delay = 0) {
    kelvo_test::work_fixture::script_work(hub, grant, input, module, served_input, served_module,
                                          delay);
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

  // The one-shot beat: the eight required keys and a 300-second window.
  const auto beats = requests_to("/v1/agent/heartbeat");
  ASSERT_EQ(beats.size(), 1U);
  const auto beat = boost::json::parse(beats[0].body).as_object();
  std::vector<std::string> keys;
  for (const auto& member : beat) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "nodeId", "sessionId", "sequence",
                                            "observedAt", "availableUntil", "capabilities",
                                            "agentVersion"}))
      << beats[0].body;
  const auto observed = kelvo_support::Timestamp::parse_rfc3339(text_at(beat, "observedAt"));
  const auto until = kelvo_support::Timestamp::parse_rfc3339(text_at(beat, "availableUntil"));
  ASSERT_TRUE(observed && until) << beats[0].body;
  EXPECT_EQ(until->unix_seconds() - observed->unix_seconds(), 300);
}

// Killed at every phase in turn (downloads, acknowledgement, child run, result exchange), the
// command picks the work up again until one run prints the outcome; every result the hub saw
// is the same body under the same key.
TEST_F(RunOnce, KilledInAnyPhaseResumesUnderOneCompletionKey) {
  script_work(wasm_grant(rfc3339_in(std::chrono::minutes(10))), input, module, 0.25);
  auto merged = env;
  merged["KELVO_RUNNER_MIN_EXECUTION_SECONDS"] = "1";
  std::string printed;
  // A kill after the hub took the result and the journal was cleared cuts only the printed line:
  // the work is over, and a hub does not hand out an assignment it has completed (this one would).
  const auto settled = [&] {
    if (fs::exists(node.journal)) return false;
    const auto results = requests_to("/v1/agent/wasm-results");
    return std::ranges::any_of(results, [](const HubRequest& r) { return r.status == 202; });
  };
  int attempts = 0;
  for (; attempts < 16 && printed.empty() && !settled(); ++attempts) {
    kelvo_test::RunningProcess run(kAgent, {kAgent.string(), "run-once"}, merged);
    const auto allowance = std::chrono::milliseconds(900 + 550 * attempts);
    if (auto line = run.next_line(allowance)) {
      printed = *line;
      EXPECT_EQ(run.wait(std::chrono::seconds(10)), 0);
      break;
    }
    run.signal(SIGKILL);
    run.wait(std::chrono::seconds(10));
  }
  ASSERT_TRUE(!printed.empty() || settled()) << "no run finished";
  EXPECT_GT(attempts, 2) << "the kills never landed inside the work";
  if (!printed.empty()) {
    EXPECT_EQ(text_at(boost::json::parse(printed).as_object(), "status"), "accepted") << printed;
  }
  EXPECT_FALSE(fs::exists(node.journal));

  const auto results = requests_to("/v1/agent/wasm-results");
  ASSERT_FALSE(results.empty());
  std::set<std::string> bodies;
  for (const auto& result : results) bodies.insert(result.body);
  EXPECT_EQ(bodies.size(), 1U) << "every attempt sends the journalled result unchanged";
  EXPECT_EQ(text_at(boost::json::parse(*bodies.begin()).as_object(), "completionIdempotencyKey"),
            "kelvo-completion:" + std::string(kAssignment) + ":7");
}

// The journal's directory cannot be synced after its first two stores, through a library
// preloaded into the executable: each store took its name and is done, the command reports each
// journal whose durability is in doubt as the daemon's writers do, and the work goes on.
TEST_F(RunOnce, JournalStoresWhoseDirectorySyncFailsAreReportedAndTheWorkGoesOn) {
  const fs::path journal_dir = node.root.path() / "journal";
  fs::create_directory(journal_dir);
  ::chmod(journal_dir.c_str(), 0700);
  const fs::path journal = journal_dir / "work-journal.json";
  script_work(wasm_grant(rfc3339_in(std::chrono::minutes(10))), input, module);
  const Finished done =
      run_once({{"KELVO_AGENT_JOURNAL_PATH", journal.string()},
                {"LD_PRELOAD", KELVO_DIRECTORY_SYNC_FAULT_SHIM},
                {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                {"KELVO_TEST_FAILED_SYNC_DIRECTORY", fs::canonical(journal_dir).string()},
                {"KELVO_TEST_FAILED_SYNC_COUNT", "2"}});
  ASSERT_EQ(done.status, 0) << done.err;
  std::vector<boost::json::object> lines;
  std::istringstream printed(done.out);
  for (std::string line; std::getline(printed, line);) {
    lines.push_back(boost::json::parse(line).as_object());
  }
  ASSERT_EQ(lines.size(), 3U) << done.out;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text_at(lines[i], "schemaVersion"), "kelvo.agent-contribution-daemon/1");
    EXPECT_EQ(text_at(lines[i], "event"), "private-file-durability-in-doubt");
    EXPECT_EQ(text_at(lines[i], "path"), journal.string());
    EXPECT_FALSE(text_at(lines[i], "error").empty());
  }
  EXPECT_EQ(text_at(lines[2], "status"), "accepted") << done.out;
  EXPECT_EQ(requests_to("/v1/agent/wasm-results").size(), 1U);
  EXPECT_FALSE(fs::exists(journal));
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
    auto journal = boost::json::parse(kelvo_test::slurp(node.journal)).as_object();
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
  // The state directory under a second name: a canonical spelling of the identity file.
  const fs::path alias = node.root.path() / "alias";
  fs::create_directory_symlink(node.dir, alias);
  const Case cases[] = {
      {"journal path naming the identity another way",
       kelvo_agent_core::runner::wasm_batch_runner_digest(),
       {{"KELVO_AGENT_JOURNAL_PATH", (alias / "identity.json").string()}},
       "identity and work journal paths must be different"},
      {"a runner the child does not run",
       kelvo_agent_core::runner::llm_engine_generate_runner_digest(),
       {},
       "run-once runs only hash-manifest, WebAssembly and native batch assignments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    const std::string identity_before = kelvo_test::slurp(node.state);
    script_work(grant_json(input, module, rfc3339_in(std::chrono::minutes(10)), c.runner), input,
                module);
    const Finished done = run_once(c.extra);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "Error: \"" + c.error + "\"\n");
    EXPECT_FALSE(fs::exists(node.journal));
    EXPECT_EQ(kelvo_test::slurp(node.state), identity_before);
    EXPECT_TRUE(requests_to("/v1/agent/assignments/acknowledge").empty());
  }
}

}  // namespace
