// The daemon frame in process: the cycle length and its jitter, the event line, the halted
// daemon and a failed exec, with scripted services in place of the real ones.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/base/control_receipts.hpp"
#include "agent/base/daemon_receipt.hpp"
#include "agent/control/control.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "agent/lanes/halt.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/daemon_runtime_bed.hpp"
#include "support/fixture.hpp"
#include "support/hub_access.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace daemon = kelvo_agent::daemon;
using namespace std::chrono_literals;
using kelvo_agent::Outcome;
using kelvo_test::events_of;
using kelvo_test::names_of;

// Runs one daemon coroutine on a strand until it ends; with `stop_after`, a stop comes then.
Outcome run_on_strand(std::function<kelvo_agent::Task<Outcome>()> body,
                      const kelvo_agent::StopObjects* stop = nullptr,
                      std::chrono::milliseconds stop_after = 0ms) {
  asio::io_context io;
  std::promise<Outcome> done;
  asio::co_spawn(asio::make_strand(io), body(),
                 [&done](const std::exception_ptr& failure, Outcome outcome) {
                   if (failure) {
                     done.set_exception(failure);
                   } else {
                     done.set_value(std::move(outcome));
                   }
                 });
  std::thread stopper;
  if (stop != nullptr) {
    stopper = std::thread([stop, stop_after] {
      std::this_thread::sleep_for(stop_after);
      stop->signal_stop(kelvo_agent::Clock::now());
    });
  }
  io.run();
  if (stopper.joinable()) stopper.join();
  return done.get_future().get();
}

TEST(DaemonCycleSeconds, ReadsTheCycleLength) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> seconds;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, 15, nullptr},
      {"+15", 15, nullptr},
      {"3600", 3600, nullptr},
      {"14", std::nullopt, "KELVO_RUN_CYCLE_SECONDS must be from 15 through 3600"},
      {"3601", std::nullopt, "KELVO_RUN_CYCLE_SECONDS must be from 15 through 3600"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "cannot parse integer from empty string"},
      {"-15", std::nullopt, "invalid digit found in string"},
      {" 15", std::nullopt, "invalid digit found in string"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("<absent>")));
    const auto read = kelvo_agent::daemon_cycle_seconds(c.text);
    if (c.seconds) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *c.seconds);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(DaemonCycleSeconds, JitterStaysWithinAFifthAndTruncatesTowardZero) {
  struct Case {
    std::uint64_t cycle;
    std::uint8_t byte;
    std::uint64_t delay;
  };
  const Case cases[] = {{15, 0, 12},      {15, 40, 18},  {15, 13, 14}, {15, 20, 15},
                        {15, 41, 12},     {60, 0, 48},   {60, 40, 72}, {3600, 0, 2880},
                        {3600, 40, 4320}, {15, 255, 14}, {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cycle) + "/" + std::to_string(c.byte));
    EXPECT_EQ(kelvo_agent::cycle_delay_seconds(c.cycle, c.byte), c.delay);
  }
}

TEST(DaemonReceipt, KeepsTheRecordInBothRingsBeforeTheLineAndSurvivesAClosedOutput) {
  std::ostringstream out;
  const kelvo_agent::EventSink sink(out);
  auto ring = std::make_shared<kelvo_agent::ReceiptRing>();
  sink.install_ring(ring);
  std::vector<json::object> observed;
  sink.observe_diagnostics([&](const json::object& record) {
    observed.push_back(record);
    // The line is written only after both rings hold the record.
    EXPECT_EQ(out.str().find(std::string(record.at("event").as_string())), std::string::npos);
  });
  sink("started", {{"Zeta", 1}, {"cycleSeconds", 15}});
  sink("policy", json::object{});
  EXPECT_EQ(out.str(),
            "{\"Zeta\":1,\"cycleSeconds\":15,\"event\":\"started\",\"schemaVersion\":"
            "\"kelvo.agent-contribution-daemon/1\"}\n"
            "{\"event\":\"policy\",\"schemaVersion\":\"kelvo.agent-contribution-daemon/1\"}\n");
  EXPECT_EQ(ring->entries().size(), 2U);
  EXPECT_EQ(observed.size(), 2U);

  out.setstate(std::ios::badbit);
  sink("one", json::object{});
  sink("two", json::object{});
  EXPECT_EQ(ring->entries().size(), 4U);
  EXPECT_TRUE(out.good());
  EXPECT_NE(out.str().find("\"two\""), std::string::npos);
}

