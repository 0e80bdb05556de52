// The daemon's work step in a test host: the real hub client against the fake hub over TLS and
// the real executable as the runner child, with the daemon's services faked.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/host/contribution.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/membership/membership_runtime.hpp"
#include "agent/work/work.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/runners/collection_embed_runner.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/temp_dir.hpp"
#include "work_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace work = kelvo_agent::work;
namespace state = kelvo_agent_core::state;
namespace protocol = kelvo_agent_core::protocol;
using namespace kelvo_test::work_fixture;

struct Event {
  std::string name;
  boost::json::object fields;
};

class RecordingServices final : public work::DaemonServices {
 public:
  void event(std::string_view name, const boost::json::object& fields) override {
    events.push_back({std::string(name), fields});
  }
  void outcome_lines(std::string_view text) override { outcomes += text; }
  work::Task<bool> heartbeat_during_execution(const kelvo_support::Timestamp&) override {
    ++beats;
    co_return true;
  }
  void note_drain(bool restarting) override { drains.push_back(restarting); }
  work::Task<bool> drain_bounded(std::string_view, work::Task<void> step) override {
    co_await std::move(step);
    co_return true;
  }
  // A daemon whose stop never cuts a step short: the run's own stop checks are what is tried.
  work::Task<bool> until_stopped(work::Task<void> step) override {
    co_await std::move(step);
    co_return true;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  const Event* find(std::string_view name) const {
    for (const auto& e : events) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  std::vector<Event> events;
  std::string outcomes;
  int beats = 0;
  std::vector<bool> drains;
};

protocol::CapabilityVector capabilities() {
  protocol::CapabilityVector caps;
  caps.os_version = "Debian 12";
  caps.cpu_logical_cores = 8;
  caps.memory_bytes = 16ULL << 30;
  caps.storage_available_bytes = 100ULL << 30;
  caps.runtimes = {protocol::RuntimeClass::NativeApproved};
  for (const auto& runner : kelvo_agent_core::runner::built_in_runners()) {
    caps.certified_runner_digests.emplace_back(runner.certified_runner_digest);
  }
  return caps;
}

class WorkStep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    auto built = kelvo_agent_core::client::AgentClient::build(hub.base_url(), false, hub.ca_pem(),
                                                              std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    client = std::make_unique<kelvo_agent_core::client::AgentClient>(std::move(*built));
    module = bytes_of(kFixtures / "c" / "text_stats.wasm");
    input = "one two three four five six seven\neight nine ten\n";
    node_id = *kelvo_support::Uuid::parse(kelvo_test::kNodeId);
    ASSERT_TRUE(machine.apply(state::event::Started{node_id}));
    ASSERT_TRUE(machine.apply(state::event::SessionOpened{
        *kelvo_support::Uuid::parse("3c3c3c3c-1111-4222-8333-444444444444")}));
    sensed = capabilities();

    context.node_id = node_id;
    context.journal_path = dir.path() / "work-journal.json";
    context.policy_path = dir.path() / "policy.json";
    context.hub = client.get();
    context.credential = [] {
      return *protocol::DeviceCredential::parse(kelvo_test::device_credential('a'));
    };
    context.machine = &machine;
    context.capabilities = &sensed;
    context.membership = &membership;
    context.executable = LUMAVESTE_AGENT_PATH;
    context.environment = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_RUNNER_MIN_EXECUTION_SECONDS") return paced;
      return std::nullopt;
    };
  }

  template <class T>
  T run(work::Task<T> task) {
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    io.restart();
    return done.get();
  }

  // Accepts the grant as the cycle does after a claim, then runs the offered journal;
  // `between` runs in the gap, as a later cycle would find the node.
  work::Result accept_and_execute(const std::string& grant_text,
                                  const std::function<void()>& between = {}) {
    auto grant = kelvo_support::json::read<protocol::AssignmentGrant>(grant_text);
    EXPECT_TRUE(grant);
    auto accepted = run(work::accept_grant(context, services, *grant));
    EXPECT_TRUE(accepted) << accepted.error().message();
    if (between) between();
    return run(work::execute_offered_journal(context, services));
  }

