#include "agent/doors/doors.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "support/temp_dir.hpp"
#include "support/text.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Event {
  std::string name;
  bj::object fields;
};

class EventLog {
 public:
  Emit sink() {
    return [this](std::string_view name, const bj::object& fields) {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), fields});
    };
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.name);
  return out;
}

bool connects(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A stopped listener closes on the io thread; give it a moment.
bool refused_soon(std::uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!connects(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A port nothing listens on right now.
std::uint16_t free_port() {
  auto probe = bind_loopback(0);
  EXPECT_TRUE(probe);
  return probe ? probe->local_port().value_or(0) : 0;
}

contribution::PolicyState loaded(std::string_view extra_members) {
  const std::string text =
      R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      R"("onlyOnAc":false,"minBatteryPercent":0)" +
      std::string(extra_members) + "}";
  auto policy = contribution::parse_contribution_policy(text);
  EXPECT_TRUE(policy) << text;
  return contribution::PolicyState{contribution::PolicyStatus::Loaded, *policy};
}

class DoorsTest : public ::testing::Test {
 protected:
  DoorsTest() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~DoorsTest() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  AppGatewayRuntime gateway(fs::path run_directory) {
    return AppGatewayRuntime(AppGatewayOptions{.run_directory = std::move(run_directory),
                                               .context = {},
                                               .serve = app_gateway_server(io_),
                                               .emit = log_.sink()});
  }

  EngineDoorRuntime engine_door() {
    return EngineDoorRuntime(
        EngineDoorOptions{.context = {}, .serve = engine_door_server(io_), .emit = log_.sink()});
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  kelvo_test::TempDir dir_;
  EventLog log_;
};

bj::object read_discovery(const fs::path& run_directory) {
  const auto text =
      kelvo_support::text::read_text_file(run_directory / kDiscoveryFileName, 1 << 20);
  EXPECT_TRUE(text && text->ends_with("\n") && text->find('\n') == text->size() - 1);
  return text ? bj::parse(*text).as_object() : bj::object{};
}

TEST_F(DoorsTest, GatewayPublishesAReachablePortAndTakesTheFileAwayAtUnbind) {
  auto runtime = gateway(dir_.path());
  runtime.reconcile({.wanted = true, .port_requested = false, .port = 0});
  auto events = log_.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"app-gateway-bound"});
  const auto port = runtime.bound_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(events[0].fields.at("port").to_number<std::uint16_t>(), *port);

  const auto record = read_discovery(dir_.path());
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "nonce", "pid", "port", "schemaVersion"}));
  EXPECT_EQ(record.at("schemaVersion").as_string(), "kelvo.app-gateway/1");
  EXPECT_EQ(record.at("apiVersion").as_int64(), 1);
  EXPECT_EQ(record.at("port").to_number<std::uint16_t>(), *port);
  EXPECT_EQ(record.at("pid").to_number<pid_t>(), ::getpid());
  const std::string first_nonce(record.at("nonce").as_string());
  EXPECT_EQ(first_nonce.size(), 43U);
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / kDiscoveryFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777U, 0600U);
  EXPECT_FALSE(fs::exists(dir_.path() / kDiscoveryTemporaryName));
  EXPECT_TRUE(connects(*port));

  // A running gateway keeps its port whatever the policy asks now.
  runtime.reconcile({.wanted = true, .port_requested = true, .port = free_port()});
  EXPECT_TRUE(log_.take().empty());
  EXPECT_EQ(runtime.bound_port(), port);

  runtime.reconcile({});
  events = log_.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"app-gateway-unbound"});
  EXPECT_EQ(events[0].fields.at("port").to_number<std::uint16_t>(), *port);
  EXPECT_FALSE(fs::exists(dir_.path() / kDiscoveryFileName));
  EXPECT_TRUE(refused_soon(*port));
  runtime.reconcile({});
  EXPECT_TRUE(log_.take().empty());

  // Every bind mints a new nonce.
  runtime.reconcile({.wanted = true, .port_requested = false, .port = 0});
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"app-gateway-bound"});
  EXPECT_NE(std::string(read_discovery(dir_.path()).at("nonce").as_string()), first_nonce);
}