// ---- halted daemon -------------------------------------------------------------------------

using LaneAnswer = std::expected<kelvo_agent::halt::LaneRead, kelvo_agent::halt::HaltReadError>;

LaneAnswer lane_answer(std::uint64_t sequence, bool halted, kelvo_agent::halt::Verdict verdict) {
  kelvo_agent::halt::HaltDocument document;
  document.schema_version = "kelvo.halt/1";
  document.sequence = sequence;
  document.issued_at = "2026-12-01T00:00:00Z";
  document.halted = halted;
  document.reason = "a fault";
  document.match = {.versions = {"0.1.49"}, .platforms = {"linux"}};
  return kelvo_agent::halt::LaneRead{.document = std::move(document), .verdict = verdict};
}

// The lane behind the halt seam answers from a script; the last answer repeats. Reads run on
// threads of their own and may outlive a stop, so the script is shared with them.
struct ScriptedLane {
  struct Script {
    std::mutex mutex;
    std::vector<LaneAnswer> answers;
    std::size_t next = 0;
    // Stopped once the second read is served, so a case never depends on how fast reads come.
    std::optional<kelvo_agent::StopObjects> stop;
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();

  explicit ScriptedLane(std::vector<LaneAnswer> answers,
                        std::optional<kelvo_agent::StopObjects> stop = std::nullopt) {
    script->answers = std::move(answers);
    script->stop = std::move(stop);
  }

  std::size_t reads() const {
    const std::lock_guard lock(script->mutex);
    return script->next;
  }

