#include "agent/model_list/model_list.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/control/control.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"
#include "support/text.hpp"

namespace kelvo_agent::model_list {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kList =
    R"({"schemaVersion":"kelvo.model-catalog/1","listSequence":7,"curatedOn":"2026-12-01","models":[]})";

std::string pool_record(std::string_view home) {
  return R"({"schemaVersion":"kelvo.personal-pool/1","hubHome":")" + std::string(home) + "\"}";
}

std::string sha256_text(std::string_view bytes) {
  return kelvo_support::hex::encode(
      kelvo_support::crypto::sha256(kelvo_support::crypto::bytes_of(bytes)));
}

// A machine with a state directory "state" and, beside it, "hub".
struct Machine {
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path home = root.path() / "hub-home";
  fs::path destination = home / "catalog" / "lane-models.json";

  Machine() {
    fs::create_directories(state_dir);
    fs::create_directories(home);
  }
  void pool(std::string_view text) const { root.write("hub/pool.json", text); }
};

TEST(ModelList, FindsTheCoLocatedHubOnlyThroughAPlainSmallPoolFile) {
  struct Case {
    const char* name;
    std::function<void(const Machine&)> arrange;
    std::optional<std::string> error_after_pool;  // the pool file's path, ": " and this
    bool found;
  };
  const std::vector<Case> cases = {
      {"no pool file", [](const Machine&) {}, std::nullopt, false},
      {"another schema", [](const Machine& m) { m.pool(R"({"schemaVersion":"x","hubHome":"/"})"); },
       std::nullopt, false},
      {"a hub", [](const Machine& m) { m.pool(pool_record(m.home.string())); }, std::nullopt, true},
      {"one byte too large",
       [](const Machine& m) {
         auto text = pool_record(m.home.string());
         m.pool(text + std::string(16385 - text.size(), ' '));
       },
       "not a file of at most 16384 bytes", false},
      {"a link is not followed",
       [](const Machine& m) {
         m.root.write("elsewhere.json", pool_record(m.home.string()));
         fs::create_directories(m.root.path() / "hub");
         fs::create_symlink(m.root.path() / "elsewhere.json", m.root.path() / "hub/pool.json");
       },
       "not a file of at most 16384 bytes", false},
      {"a FIFO is refused, never waited on",
       [](const Machine& m) {
         fs::create_directories(m.root.path() / "hub");
         ASSERT_EQ(::mkfifo((m.root.path() / "hub/pool.json").c_str(), 0600), 0);
       },
       "not a file of at most 16384 bytes", false},
      {"a relative home", [](const Machine& m) { m.pool(pool_record("hub-home")); },
       "names no absolute hubHome", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    c.arrange(machine);
    const auto found = hub_lane_list_path(machine.state_dir);
    const auto pool = (machine.root.path() / "hub/pool.json").string();
    if (c.error_after_pool) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), pool + ": " + *c.error_after_pool);
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(**found, machine.destination);
    }
  }
  Machine broken;
  broken.pool("{not json");
  const auto found = hub_lane_list_path(broken.state_dir);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with((broken.root.path() / "hub/pool.json").string() + ": "));
}

TEST(ModelList, ListFactsNeedAPositiveWholeSequence) {
  const std::string head = R"({"schemaVersion":"kelvo.model-catalog/1")";
  struct Case {
    std::string bytes;
    std::optional<ListFacts> facts;
    std::string error;
  };
  const std::string no_sequence = "the lane's list names no listSequence";
  const std::vector<Case> cases = {
      {kList, ListFacts{"2026-12-01", 7}, ""},
      {head + R"(,"listSequence":2.0,"curatedOn":5})", ListFacts{"", 2}, ""},
      {head + R"(,"listSequence":9007199254740991.0})", ListFacts{"", 9007199254740991}, ""},
      {head + R"(,"listSequence":18446744073709551615})", ListFacts{"", 18446744073709551615U}, ""},
      {head + "}", std::nullopt, no_sequence},
      {head + R"(,"listSequence":18446744073709551616})", std::nullopt, no_sequence},
      {head + R"(,"listSequence":0})", std::nullopt, no_sequence},
      {head + R"(,"listSequence":-3})", std::nullopt, no_sequence},
      {head + R"(,"listSequence":2.5})", std::nullopt, no_sequence},
      {head + R"(,"listSequence":9007199254740992.0})", std::nullopt, no_sequence},
      {head + R"(,"listSequence":"7"})", std::nullopt, no_sequence},
      {R"({"schemaVersion":"kelvo.model-catalog/2","listSequence":1})", std::nullopt,
       "the lane's list is not an kelvo.model-catalog/1 list"},
      {"[1]", std::nullopt, "the lane's list is not an kelvo.model-catalog/1 list"},
  };
  for (const auto& c : cases) {
    const auto facts = list_facts(c.bytes);
    if (c.facts) {
      ASSERT_TRUE(facts) << c.bytes << " " << facts.error();
      EXPECT_EQ(*facts, *c.facts) << c.bytes;
    } else {
      ASSERT_FALSE(facts) << c.bytes;
      EXPECT_EQ(facts.error(), c.error) << c.bytes;
    }
  }
  const auto not_json = list_facts("{");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("the lane's list is not JSON: "));
}

