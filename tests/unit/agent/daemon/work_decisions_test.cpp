// The cycle's decisions about work, in process over fixture machines: eligibility and the
// withheld offer, the claim and its pace against the fake hub over TLS, capability refreshes,
// collection shard releases and a worker's facts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "agent/daemon/claim.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/daemon_runtime_bed.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"
#include "unit/agent/control/live_control_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace daemon = kelvo_agent::daemon;
namespace fs = std::filesystem;
using kelvo_agent::Citizenship;
using kelvo_support::Timestamp;
using kelvo_test::events_of;
using kelvo_test::names_of;
using Variables = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kClaimPath = "/v1/agent/assignments/claim";

kelvo_support::environment::EnvLookup environment_of(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// A fixture machine with declared hardware and no probe programs.
kelvo_agent::hardware::SensingSources machine(std::string_view name) {
  return kelvo_agent::hardware::SensingSources{
      environment_of({{"KELVO_OS_VERSION", "12"},
                      {"KELVO_MEMORY_BYTES", "17179869184"},
                      {"KELVO_STORAGE_AVAILABLE_BYTES", "1073741824"}}),
      kelvo_test::fixture_path("hosts/" + std::string(name)),
      kelvo_agent::hardware::CommandProbe(kelvo_agent::hardware::ProbeCommands{
          "/nonexistent/nvidia-smi", "/nonexistent/loginctl", "/nonexistent/date"}),
      [] { return std::optional<std::uint64_t>(4); }};
}

// Runs one step of the daemon on a strand to its end. The context outlives the blocking pool,
// whose threads still hold its executor for a moment after they hand work back.
template <class T>
T run_step(asio::io_context& io, std::function<kelvo_agent::Task<T>()> body) {
  io.restart();
  std::promise<T> done;
  asio::co_spawn(asio::make_strand(io), body(), [&done](const std::exception_ptr& failure, T value) {
    if (failure) {
      done.set_exception(failure);
    } else {
      done.set_value(std::move(value));
    }
  });
  io.run();
  return done.get_future().get();
}

void run_void(asio::io_context& io, std::function<kelvo_agent::Task<void>()> body) {
  run_step<int>(io, [&body]() -> kelvo_agent::Task<int> {
    co_await body();
    co_return 0;
  });
}

// A daemon's state over a private directory, a fixture machine and (optionally) the fake hub.
struct Node : kelvo_test::DaemonRuntimeBed {
  asio::io_context io;
  std::unique_ptr<daemon::DaemonRuntime> runtime;

  struct Options {
    Citizenship citizenship = Citizenship::Home;
    Variables environment = {};
    std::string hub_url = "https://127.0.0.1:9";
    std::optional<std::string> ca_pem = std::nullopt;
    bool control = false;
    std::shared_ptr<asio::thread_pool> blocking = nullptr;
  };

  explicit Node(const Options& options) {
    kelvo_test::RuntimeChoices choices{.hub_url = options.hub_url,
                                       .ca_pem = options.ca_pem,
                                       .citizenship = options.citizenship,
                                       .environment = environment_of(options.environment),
                                       .blocking = options.blocking};
    if (options.control) {
      kelvo_agent::control::ControlStateOptions control_options;
      control_options.node_id = choices.node_id;
      control_options.state_dir = root.path();
      control_options.membership = options.citizenship;
      choices.control = kelvo_agent::control::ControlState::create(std::move(control_options));
    }
    runtime = make_runtime(std::move(choices));
    runtime->sensing = machine("desktop");
  }

  // `members` follow the required ones; none writes no file.
  void policy(std::optional<std::string_view> members) const {
    const auto path = runtime->policy_path;
    if (!members) {
      fs::remove(path);
    } else {
      std::ofstream(path) << R"({"schemaVersion":"kelvo.contribution-policy/1",)" << *members
                          << "}";
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    runtime->policy.refresh(path);
  }

  void evaluate() { run_void(io, [this] { return daemon::evaluate_eligibility(*runtime); }); }
  kelvo_agent::Outcome work() {
    return run_step<kelvo_agent::Outcome>(io, [this] { return daemon::work_step(*runtime); });
  }
  std::vector<json::object> events() const { return events_of(out.str()); }
  void forget_events() { out.str(""); }
};

constexpr std::string_view kEligiblePolicy =
    R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0)";

std::size_t claims_seen(const kelvo_test::FakeHub& hub) {
  std::size_t count = 0;
  for (const auto& request : hub.requests()) {
    if (request.path == kClaimPath) ++count;
  }
  return count;
}

TEST(ClaimPace, DoublesUpToTwoMinutesAndNeverBelowTheCycle) {
  struct Case {
    std::uint64_t cycle;
    std::vector<std::uint64_t> intervals;  // from a reset, after successive empty claims
  };
  const Case cases[] = {
      {15, {15, 30, 60, 120, 120, 120}},
      {60, {60, 120, 120}},
      {100, {100, 120, 120}},
      {120, {120, 120}},
      {300, {300, 300, 300}},
      {3600, {3600, 3600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cycle);
    std::uint64_t interval = c.cycle;
    for (std::size_t i = 1; i < c.intervals.size(); ++i) {
      EXPECT_EQ(interval, c.intervals[i - 1]);
      interval = daemon::backed_off_claim_interval(interval, c.cycle);
    }
    EXPECT_EQ(interval, c.intervals.back());
  }
  // A pace that was never reset still lands inside its bounds, and doubling saturates.
  EXPECT_EQ(daemon::backed_off_claim_interval(1, 15), 15U);
  EXPECT_EQ(daemon::backed_off_claim_interval(UINT64_MAX, 15), 120U);
  const auto now = *Timestamp::parse_rfc3339("2026-12-14T10:00:00.5Z");
  EXPECT_EQ(daemon::seconds_after(now, 30).to_rfc3339(), "2026-12-14T10:00:30.5Z");
}

// Each case starts backing off at the longest interval, so only a request makes a claim due.
TEST(WorkStep, ClaimsOnlyWhenEligibleBeatAcceptedAndDueAndBacksOffAfterNothing) {
  const kelvo_test::FakeHub hub;
  struct Case {
    const char* name;
    std::optional<std::string_view> policy;
    bool beat_accepted;
    bool hub_requested;
    bool control_requested;
    int claim_status;
    std::size_t claims;
    std::uint64_t interval;
    bool hub_request_left;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"hub request", kEligiblePolicy, true, true, false, 204, 1, 30, false, {}},
      {"failed claim counts as empty",
       kEligiblePolicy,
       true,
       true,
       false,
       503,
       1,
       30,
       false,
       {"claim-unavailable"}},
      {"control request leaves the hub's for later",
       kEligiblePolicy,
       true,
       true,
       true,
       204,
       1,
       30,
       true,
       {}},
      {"not due without a request", kEligiblePolicy, true, false, false, 204, 0, 120, false, {}},
      {"rejected beat takes the request but claims nothing",
       kEligiblePolicy,
       false,
       true,
       false,
       204,
       0,
       15,
       false,
       {}},
      {"ineligible keeps the request pending",
       std::nullopt,
       true,
       true,
       false,
       204,
       0,
       120,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.reset();
    hub.script({.method = "POST",
                .path = std::string(kClaimPath),
                .status = c.claim_status,
                .body = c.claim_status == 204 ? "" : R"({"code":"hub_unavailable"})"});
    Node node({.hub_url = hub.base_url(), .ca_pem = hub.ca_pem(), .control = true});
    auto& runtime = *node.runtime;
    node.policy(c.policy);
    node.evaluate();
    node.forget_events();
    runtime.session_held = true;
    runtime.beat_accepted = c.beat_accepted;
    runtime.hub_claim_requested = c.hub_requested;
    if (c.control_requested) runtime.control->set_flag(kelvo_agent::control::RequestFlag::Claim);
    runtime.claim_interval_seconds = 120;
    runtime.next_claim_at = daemon::seconds_after(Timestamp::now(), 120);
    const auto before = Timestamp::now();

    ASSERT_TRUE(node.work());
    EXPECT_EQ(claims_seen(hub), c.claims);
    EXPECT_EQ(runtime.claim_interval_seconds, c.interval);
    EXPECT_EQ(runtime.hub_claim_requested, c.hub_request_left);
    EXPECT_EQ(names_of(node.events()), c.events) << node.out.str();
    if (c.claims == 1) {
      EXPECT_GE(runtime.next_claim_at, daemon::seconds_after(before, c.interval));
      for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.header("Authorization"),
                  "Bearer " + kelvo_test::device_credential_text());
      }
    }
    if (c.claim_status == 503) {
      EXPECT_NE(std::string(node.events().at(0).at("error").as_string()).find("503"),
                std::string::npos)
          << node.out.str();
    }
    // The next cycle, with no new request, claims nothing more.
    runtime.hub_claim_requested = false;
    ASSERT_TRUE(node.work());
    EXPECT_EQ(claims_seen(hub), c.claims);
  }
}