  daemon::HaltServices services() const {
    daemon::HaltServices halt = daemon::DaemonSeams::stand_in().halt;
    halt.hooks = [script = script](const std::filesystem::path&, std::string_view,
                                   kelvo_agent::Emit emit, std::function<void()> disarm) {
      kelvo_agent::halt::HaltHooks hooks;
      hooks.emit = std::move(emit);
      hooks.disarm = std::move(disarm);
      hooks.lane = [script](std::optional<std::uint64_t>) -> kelvo_agent::halt::ReadLane {
        return [script](const std::atomic<bool>&) {
          const std::lock_guard lock(script->mutex);
          LaneAnswer answer = script->answers.at(std::min(script->next, script->answers.size() - 1));
          ++script->next;
          if (script->next == 2 && script->stop)
            script->stop->signal_stop(kelvo_agent::Clock::now());
          return answer;
        };
      };
      return hooks;
    };
    return halt;
  }
};

// Where a halt state cannot be written: a file stands where the directory should be.
std::filesystem::path unwritable_directory(const kelvo_test::TempDir& root) {
  const auto file = root.path() / "not-a-directory";
  std::ofstream(file) << "x";
  return file;
}

TEST(HaltedDaemon, LeavesOnAStopOrAStoredLift) {
  using kelvo_agent::halt::Verdict;
  const LaneAnswer lift = lane_answer(8, false, Verdict::DoesNotHaltThisInstall);
  const LaneAnswer same_sequence_lift = lane_answer(7, false, Verdict::DoesNotHaltThisInstall);
  const LaneAnswer unread = std::unexpected(kelvo_agent::halt::HaltReadError{
      kelvo_agent::halt::HaltReadKind::Failed, "the lane did not answer within 20 s"});
  struct Case {
    const char* name;
    LaneAnswer answer;
    bool store_fails;
    bool start_again;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"stopped while reading nothing new",
       same_sequence_lift,
       false,
       false,
       {"started-halted", "shutdown"}},
      {"lift stored", lift, false, true, {"started-halted", "halt-lifted"}},
      {"lift not stored stays halted",
       lift,
       true,
       false,
       {"started-halted", "halt-lifted", "shutdown"}},
      {"one report for a repeated read error",
       unread,
       false,
       false,
       {"started-halted", "halt-unread", "shutdown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kelvo_test::TempDir root;
    const kelvo_agent::StopObjects stop;
    const ScriptedLane lane({c.answer}, stop);
    auto seams = daemon::DaemonSeams::stand_in();
    seams.halt = lane.services();
    std::ostringstream out;
    const auto held = kelvo_agent::halt::HaltState::applied(
        lane_answer(7, true, Verdict::HaltsThisInstall)->document, true, "0.1.49", "then");
    const auto state_dir = c.store_fails ? unwritable_directory(root) : root.path();
    daemon::HaltedInputs inputs{.seams = seams,
                                .events = kelvo_agent::EventSink(out),
                                .current = held,
                                .sleep = 1ms,
                                .state_dir = state_dir,
                                .stop = stop,
                                .control = nullptr};
    const auto outcome = run_on_strand([&] { return daemon::run_halted(inputs); });
    const auto events = events_of(out.str());
    auto names = names_of(events);
    EXPECT_GE(lane.reads(), c.start_again ? 1U : 2U);
    // A lift that cannot be stored is reported on every re-read until the stop.
    if (c.store_fails) names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names, c.events) << out.str();
    if (c.start_again) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().is_start_again());
      EXPECT_EQ(outcome.error().display(), "the signed stop was lifted: starting again to resume");
      EXPECT_EQ(events.back().at("stored"), true);
      EXPECT_TRUE(events.back().at("error").is_null());
      const auto kept = kelvo_agent::halt::load_state(root.path());
      ASSERT_TRUE(kept && *kept);
      EXPECT_FALSE((*kept)->halted);
      EXPECT_EQ((*kept)->sequence, 8U);
    } else {
      EXPECT_TRUE(outcome.has_value());
      EXPECT_EQ(events.back().at("halted"), true);
      EXPECT_EQ(events.back().at("sequence"), 7);
    }
    if (c.store_fails) {
      EXPECT_EQ(events.at(1).at("stored"), false);
      EXPECT_TRUE(events.at(1).at("error").is_string());
    }
  }
}

// ---- the cycle -----------------------------------------------------------------------------

// The desktop fixture tree with no probe programs, so the eligibility step reads no real host.
kelvo_agent::hardware::SensingSources desktop_machine() {
  kelvo_agent::hardware::SensingSources sources;
  sources.root = kelvo_test::fixture_path("hosts/desktop");
  sources.commands = kelvo_agent::hardware::CommandProbe(kelvo_agent::hardware::ProbeCommands{
      "/nonexistent/nvidia-smi", "/nonexistent/loginctl", "/nonexistent/date"});
  return sources;
}

// Remembers what the drain-cause watch held each time the doors were asked to bind or unbind.
class RecordingDoors final : public daemon::LocalDoors {
 public:
  explicit RecordingDoors(std::vector<std::string>& calls, const daemon::DrainSignals& signals)
      : calls_(calls), signals_(signals) {}
  kelvo_agent::Task<void> reconcile(const kelvo_agent::contribution::PolicyState&) override {
    calls_.push_back(std::string("bind:") + cause());
    co_return;
  }
  kelvo_agent::Task<void> unbind() override {
    calls_.push_back(std::string("unbind:") + cause());
    co_return;
  }

 private:
  std::string cause() const {
    const auto held = signals_.cause();
    return held ? std::string(daemon::drain_cause_text(*held)) : "none";
  }
  std::vector<std::string>& calls_;
  daemon::DrainSignals signals_;
};

// A runtime over the bed's directory, scripted services and the desktop tree.
std::unique_ptr<daemon::DaemonRuntime> frame_runtime(kelvo_test::DaemonRuntimeBed& bed,
                                                     std::string hub_url = "https://127.0.0.1:9") {
  auto runtime = bed.make_runtime(
      {.hub_url = std::move(hub_url), .control_socket_path = bed.root.path() / "control.sock"});
  runtime->sensing = desktop_machine();
  return runtime;
}