  std::vector<kelvo_test::HubRequest> requests_to(std::string_view path) const {
    std::vector<kelvo_test::HubRequest> found;
    for (auto& request : hub.requests()) {
      if (request.path.starts_with(path)) found.push_back(request);
    }
    return found;
  }

  std::string wasm_grant(std::chrono::seconds lease) const {
    return grant_json(input, module, rfc3339_in(lease),
                      kelvo_agent_core::runner::wasm_batch_runner_digest());
  }

  // An engine grant for the local Ollama's model, with `prompt_text` as its input.
  protocol::AssignmentGrant engine_grant() const {
    auto grant = *kelvo_support::json::read<protocol::AssignmentGrant>(
        grant_json(prompt_text, module, rfc3339_in(std::chrono::minutes(10)),
                   kelvo_agent_core::runner::llm_engine_generate_runner_digest()));
    grant.wasm_module_digest.reset();
    grant.wasm_module_size_bytes.reset();
    grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
    grant.llm_engine_model = protocol::EngineModelReference{"ollama", "llama3:8b", std::nullopt};
    return grant;
  }

  // The owner serves engine grants, Ollama answers "hello" (counted in `asked`), and the hub
  // serves the prompt and takes the acknowledgement.
  void answer_engine_grant(int& asked) {
    kelvo_test::write_private(
        context.policy_path,
        R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        R"("onlyOnAc":false,"minBatteryPercent":0,"engineServe":true,"engineModels":true})");
    policy_watch.refresh(context.policy_path);
    ASSERT_EQ(policy_watch.state().status, kelvo_agent::contribution::PolicyStatus::Loaded);
    context.policy = &policy_watch;
    context.engine_ports = {{"lm-studio", 1234}, {"ollama", 11434}};
    context.ask_engine = [&asked](const fs::path&, const protocol::EngineModelReference&,
                                  const kelvo_agent_core::llm_engine_runner::EnginePromptRequest&,
                                  std::uint16_t port) -> work::Task<work::EngineOutcome> {
      ++asked;
      EXPECT_EQ(port, 11434);
      co_return work::EngineAnswer{.text = "hello", .tokens_generated = 2, .truncated = false};
    };
    hub.script({.method = "GET",
                .path = "/v1/agent/artifacts/" + digest_of(prompt_text),
                .status = 200,
                .body = prompt_text});
    hub.script({.method = "POST",
                .path = "/v1/agent/assignments/acknowledge",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged"})"});
  }

  kelvo_test::FakeHub hub;
  kelvo_test::TempDir dir;
  std::unique_ptr<kelvo_agent_core::client::AgentClient> client;
  boost::asio::io_context io;
  std::string module, input;
  kelvo_support::Uuid node_id;
  state::AgentMachine machine;
  std::optional<protocol::CapabilityVector> sensed;
  kelvo_agent::membership::MembershipRuntime membership;
  std::string paced = "0";
  work::WorkContext context;
  RecordingServices services;
  kelvo_agent::contribution::PolicyWatch policy_watch{kelvo_agent::Citizenship::Home};
  const std::string prompt_text = [] {
    kelvo_agent_core::llm_engine_runner::EnginePromptRequest prompt;
    prompt.prompt = "Say hello.";
    prompt.max_tokens = 16;
    return kelvo_support::json::write(prompt);
  }();
};

