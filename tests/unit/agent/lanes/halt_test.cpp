#include "agent/lanes/halt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/control/control.hpp"
#include "agent/lanes/halt_modes.hpp"
#include "support/blocking_seen.hpp"
#include "support/fake_environment.hpp"
#include "support/io_thread.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace halt = kelvo_agent::halt;
namespace control = kelvo_agent::control;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using kelvo_test::slurp;

std::string document(std::uint64_t sequence, bool halted, std::string versions = "[\"0.1.49\"]",
                     std::string reason = "a fault") {
  return R"({"schemaVersion":"kelvo.halt/1","sequence":)" + std::to_string(sequence) +
         R"(,"issuedAt":"2026-12-01T00:00:00Z","halted":)" + (halted ? "true" : "false") +
         R"(,"reason":")" + reason + R"(","match":{"versions":)" + versions +
         R"(,"platforms":["linux"]}})";
}

halt::HaltDocument parsed(const std::string& text) {
  auto doc = halt::parse_halt_document(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return *doc;
}

struct Events {
  std::vector<std::pair<std::string, std::string>> seen;
  halt::EventSink sink() {
    return [this](std::string_view name, const boost::json::object& fields) {
      seen.emplace_back(std::string(name), boost::json::serialize(fields));
    };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : seen) out.push_back(name);
    return out;
  }
};

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

// A read that answers `result` once `delay` passed, or gives up when abandoned.
halt::ReadLane read_after(std::chrono::milliseconds delay,
                          std::expected<halt::LaneRead, halt::HaltReadError> result,
                          std::shared_ptr<std::atomic<bool>> saw_abandon = nullptr) {
  return
      [=](const std::atomic<bool>& abandon) -> std::expected<halt::LaneRead, halt::HaltReadError> {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
          if (abandon.load()) {
            if (saw_abandon) saw_abandon->store(true);
            return std::unexpected(halt::HaltReadError{halt::HaltReadKind::Failed, "abandoned"});
          }
          std::this_thread::sleep_for(5ms);
        }
        return result;
      };
}

}  // namespace

TEST(HaltDocument, ChecksInOrder) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted
  };
  const std::string four_hundred(400, 'r');
  std::string multibyte;
  for (int i = 0; i < 400; ++i) multibyte += "\xc3\xa9";
  const Case cases[] = {
      {document(1, true, "[]", four_hundred), ""},
      {document(1, true, "[]", multibyte), ""},
      {document(0, true), "the halt document names no sequence"},
      {document(1, true, "[]", four_hundred + "r"),
       "the halt document's reason is not one line of 1 to 400 characters"},
      {document(1, true, "[]", ""),
       "the halt document's reason is not one line of 1 to 400 characters"},
      {document(1, true, "[]", "a\\tb"),
       "the halt document's reason is not one line of 1 to 400 characters"},
      {document(1, true, "[]", "a\\nb"),
       "the halt document's reason is not one line of 1 to 400 characters"},
      {R"({"schemaVersion":"kelvo.halt/2","sequence":1,"issuedAt":"x","halted":true,"reason":"r","match":{"versions":[],"platforms":[]}})",
       "the halt document is not kelvo.halt/1"},
      {R"({"schemaVersion":"kelvo.halt/1","sequence":1,"issuedAt":"x","halted":true,"reason":"r","match":{"versions":[],"platforms":["beos"]}})",
       "the halt document names installs it cannot"},
      {R"({"schemaVersion":"kelvo.halt/1","sequence":1,"issuedAt":"x","halted":true,"reason":"r","match":{"versions":[],"platforms":["linux","linux","macos","windows"]}})",
       "the halt document names installs it cannot"},
  };
  for (const auto& c : cases) {
    auto doc = halt::parse_halt_document(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(doc.has_value()) << doc.error();
    } else {
      ASSERT_FALSE(doc.has_value()) << c.text;
      EXPECT_EQ(doc.error(), c.refusal);
    }
  }
  for (
      const std::string bad :
      {R"({"schemaVersion":"kelvo.halt/1","issuedAt":"x","halted":true,"reason":"r","match":{"versions":[],"platforms":[]}})",
       R"({"schemaVersion":"kelvo.halt/1","sequence":1,"sequence":1,"issuedAt":"x","halted":true,"reason":"r","match":{"versions":[],"platforms":[]}})",
       R"({"schemaVersion":"kelvo.halt/1","sequence":1,"issuedAt":"x","halted":true,"reason":"r","extra":1,"match":{"versions":[],"platforms":[]}})"}) {
    auto doc = halt::parse_halt_document(bad);
    ASSERT_FALSE(doc.has_value()) << bad;
    EXPECT_TRUE(doc.error().starts_with("the halt document does not parse: ")) << doc.error();
  }
}