TEST(DaemonDrain, BudgetCountsFromTheSignalAndEveryStepIsBounded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds signal_ago;
    // With a session the farewell waits for the hub, which a spent budget never allows.
    bool session_open;
    bool foreign_journal;
    daemon::DrainCause cause;
    std::vector<std::string> events;
    std::vector<std::string> timed_out;
  };
  const std::vector<Case> cases = {
      {"quick steps",
       0s,
       false,
       false,
       daemon::DrainCause::Stopping,
       {"draining", "farewell-skipped", "control-socket-unbound", "drain-complete"},
       {}},
      {"no session needs no wait",
       12s,
       false,
       false,
       daemon::DrainCause::Stopping,
       {"draining", "farewell-skipped", "control-socket-unbound", "drain-complete"},
       {}},
      // The hub steps end where the budget less the local reserve ends: the local steps after
      // them have that reserve, and the drain ends within the budget.
      {"budget nearly spent",
       9'000ms,
       true,
       false,
       daemon::DrainCause::Stopping,
       {"draining", "shutdown-deadline-exceeded", "control-socket-unbound", "drain-complete"},
       {"farewell"}},
      {"budget spent before the drain",
       12s,
       true,
       false,
       daemon::DrainCause::Stopping,
       {"draining", "shutdown-deadline-exceeded", "control-socket-unbound", "drain-complete"},
       {"farewell"}},
      {"restart keeps the control socket",
       12s,
       true,
       false,
       daemon::DrainCause::Restarting,
       {"draining", "shutdown-deadline-exceeded", "drain-complete"},
       {"farewell"}},
      {"journal of another node ends the drain",
       0s,
       false,
       true,
       daemon::DrainCause::Stopping,
       {"draining"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::DaemonRuntimeBed fixture;
    if (c.foreign_journal) {
      std::filesystem::copy_file(kelvo_test::fixture_path("journal/ready_to_submit.json"),
                                 fixture.root.path() / "journal.json");
      std::filesystem::permissions(
          fixture.root.path() / "journal.json",
          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace);
    }
    fixture.stop.signal_instant->set(kelvo_agent::Clock::now() - c.signal_ago);
    // A hub that takes the connection and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto runtime =
        frame_runtime(fixture, "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    if (c.session_open) {
      runtime->session = kelvo_agent_core::protocol::AgentSession{
          .schema_version = "kelvo.contracts/1",
          .session_id = *kelvo_support::Uuid::parse("33333333-3333-4333-8333-333333333333"),
          .expires_at = kelvo_support::Timestamp::from_unix(
              kelvo_support::Timestamp::now().unix_seconds() + 3600)};
      runtime->capabilities = kelvo_agent_core::protocol::CapabilityVector{};
    }
    const auto began = std::chrono::steady_clock::now();
    const auto outcome = run_on_strand([&] { return runtime->drain(c.cause); });
    ::close(silent);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    const auto events = events_of(fixture.out.str());
    EXPECT_EQ(names_of(events), c.events) << fixture.out.str();
    EXPECT_EQ(events.at(0).at("cause").as_string(), daemon::drain_cause_text(c.cause));
    if (c.foreign_journal) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().display(), "the work journal belongs to a different node");
      continue;
    }
    ASSERT_TRUE(outcome.has_value());
    const auto& complete = events.back();
    json::array timed_out;
    for (const auto& step : c.timed_out) timed_out.emplace_back(step);
    EXPECT_EQ(complete.at("stepsTimedOut"), timed_out);
    const auto since = complete.at("sinceSignalMilliseconds").to_number<std::int64_t>();
    EXPECT_GE(since, c.signal_ago.count());
    if (c.signal_ago < 10s) {
      EXPECT_LE(since, 10'000);
    }
    EXPECT_EQ(fixture.drain_signals.cause(), c.cause);
  }
}