// Past half its lease a paced job renews with a fenced request, and the one result follows.
TEST_F(WorkStep, PacedJobRenewsItsLeaseBeforeTheOneResult) {
  paced = "4";
  script_work(hub, wasm_grant(std::chrono::seconds(5)), input, module, input, module);
  hub.script(
      {.method = "POST",
       .path = "/v1/agent/assignments/renew",
       .status = 202,
       .body = R"({"schemaVersion":"kelvo.contracts/1","status":"renewed","leaseExpiresAt":")" +
               rfc3339_in(std::chrono::minutes(2)) + "\"}"});
  const auto done = accept_and_execute(wasm_grant(std::chrono::seconds(5)));
  ASSERT_TRUE(done) << done.error().message();

  const auto* renewed = services.find("lease-renewed");
  ASSERT_NE(renewed, nullptr) << boost::json::serialize(boost::json::value_from(services.names()));
  EXPECT_EQ(text_at(renewed->fields, "assignmentId"), kAssignment);
  const auto seen = hub.requests();
  std::vector<std::string> order;
  for (const auto& request : seen) {
    if (request.path == "/v1/agent/assignments/renew" || request.path == "/v1/agent/wasm-results") {
      order.push_back(request.path);
    }
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "/v1/agent/assignments/renew");
  EXPECT_EQ(std::count(order.begin(), order.end(), "/v1/agent/wasm-results"), 1);
  EXPECT_EQ(order.back(), "/v1/agent/wasm-results");
  const auto renew = boost::json::parse(requests_to("/v1/agent/assignments/renew").at(0).body);
  EXPECT_EQ(text_at(renew.as_object(), "assignmentId"), kAssignment);
  EXPECT_EQ(text_at(renew.as_object(), "fenceToken"), "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");
  EXPECT_EQ(renew.at("fenceEpoch").to_number<std::uint64_t>(), 7U);

  EXPECT_NE(services.outcomes.find(R"("status":"accepted")"), std::string::npos);
  EXPECT_FALSE(fs::exists(context.journal_path));
  EXPECT_TRUE(std::holds_alternative<state::InSession>(machine.state()));
  // The run is over: the offer no longer subtracts it.
  EXPECT_FALSE(context.execution);
}

TEST_F(WorkStep, LeaseExpiredOnRenewalCancelsAndForgetsTheRun) {
  paced = "30";
  script_work(hub, wasm_grant(std::chrono::seconds(4)), input, module, input, module);
  hub.script({.method = "POST",
              .path = "/v1/agent/assignments/renew",
              .status = 409,
              .body = R"({"code":"assignment_lease_expired"})"});
  const auto started = std::chrono::steady_clock::now();
  const auto done = accept_and_execute(wasm_grant(std::chrono::seconds(4)));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
      << "the child was not stopped";

  const auto* denied = services.find("renewal-denied");
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(text_at(denied->fields, "cause"), "lease_expired");
  const auto* cancelled = services.find("execution-cancelled");
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(text_at(cancelled->fields, "cause"), "lease_expired");
  EXPECT_EQ(cancelled->fields.at("released"), true);
  EXPECT_EQ(services.find("execution-lease-expired"), nullptr);
  EXPECT_TRUE(requests_to("/v1/agent/wasm-results").empty());
  EXPECT_TRUE(requests_to("/v1/agent/assignments/release").empty());
  EXPECT_FALSE(fs::exists(context.journal_path));
  EXPECT_TRUE(std::holds_alternative<state::InSession>(machine.state()));
}