TEST(WorkStep, AStopBeforeTheClaimAsksNothingAndBacksOff) {
  const kelvo_test::FakeHub hub;
  hub.script({.method = "POST", .path = std::string(kClaimPath), .status = 204});
  Node node({.hub_url = hub.base_url(), .ca_pem = hub.ca_pem()});
  node.policy(kEligiblePolicy);
  node.evaluate();
  auto& runtime = *node.runtime;
  runtime.session_held = runtime.beat_accepted = true;
  node.stop.signal_stop(kelvo_agent::Clock::now());
  ASSERT_TRUE(node.work());
  EXPECT_EQ(claims_seen(hub), 0U);
  EXPECT_EQ(runtime.claim_interval_seconds, 30U);
}

TEST(Eligibility, EachChangeOfTheTextIsReportedOnceAndMakesAClaimDue) {
  struct Step {
    const char* machine;
    std::optional<std::string_view> policy;
    std::optional<std::string> event;  // the state reported, none when silent
  };
  const std::vector<Step> steps = {
      {"desktop", kEligiblePolicy, "eligible"},
      {"desktop", kEligiblePolicy, std::nullopt},
      {"laptop",
       R"("enabled":true,"idleSeconds":0,"onlyOnAc":true,"minBatteryPercent":0)",
       "ineligible:on-battery"},
      {"laptop",
       R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":60)",
       "ineligible:battery-low"},
      {"hot", kEligiblePolicy, "ineligible:thermal-throttled"},
      {"desktop", R"("enabled":false,"idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0)",
       "ineligible:policy-disabled"},
      {"desktop", std::nullopt, "ineligible:policy-missing"},
      {"desktop", std::nullopt, std::nullopt},
      {"desktop",
       R"("enabled":true,"idleSeconds":60,"onlyOnAc":false,"minBatteryPercent":0)",
       "ineligible:idle-unknown"},
      {"desktop",
       R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,)"
       R"("activeHours":{"start":"09:00","end":"17:00"})",
       "ineligible:local-time-unknown"},
  };
  Node node({.control = true});
  auto& runtime = *node.runtime;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.machine) + " " + std::string(step.policy.value_or("none")));
    node.forget_events();
    runtime.sensing = machine(step.machine);
    node.policy(step.policy);
    runtime.claim_interval_seconds = 120;
    const auto later = daemon::seconds_after(Timestamp::now(), 120);
    runtime.next_claim_at = later;
    node.evaluate();
    const auto events = node.events();
    const auto snapshot = runtime.control->snapshot();
    EXPECT_EQ(snapshot.eligibility, runtime.eligibility_text);
    if (!step.event) {
      EXPECT_TRUE(events.empty()) << node.out.str();
      EXPECT_EQ(runtime.claim_interval_seconds, 120U);
      EXPECT_EQ(runtime.next_claim_at, later);
      continue;
    }
    ASSERT_EQ(events.size(), 1U) << node.out.str();
    EXPECT_EQ(events[0].at("state"), json::value(*step.event));
    EXPECT_EQ(runtime.eligibility_text, *step.event);
    EXPECT_EQ(runtime.ineligible_label.has_value(), *step.event != "eligible");
    EXPECT_TRUE(events[0].at("idleSeconds").is_null());
    EXPECT_EQ(events[0].at("onAc"), std::string_view(step.machine) != "laptop");
    EXPECT_EQ(events[0].at("thermalNominal"), std::string_view(step.machine) != "hot");
    EXPECT_EQ(runtime.claim_interval_seconds, 15U);
    EXPECT_LE(runtime.next_claim_at, Timestamp::now());
    EXPECT_EQ(snapshot.policy_status, step.policy ? "loaded" : "missing");
    EXPECT_EQ(snapshot.policy.has_value(), step.policy.has_value());
  }
}