// Resuming revocations commits the app-operation journal: the cycle runs it on the blocking
// pool, never on the thread that runs the daemon's io.
TEST(DaemonCycle, RevocationsResumeOnTheBlockingPool) {
  kelvo_test::DaemonRuntimeBed bed;
  std::vector<std::thread::id> resumed_on;
  bed.seams.resume_app_registry_revocations = [&](kelvo_agent::control::ControlState&) {
    resumed_on.push_back(std::this_thread::get_id());
  };
  bed.seams.updates.tick = [&](const daemon::UpdateTick&, kelvo_agent::control::ControlState*)
      -> kelvo_agent::Task<std::optional<kelvo_agent::updater::ExecRequest>> {
    bed.stop.signal_stop(kelvo_agent::Clock::now());
    co_return std::nullopt;
  };
  kelvo_agent::control::ControlStateOptions options;
  options.state_dir = bed.root.path();
  auto blocking = std::make_shared<asio::thread_pool>(1);
  auto made = bed.make_runtime(
      {.control = kelvo_agent::control::ControlState::create(options), .blocking = blocking});
  made->sensing = desktop_machine();

  const auto outcome = run_on_strand([&] { return daemon::run_cycle(*made); });
  blocking->join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_EQ(resumed_on.size(), 1U) << bed.out.str();
  EXPECT_NE(resumed_on[0], std::this_thread::get_id());
}