// A stop or a lost eligibility during the run stops the child and hands the work back with the
// reason the hub reads, the cause staying in the local event.
TEST_F(WorkStep, StopOrIneligibilityReleasesTheRunningAssignment) {
  struct Case {
    const char* name;
    bool stop;
    const char* cause;
    const char* reason;
  };
  const Case cases[] = {
      {"stop signal", true, "shutdown", "shutdown"},
      {"policy file gone", false, "policy-missing", "policy-preempted"},
  };
  paced = "30";
  kelvo_agent::contribution::PolicyWatch watch(kelvo_agent::Citizenship::Home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    services.events.clear();
    services.drains.clear();
    script_work(hub, wasm_grant(std::chrono::minutes(10)), input, module, input, module);
    hub.script({.method = "POST",
                .path = "/v1/agent/assignments/release",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"released"})"});
    context.stop = std::make_shared<kelvo_agent::StopSignal>();
    context.stop->stopping = c.stop;
    context.policy = c.stop ? nullptr : &watch;
    const auto done = accept_and_execute(wasm_grant(std::chrono::minutes(10)));
    ASSERT_TRUE(done) << done.error().message();

    const auto* cancelled = services.find("execution-cancelled");
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(text_at(cancelled->fields, "cause"), c.cause);
    EXPECT_EQ(cancelled->fields.at("pacedExecutionSeconds").to_number<std::uint64_t>(), 30U);
    const auto* released = services.find("released");
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(text_at(released->fields, "cause"), c.cause);
    const auto releases = requests_to("/v1/agent/assignments/release");
    ASSERT_EQ(releases.size(), 1U);
    EXPECT_EQ(text_at(boost::json::parse(releases[0].body).as_object(), "reason"), c.reason);
    EXPECT_EQ(services.drains, c.stop ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_TRUE(requests_to("/v1/agent/wasm-results").empty());
    EXPECT_FALSE(fs::exists(context.journal_path));
    EXPECT_TRUE(std::holds_alternative<state::InSession>(machine.state()));
  }
}

// The hub's answer to a release decides whether the offer is forgotten; the cause stays local.
TEST_F(WorkStep, ReleaseAnswersSettleOrKeepTheOffer) {
  struct Case {
    int status;
    std::string body;
    const char* event;
    bool removed;
  };
  const Case cases[] = {
      {202, R"({"schemaVersion":"kelvo.contracts/1","status":"released"})", "released", true},
      {409, R"({"code":"assignment_lease_expired"})", "release-superseded", true},
      {409, R"({"code":"stale_or_invalid_completion"})", "release-unavailable", false},
      {410, R"({"code":"assignment_cancelled"})", "release-unavailable", false},
      {202, R"({"schemaVersion":"kelvo.contracts/1","status":"renewed"})", "release-unavailable",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    services.events.clear();
    machine = state::AgentMachine{};
    ASSERT_TRUE(machine.apply(state::event::Started{node_id}));
    ASSERT_TRUE(machine.apply(state::event::SessionOpened{node_id}));
    hub.script({.method = "POST",
                .path = "/v1/agent/assignments/release",
                .status = c.status,
                .body = c.body});
    auto grant = kelvo_support::json::read<protocol::AssignmentGrant>(
        wasm_grant(std::chrono::minutes(10)));
    ASSERT_TRUE(run(work::accept_grant(context, services, *grant)));
    const auto done = run(work::release_offered_journal(
        context, services, "on-battery", protocol::AssignmentReleaseReason::PolicyPreempted));
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(services.events.back().name, c.event);
    EXPECT_EQ(fs::exists(context.journal_path), !c.removed);
    EXPECT_EQ(std::holds_alternative<state::InSession>(machine.state()), c.removed);
    if (std::string_view(c.event) == "released") {
      EXPECT_EQ(text_at(services.events.back().fields, "cause"), "on-battery");
    }
    if (c.status == 202 && !c.removed) {
      EXPECT_EQ(text_at(services.events.back().fields, "error"),
                "the release response used an unexpected status");
    }
    const auto sent = requests_to("/v1/agent/assignments/release");
    EXPECT_EQ(text_at(boost::json::parse(sent.back().body).as_object(), "reason"),
              "policy-preempted");
    fs::remove(context.journal_path);
  }
}

// An engine grant asks the local engine through the seam, journals the answer and submits it; a
// hub that cannot take it keeps the ready journal, and the next pending-journal pass settles it
// so the next grant can be accepted.
TEST_F(WorkStep, EngineAnswerIsJournalledThenSettledByTheNextSubmissionPass) {
  const auto grant = engine_grant();
  int asked = 0;
  answer_engine_grant(asked);
  hub.script({.method = "POST",
              .path = "/v1/agent/llm-results",
              .status = 503,
              .body = R"({"code":"unavailable"})"});

  ASSERT_TRUE(run(work::accept_grant(context, services, grant)));
  const auto done = run(work::execute_offered_journal(context, services));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(asked, 1);
  ASSERT_NE(services.find("engine-run-answered"), nullptr);
  ASSERT_NE(services.find("submission-unavailable"), nullptr);
  auto held = kelvo_agent::journal::load(context.journal_path);
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE(std::holds_alternative<kelvo_agent::journal::EngineReadyPhase>((*held)->phase));
  EXPECT_TRUE(std::holds_alternative<state::ResultReady>(machine.state()));

  hub.script({.method = "POST",
              .path = "/v1/agent/llm-results",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                      R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})"});
  ASSERT_TRUE(run(work::submit_ready_journal(context, services)));
  EXPECT_FALSE(fs::exists(context.journal_path));
  EXPECT_TRUE(std::holds_alternative<state::InSession>(machine.state()));
  const auto results = requests_to("/v1/agent/llm-results");
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0].body, results[1].body);
  const auto body = boost::json::parse(results[0].body).as_object();
  EXPECT_EQ(text_at(body, "completionIdempotencyKey"),
            "kelvo-completion:" + std::string(kAssignment) + ":7");
  EXPECT_EQ(text_at(body.at("result").as_object(), "text"), "hello");
}