TEST(HaltVerdict, StaleNamesAndHalts) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> stored;
    halt::Verdict expected;
  };
  const Case cases[] = {
      {document(5, true), 6, halt::Verdict::Stale},
      {document(5, true), 5, halt::Verdict::HaltsThisInstall},
      {document(5, true, "[]"), std::nullopt, halt::Verdict::HaltsThisInstall},
      {document(5, true, "[\"0.1.48\"]"), std::nullopt, halt::Verdict::DoesNotHaltThisInstall},
      {document(5, true, "[\"0.1.49 \"]"), std::nullopt, halt::Verdict::DoesNotHaltThisInstall},
      {document(5, false), std::nullopt, halt::Verdict::DoesNotHaltThisInstall},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(halt::verdict(parsed(c.text), c.stored, "0.1.49", "linux"), c.expected) << c.text;
  }
  EXPECT_FALSE(halt::halts(parsed(document(5, true)), "0.1.49", "windows"));
}

TEST(HaltState, StoredIndentedAndReadBackStrictly) {
  kelvo_test::TempDir dir;
  const auto nothing = halt::load_state(dir.path());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  const auto state =
      halt::HaltState::applied(parsed(document(3, true)), true, "0.1.49", "2026-12-14T10:00:00Z");
  ASSERT_TRUE(halt::store_state(dir.path(), state).has_value());
  const std::string text = slurp(dir.path() / "halt-state.json");
  EXPECT_TRUE(
      text.starts_with("{\n  \"schemaVersion\": \"kelvo.halt-state/1\",\n  \"sequence\": 3"));
  EXPECT_NE(text.back(), '\n');
  auto loaded = halt::load_state(dir.path());
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, state);
  EXPECT_TRUE(halt::kept_halt_names(dir.path(), "0.1.49"));
  EXPECT_FALSE(halt::kept_halt_names(dir.path(), "0.1.50"));
  EXPECT_EQ(
      boost::json::serialize(halt::view(state)),
      R"({"halted":true,"issuedAt":"2026-12-01T00:00:00Z","reason":"a fault","sequence":3,"since":"2026-12-14T10:00:00Z"})");
  EXPECT_TRUE(halt::view(std::nullopt).is_null());

  for (const auto& bad : {std::string(65'537, ' '), std::string("{\"schemaVersion\":1}")}) {
    dir.write("halt-state.json", bad);
    auto refused = halt::load_state(dir.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with((dir.path() / "halt-state.json").string() + ": "));
  }
  fs::remove(dir.path() / "halt-state.json");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "halt-state.json");
  EXPECT_EQ(halt::load_state(dir.path()).error(),
            (dir.path() / "halt-state.json").string() + ": not a file of at most 65536 bytes");
  EXPECT_FALSE(halt::kept_halt_names(dir.path(), "0.1.49"));
}

TEST(HaltAtStart, DecidedFromTheStoredStateAlone) {
  struct Case {
    std::string text;
    bool halted;
    std::string version;
    bool holds;
    std::vector<std::string> events;
    std::optional<bool> stored_halted;  // what the file says afterwards
  };
  const Case cases[] = {
      {document(3, true), true, "0.1.49", true, {}, true},
      {document(3, true, "[]"), false, "0.1.49", true, {"halt-applies-to-this-version"}, true},
      {document(3, true, "[\"0.1.48\"]"), true, "0.1.48", false, {"halt-cleared-by-update"}, false},
      {document(3, false), false, "0.1.49", false, {}, false},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    const auto kept = halt::HaltState::applied(parsed(c.text), c.halted, c.version, "then");
    ASSERT_TRUE(halt::store_state(dir.path(), kept).has_value());
    Events events;
    auto holding = halt::halted_at_start(dir.path(), "0.1.49", "now", events.sink());
    EXPECT_EQ(holding.has_value(), c.holds) << c.text;
    EXPECT_EQ(events.names(), c.events) << c.text;
    auto after = halt::load_state(dir.path());
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->halted, *c.stored_halted);
    if (!c.events.empty()) {
      EXPECT_EQ((*after)->version, "0.1.49");
      EXPECT_NE(events.seen.front().second.find("\"stored\":true"), std::string::npos);
    } else {
      EXPECT_EQ((*after)->since, "then");  // nothing written
    }
  }
  kelvo_test::TempDir broken;
  broken.write("halt-state.json", "{");
  Events events;
  EXPECT_FALSE(halt::halted_at_start(broken.path(), "0.1.49", "now", events.sink()).has_value());
  EXPECT_EQ(events.names(), std::vector<std::string>{"halt-state-unreadable"});
}

