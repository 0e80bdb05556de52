#include "agent/benchmark/benchmark_cycles.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/control/control.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/fake_hub.hpp"

namespace kelvo_agent::benchmark {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using kelvo_support::Timestamp;

constexpr std::string_view kSha = "0123456789abcdef0123456789abcdef01234567";
const Timestamp kNow = *Timestamp::parse_rfc3339("2030-01-01T00:00:00Z");

std::string credential_text() {
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  return body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body);
}

// A host root: mains (true), battery (false) or no power supply at all; the available memory
// in kB or none; a thermal zone past its hot trip point when `hot`.
fs::path host_root(const fs::path& under, std::optional<bool> mains,
                   std::optional<std::uint64_t> memory_kb, bool hot = false) {
  const fs::path root = under / "host";
  fs::create_directories(root / "proc");
  fs::create_directories(root / "sys/class/thermal/thermal_zone0");
  if (mains) {
    fs::create_directories(root / "sys/class/power_supply/AC");
    std::ofstream(root / "sys/class/power_supply/AC/type") << "Mains\n";
    std::ofstream(root / "sys/class/power_supply/AC/online") << (*mains ? "1\n" : "0\n");
  }
  std::ofstream(root / "proc/meminfo")
      << "MemTotal: 16000000 kB\n"
      << (memory_kb ? "MemAvailable: " + std::to_string(*memory_kb) + " kB\n" : "");
  std::ofstream(root / "sys/class/thermal/thermal_zone0/temp") << (hot ? "99000\n" : "40000\n");
  std::ofstream(root / "sys/class/thermal/thermal_zone0/trip_point_0_type") << "hot\n";
  std::ofstream(root / "sys/class/thermal/thermal_zone0/trip_point_0_temp") << "90000\n";
  return root;
}

std::string receipt_body(std::string_view id, std::string_view valid_until) {
  return R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","benchmarkId":")" +
         std::string(id) + R"(","measuredAt":"2030-01-01T00:00:05Z","validUntil":")" +
         std::string(valid_until) +
         R"(","medianBytesPerSecond":1234,"selfReported":true,"capacityCertified":false,)"
         R"("schedulingAuthority":"advisory"})";
}

kelvo_test::HubAnswer answer(int status, std::string body, bool once) {
  kelvo_test::HubAnswer a;
  a.method = "POST";
  a.path = "/v1/agent/benchmarks";
  a.status = status;
  a.body = std::move(body);
  a.once = once;
  return a;
}

enum class Session { Held, None, Fails };
enum class Hub { Accepts, RefusesFirst, Unreachable };

struct Harness {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir dir;
  asio::thread_pool blocking{2};
  std::shared_ptr<control::ControlState> control;
  std::vector<std::pair<std::string, json::object>> events;
  std::optional<kelvo_agent_core::client::AgentClient> client;
  std::optional<kelvo_agent_core::protocol::DeviceCredential> credential;

  Harness(Hub hub_kind) {
    control::ControlStateOptions options;
    options.disk_benchmark_enabled = true;
    options.host_bandwidth_enabled = true;
    control = control::ControlState::create(std::move(options));
    const std::string url =
        hub_kind == Hub::Unreachable ? std::string("https://127.0.0.1:1") : hub.base_url();
    client.emplace(*kelvo_agent_core::client::AgentClient::new_with_ca_bundle(url, false,
                                                                              hub.ca_pem()));
    credential.emplace(*kelvo_agent_core::protocol::DeviceCredential::parse(credential_text()));
  }

  CycleInputs inputs(const fs::path& root, Session session, std::string_view sha = kSha) {
    CycleInputs in{hardware::HostProbe(root)};
    in.clock = [] { return kNow; };
    in.blocking = &blocking;
    in.control = control;
    in.emit = [this](std::string_view event, json::object fields) {
      events.emplace_back(std::string(event), std::move(fields));
    };
    in.ensure_session = [this, session](Timestamp)
        -> asio::awaitable<std::expected<std::optional<HeldSession>, SessionFailure>> {
      if (session == Session::Fails) co_return std::unexpected(SessionFailure{"hub gone"});
      if (session == Session::None) co_return std::optional<HeldSession>{};
      co_return HeldSession{&*client, &*credential,
                            *kelvo_support::Uuid::parse("5b0e6c2a-8f1d-4c3e-9a7b-2d4f6e8a0c1b"),
                            *kelvo_support::Uuid::parse("0c9b8a7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d")};
    };
    in.source_sha = std::string(sha);
    in.agent_version = "0.1.49";
    return in;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [name, fields] : events) names.push_back(name);
    return names;
  }
};