TEST_F(DoorsTest, GatewayFallsBackOnceWhenItsPortIsTaken) {
  auto holder = bind_loopback(0);
  ASSERT_TRUE(holder);
  const auto taken = *holder->local_port();
  const auto free = free_port();
  struct Case {
    const char* name;
    std::uint16_t requested;
    std::vector<std::string> events;
    bool on_requested_port;
  };
  const std::vector<Case> cases = {
      {"taken port: fallback, then bound elsewhere",
       taken,
       {"app-gateway-port-fallback", "app-gateway-bound"},
       false},
      {"free port: bound there", free, {"app-gateway-bound"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::TempDir run;
    auto runtime = gateway(run.path());
    runtime.reconcile({.wanted = true, .port_requested = true, .port = c.requested});
    const auto events = log_.take();
    ASSERT_EQ(names(events), c.events);
    if (events.size() == 2) {
      EXPECT_EQ(events[0].fields.at("requested").to_number<std::uint16_t>(), c.requested);
      EXPECT_NE(std::string(events[0].fields.at("cause").as_string()).find("in use"),
                std::string::npos);
    }
    ASSERT_TRUE(runtime.bound_port());
    EXPECT_EQ(*runtime.bound_port() == c.requested, c.on_requested_port);
    EXPECT_EQ(read_discovery(run.path()).at("port").to_number<std::uint16_t>(),
              *runtime.bound_port());
    EXPECT_TRUE(connects(*runtime.bound_port()));
  }
}

TEST_F(DoorsTest, GatewayThatCannotPublishStopsAgainEveryCycle) {
  std::vector<std::shared_ptr<DoorStop>> started;
  AppGatewayRuntime runtime(AppGatewayOptions{
      .run_directory = dir_.path() / "absent",
      .context = {},
      .serve = [&](LoopbackListener, AppGatewayContext,
                   std::shared_ptr<DoorStop> stop) { started.push_back(std::move(stop)); },
      .emit = log_.sink()});
  for (int cycle = 0; cycle < 2; ++cycle) {
    runtime.reconcile({.wanted = true, .port_requested = false, .port = 0});
    const auto events = log_.take();
    ASSERT_EQ(names(events), std::vector<std::string>{"app-gateway-bind-failed"});
    EXPECT_NE(std::string(events[0].fields.at("error").as_string()).find("No such file"),
              std::string::npos);
  }
  ASSERT_EQ(started.size(), 2U);
  for (const auto& stop : started) EXPECT_TRUE(stop->stopping.load());
  EXPECT_FALSE(runtime.bound_port());
}

TEST_F(DoorsTest, GatewayReusesALeftoverTemporaryFileAndRefusesWithoutRandomness) {
  dir_.write(kDiscoveryTemporaryName, std::string(5000, 'z'));
  auto runtime = gateway(dir_.path());
  runtime.reconcile({.wanted = true, .port_requested = false, .port = 0});
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"app-gateway-bound"});
  EXPECT_EQ(read_discovery(dir_.path()).at("port").to_number<std::uint16_t>(),
            *runtime.bound_port());
  EXPECT_FALSE(fs::exists(dir_.path() / kDiscoveryTemporaryName));

  kelvo_test::TempDir other;
  bool served = false;
  AppGatewayRuntime no_random(
      AppGatewayOptions{.run_directory = other.path(),
                        .context = {},
                        .serve = [&](LoopbackListener, AppGatewayContext,
                                     std::shared_ptr<DoorStop>) { served = true; },
                        .emit = log_.sink(),
                        .mint_nonce = [] { return std::optional<std::string>(); }});
  no_random.reconcile({.wanted = true, .port_requested = false, .port = 0});
  const auto events = log_.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"app-gateway-bind-failed"});
  EXPECT_EQ(events[0].fields.at("error").as_string(), "randomness unavailable");
  EXPECT_FALSE(served);
  EXPECT_FALSE(fs::exists(other.path() / kDiscoveryFileName));
}