// A hub step of the work path or the engine's ask that ends by an exception is a failure that
// carries the exception's text: a release that threw never reads as a release (no "released",
// the offer kept for the drain and the next start), a submission that threw is told with its
// text and keeps the ready result, and an ask that threw fails the engine run with its text
// before the offer is handed back.
TEST_F(WorkStep, AStepThatThrowsIsAFailureWithItsTextNeverASuccess) {
  const auto good_credential = context.credential;
  // Armed, the next use of the credential throws, as a torn-down credential cell would.
  bool armed = false;
  context.credential = [&armed, good_credential] {
    if (std::exchange(armed, false)) throw std::runtime_error("the credential cell was torn down");
    return good_credential();
  };
  enum class Held { Offer, Ready, Nothing };
  struct Case {
    const char* name;
    std::function<protocol::AssignmentGrant()> arrange;
    std::string run_error;  // the run's failure; empty: the run goes on
    const char* event;      // where the owner reads the failure
    std::string event_error;
    Held held;
    std::size_t releases;
  };
  int asked = 0;
  const Case cases[] = {
      {"a release",
       [&] {
         // A worker without its curated list hands the offer back at once.
         membership.citizenship = kelvo_agent::Citizenship::Worker;
         armed = true;
         return *kelvo_support::json::read<protocol::AssignmentGrant>(
             wasm_grant(std::chrono::minutes(10)));
       },
       "releasing the offered assignment failed: the credential cell was torn down",
       "curated-source-refused", "", Held::Offer, 0},
      {"a submission",
       [&] {
         answer_engine_grant(asked);
         const auto answering = context.ask_engine;
         context.ask_engine = [&armed, answering](const auto& policy, const auto& reference,
                                                  const auto& request, std::uint16_t port) {
           armed = true;
           return answering(policy, reference, request, port);
         };
         return engine_grant();
       },
       "", "submission-unavailable", "the credential cell was torn down", Held::Ready, 0},
      {"the engine's ask",
       [&] {
         answer_engine_grant(asked);
         context.ask_engine = [](const fs::path&, const protocol::EngineModelReference&,
                                 const kelvo_agent_core::llm_engine_runner::EnginePromptRequest&,
                                 std::uint16_t) -> work::Task<work::EngineOutcome> {
           throw std::runtime_error("the engine's answer could not be held");
           co_return work::EngineAnswer{};
         };
         return engine_grant();
       },
       "", "engine-run-failed", "the engine request failed: the engine's answer could not be held",
       Held::Nothing, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    services.events.clear();
    armed = false;
    membership = {};
    context.policy = nullptr;
    machine = state::AgentMachine{};
    ASSERT_TRUE(machine.apply(state::event::Started{node_id}));
    ASSERT_TRUE(machine.apply(state::event::SessionOpened{node_id}));
    hub.script({.method = "POST",
                .path = "/v1/agent/assignments/release",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"released"})"});
    const auto grant = c.arrange();
    ASSERT_TRUE(run(work::accept_grant(context, services, grant)));
    const auto done = run(work::execute_offered_journal(context, services));

    if (c.run_error.empty()) {
      ASSERT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.run_error);
    }
    const auto* told = services.find(c.event);
    ASSERT_NE(told, nullptr) << boost::json::serialize(boost::json::value_from(services.names()));
    if (!c.event_error.empty()) {
      EXPECT_EQ(text_at(told->fields, "error"), c.event_error);
    }
    EXPECT_EQ(services.find("released"), nullptr);
    EXPECT_EQ(requests_to("/v1/agent/assignments/release").size(), c.releases);
    auto held = kelvo_agent::journal::load(context.journal_path);
    ASSERT_TRUE(held);
    if (c.held == Held::Nothing) {
      EXPECT_FALSE(*held);
    } else {
      ASSERT_TRUE(*held);
      EXPECT_EQ(std::holds_alternative<kelvo_agent::journal::EngineReadyPhase>((*held)->phase),
                c.held == Held::Ready);
      EXPECT_EQ(std::holds_alternative<kelvo_agent::journal::OfferedPhase>((*held)->phase),
                c.held == Held::Offer);
    }
    fs::remove(context.journal_path);
  }
  context.credential = good_credential;
}