TEST(ModelList, HandOverWritesWholeFilesAndNothingButFiles) {
  Machine machine;
  auto written = hand_over(machine.destination, kList);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(*written);
  struct stat info {};
  ASSERT_EQ(::stat((machine.home / "catalog").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777U, 0700U);
  EXPECT_EQ(kelvo_support::text::read_text_file(machine.destination, 1 << 20), kList);

  EXPECT_EQ(hand_over(machine.destination, kList), false);
  const std::string next = kList + " ";
  EXPECT_EQ(hand_over(machine.destination, next), true);
  EXPECT_EQ(kelvo_support::text::read_text_file(machine.destination, 1 << 20), next);
  // Only the list itself is left in the catalog: no staging file.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(machine.home / "catalog"), fs::directory_iterator()), 1);

  struct Case {
    const char* name;
    std::function<fs::path(const Machine&)> arrange;  // gives the destination
    std::string error_after_path;
  };
  const std::vector<Case> refusals = {
      {"no hub home",
       [](const Machine& m) { return m.root.path() / "gone/catalog/lane-models.json"; },
       "is not a directory"},
      {"a linked catalog",
       [](const Machine& m) {
         fs::create_directories(m.root.path() / "real");
         fs::create_directory_symlink(m.root.path() / "real", m.home / "catalog");
         return m.destination;
       },
       "is not a directory"},
      {"a directory at the destination",
       [](const Machine& m) {
         fs::create_directories(m.destination);
         return m.destination;
       },
       "is not a regular file"},
      {"a link at the destination",
       [](const Machine& m) {
         fs::create_directories(m.home / "catalog");
         fs::create_symlink(m.root.path() / "target", m.destination);
         return m.destination;
       },
       "is not a regular file"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Machine fresh;
    const auto destination = c.arrange(fresh);
    const auto refused = hand_over(destination, kList);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().ends_with(c.error_after_path)) << refused.error();
    EXPECT_FALSE(fs::exists(fresh.root.path() / "target"));
  }
}

// What the directory open at `directory` holds as the list; empty when it holds none.
std::string list_in(int directory) {
  const int fd = ::openat(directory, "lane-models.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The hub's account may swap a link in for the catalog at any moment: whatever the moment, the
// list lands in the real catalog or is refused, and never goes through the link. The real catalog
// is watched by a descriptor, wherever the swaps leave its name: after each answer it holds the
// list last handed over, none before the first.
TEST(ModelList, ALinkSwappedInForTheCatalogIsNeverWrittenThrough) {
  Machine machine;
  const fs::path catalog = machine.home / "catalog";
  const fs::path outside = machine.root.path() / "outside";
  const fs::path swap = machine.home / "swap";
  fs::create_directories(catalog);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, swap);
  const int real = ::open(catalog.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) {
      ::renameat2(AT_FDCWD, catalog.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
  });
  int written = 0;
  int refused = 0;
  std::string held;
  std::optional<std::string> first_untold;
  for (int round = 0; round < 2000; ++round) {
    const auto padding = static_cast<std::size_t>(round % 7);
    const std::string list = kList + std::string(padding, ' ');
    const auto handed = hand_over(machine.destination, list);
    if (handed) {
      ++written;
      held = list;
    } else {
      ++refused;
    }
    if (!first_untold && list_in(real) != held) {
      first_untold = "round " + std::to_string(round) + ": " +
                     (handed ? "handed over" : "refused (" + handed.error() + ")") +
                     ", and the catalog holds " + std::to_string(list_in(real).size()) +
                     " bytes, not the " + std::to_string(held.size()) + " last handed over";
    }
  }
  done = true;
  swapper.join();
  ::close(real);
  EXPECT_FALSE(fs::exists(outside / "lane-models.json"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(first_untold) << *first_untold;
  // Each round finds the real catalog at its name half of the time.
  EXPECT_GT(written, 0) << refused << " refused";
  std::cout << written << " handed over, " << refused << " refused\n";
}

kelvo_agent::LaneReader answering(kelvo_agent::LaneOutcome outcome,
                                  std::shared_ptr<std::vector<std::string>> asked = nullptr) {
  return [outcome = std::move(outcome), asked](const fs::path&, std::string_view target) {
    if (asked) asked->emplace_back(target);
    return outcome;
  };
}

// The command's own refusals come before any scratch directory or lane; a lane that is not
// configured still prints the record and ends with the lane's message.
TEST(ModelList, CommandRefusalsAndAnUnconfiguredLane) {
  kelvo_test::TempDir dir;
  fs::create_directories(dir.path() / "hub");
  fs::create_directories(dir.path() / "hub-home");
  {
    std::ofstream pool(dir.path() / "hub" / "pool.json");
    pool << R"({"schemaVersion":"kelvo.personal-pool/1","hubHome":")"
         << (dir.path() / "hub-home").string() << R"("})";
  }
  const std::string state = (dir.path() / "state" / "identity.json").string();
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> state_path;
    std::optional<std::string> line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"extra"}, state, std::nullopt, "usage: lumaveste-agent model-list"},
      {{}, std::nullopt, std::nullopt,
       "required environment variable is absent: KELVO_AGENT_STATE_PATH"},
      {{}, "identity.json", std::nullopt, "KELVO_AGENT_STATE_PATH names no directory"},
      {{}, state,
       R"x({"error":"no lane origin (KELVO_LANE_DOCUMENTS_ORIGIN and KELVO_UPDATE_ORIGIN are unset, )x"
       R"x(and the package installed no lane-origin)","schemaVersion":"kelvo.model-list-hand-over/1",)x"
       R"x("state":"unconfigured"})x",
       "no lane origin (KELVO_LANE_DOCUMENTS_ORIGIN and KELVO_UPDATE_ORIGIN are unset, and the "
       "package installed no lane-origin)"},
  };
  for (const Case& c : cases) {
    lane_documents::LaneSources sources;
    sources.environment = [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_AGENT_STATE_PATH") return c.state_path;
      return std::nullopt;
    };
    sources.lane_origin_file = dir.path() / "no-lane-origin";
    sources.installed_root = dir.path() / "no-root.json";
    const auto result = model_list::command(c.arguments, sources);
    EXPECT_EQ(result.line, c.line) << c.error;
    EXPECT_EQ(result.error, std::optional<std::string>(c.error));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "hub-home" / "catalog" / "lane-models.json"));
}