TEST(DoorWishes, PolicyDecidesTheGatewayAndTheEnginePorts) {
  struct Case {
    const char* name;
    contribution::PolicyState state;
    AppGatewayWish gateway;
    std::vector<std::uint16_t> engine_ports;
  };
  const contribution::PolicyState missing{contribution::PolicyStatus::Missing, std::nullopt};
  const contribution::PolicyState invalid{contribution::PolicyStatus::Invalid, std::nullopt};
  const std::vector<Case> cases = {
      {"no policy", missing, {}, {}},
      {"invalid policy", invalid, {}, {}},
      {"switches absent", loaded(""), {}, {}},
      {"connections with a system port",
       loaded(R"(,"appConnections":true)"),
       {.wanted = true, .port_requested = false, .port = 0},
       {}},
      {"a port below 1024 counts as none",
       loaded(R"(,"appConnections":true,"appGatewayPort":80)"),
       {.wanted = true, .port_requested = false, .port = 0},
       {}},
      {"a port of 1024 is asked for",
       loaded(R"(,"appConnections":true,"appGatewayPort":1024)"),
       {.wanted = true, .port_requested = true, .port = 1024},
       {}},
      {"connections off keep the port unused",
       loaded(R"(,"appConnections":false,"appGatewayPort":8080)"),
       {.wanted = false, .port_requested = true, .port = 8080},
       {}},
      {"door with both faces", loaded(R"(,"engineDoor":true)"), {}, {1235, 11435}},
      {"door with compatibility ports",
       loaded(R"(,"engineDoor":true,"compatibilityPorts":true)"),
       {},
       {1235, 11435, 11434, 1234}},
      {"no Ollama face: its default port is never tried",
       loaded(R"(,"engineDoor":true,"engineDoorOllama":false,"compatibilityPorts":true)"),
       {},
       {1235, 1234}},
      {"no LM Studio face",
       loaded(R"(,"engineDoor":true,"engineDoorLmStudio":false,"compatibilityPorts":true)"),
       {},
       {11435, 11434}},
      {"door off", loaded(R"(,"engineDoor":false,"compatibilityPorts":true)"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppGatewayWish::from(c.state), c.gateway);
    EXPECT_EQ(engine_door_wanted_ports(c.state), c.engine_ports);
  }
}

TEST_F(DoorsTest, EngineDoorReportsABlockedPortOnceAndUnbindsInBindingOrder) {
  const auto first = free_port();
  const auto second = free_port();
  auto holder = bind_loopback(0);
  ASSERT_TRUE(holder);
  const auto held = *holder->local_port();
  const std::vector<std::uint16_t> wanted = {first, held, second};
  auto runtime = engine_door();

  runtime.reconcile(wanted);
  auto events = log_.take();
  ASSERT_EQ(names(events), (std::vector<std::string>{"engine-door-bound", "engine-door-blocked",
                                                     "engine-door-bound"}));
  EXPECT_EQ(events[1].fields.at("port").to_number<std::uint16_t>(), held);
  EXPECT_EQ(events[1].fields.at("held").as_string(),
            "something else on this machine holds it; nothing was moved or killed");
  EXPECT_FALSE(events[1].fields.at("compatibility").as_bool());
  EXPECT_NE(std::string(events[1].fields.at("cause").as_string()).find("in use"),
            std::string::npos);
  EXPECT_TRUE(connects(first));
  EXPECT_TRUE(connects(second));

  runtime.reconcile(wanted);
  EXPECT_TRUE(log_.take().empty());
  EXPECT_EQ(runtime.blocked_ports(), std::vector<std::uint16_t>{held});

  holder = bind_loopback(free_port());  // the other program lets go
  runtime.reconcile(wanted);
  events = log_.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"engine-door-bound"});
  EXPECT_EQ(events[0].fields.at("port").to_number<std::uint16_t>(), held);
  EXPECT_TRUE(runtime.blocked_ports().empty());

  runtime.reconcile({second});
  events = log_.take();
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"engine-door-unbound", "engine-door-unbound"}));
  EXPECT_EQ(events[0].fields.at("port").to_number<std::uint16_t>(), first);
  EXPECT_EQ(events[1].fields.at("port").to_number<std::uint16_t>(), held);
  EXPECT_TRUE(refused_soon(first));
  EXPECT_TRUE(connects(second));

  runtime.reconcile({});
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"engine-door-unbound"});
  EXPECT_TRUE(runtime.listening_ports().empty());
  EXPECT_TRUE(refused_soon(second));
}

TEST_F(DoorsTest, EngineDoorForgetsAPortThatStopsBeingWanted) {
  auto holder = bind_loopback(0);
  ASSERT_TRUE(holder);
  const auto held = *holder->local_port();
  auto runtime = engine_door();
  runtime.reconcile({held});
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"engine-door-blocked"});
  runtime.reconcile({});
  EXPECT_TRUE(log_.take().empty());
  EXPECT_TRUE(runtime.blocked_ports().empty());
  runtime.reconcile({held});
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"engine-door-blocked"});
}

TEST_F(DoorsTest, EngineDoorMarksTheEnginesOwnPorts) {
  // Either this test or another program holds the port; the door cannot bind it either way.
  auto holder = bind_loopback(1234);
  auto runtime = engine_door();
  runtime.reconcile({1234});
  const auto events = log_.take();
  ASSERT_EQ(names(events), std::vector<std::string>{"engine-door-blocked"});
  EXPECT_TRUE(events[0].fields.at("compatibility").as_bool());
}

TEST_F(DoorsTest, BothDoorsFollowThePolicyAndTheDrainUnbindsThem) {
  auto doors = prepare_local_doors(io_, DoorSetup{.run_directory = dir_.path(),
                                                  .policy_path = dir_.path() / "policy.json",
                                                  .theater_policy_path = std::nullopt,
                                                  .control = nullptr,
                                                  .drain_signals = DrainSignals::never(),
                                                  .emit = log_.sink()});
  doors.reconcile(loaded(R"(,"appConnections":true,"engineDoor":false)"));
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"app-gateway-bound"});
  const auto port = doors.app_gateway().bound_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(connects(*port));

  // An unreadable policy wants no door.
  doors.reconcile(contribution::PolicyState{contribution::PolicyStatus::Invalid, std::nullopt});
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"app-gateway-unbound"});
  EXPECT_FALSE(fs::exists(dir_.path() / kDiscoveryFileName));

  doors.reconcile(loaded(R"(,"appConnections":true)"));
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"app-gateway-bound"});
  doors.unbind();
  EXPECT_EQ(names(log_.take()), std::vector<std::string>{"app-gateway-unbound"});
  EXPECT_FALSE(fs::exists(dir_.path() / kDiscoveryFileName));
  doors.unbind();
  EXPECT_TRUE(log_.take().empty());
}

}  // namespace
}  // namespace kelvo_agent::daemon