// An offer journalled before a restart, or before the session was lost and opened again, finds a
// machine that holds no grant: the journalled acceptance is applied again before the
// acknowledgement, and the one result follows.
TEST_F(WorkStep, JournalledOfferRunsToItsResultWhateverTheMachineLost) {
  struct Case {
    const char* name;
    bool engine;
    bool restart;  // a fresh machine; else the session lost and a new one opened
  };
  const Case cases[] = {
      {"WebAssembly after a restart", false, true},
      {"WebAssembly after a lost session", false, false},
      {"engine after a restart", true, true},
      {"engine after a lost session", true, false},
  };
  const auto later_session = *kelvo_support::Uuid::parse("4d4d4d4d-1111-4222-8333-444444444444");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    services.events.clear();
    context.policy = nullptr;
    machine = state::AgentMachine{};
    ASSERT_TRUE(machine.apply(state::event::Started{node_id}));
    ASSERT_TRUE(machine.apply(state::event::SessionOpened{node_id}));
    int asked = 0;
    std::string results_route = "/v1/agent/wasm-results";
    auto grant =
        *kelvo_support::json::read<protocol::AssignmentGrant>(wasm_grant(std::chrono::minutes(10)));
    if (c.engine) {
      grant = engine_grant();
      answer_engine_grant(asked);
      results_route = "/v1/agent/llm-results";
      hub.script({.method = "POST",
                  .path = results_route,
                  .status = 202,
                  .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                          R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})"});
    } else {
      script_work(hub, wasm_grant(std::chrono::minutes(10)), input, module, input, module);
    }
    ASSERT_TRUE(run(work::accept_grant(context, services, grant)));
    ASSERT_TRUE(std::holds_alternative<state::Granted>(machine.state()));

    if (c.restart) {
      machine = state::AgentMachine{};
      ASSERT_TRUE(machine.apply(state::event::Started{node_id}));
    } else {
      ASSERT_TRUE(machine.apply(state::event::SessionLost{}));
    }
    ASSERT_TRUE(machine.apply(state::event::SessionOpened{later_session}));
    const auto done = run(work::execute_offered_journal(context, services));
    ASSERT_TRUE(done) << done.error().message();

    EXPECT_EQ(requests_to("/v1/agent/assignments/acknowledge").size(), 1U);
    EXPECT_EQ(requests_to(results_route).size(), 1U);
    EXPECT_TRUE(requests_to("/v1/agent/assignments/release").empty());
    EXPECT_EQ(services.find("engine-run-failed"), nullptr);
    EXPECT_NE(services.outcomes.find(R"("status":"accepted")"), std::string::npos);
    EXPECT_FALSE(fs::exists(context.journal_path));
    const auto* in_session = std::get_if<state::InSession>(&machine.state());
    ASSERT_NE(in_session, nullptr);
    EXPECT_EQ(in_session->session_id, later_session);
    EXPECT_EQ(asked, c.engine ? 1 : 0);
    EXPECT_FALSE(context.execution);
    services.outcomes.clear();
  }
}