TEST(ModelList, OutcomesOfOneHandOver) {
  using kelvo_agent::LaneFailure;
  using kelvo_agent::LaneFailureKind;
  struct Case {
    const char* name;
    bool hub;
    kelvo_agent::LaneReader reader;
    bj::object facts;
  };
  Machine machine;
  const auto path = machine.destination.string();
  const auto sha = sha256_text(kList);
  const std::vector<Case> cases = {
      {"no hub", false, answering(kList), {{"state", "no-hub"}}},
      {"handed over",
       true,
       answering(kList),
       {{"curatedOn", "2026-12-01"},
        {"listSequence", 7},
        {"path", path},
        {"sha256", sha},
        {"state", "handed-over"},
        {"target", "channels/beta/all/all/models.json"}}},
      {"the same list again",
       true,
       answering(kList),
       {{"curatedOn", "2026-12-01"},
        {"listSequence", 7},
        {"path", path},
        {"sha256", sha},
        {"state", "unchanged"},
        {"target", "channels/beta/all/all/models.json"}}},
      {"no lane",
       true,
       answering(std::unexpected(LaneFailure{LaneFailureKind::Unconfigured, "u"})),
       {{"error", "u"}, {"state", "unconfigured"}}},
      {"no such document",
       true,
       answering(std::unexpected(LaneFailure{LaneFailureKind::Absent, "a"})),
       {{"error", "a"}, {"state", "absent"}}},
      {"lane failure",
       true,
       answering(std::unexpected(LaneFailure{LaneFailureKind::Failed, "f"})),
       {{"error", "f"}, {"state", "failed"}}},
      {"an invalid list",
       true,
       answering(std::string(R"({"schemaVersion":"kelvo.model-catalog/1"})")),
       {{"error", "the lane's list names no listSequence"}, {"state", "failed"}}},
  };
  const std::string target =
      model_list_target([](std::string_view name) -> std::optional<std::string> {
        if (name == "KELVO_UPDATE_RING") return "beta";
        return std::nullopt;
      });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hub) machine.pool(pool_record(machine.home.string()));
    const auto outcome =
        hand_over_from_lane(machine.state_dir, machine.state_dir, c.reader, target);
    EXPECT_EQ(outcome_facts(outcome), c.facts);
  }
  EXPECT_EQ(model_list_target([](std::string_view) { return std::nullopt; }),
            "channels/pilot/all/all/models.json");
}