TEST(ReadWithin, TheStopTheLimitAndTheReadRace) {
  boost::asio::io_context io;
  const halt::LaneRead doc{parsed(document(3, true)), halt::Verdict::HaltsThisInstall};
  {
    kelvo_agent::StopSignal stop;
    auto got = run(io, halt::read_within(2s, stop, read_after(10ms, doc)));
    ASSERT_TRUE(std::holds_alternative<halt::LaneRead>(got));
  }
  {
    kelvo_agent::StopSignal stop;
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::chrono::steady_clock::now();
    auto got = run(io, halt::read_within(300ms, stop, read_after(5s, doc, abandoned)));
    ASSERT_TRUE(std::holds_alternative<halt::HaltReadError>(got));
    EXPECT_EQ(
        std::get<halt::HaltReadError>(got),
        (halt::HaltReadError{halt::HaltReadKind::Failed, "the lane did not answer within 0 s"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    for (int i = 0; i < 100 && !abandoned->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(abandoned->load());
  }
  {
    kelvo_agent::StopSignal stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.stopping = true;
      stop.notifier.notify_all();
    });
    auto got = run(io, halt::read_within(5s, stop, read_after(5s, doc)));
    stopper.join();
    EXPECT_TRUE(std::holds_alternative<halt::StopMark>(got));
  }
  {
    kelvo_agent::StopSignal stop;
    stop.stopping = true;
    bool called = false;
    auto got = run(io, halt::read_within(5s, stop, [&](const std::atomic<bool>&) {
                     called = true;
                     return std::expected<halt::LaneRead, halt::HaltReadError>(doc);
                   }));
    EXPECT_TRUE(std::holds_alternative<halt::StopMark>(got));
    EXPECT_FALSE(called);
  }
}

TEST(HaltedMode, ReadsEveryTwentiethWakeAndRestartsOnceALiftIsStored) {
  kelvo_test::TempDir dir;
  boost::asio::io_context io;
  const auto held = halt::HaltState::applied(parsed(document(3, true)), true, "0.1.49", "then");
  // Reads in turn: a failure, the same failure, the same halt, a newer halt, then a lift.
  std::vector<std::expected<halt::LaneRead, halt::HaltReadError>> answers = {
      std::unexpected(halt::HaltReadError{halt::HaltReadKind::Failed, "down"}),
      std::unexpected(halt::HaltReadError{halt::HaltReadKind::Failed, "down"}),
      halt::LaneRead{parsed(document(3, true)), halt::Verdict::HaltsThisInstall},
      halt::LaneRead{parsed(document(5, true)), halt::Verdict::HaltsThisInstall},
      halt::LaneRead{parsed(document(6, false)), halt::Verdict::DoesNotHaltThisInstall}};
  std::size_t reads = 0;
  std::vector<std::optional<std::uint64_t>> stored_seen;
  Events events;
  halt::HaltHooks hooks;
  hooks.emit = events.sink();
  bool disarmed = false;
  hooks.disarm = [&] { disarmed = true; };
  hooks.lane = [&](std::optional<std::uint64_t> stored) -> halt::ReadLane {
    stored_seen.push_back(stored);
    auto answer = answers.at(reads++);
    return [answer](const std::atomic<bool>&) { return answer; };
  };
  auto control_state = control::ControlState::create(control::ControlStateOptions{});
  kelvo_agent::StopSignal stop;
  auto ended =
      run(io, halt::run_halted(held, dir.path(), stop, "0.1.49", control_state, 1ms, hooks));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "the signed stop was lifted: starting again to resume");
  EXPECT_EQ(reads, 5U);
  EXPECT_EQ(stored_seen.back(), 5U);  // the renewed halt is obeyed from then on
  EXPECT_EQ(events.names(), (std::vector<std::string>{"started-halted", "halt-unread",
                                                      "halt-renewed", "halt-lifted"}));
  EXPECT_TRUE(disarmed);
  auto after = halt::load_state(dir.path());
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->halted);
  EXPECT_EQ((*after)->sequence, 6U);
  EXPECT_EQ(control_state->snapshot().eligibility, "ineligible:halted");
}