template <class Cycle>
std::expected<void, SessionFailure> run_cycle(Cycle& cycle, std::string trigger) {
  std::optional<std::expected<void, SessionFailure>> result;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await cycle.run(kNow, std::move(trigger)); },
      asio::detached);
  io.run();
  return *result;
}

std::string later(std::int64_t seconds) {
  return Timestamp::from_unix(kNow.unix_seconds() + seconds).to_rfc3339();
}

struct DiskCase {
  std::string name;
  std::optional<bool> mains;
  bool directory_exists;
  std::string_view sha;
  Session session;
  Hub hub;
  std::vector<std::string> events;
  std::string phase;
  json::value hub_status;  // the status's "hub", null when untouched
  std::optional<std::string> next;  // none: not scheduled
  bool fails = false;
  bool stopping = false;  // the daemon stops before the first sample
};

TEST(DiskBenchmarkCycle, EventsStatusAndNextAttempt) {
  const std::string write_until = "2030-01-03T00:00:00Z";
  const std::string read_until = "2030-01-05T00:00:00Z";
  const std::vector<DiskCase> cases = {
      {"battery", false, true, kSha, Session::Held, Hub::Accepts,
       {"disk-benchmark-refused"}, "refused", nullptr, later(3600)},
      {"power unknown", std::nullopt, true, kSha, Session::Held, Hub::Accepts,
       {"disk-benchmark-refused"}, "refused", nullptr, later(3600)},
      {"missing directory", true, false, kSha, Session::Held, Hub::Accepts,
       {"disk-benchmark-refused"}, "refused", nullptr, later(86400)},
      {"unverified source", true, true, "0000", Session::Held, Hub::Accepts,
       {"disk-benchmark-measured", "disk-benchmark-not-submitted"}, "measured",
       json::object{{"status", "not-submitted"}, {"code", "source-sha-unverified"}}, later(86400)},
      {"no session", true, true, kSha, Session::None, Hub::Accepts,
       {"disk-benchmark-measured", "disk-benchmark-not-submitted"}, "measured",
       json::object{{"status", "not-submitted"}, {"code", "session-unavailable"}}, later(3600)},
      {"session fails", true, true, kSha, Session::Fails, Hub::Accepts,
       {"disk-benchmark-measured"}, "measured", nullptr, std::nullopt, true},
      {"both accepted", true, true, kSha, Session::Held, Hub::Accepts,
       {"disk-benchmark-measured", "disk-benchmark-submitted", "disk-benchmark-submitted"},
       "measured", nullptr, read_until},
      {"write refused", true, true, kSha, Session::Held, Hub::RefusesFirst,
       {"disk-benchmark-measured", "disk-benchmark-rejected", "disk-benchmark-submitted"},
       "measured", nullptr, later(86400)},
      {"hub unreachable", true, true, kSha, Session::Held, Hub::Unreachable,
       {"disk-benchmark-measured", "disk-benchmark-rejected", "disk-benchmark-rejected"},
       "measured", nullptr, later(3600)},
      {"abandoned at the stop", true, true, kSha, Session::Held, Hub::Accepts,
       {"disk-benchmark-failed"}, "failed", nullptr, later(86400), false, true},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.hub);
    if (c.hub == Hub::RefusesFirst) {
      h.hub.script(answer(409, R"({"code":"benchmark_rejected"})", true));
    } else {
      h.hub.script(answer(202, receipt_body("kelvo.disk-sequential-write/1", write_until), true));
    }
    h.hub.script(answer(202, receipt_body("kelvo.disk-sequential-read/1", read_until), false));
    const fs::path state = h.dir.path() / "state";
    if (c.directory_exists) fs::create_directory(state);
    auto inputs = h.inputs(host_root(h.dir.path(), c.mains, 8'000'000), c.session, c.sha);
    inputs.abandoned = [&c] { return c.stopping; };
    DiskBenchmarkCycle cycle(std::move(inputs), state);
    const auto result = run_cycle(cycle, "on-demand");
    EXPECT_EQ(!result.has_value(), c.fails);
    EXPECT_EQ(h.event_names(), c.events);
    for (const auto& [name, fields] : h.events) EXPECT_EQ(fields.at("trigger"), "on-demand");
    const json::object status = h.control->snapshot().disk_benchmark.as_object();
    EXPECT_EQ(status.at("phase"), c.phase.c_str());
    EXPECT_EQ(status.at("trigger"), "on-demand");
    if (!c.hub_status.is_null()) {
      EXPECT_EQ(status.at("hub"), c.hub_status);
    }
    if (c.next) {
      ASSERT_TRUE(cycle.next_attempt());
      EXPECT_EQ(cycle.next_attempt()->to_rfc3339(), *c.next);
      EXPECT_EQ(status.at("nextAutomaticAttemptAt"), c.next->c_str());
    } else {
      EXPECT_FALSE(cycle.next_attempt());
      EXPECT_TRUE(status.at("nextAutomaticAttemptAt").is_null());
    }
    if (c.stopping) {
      // A task that did not complete: the event tells why, the status keeps no error.
      EXPECT_EQ(h.events[0].second.at("error"),
                "the measurement was abandoned: the daemon is stopping");
      EXPECT_FALSE(status.contains("error"));
      EXPECT_TRUE(h.hub.requests().empty());
    }
    if (c.phase == "refused") {
      EXPECT_EQ(h.events[0].second.at("code"), status.at("refusal").at("code"));
      EXPECT_EQ(h.events[0].second.at("onAc"),
                c.mains ? json::value(*c.mains) : json::value(nullptr));
    }
    if (c.directory_exists) {
      for (const auto& entry : fs::directory_iterator(state)) ADD_FAILURE() << entry.path();
    }
  }
}