TEST(DaemonCycle, FailedExecTakesBackTheDrainAndALaterStopDrainsAgain) {
  kelvo_test::DaemonRuntimeBed bed;
  int ticks = 0;
  std::vector<std::string> exec_failures;
  std::vector<std::string> door_calls;
  std::vector<std::optional<daemon::DrainCause>> cause_at_next_tick;
  // The first tick asks for the exec; the next cycle's tick sees what the doors see, then stops.
  bed.seams.updates.tick = [&](const daemon::UpdateTick&, kelvo_agent::control::ControlState*)
      -> kelvo_agent::Task<std::optional<kelvo_agent::updater::ExecRequest>> {
    if (ticks++ > 0) {
      cause_at_next_tick.push_back(bed.drain_signals.cause());
      bed.stop.signal_stop(kelvo_agent::Clock::now());
      co_return std::nullopt;
    }
    co_return kelvo_agent::updater::ExecRequest{.into = "/nonexistent/lumaveste-agent",
                                                .version = "0.1.50",
                                                .release_sequence = 9,
                                                .launched_via = "update-restart"};
  };
  bed.seams.updates.exec_failed = [&](std::string_view message) {
    exec_failures.emplace_back(message);
  };
  auto made = bed.make_runtime(
      {// The shortest wait, so the second cycle comes within a second.
       .cycle_seconds = 1,
       .doors = std::make_unique<RecordingDoors>(door_calls, bed.drain_signals),
       .node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555")});
  made->sensing = desktop_machine();

  const auto outcome = run_on_strand([&] { return daemon::run_cycle(*made); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto events = events_of(bed.out.str());
  // The hub of this runtime is a closed port: the session step reports it and the cycle goes on.
  const std::vector<std::string> expected{
      "eligibility",        "session-unavailable", "draining",         "farewell-skipped",
      "drain-complete",     "update-exec",         "update-exec-failed", "session-unavailable",
      "draining",           "farewell-skipped",    "drain-complete",     "shutdown"};
  EXPECT_EQ(names_of(events), expected) << bed.out.str();
  EXPECT_EQ(events.at(2).at("cause"), "restarting");
  EXPECT_EQ(events.at(5).at("identityHandoff"), "stdin");
  EXPECT_EQ(events.at(5).at("into"), "/nonexistent/lumaveste-agent");
  EXPECT_EQ(events.at(6).at("into"), "/nonexistent/lumaveste-agent");
  EXPECT_NE(std::string(events.at(6).at("error").as_string()).find("No such file"),
            std::string::npos);
  EXPECT_EQ(events.at(8).at("cause"), "stopping");
  ASSERT_EQ(exec_failures.size(), 1U);
  // The next cycle already sees no drain.
  EXPECT_EQ(cause_at_next_tick, std::vector<std::optional<daemon::DrainCause>>{std::nullopt});
  // Restarting unbinds; the failed exec leaves no cause for the doors; the stop unbinds again.
  const std::vector<std::string> doors{"bind:none", "unbind:restarting", "bind:none",
                                       "unbind:stopping"};
  EXPECT_EQ(door_calls, doors);
  EXPECT_EQ(bed.drain_signals.cause(), daemon::DrainCause::Stopping);
}

// An adopted identity must reach the control doors' hub calls as well as the daemon's own.
TEST(CredentialCell, ReplacedCredentialReachesTheControlDoorsHubAccess) {
  using kelvo_agent_core::protocol::DeviceCredential;
  const auto other_text = [] {
    const std::string body =
        std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
        "7a1c3e5b-2d4f-4a6b-9c8d-0e1f2a3b4c5d.ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210_-zYxWv";
    return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
  }();
  auto hub = kelvo_agent_core::client::AgentClient::build("https://127.0.0.1:9", false,
                                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(hub);
  auto access = kelvo_test::hub_access(std::move(*hub), kelvo_test::device_credential_text());
  daemon::CredentialCell cell(DeviceCredential::parse(kelvo_test::device_credential_text()).value(),
                              access);

  cell.set(DeviceCredential::parse(other_text).value());
  EXPECT_EQ(cell.get().expose(), other_text);
  EXPECT_EQ(access->current().credential().expose(), other_text);
}

}  // namespace

namespace {

TEST(DaemonCycle, HaltReadFirstCycleEndsTheRunOnlyWhenItHaltsThisInstall) {
  using kelvo_agent::halt::Verdict;
  const LaneAnswer halts = lane_answer(4, true, Verdict::HaltsThisInstall);
  const LaneAnswer lifted = lane_answer(4, false, Verdict::DoesNotHaltThisInstall);
  struct Case {
    const char* name;
    LaneAnswer document;
    bool store_fails;
    bool start_again;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"halt kept",
       halts,
       false,
       true,
       {"draining", "farewell-skipped", "control-socket-unbound", "drain-complete", "halted"}},
      {"halt not kept",
       halts,
       true,
       false,
       {"halt-state-unwritten", "draining", "farewell-skipped", "control-socket-unbound",
        "drain-complete", "halted"}},
      {"not this install",
       lifted,
       false,
       false,
       {"halt-read", "eligibility", "session-unavailable", "draining", "farewell-skipped",
        "control-socket-unbound", "drain-complete", "shutdown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::DaemonRuntimeBed fixture;
    const ScriptedLane lane({c.document});
    fixture.seams.halt = lane.services();
    // A cycle that goes on stops itself at its update tick.
    fixture.seams.updates.tick = [&fixture](const daemon::UpdateTick&,
                                            kelvo_agent::control::ControlState*)
        -> kelvo_agent::Task<std::optional<kelvo_agent::updater::ExecRequest>> {
      fixture.stop.signal_stop(kelvo_agent::Clock::now());
      co_return std::nullopt;
    };
    auto runtime = frame_runtime(fixture);
    if (c.store_fails) runtime->state_dir = unwritable_directory(fixture.root);
    const auto outcome = run_on_strand([&] { return daemon::run_cycle(*runtime); });
    const auto events = events_of(fixture.out.str());
    EXPECT_EQ(names_of(events), c.events) << fixture.out.str();
    EXPECT_EQ(lane.reads(), 1U);
    const auto kept = kelvo_agent::halt::load_state(fixture.root.path());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->has_value(), !c.store_fails);
    if (*kept) {
      EXPECT_EQ((**kept).halted, c.start_again);
      EXPECT_EQ((**kept).sequence, 4U);
    }
    if (c.start_again) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().is_start_again());
      EXPECT_EQ(outcome.error().display(),
                "halted by Lumaveste's signed stop: starting again halted");
    } else {
      EXPECT_TRUE(outcome.has_value());
    }
    if (events.back().at("event") == "halted") {
      EXPECT_EQ(events.back().at("kept"), !c.store_fails);
      EXPECT_EQ(events.back().at("sequence"), 4);
    }
  }
}

}  // namespace