// Run by a marked io thread, as the daemon's are: the halt state's writes and the run marker's
// removal go to the mode's file pool, and none reaches the thread that serves the socket.
TEST(HaltedMode, ItsFileWorkGoesToItsFilePoolNeverToItsIoThread) {
  kelvo_test::TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool files(1);
  const auto held = halt::HaltState::applied(parsed(document(3, true)), true, "0.1.49", "then");
  std::vector<std::expected<halt::LaneRead, halt::HaltReadError>> answers = {
      halt::LaneRead{parsed(document(5, true)), halt::Verdict::HaltsThisInstall},
      halt::LaneRead{parsed(document(6, false)), halt::Verdict::DoesNotHaltThisInstall}};
  std::size_t reads = 0;
  Events events;
  halt::HaltHooks hooks;
  hooks.emit = events.sink();
  // The daemon's disarm removes the run marker: a blocking call of the file helpers.
  hooks.disarm = [] { kelvo_support::io_thread::blocking("file removal"); };
  hooks.lane = [&](std::optional<std::uint64_t>) -> halt::ReadLane {
    auto answer = answers.at(reads++);
    return [answer](const std::atomic<bool>&) { return answer; };
  };
  hooks.files = files.get_executor();
  const kelvo_test::BlockingSeen seen;
  kelvo_agent::StopSignal stop;
  std::optional<std::expected<void, halt::StartAgain>> ended;
  std::thread runner([&] {
    const kelvo_support::io_thread::Marked marked;
    ended = run(io, halt::run_halted(held, dir.path(), stop, "0.1.49", nullptr, 1ms, hooks));
  });
  runner.join();

  ASSERT_TRUE(ended);
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(events.names(),
            (std::vector<std::string>{"started-halted", "halt-renewed", "halt-lifted"}));
  auto after = halt::load_state(dir.path());
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->sequence, 6U);
  const auto on_io = seen.on_io();
  const auto elsewhere = seen.elsewhere();
  EXPECT_TRUE(on_io.empty()) << on_io.front();
  EXPECT_GE(std::ranges::count(elsewhere, "private file write"), 2);
  EXPECT_EQ(std::ranges::count(elsewhere, "file removal"), 1);
}

TEST(HaltedMode, AStopEndsItWithSuccess) {
  kelvo_test::TempDir dir;
  boost::asio::io_context io;
  Events events;
  halt::HaltHooks hooks = halt::lane_hooks(dir.path(), "0.1.49", events.sink(), [] {});
  kelvo_agent::StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.stopping = true;
    stop.notifier.notify_all();
  });
  const auto held = halt::HaltState::applied(parsed(document(3, true)), true, "0.1.49", "then");
  auto ended = run(io, halt::run_halted(held, dir.path(), stop, "0.1.49", nullptr, 15s, hooks));
  stopper.join();
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"started-halted", "shutdown"}));
}

// A failure's text reaches the event cut to its first 240 characters (characters, not bytes).
TEST(RunningHalt, AFailuresTextIsCutInItsEvent) {
  kelvo_test::TempDir dir;
  boost::asio::io_context io;
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\u00e9";
  Events events;
  halt::HaltHooks hooks;
  hooks.emit = events.sink();
  hooks.lane = [&](std::optional<std::uint64_t>) -> halt::ReadLane {
    return [long_text](const std::atomic<bool>&) -> std::expected<halt::LaneRead, halt::HaltReadError> {
      return std::unexpected(halt::HaltReadError{halt::HaltReadKind::Failed, long_text});
    };
  };
  halt::RunningHalt running(dir.path(), "0.1.49", hooks);
  kelvo_agent::StopSignal stop;
  run(io, running.step(1, stop));
  ASSERT_EQ(events.names(), std::vector<std::string>{"halt-unread"});
  const auto fields = boost::json::parse(events.seen.front().second).as_object();
  std::string cut;
  for (int i = 0; i < 240; ++i) cut += "\u00e9";
  EXPECT_EQ(fields.at("error").as_string(), cut);
}