TEST(DiskBenchmarkCycle, RefusedWriteStillSendsTheReadAndShowsBoth) {
  Harness h(Hub::RefusesFirst);
  h.hub.script(answer(409, R"({"code":"benchmark_rejected"})", true));
  h.hub.script(answer(202, receipt_body("kelvo.disk-sequential-read/1", "2030-01-05T00:00:00Z"),
                      false));
  fs::create_directory(h.dir.path() / "state");
  DiskBenchmarkCycle cycle(h.inputs(host_root(h.dir.path(), true, 8'000'000), Session::Held),
                           h.dir.path() / "state");
  ASSERT_TRUE(run_cycle(cycle, "idle-eligible"));
  const json::object hub = h.control->snapshot().disk_benchmark.at("hub").as_object();
  EXPECT_EQ(hub.at("write"), (json::object{{"status", "rejected"},
                                           {"benchmarkId", "kelvo.disk-sequential-write/1"},
                                           {"httpStatus", 409},
                                           {"code", "benchmark_rejected"}}));
  EXPECT_EQ(hub.at("read").at("status"), "accepted");
  EXPECT_EQ(hub.at("read").at("validUntil"), "2030-01-05T00:00:00Z");
  EXPECT_EQ(h.events[1].second.at("httpStatus"), 409);
  EXPECT_EQ(h.events[2].second.at("medianBytesPerSecond"), 1234);
  const auto posts = h.hub.requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[0].body).at("benchmarkId"), "kelvo.disk-sequential-write/1");
  EXPECT_EQ(json::parse(posts[1].body).at("benchmarkId"), "kelvo.disk-sequential-read/1");
}

struct BandwidthCase {
  std::string name;
  std::optional<bool> mains;
  std::optional<std::uint64_t> memory_kb;
  bool hot;
  Hub hub;
  std::vector<std::string> events;
  std::string code_or_hub_status;
  std::string next;
};