// A same-size tampered artifact is never acknowledged nor run: the step fails with the offer kept,
// and once the lease has passed the next attempt drops it locally.
TEST_F(WorkStep, TamperedArtifactKeepsTheOfferUntilItsLeasePasses) {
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
    services.events.clear();
    std::string served_module = module;
    std::string served_input = input;
    std::string& tampered = c.tamper_module ? served_module : served_input;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
    script_work(hub, wasm_grant(std::chrono::minutes(10)), input, module, served_input,
                served_module);
    const auto failed = accept_and_execute(wasm_grant(std::chrono::minutes(10)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_TRUE(requests_to("/v1/agent/assignments/acknowledge").empty());
    auto held = kelvo_agent::journal::load(context.journal_path);
    ASSERT_TRUE(held && *held);
    EXPECT_TRUE(std::holds_alternative<kelvo_agent::journal::OfferedPhase>((*held)->phase));
    EXPECT_TRUE(std::holds_alternative<state::Granted>(machine.state()));

    const auto later =
        kelvo_support::Timestamp::from_unix(kelvo_support::Timestamp::now().unix_seconds() + 3600);
    context.now = [later] { return later; };
    const auto dropped = run(work::execute_offered_journal(context, services));
    context.now = &kelvo_support::Timestamp::now;
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(services.names().back(), "lease-expired-locally");
    EXPECT_FALSE(fs::exists(context.journal_path));
    EXPECT_TRUE(std::holds_alternative<state::InSession>(machine.state()));
  }
}

// Every way the work path refuses an accepted grant before it runs: the event that says why,
// whether and how the hub is told, and nothing left behind.
TEST_F(WorkStep, RefusedGrantsAreReportedHandedBackOrDroppedAndForgotten) {
  const std::string spec =
      R"({"schemaVersion":"kelvo.native-job-spec/1","tool":{"name":"wc","sha256":"sha256:)" +
      std::string(64, '0') + R"("},"argv":["{input}"],"outputCapture":"stdout"})";
  const auto grant_with = [&](const std::function<void(protocol::AssignmentGrant&)>& shape) {
    auto grant = *kelvo_support::json::read<protocol::AssignmentGrant>(
        wasm_grant(std::chrono::minutes(10)));
    if (shape) shape(grant);
    return kelvo_support::json::write(grant);
  };
  const auto serve_input = [&] {
    hub.script({.method = "GET",
                .path = "/v1/agent/artifacts/" + digest_of(input),
                .status = 200,
                .body_base64 = base64_of(input)});
  };
  const auto serve_module = [&](const std::string& bytes) {
    hub.script({.method = "GET",
                .path = "/v1/agent/workload-modules/" + digest_of(bytes),
                .status = 200,
                .body_base64 = base64_of(bytes)});
  };
  kelvo_agent::membership::CuratedWorkload short_workload{
      .name = "text-stats",
      .version = "1",
      .module_digest = digest_of(module),
      .module_size_bytes = module.size(),
      .max_runtime_seconds = 30,
      .memory_bytes = 64ULL << 20,
      .max_input_bytes = 1ULL << 20};
  kelvo_agent::contribution::PolicyWatch engine_watch(kelvo_agent::Citizenship::Home);
  kelvo_test::write_private(
      dir.path() / "engine-policy.json",
      R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      R"("onlyOnAc":false,"minBatteryPercent":0,"engineServe":true,"engineModels":true})");
  ASSERT_TRUE(engine_watch.refresh(dir.path() / "engine-policy.json"));

  struct Case {
    const char* name;
    std::function<void()> arrange;  // the node and the hub, before the grant is accepted
    std::function<void(protocol::AssignmentGrant&)> shape;
    std::function<void()> between;
    const char* event;
    boost::json::object fields;  // members the event carries, besides the assignment id
    std::optional<std::string> released_as;  // the reason the hub reads; none: not told
    bool acknowledged;
  };
  const Case cases[] = {
      {"a worker without its curated list",
       [&] { membership.citizenship = kelvo_agent::Citizenship::Worker; },
       {},
       {},
       "curated-source-refused",
       {{"cause", "curated-manifest-unavailable"},
        {"curatedSource", "unavailable"},
        {"moduleDigest", digest_of(module)}},
       "tier-refused",
       false},
      {"a guest without a profile",
       [&] { membership.citizenship = kelvo_agent::Citizenship::Guest; },
       {},
       {},
       "guest-tier-refused",
       {{"cause", "guest-tier-refuses-wasm-batch"}},
       "tier-refused",
       false},
      {"a worker's shard that runs longer than its workload",
       [&] {
         membership.citizenship = kelvo_agent::Citizenship::Worker;
         membership.curated = kelvo_agent::membership::CuratedSet{
             .manifest = {.schema_version = "kelvo.commons-workloads/1",
                          .ring = "pilot",
                          .published_at = "2026-01-01T00:00:00Z",
                          .workloads = {short_workload}},
             .manifest_sha256 = std::string(64, 'a'),
             .verified_at = std::nullopt};
       },
       {},
       {},
       "worker-refused",
       {{"cause", "worker_shard_exceeds_runtime"}},
       "tier-refused",
       false},
      {"a runner this build does not run",
       {},
       [](protocol::AssignmentGrant& grant) {
         grant.runner_digest = kelvo_agent_core::runner::collection_embed_runner_digest();
         grant.llm_model_digest = "sha256:" + std::string(64, 'e');
         grant.llm_model_size_bytes = 1024;
         grant.llm_model_kind =
             std::string(kelvo_agent_core::collection_embed_runner::COLLECTION_EMBED_MODEL_KIND);
         grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
       },
       {},
       "collection-unsupported",
       {{"cause", "build-without-lan-plane"}},
       "policy-preempted",
       false},
      {"a native tool the owner does not declare",
       [&] {
         serve_input();
         serve_module(spec);
       },
       [&](protocol::AssignmentGrant& grant) {
         grant.runner_digest = kelvo_agent_core::runner::native_batch_runner_digest();
         grant.wasm_module_digest.reset();
         grant.wasm_module_size_bytes.reset();
         grant.native_spec_digest = digest_of(spec);
         grant.native_spec_size_bytes = spec.size();
       },
       {},
       "native-tool-unavailable",
       {{"tool", "wc"}},
       "policy-preempted",
       false},
      {"an acknowledgement the hub calls superseded",
       [&] {
         serve_input();
         serve_module(module);
         hub.script({.method = "POST",
                     .path = "/v1/agent/assignments/acknowledge",
                     .status = 409,
                     .body = R"({"code":"stale_or_invalid_fence"})"});
       },
       {},
       {},
       "acknowledgement-superseded",
       {},
       std::nullopt,
       true},
      {"a grant that no longer fits the node's memory",
       {},
       {},
       [&] { sensed->memory_bytes = 1ULL << 20; },
       "grant-incompatible",
       {},
       std::nullopt,
       false},
      {"an engine that was not discovered",
       [&] { context.policy = &engine_watch; },
       [](protocol::AssignmentGrant& grant) {
         grant.runner_digest = kelvo_agent_core::runner::llm_engine_generate_runner_digest();
         grant.wasm_module_digest.reset();
         grant.wasm_module_size_bytes.reset();
         grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
         grant.llm_engine_model =
             protocol::EngineModelReference{"ollama", "llama3:8b", std::nullopt};
       },
       {},
       "engine-run-refused",
       {{"reason", "engine_not_discovered"}, {"detail", {{"engine", "ollama"}}}},
       "policy-preempted",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    services.events.clear();
    membership = {};
    sensed = capabilities();
    context.policy = nullptr;
    context.execution.reset();
    machine = state::AgentMachine{};
    ASSERT_TRUE(machine.apply(state::event::Started{node_id}));
    ASSERT_TRUE(machine.apply(state::event::SessionOpened{node_id}));
    hub.script({.method = "POST",
                .path = "/v1/agent/assignments/release",
                .status = 202,
                .body = R"({"schemaVersion":"kelvo.contracts/1","status":"released"})"});
    if (c.arrange) c.arrange();

    const auto done = accept_and_execute(grant_with(c.shape), c.between);
    ASSERT_TRUE(done) << done.error().message();
    const auto* said = services.find(c.event);
    ASSERT_NE(said, nullptr) << boost::json::serialize(boost::json::value_from(services.names()));
    EXPECT_EQ(text_at(said->fields, "assignmentId"), kAssignment);
    for (const auto& [key, value] : c.fields) {
      const auto* carried = said->fields.if_contains(key);
      ASSERT_NE(carried, nullptr) << key;
      EXPECT_EQ(*carried, value) << key;
    }
    const auto releases = requests_to("/v1/agent/assignments/release");
    if (c.released_as) {
      ASSERT_EQ(releases.size(), 1U);
      EXPECT_EQ(text_at(boost::json::parse(releases[0].body).as_object(), "reason"),
                *c.released_as);
    } else {
      EXPECT_TRUE(releases.empty());
    }
    EXPECT_EQ(requests_to("/v1/agent/assignments/acknowledge").size(), c.acknowledged ? 1U : 0U);
    EXPECT_TRUE(requests_to("/v1/agent/wasm-results").empty());
    EXPECT_FALSE(fs::exists(context.journal_path));
    EXPECT_TRUE(std::holds_alternative<state::InSession>(machine.state()));
    EXPECT_FALSE(context.execution);
  }
}

}  // namespace