TEST(RunningHalt, FirstCycleThenEveryTwentiethAndTheHaltThatEndsTheDaemon) {
  kelvo_test::TempDir dir;
  boost::asio::io_context io;
  std::vector<std::expected<halt::LaneRead, halt::HaltReadError>> answers = {
      std::unexpected(halt::HaltReadError{halt::HaltReadKind::Absent, "not there"}),
      halt::LaneRead{parsed(document(2, false)), halt::Verdict::DoesNotHaltThisInstall},
      std::unexpected(halt::HaltReadError{halt::HaltReadKind::Absent, "not there"}),
      halt::LaneRead{parsed(document(4, true)), halt::Verdict::HaltsThisInstall}};
  std::size_t reads = 0;
  Events events;
  halt::HaltHooks hooks;
  hooks.emit = events.sink();
  hooks.lane = [&](std::optional<std::uint64_t>) -> halt::ReadLane {
    auto answer = answers.at(reads++);
    return [answer](const std::atomic<bool>&) { return answer; };
  };
  halt::RunningHalt running(dir.path(), "0.1.49", hooks);
  kelvo_agent::StopSignal stop;
  std::optional<halt::RunningHalt::HaltNow> halted;
  for (std::uint64_t cycle = 1; cycle <= 60 && !halted; ++cycle) {
    auto step = run(io, running.step(cycle, stop));
    if (auto* now = std::get_if<halt::RunningHalt::HaltNow>(&step)) halted = *now;
  }
  EXPECT_EQ(reads, 4U);  // cycles 1, 20, 40 and 60
  ASSERT_TRUE(halted.has_value());
  EXPECT_TRUE(halted->kept);
  // The failure is reported again after a good read in between.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"halt-unread", "halt-read", "halt-unread"}));
  auto ended = running.end(*halted);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "halted by Lumaveste's signed stop: starting again halted");
  EXPECT_EQ(events.seen.back().first, "halted");
  EXPECT_NE(events.seen.back().second.find("\"kept\":true"), std::string::npos);
  Events fresh;
  EXPECT_TRUE(halt::halted_at_start(dir.path(), "0.1.49", "now", fresh.sink()).has_value());
  EXPECT_TRUE(fresh.seen.empty());
}

TEST(HaltCheck, UsageAndUnconfiguredLane) {
  kelvo_test::TempDir dir;
  kelvo_agent::lane_documents::LaneSources sources{
      kelvo_test::fake_environment({}), dir.path() / "lane-origin", dir.path() / "root.json"};
  EXPECT_EQ(halt::command({"extra"}, "0.1.49", sources).error, "usage: lumaveste-agent halt-check");
  auto result = halt::command({}, "0.1.49", sources);
  ASSERT_TRUE(result.line.has_value());
  EXPECT_EQ(
      *result.line,
      R"x({"applied":null,"error":"no lane origin (KELVO_LANE_DOCUMENTS_ORIGIN and KELVO_UPDATE_ORIGIN are unset, and the package installed no lane-origin)","haltedNow":false,"platform":"linux","schemaVersion":"kelvo.halt-check/1","status":"unconfigured","version":"0.1.49"})x");
  EXPECT_TRUE(result.error.has_value());
  const std::pair<std::string, std::string> rings[] = {
      {"stable", "stable"}, {"internal", "internal"}, {"pilot", "pilot"},
      {"beta", "pilot"},    {"Stable", "pilot"},      {"", "pilot"}};
  for (const auto& [ring, read] : rings) {
    EXPECT_EQ(halt::halt_target(kelvo_test::fake_environment({{"KELVO_UPDATE_RING", ring}})),
              "channels/" + read + "/all/all/halt.json");
  }
  EXPECT_EQ(halt::halt_target(kelvo_test::fake_environment({})),
            "channels/pilot/all/all/halt.json");
}

// The daemon exits right after a stop; a read still running then would outlive the process's
// teardown.
TEST(RunningHalt, AReadCutShortByTheStopHasEndedOnceTheReReadIsGone) {
  kelvo_test::TempDir dir;
  boost::asio::io_context io;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  halt::HaltHooks hooks;
  hooks.emit = [](std::string_view, const boost::json::object&) {};
  hooks.lane = [ended, started](std::optional<std::uint64_t>) -> halt::ReadLane {
    return [ended, started](const std::atomic<bool>& abandon)
               -> std::expected<halt::LaneRead, halt::HaltReadError> {
      started->store(true);
      while (!abandon.load()) std::this_thread::sleep_for(5ms);
      // Slow to notice, as a transfer is.
      std::this_thread::sleep_for(200ms);
      ended->store(true);
      return std::unexpected(halt::HaltReadError{halt::HaltReadKind::Failed, "abandoned"});
    };
  };
  kelvo_agent::StopSignal stop;
  {
    halt::RunningHalt running(dir.path(), "0.1.49", hooks);
    // The stop comes once the read runs: one never begun has nothing to outlive the step.
    std::thread stopper([&] {
      while (!started->load()) std::this_thread::sleep_for(5ms);
      stop.stopping = true;
      stop.notifier.notify_all();
    });
    const auto step = run(io, running.step(1, stop));
    stopper.join();
    EXPECT_TRUE(std::holds_alternative<halt::RunningHalt::Stop>(step));
  }
  EXPECT_TRUE(ended->load());
}