TEST(HostBandwidthCycle, EventsStatusAndNextAttempt) {
  const std::vector<BandwidthCase> cases = {
      {"battery", false, 8'000'000, false, Hub::Accepts, {"host-bandwidth-refused"}, "on-battery",
       later(3600)},
      {"thermal pressure", true, 8'000'000, true, Hub::Accepts, {"host-bandwidth-refused"},
       "thermal-pressure", later(3600)},
      {"memory just short", true, 1'048'575, false, Hub::Accepts, {"host-bandwidth-refused"},
       "insufficient-free-memory", later(3600)},
      {"memory unknown", true, std::nullopt, false, Hub::Accepts, {"host-bandwidth-refused"},
       "memory-unknown", later(86400)},
      {"accepted", true, 1'048'576, false, Hub::Accepts,
       {"host-bandwidth-measured", "host-bandwidth-submitted"}, "accepted",
       "2029-12-31T00:00:00Z"},
      {"refused", true, 8'000'000, false, Hub::RefusesFirst,
       {"host-bandwidth-measured", "host-bandwidth-rejected"}, "rejected", later(86400)},
      {"unreachable", true, 8'000'000, false, Hub::Unreachable,
       {"host-bandwidth-measured", "host-bandwidth-rejected"}, "unavailable", later(3600)},
  };
  for (const BandwidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.hub);
    if (c.hub == Hub::RefusesFirst) h.hub.script(answer(422, R"({"code":"too_slow"})", false));
    // A validity already past: the next attempt is due at once.
    if (c.hub == Hub::Accepts) {
      h.hub.script(answer(202, receipt_body("kelvo.host-expert-bandwidth/1", "2029-12-31T00:00:00Z"),
                          false));
    }
    HostBandwidthCycle cycle(
        h.inputs(host_root(h.dir.path(), c.mains, c.memory_kb, c.hot), Session::Held),
        [] { return std::vector<kelvo_agent_core::protocol::AcceleratorVendor>{}; });
    ASSERT_TRUE(run_cycle(cycle, "idle-eligible"));
    EXPECT_EQ(h.event_names(), c.events);
    const json::object status = h.control->snapshot().host_bandwidth.as_object();
    EXPECT_EQ(status.at("acceleratorCopy").at("cause"), "no-accelerator");
    if (c.events.size() == 1) {
      EXPECT_EQ(status.at("phase"), "refused");
      EXPECT_EQ(status.at("refusal").at("code"), c.code_or_hub_status.c_str());
      EXPECT_EQ(h.events[0].second.at("memoryAvailableBytes"),
                c.memory_kb ? json::value(*c.memory_kb * 1024) : json::value(nullptr));
    } else {
      EXPECT_EQ(status.at("phase"), "measured");
      EXPECT_EQ(status.at("hub").at("status"), c.code_or_hub_status.c_str());
      EXPECT_EQ(status.at("hub").at("benchmarkId"), "kelvo.host-expert-bandwidth/1");
      EXPECT_TRUE(status.at("measurement").at("checksum").as_string().starts_with("0x"));
      EXPECT_EQ(h.events[0].second.at("kernel"), "int8-gemv-i32-accumulate");
    }
    ASSERT_TRUE(cycle.next_attempt());
    EXPECT_EQ(cycle.next_attempt()->to_rfc3339(), c.next);
    EXPECT_EQ(status.at("nextAutomaticAttemptAt"), c.next.c_str());
  }
}

// A fresh measurement valid for a week holds the automatic run back for that week, but a hub's
// request waits only the retry floor after the last run.
TEST(BenchmarkSchedule, HubRequestWaitsOnlyTheRetryFloor) {
  Harness h(Hub::Accepts);
  h.hub.script(
      answer(202, receipt_body("kelvo.host-expert-bandwidth/1", "2030-01-08T00:00:00Z"), false));
  HostBandwidthCycle cycle(h.inputs(host_root(h.dir.path(), true, 8'000'000), Session::Held),
                           [] { return std::vector<kelvo_agent_core::protocol::AcceleratorVendor>{}; });
  EXPECT_TRUE(hub_request_due(kNow, cycle.last_attempt()));
  ASSERT_TRUE(run_cycle(cycle, "hub-requested"));
  ASSERT_EQ(cycle.last_attempt(), kNow);
  ASSERT_EQ(cycle.next_attempt()->to_rfc3339(), "2030-01-08T00:00:00Z");
  const auto at = [](std::int64_t seconds) {
    return Timestamp::from_unix(kNow.unix_seconds() + seconds);
  };
  EXPECT_FALSE(hub_request_due(at(kRetryFloorSeconds - 1), cycle.last_attempt()));
  EXPECT_TRUE(hub_request_due(at(kRetryFloorSeconds), cycle.last_attempt()));
  EXPECT_FALSE(automatic_run_due(at(kRetryFloorSeconds), cycle.next_attempt(), false, false));
}

TEST(BenchmarkSchedule, AutomaticRunDue) {
  const Timestamp before = Timestamp::from_unix(kNow.unix_seconds() - 1);
  const Timestamp after_now = Timestamp::from_unix(kNow.unix_seconds() + 1);
  struct Case {
    std::optional<Timestamp> next;
    bool ineligible;
    bool journal;
    bool due;
  };
  for (const Case& c : {Case{std::nullopt, false, false, true}, Case{kNow, false, false, true},
                        Case{before, false, false, true}, Case{after_now, false, false, false},
                        Case{std::nullopt, true, false, false},
                        Case{std::nullopt, false, true, false}}) {
    EXPECT_EQ(automatic_run_due(kNow, c.next, c.ineligible, c.journal), c.due);
  }
}

}  // namespace
}  // namespace kelvo_agent::benchmark