TEST(ModelList, ScratchDirectoryIsFreshAndPrivate) {
  const auto first = scratch_directory();
  const auto second = scratch_directory();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().starts_with("lumaveste-model-list-"));
  EXPECT_EQ(first->filename().string().size(), std::string("lumaveste-model-list-").size() + 32);
  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777U, 0700U);
  fs::remove(*first);
  fs::remove(*second);
}

// The daemon step, on an io thread with a blocking pool, as the daemon runs it.
class ModelListStepTest : public ::testing::Test {
 protected:
  ModelListStepTest() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {
    machine_.pool(pool_record(machine_.home.string()));
  }
  ~ModelListStepTest() override {
    release_lane();
    pool_->join();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  ModelListContext context(kelvo_agent::Citizenship citizenship = kelvo_agent::Citizenship::Home) {
    return ModelListContext{
        .state_dir = machine_.state_dir,
        .citizenship = citizenship,
        .stop = stop_,
        .read_lane = [this](const fs::path&, std::string_view) -> kelvo_agent::LaneOutcome {
          ++reads_;
          std::unique_lock lock(mutex_);
          lane_moved_.wait(lock, [this] { return stalled_ == 0 || released_; });
          return lane_;
        },
        .blocking = pool_,
        .emit = [this](
                    std::string_view name,
                    const bj::object& fields) { events_.emplace_back(std::string(name), fields); },
        .limit = 1s,
        .env = [](std::string_view) { return std::nullopt; }};
  }

  void run(ModelListBookkeeping& bookkeeping, const ModelListContext& context,
           std::uint64_t cycle) {
    boost::asio::co_spawn(io_, hand_over_model_list(bookkeeping, context, cycle),
                          boost::asio::use_future)
        .get();
  }

  void release_lane() {
    std::lock_guard lock(mutex_);
    released_ = true;
    lane_moved_.notify_all();
  }

  std::vector<std::string> event_states() {
    std::vector<std::string> states;
    for (const auto& [name, fields] : std::exchange(events_, {})) {
      states.push_back(name + " " + std::string(fields.at("state").as_string()));
    }
    return states;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::shared_ptr<boost::asio::thread_pool> pool_ = std::make_shared<boost::asio::thread_pool>(4);
  std::shared_ptr<kelvo_agent::StopSignal> stop_ = std::make_shared<kelvo_agent::StopSignal>();
  Machine machine_;
  std::mutex mutex_;
  std::condition_variable lane_moved_;
  int stalled_ = 0;  // while above 0, reads wait until the end of the test
  bool released_ = false;
  kelvo_agent::LaneOutcome lane_ = kList;
  std::atomic<int> reads_{0};
  std::vector<std::pair<std::string, bj::object>> events_;
};

TEST_F(ModelListStepTest, ReportsEachNewOutcomeOnceOnItsCycles) {
  ModelListBookkeeping bookkeeping;
  const auto ctx = context();
  struct Step {
    std::uint64_t cycle;
    std::optional<kelvo_agent::LaneOutcome> lane;  // a new lane answer before the step
    int reads;
    std::vector<std::string> events;
  };
  const std::string newer =
      R"({"schemaVersion":"kelvo.model-catalog/1","listSequence":8,"curatedOn":"x"})";
  const kelvo_agent::LaneOutcome down =
      std::unexpected(kelvo_agent::LaneFailure{kelvo_agent::LaneFailureKind::Failed, "down"});
  const std::vector<Step> steps = {
      {5, std::nullopt, 1, {"model-list-handed-over handed-over"}},
      {6, std::nullopt, 1, {}},
      {40, std::nullopt, 2, {}},  // the same list: silent
      {80, newer, 3, {"model-list-handed-over handed-over"}},
      {120, down, 4, {"model-list-not-handed-over failed"}},
      {160, down, 5, {}},
      {200, newer, 6, {"model-list-handed-over unchanged"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cycle);
    if (step.lane) lane_ = *step.lane;
    run(bookkeeping, ctx, step.cycle);
    EXPECT_EQ(reads_.load(), step.reads);
    EXPECT_EQ(event_states(), step.events);
  }
  EXPECT_EQ(kelvo_support::text::read_text_file(machine_.destination, 1 << 20), newer);
}

TEST_F(ModelListStepTest, OnlyAHomeDaemonWithAHubAsks) {
  for (const auto citizenship :
       {kelvo_agent::Citizenship::Guest, kelvo_agent::Citizenship::Worker}) {
    ModelListBookkeeping bookkeeping;
    run(bookkeeping, context(citizenship), 1);
    EXPECT_TRUE(bookkeeping.tried);
  }
  EXPECT_EQ(reads_.load(), 0);

  fs::remove(machine_.root.path() / "hub/pool.json");
  ModelListBookkeeping bookkeeping;
  run(bookkeeping, context(), 1);
  EXPECT_EQ(reads_.load(), 0);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(bookkeeping.last_facts);
}

TEST_F(ModelListStepTest, ASilentLaneFailsAtTheLimitOnceAndAStopAbandonsTheWait) {
  ModelListBookkeeping bookkeeping;
  const auto ctx = context();
  stalled_ = 1;
  for (const std::uint64_t cycle : {1U, 40U}) run(bookkeeping, ctx, cycle);
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(events_[0].second,
            (bj::object{{"error", "the lane did not answer within 1 s"}, {"state", "failed"}}));
  events_.clear();

  const auto before = bookkeeping.last_facts;
  std::thread stopper([this] {
    while (reads_.load() < 3) std::this_thread::sleep_for(5ms);
    stop_->stopping.store(true);
    stop_->notifier.notify_all();
  });
  // A limit far off, so only the stop can end this wait soon.
  auto patient = context();
  patient.limit = 60s;
  const auto started = std::chrono::steady_clock::now();
  run(bookkeeping, patient, 80);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(bookkeeping.last_facts, before);

  // Stopped before the step: the lane is not asked.
  run(bookkeeping, ctx, 120);
  EXPECT_EQ(reads_.load(), 3);
}

// How a caller that bounds the hand-over itself races it: losing the race must not wait for the
// lane.
boost::asio::awaitable<std::optional<HandOverOutcome>> raced(
    std::shared_ptr<boost::asio::thread_pool> pool, fs::path state_dir,
    kelvo_agent::LaneReader reader, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first =
      co_await (hand_over_in_background(std::move(pool), std::move(state_dir), std::move(reader),
                                        "channels/pilot/all/all/models.json") ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

TEST_F(ModelListStepTest, ABackgroundHandOverCanBeRacedAndLost) {
  const auto ask = [this](std::chrono::milliseconds limit) {
    return boost::asio::co_spawn(io_, raced(pool_, machine_.state_dir, context().read_lane, limit),
                                 boost::asio::use_future)
        .get();
  };
  const auto done = ask(60s);
  ASSERT_TRUE(done && *done);
  const auto report = report_of(**done);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->event, "model-list-handed-over");
  EXPECT_EQ(report->change_key, sha256_text(kList));

  stalled_ = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  const HandOverOutcome no_hub = std::unexpected(HandOverError{HandOverErrorKind::NoHub, {}});
  EXPECT_FALSE(report_of(no_hub));
  const auto failed = report_of(std::unexpected(HandOverError{HandOverErrorKind::Failed, "x"}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->change_key, R"({"error":"x","state":"failed"})");
}

}  // namespace
}  // namespace kelvo_agent::model_list
