#include "agent/membership/membership_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>
#include <map>

#include "agent/membership/membership_operations.hpp"
#include "support/temp_dir.hpp"
#include "support/unique_fd.hpp"
#include "unit/agent/control/live_control_server.hpp"
#include "support/fake_environment.hpp"

namespace kelvo_agent::membership {
namespace {

namespace bj = boost::json;

using kelvo_test::env_of;

// A socket that takes connections into its backlog and never answers them.
class StalledSocket {
 public:
  explicit StalledSocket(const std::filesystem::path& path) : path_(path) {
    fd_ = kelvo_support::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  kelvo_support::UniqueFd fd_;
};

// Answers one connection with a fixed text, then closes it.
class OneAnswer {
 public:
  OneAnswer(const std::filesystem::path& path, std::string answer) : socket_(path) {
    listener_ = kelvo_support::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    server_ = std::thread([this, answer = std::move(answer)] {
      kelvo_support::UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
      char line[256];
      (void)::read(peer.get(), line, sizeof line);
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t n = ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  ~OneAnswer() { server_.join(); }
  std::string path() const { return socket_.string(); }

 private:
  std::filesystem::path socket_;
  kelvo_support::UniqueFd listener_;
  std::thread server_;
};

contribution::ContributionPolicy policy_with(std::uint64_t idle, bool ac, std::uint8_t battery) {
  contribution::ContributionPolicy policy;
  policy.idle_seconds = idle;
  policy.only_on_ac = ac;
  policy.min_battery_percent = battery;
  return policy;
}

const kelvo_support::Uuid kAssignment =
    *kelvo_support::Uuid::parse("AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee");

TEST(MembershipRuntime, SocketPathsComeFromTheListBeforeTheHomeVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {{{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", " /run/a.sock , ,\t,/run/b.sock"}},
       {"/run/a.sock", "/run/b.sock"}},
      {{{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", ","},
        {"KELVO_HOME_MEMBERSHIP_SOCKET_PATH", " /run/home.sock"}},
       {" /run/home.sock"}},
      {{{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", "/run/list.sock"},
        {"KELVO_HOME_MEMBERSHIP_SOCKET_PATH", "/run/home.sock"}},
       {"/run/list.sock"}},
      {{{"KELVO_HOME_MEMBERSHIP_SOCKET_PATH", ""}}, {}},
  };
  for (const Case& c : cases) {
    const auto runtime = MembershipRuntime::with_profile(Citizenship::Guest, {}, env_of(c.env));
    EXPECT_EQ(runtime.higher_socket_paths, c.paths);
    if (c.paths.empty()) {
      EXPECT_FALSE(runtime.home_socket_path);
    } else {
      EXPECT_EQ(runtime.home_socket_path, c.paths.front());
    }
  }
}

TEST(MembershipRuntime, InitialViewsOfAHomeAndAWorker) {
  const auto home = MembershipRuntime::with_profile(Citizenship::Home, {}, env_of({})).view();
  EXPECT_EQ(home.at("priority"), 1);
  EXPECT_EQ(home.at("citizenship"), "home");
  EXPECT_TRUE(home.at("higherSocketPaths").as_array().empty());
  EXPECT_EQ(home.at("home").at("socketPath"), nullptr);
  EXPECT_EQ(home.at("home").at("observable"), false);
  EXPECT_EQ(home.at("offer"), "open");
  EXPECT_EQ(home.at("curatedSource").at("status"), "not-a-worker");
  EXPECT_EQ(home.at("lease"), nullptr);
  EXPECT_EQ(home.size(), 19u);

  const auto worker = MembershipRuntime::with_profile(Citizenship::Worker, {}, env_of({})).view();
  EXPECT_EQ(worker.at("priority"), 3);
  EXPECT_EQ(worker.at("curatedSource").at("status"), "unavailable");
  EXPECT_EQ(worker.at("curatedSource").at("workloads"), 0);
  EXPECT_TRUE(worker.at("curatedSource").at("names").as_array().empty());
}

TEST(HomeRails, OnlyWellFormedPoliciesGiveRails) {
  struct Case {
    const char* policy;
    std::optional<HomeRails> rails;
  };
  const Case cases[] = {
      {R"({"idleSeconds":600,"onlyOnAc":true,"minBatteryPercent":255})", HomeRails{600, true, 255}},
      {R"({"idleSeconds":600,"onlyOnAc":true,"minBatteryPercent":256})", std::nullopt},
      {R"({"idleSeconds":-1,"onlyOnAc":true,"minBatteryPercent":5})", std::nullopt},
      {R"({"idleSeconds":1.5,"onlyOnAc":true,"minBatteryPercent":5})", std::nullopt},
      {R"({"idleSeconds":1,"onlyOnAc":1,"minBatteryPercent":5})", std::nullopt},
      {R"({"idleSeconds":1,"onlyOnAc":false})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(home_view_from_status(bj::parse(c.policy)), c.rails) << c.policy;
}

// One daemon holds work, one never answers, one is not there: three views in order, and the
// stalled one costs one read wait, not the sum of them.
TEST(ObserveHigher, ExecutingStalledAndAbsentDaemonsInOrder) {
  kelvo_test::LiveControlServer executing;
  executing.state().update([](control::ControlSnapshot& snapshot) {
    snapshot.executing_assignment_id = kAssignment;
    snapshot.policy = policy_with(600, true, 50);
  });
  kelvo_test::TempDir dir;
  StalledSocket stalled(dir.path() / "stalled.sock");
  const std::string absent = (dir.path() / "absent.sock").string();

  const auto started = std::chrono::steady_clock::now();
  const auto views = observe_higher({executing.path().string(), stalled.path().string(), absent});
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(views.size(), 3u);
  EXPECT_TRUE(views[0].observable);
  EXPECT_TRUE(views[0].holds_work);
  EXPECT_EQ(views[0].executing_assignment_id, kAssignment);
  EXPECT_EQ(views[0].rails, (HomeRails{600, true, 50}));
  EXPECT_FALSE(views[0].error);

  EXPECT_FALSE(views[1].observable);
  ASSERT_TRUE(views[1].error);
  EXPECT_EQ(*views[1].error, "the daemon did not answer within 2 s");

  EXPECT_FALSE(views[2].observable);
  EXPECT_FALSE(views[2].holds_work);
  ASSERT_TRUE(views[2].error);
  EXPECT_TRUE(views[2].error->starts_with("the daemon control channel is unreachable: "))
      << *views[2].error;
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

TEST(ObserveHome, AnIdleDaemonWithoutPolicyIsObservableWithoutRails) {
  kelvo_test::LiveControlServer idle;
  const HomeView view = observe_home(idle.path().string());
  EXPECT_TRUE(view.observable);
  EXPECT_FALSE(view.holds_work);
  EXPECT_FALSE(view.rails);
  EXPECT_FALSE(view.error);
}

TEST(ObserveHome, AnswerShapes) {
  struct Case {
    std::string answer;
    std::optional<std::string> error;
    bool holds_work;
  };
  const Case cases[] = {
      {"not json", "the home status was not JSON", false},
      {R"({"status":"refused"})", "the home status was not ok", false},
      {R"({"status":true})", "the home status was not ok", false},
      {R"(["ok"])", "the home status was not ok", false},
      {" \n" R"({"status":"ok","executingAssignmentId":"nope"})" "\n", std::nullopt, false},
      {R"({"status":"ok","executingAssignmentId":7})", std::nullopt, false},
      {R"({"status":"ok","executingAssignmentId":"AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee"})",
       std::nullopt, true},
      {R"({"status":"ok","pad":")" + std::string(1'048'576, 'x') + "\"}", "the home status was not JSON",
       false},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    std::optional<HomeView> view;
    {
      OneAnswer server(dir.path() / "s.sock", c.answer);
      view = observe_home(server.path());
    }
    EXPECT_EQ(view->error, c.error) << c.answer.substr(0, 80);
    EXPECT_EQ(view->observable, !c.error.has_value());
    EXPECT_EQ(view->holds_work, c.holds_work);
    if (c.holds_work) {
      EXPECT_EQ(view->executing_assignment_id, kAssignment);
    }
  }
}

struct Recorded {
  std::vector<std::pair<std::string, bj::object>> events;
  Emit sink() {
    return [this](std::string_view name, bj::object fields) {
      events.emplace_back(std::string(name), std::move(fields));
    };
  }
};

HomeView working(std::optional<kelvo_support::Uuid> id = kAssignment) {
  HomeView view;
  view.observable = true;
  view.holds_work = true;
  view.executing_assignment_id = id;
  return view;
}

TEST(Arbitration, WithholdsOncePerCauseAndRestores) {
  auto runtime = MembershipRuntime::with_profile(Citizenship::Guest, {}, env_of({}));
  Recorded recorded;
  const ArbitrationInputs inputs{std::nullopt, true, {}, [] { return std::string("T"); }};
  HomeView idle;
  idle.observable = true;

  apply_observations(runtime, {working(), idle}, inputs, recorded.sink());
  apply_observations(runtime, {working(), idle}, inputs, recorded.sink());
  ASSERT_EQ(recorded.events.size(), 1u);
  EXPECT_EQ(recorded.events[0].first, "offer-withheld");
  EXPECT_EQ(recorded.events[0].second.at("cause"), "home-membership-holds-work");
  EXPECT_EQ(recorded.events[0].second.at("homeExecutingAssignmentId"), bj::value(kAssignment.to_string()));
  auto view = runtime.view();
  EXPECT_EQ(view.at("offer"), "withheld");
  EXPECT_EQ(view.at("withheldSince"), "T");
  EXPECT_EQ(view.at("higherHoldsWork"), true);

  apply_observations(runtime, {idle, working()}, inputs, recorded.sink());
  ASSERT_EQ(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[1].second.at("cause"), "higher-membership-holds-work");
  EXPECT_EQ(recorded.events[1].second.at("homeExecutingAssignmentId"), nullptr);

  apply_observations(runtime, {idle, idle}, inputs, recorded.sink());
  apply_observations(runtime, {idle, idle}, inputs, recorded.sink());
  ASSERT_EQ(recorded.events.size(), 3u);
  EXPECT_EQ(recorded.events[2].first, "offer-restored");
  EXPECT_TRUE(recorded.events[2].second.empty());
  view = runtime.view();
  EXPECT_EQ(view.at("offer"), "open");
  EXPECT_EQ(view.at("withheldSince"), nullptr);
  EXPECT_EQ(view.at("withheldCause"), nullptr);
}

TEST(Arbitration, RailsTakeTheStrictestAndReevaluateOnlyAnEligibleVerdict) {
  auto runtime = MembershipRuntime::with_profile(Citizenship::Worker, {}, env_of({}));
  HomeView strict;
  strict.observable = true;
  strict.rails = HomeRails{600, true, 50};
  HomeView unreachable;
  unreachable.error = "the daemon control channel is unreachable: gone";
  std::optional<HomeRails> judged;
  const auto judge = [&](const HomeRails& rails) {
    judged = rails;
    return false;
  };

  const bool verdict = apply_observations(
      runtime, {unreachable, strict}, {HomeRails{300, false, 20}, true, judge, {}}, {});
  EXPECT_FALSE(verdict);
  EXPECT_EQ(judged, (HomeRails{600, true, 50}));
  EXPECT_EQ(runtime.effective_rails, (HomeRails{600, true, 50}));
  EXPECT_EQ(runtime.view().at("home").at("error"), "the daemon control channel is unreachable: gone");
  EXPECT_EQ(runtime.view().at("offer"), "open");

  judged.reset();
  EXPECT_FALSE(apply_observations(runtime, {strict}, {HomeRails{300, false, 20}, false, judge, {}}, {}));
  EXPECT_FALSE(judged);

  EXPECT_TRUE(apply_observations(runtime, {unreachable}, {HomeRails{300, false, 20}, true, judge, {}}, {}));
  EXPECT_FALSE(judged);
  EXPECT_EQ(runtime.effective_rails, (HomeRails{300, false, 20}));

  EXPECT_TRUE(apply_observations(runtime, {strict}, {std::nullopt, true, judge, {}}, {}));
  EXPECT_FALSE(runtime.effective_rails);
}

// Arbitration over real control servers on the blocking pool: the home daemon starts work, then
// stops, and the guest's offer follows.
TEST(Arbitration, FollowsARealHomeDaemonThroughTheBlockingPool) {
  kelvo_test::LiveControlServer home;
  auto runtime = MembershipRuntime::with_profile(
      Citizenship::Guest, {},
      env_of({{"KELVO_HIGHER_MEMBERSHIP_SOCKET_PATHS", home.path().string()}}));
  Recorded recorded;
  std::vector<bj::object> published;
  boost::asio::thread_pool blocking(1);
  MembershipSteps steps{&blocking, recorded.sink(),
                        [&](const bj::object& view) { published.push_back(view); },
                        [] { return std::string("2026-01-01T00:00:00Z"); }};
  const auto cycle = [&] {
    boost::asio::io_context io;
    bool verdict = false;
    boost::asio::co_spawn(io, arbitrate(runtime, steps, std::nullopt, true, {}),
                          [&](std::exception_ptr, bool v) { verdict = v; });
    io.run();
    return verdict;
  };
  home.state().update([](control::ControlSnapshot& s) { s.executing_assignment_id = kAssignment; });
  EXPECT_TRUE(cycle());
  EXPECT_EQ(home_took_the_machine(runtime), std::optional<std::string_view>("home-membership-took-work"));
  home.state().update([](control::ControlSnapshot& s) { s.executing_assignment_id.reset(); });
  cycle();
  EXPECT_EQ(home_took_the_machine(runtime), std::nullopt);
  blocking.join();

  ASSERT_EQ(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[0].first, "offer-withheld");
  EXPECT_EQ(recorded.events[1].first, "offer-restored");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].at("offer"), "withheld");
  EXPECT_EQ(published[0].at("home").at("holdsWork"), true);
  EXPECT_EQ(published[1].at("offer"), "open");
}

}  // namespace
}  // namespace kelvo_agent::membership