TEST(Eligibility, AWorkerWithholdsItsOfferWhileItsHomeWorksAndReleasesInsteadOfClaiming) {
  const kelvo_test::FakeHub hub;
  hub.script({.method = "POST", .path = std::string(kClaimPath), .status = 204});
  kelvo_test::LiveControlServer home;
  Node node({.citizenship = Citizenship::Worker,
             .environment = {{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", home.path().string()}},
             .hub_url = hub.base_url(),
             .ca_pem = hub.ca_pem(),
             .control = true,
             .blocking = std::make_shared<asio::thread_pool>(1)});
  node.policy(kEligiblePolicy);
  auto& runtime = *node.runtime;
  const auto assignment = *kelvo_support::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

  struct Turn {
    bool home_works;
    std::vector<std::string> events;
  };
  const std::vector<Turn> turns = {
      {false, {"eligibility"}},
      {true, {"offer-withheld"}},
      {true, {}},
      {false, {"offer-restored"}},
  };
  for (const Turn& turn : turns) {
    home.state().update([&](kelvo_agent::control::ControlSnapshot& snapshot) {
      snapshot.executing_assignment_id =
          turn.home_works ? std::optional(assignment) : std::nullopt;
    });
    node.forget_events();
    node.evaluate();
    runtime.session_held = runtime.beat_accepted = true;
    runtime.hub_claim_requested = true;
    ASSERT_TRUE(node.work());
    const auto events = node.events();
    EXPECT_EQ(names_of(events), turn.events) << node.out.str();
    if (!events.empty() && events[0].at("event") == "offer-withheld") {
      EXPECT_EQ(events[0].at("cause"), "home-membership-holds-work");
      EXPECT_EQ(events[0].at("homeExecutingAssignmentId"), json::value(assignment.to_string()));
    }
    // Withheld, the step releases instead of claiming and leaves the request for later.
    EXPECT_EQ(runtime.hub_claim_requested, turn.home_works);
    const auto view = runtime.control->snapshot().membership;
    EXPECT_EQ(view.at("offer"), turn.home_works ? "withheld" : "open");
  }
  // Claims only on the two turns the home daemon was idle.
  EXPECT_EQ(claims_seen(hub), 2U);
}

// The guest's own policy wants 60 idle seconds; the home daemon above it asks for more or less.
TEST(Eligibility, AGuestAdoptsTheStricterIdleRuleOfItsHome) {
  const kelvo_test::TempDir bin;
  const auto loginctl = bin.path() / "loginctl";
  std::ofstream(loginctl) << "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "list-sessions) echo '1 1000 owner seat0 tty2' ;;\n"
                             "show-session) echo IdleHint=yes; "
                             "echo IdleSinceHint=$(( $(date +%s) - 120 ))000000 ;;\n"
                             "esac\n";
  fs::permissions(loginctl, fs::perms::owner_all, fs::perm_options::replace);
  kelvo_test::LiveControlServer home;
  Node node({.citizenship = Citizenship::Guest,
             .environment = {{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", home.path().string()}},
             .blocking = std::make_shared<asio::thread_pool>(1)});
  node.runtime->sensing.commands = kelvo_agent::hardware::CommandProbe(
      kelvo_agent::hardware::ProbeCommands{"/nonexistent/nvidia-smi", loginctl.string(),
                                           "/nonexistent/date"});
  node.policy(R"("enabled":true,"idleSeconds":60,"onlyOnAc":false,"minBatteryPercent":0)");
  struct Turn {
    std::uint64_t home_idle;
    const char* text;
  };
  for (const Turn turn : {Turn{300, "ineligible:not-idle"}, Turn{100, "eligible"}}) {
    SCOPED_TRACE(turn.home_idle);
    home.state().update([&turn](kelvo_agent::control::ControlSnapshot& snapshot) {
      kelvo_agent::contribution::ContributionPolicy policy;
      policy.schema_version = "kelvo.contribution-policy/1";
      policy.enabled = true;
      policy.idle_seconds = turn.home_idle;
      snapshot.policy = policy;
      snapshot.policy_status = "loaded";
    });
    node.evaluate();
    EXPECT_EQ(node.runtime->eligibility_text, turn.text);
    ASSERT_TRUE(node.runtime->host_readings.idle_seconds);
    EXPECT_GE(*node.runtime->host_readings.idle_seconds, 120U);
    ASSERT_TRUE(node.runtime->membership.effective_rails);
    EXPECT_EQ(node.runtime->membership.effective_rails->idle_seconds,
              std::max<std::uint64_t>(60, turn.home_idle));
  }
}

// A higher daemon that never answers holds the observation for its whole wait; the daemon's
// own task must stay free meanwhile, since the stop and the control socket are heard there.
TEST(Eligibility, AStalledHigherDaemonDoesNotHoldTheDaemonsTask) {
  const kelvo_test::TempDir sockets;
  const auto stalled_path = sockets.path() / "higher.sock";
  const kelvo_support::UniqueFd stalled(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stalled_path.c_str());
  ASSERT_EQ(::bind(stalled.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stalled.get(), 4), 0);

  Node node({.citizenship = Citizenship::Guest,
             .environment = {{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", stalled_path.string()}},
             .blocking = std::make_shared<asio::thread_pool>(1)});
  node.policy(kEligiblePolicy);
  bool evaluated = false;
  std::optional<bool> evaluated_at_tick;
  asio::co_spawn(
      asio::make_strand(node.io),
      [&]() -> kelvo_agent::Task<void> {
        co_await daemon::evaluate_eligibility(*node.runtime);
        evaluated = true;
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(node.io),
      [&]() -> kelvo_agent::Task<void> {
        co_await kelvo_agent::sleep_for(std::chrono::milliseconds(200));
        evaluated_at_tick = evaluated;
      },
      asio::detached);
  node.io.run();
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(evaluated_at_tick, false);
  // An unanswering daemon neither withholds the offer nor tightens the rules.
  EXPECT_EQ(node.runtime->eligibility_text, "eligible");
  EXPECT_FALSE(node.runtime->membership.withheld_cause);
  ASSERT_EQ(node.runtime->membership.higher.size(), 1U);
  EXPECT_TRUE(node.runtime->membership.higher[0].error);
}

TEST(CollectionReleases, OnlyTheExactDigestFormNamesAShardFile) {
  Node node({});
  auto& runtime = *node.runtime;
  const auto shards = runtime.state_dir / "collection-shards";
  fs::create_directory(shards);
  const std::string kept_a(64, 'a');
  const std::string upper(64, 'B');
  const std::string kept_c(64, 'c');
  for (const auto& name : {kept_a, upper, kept_c}) std::ofstream(shards / (name + ".shard")) << "s";
  std::ofstream(runtime.state_dir / "x") << "outside";
  std::ofstream(runtime.state_dir / "x.shard") << "outside";

  const auto source = *kelvo_support::Uuid::parse("33333333-3333-4333-8333-333333333333");
  struct Release {
    std::string digest;
    bool found;
  };
  const std::vector<Release> releases = {
      {"sha256:" + kept_a, true},
      {"../x", false},
      {"sha256:../x", false},
      {"sha256:" + upper, false},
      {"sha256:sha256:" + kept_c, false},
      {kept_c, false},
      {"sha256:" + std::string(64, 'd'), false},
      {"sha256:" + kept_a, false},
  };
  for (std::uint32_t i = 0; i < releases.size(); ++i) {
    runtime.collection_releases.push_back({source, i, releases[i].digest});
  }
  run_void(node.io, [&] { return daemon::release_collection_shards(runtime); });

  const auto events = node.events();
  ASSERT_EQ(events.size(), releases.size()) << node.out.str();
  for (std::uint32_t i = 0; i < releases.size(); ++i) {
    SCOPED_TRACE(releases[i].digest);
    EXPECT_EQ(events[i].at("event"), "collection-shard-released");
    EXPECT_EQ(events[i].at("sourceId"), json::value(source.to_string()));
    EXPECT_EQ(events[i].at("shardIndex"), i);
    EXPECT_EQ(events[i].at("shardFileSha256"), json::value(releases[i].digest));
    EXPECT_EQ(events[i].at("found"), releases[i].found);
  }
  EXPECT_FALSE(fs::exists(shards / (kept_a + ".shard")));
  EXPECT_TRUE(fs::exists(shards / (upper + ".shard")));
  EXPECT_TRUE(fs::exists(shards / (kept_c + ".shard")));
  EXPECT_TRUE(fs::exists(runtime.state_dir / "x"));
  EXPECT_TRUE(fs::exists(runtime.state_dir / "x.shard"));
  EXPECT_TRUE(runtime.collection_releases.empty());
  // The storage view is accounted once, after the whole list.
  ASSERT_TRUE(runtime.storage.usage.has_value());
  EXPECT_TRUE(runtime.storage.accounted_at.has_value());
}

TEST(Capabilities, ConsentChangesSenseAgainAndAdvertiseWaitsForEligibility) {
  namespace runner = kelvo_agent_core::runner;
  Node node({.control = true});
  auto& runtime = *node.runtime;
  const auto lists = [&runtime](const std::string& digest) {
    const auto& digests = runtime.capabilities->certified_runner_digests;
    return std::find(digests.begin(), digests.end(), digest) != digests.end();
  };

  // Nothing held and nothing wanted: no sensing.
  run_void(node.io, [&] { return daemon::check_native_consent(runtime); });
  EXPECT_FALSE(runtime.capabilities);
  node.policy(std::string(kEligiblePolicy) + R"(,"nativeJobs":true)");
  run_void(node.io, [&] { return daemon::check_native_consent(runtime); });
  ASSERT_TRUE(runtime.capabilities);
  EXPECT_TRUE(lists(runner::native_batch_runner_digest()));
  const auto sensed_at = runtime.capabilities_sensed_at;
  EXPECT_TRUE(runtime.control->snapshot().capabilities.is_object());
  run_void(node.io, [&] { return daemon::check_native_consent(runtime); });
  EXPECT_EQ(runtime.capabilities_sensed_at, sensed_at);
  // A vector listing the collection runner is replaced.
  runtime.capabilities->certified_runner_digests.push_back(
      runner::collection_embed_runner_digest());
  run_void(node.io, [&] { return daemon::check_native_consent(runtime); });
  EXPECT_FALSE(lists(runner::collection_embed_runner_digest()));
  EXPECT_TRUE(node.events().empty()) << node.out.str();

  // Both requests while the host is busy: one sensing, then the deferral in every such cycle.
  runtime.control->set_flag(kelvo_agent::control::RequestFlag::CapabilityRescan);
  runtime.control->set_flag(kelvo_agent::control::RequestFlag::Advertise);
  runtime.ineligible_label = "not-idle";
  run_void(node.io, [&] { return daemon::rescan_and_advertise(runtime); });
  run_void(node.io, [&] { return daemon::rescan_and_advertise(runtime); });
  const auto events = node.events();
  const std::vector<std::string> expected{"capabilities-refreshed", "advertise-requested",
                                          "advertise-deferred", "advertise-deferred"};
  EXPECT_EQ(names_of(events), expected) << node.out.str();
  EXPECT_EQ(events.at(0).at("trigger"), "confirm-and-advertise");
  EXPECT_EQ(events.at(2).at("reason"), "not-idle");
  EXPECT_EQ(runtime.control->snapshot().advertise,
            json::value(json::object{{"phase", "deferred"},
                                     {"reason", "not-idle"},
                                     {"note", "advertises at the next eligible heartbeat"}}));
  EXPECT_TRUE(runtime.advertise_requested);

  // A sensing failure keeps the held vector.
  node.forget_events();
  const auto held = runtime.capabilities;
  runtime.sensing.environment = environment_of({});
  runtime.control->set_flag(kelvo_agent::control::RequestFlag::CapabilityRescan);
  runtime.ineligible_label.reset();
  run_void(node.io, [&] { return daemon::rescan_and_advertise(runtime); });
  EXPECT_EQ(names_of(node.events()), std::vector<std::string>{"capabilities-unavailable"});
  EXPECT_EQ(runtime.capabilities, held);
}

TEST(MembershipFacts, AWorkerFetchesItsManifestOffTheDaemonsTaskAndAHomeNever) {
  const std::string manifest =
      R"({"schemaVersion":"kelvo.commons-workloads/1","ring":"pilot","publishedAt":"p",)"
      R"("workloads":[]})";
  for (const Citizenship citizenship : {Citizenship::Worker, Citizenship::Home}) {
    SCOPED_TRACE(static_cast<int>(citizenship));
    Node node({.citizenship = citizenship,
               .environment = {{"KELVO_UPDATE_RING", "edge"}},
               .blocking = std::make_shared<asio::thread_pool>(1)});
    auto& runtime = *node.runtime;
    std::vector<std::string> targets;
    std::vector<std::thread::id> readers;
    runtime.read_lane = [&](const fs::path&, std::string_view target) -> kelvo_agent::LaneOutcome {
      targets.emplace_back(target);
      readers.push_back(std::this_thread::get_id());
      return manifest;
    };
    for (const std::uint64_t cycle : {1U, 2U, 5U}) {
      runtime.cycle_count = cycle;
      run_void(node.io, [&] { return daemon::refresh_membership_facts(runtime); });
    }
    if (citizenship == Citizenship::Home) {
      EXPECT_TRUE(targets.empty());
      EXPECT_TRUE(node.events().empty());
      continue;
    }
    // The first cycle and the fifth.
    const std::vector<std::string> expected(2, "channels/edge/all/all/commons-workloads.json");
    EXPECT_EQ(targets, expected);
    for (const auto& id : readers) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(names_of(node.events()), std::vector<std::string>{"curated-source-loaded"});
    ASSERT_TRUE(runtime.membership.curated);
    // The hub cannot be reached: both facts fail, and say so.
    ASSERT_TRUE(runtime.membership.facts_error);
    EXPECT_TRUE(runtime.membership.facts_error->starts_with("pool-stats: "));
    EXPECT_NE(runtime.membership.facts_error->find("; credits: "), std::string::npos);
  }
}

}  // namespace
