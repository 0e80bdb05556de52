#include "agent/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/diagnostics/diagnostics_store.hpp"
#include "agent_core/diagnostics/scanner.hpp"
#include "support/json_value.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(DiagnosticsStore, HomeDirectoriesAndPrivateReads) {
  EXPECT_EQ(resolve_home(std::string(), "/var/lib/kelvo-agent"), "/var/lib/kelvo-agent/diagnostics");
  EXPECT_EQ(resolve_home(std::nullopt, "."), "./diagnostics");
  EXPECT_EQ(resolve_home(std::string("rel/home"), "/s"), "rel/home");

  kelvo_test::TempDir root;
  const auto open = root.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(ensure_directory(open));
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink(open, root.path() / "link");
  EXPECT_EQ(ensure_directory(root.path() / "link").error(), "not a real directory");
  ASSERT_TRUE(ensure_directory(root.path() / "a" / "b"));

  struct Read {
    std::string name;
    std::function<fs::path()> make;
    std::string outcome;  // "absent", "value" or the error text
  };
  const std::vector<Read> reads = {
      {"missing", [&] { return root.path() / "none.json"; }, "absent"},
      {"array",
       [&] {
         put(root.path() / "array.json", "[1] \n");
         return root.path() / "array.json";
       },
       "value"},
      {"trailing letter",
       [&] {
         put(root.path() / "bad.json", "{}x");
         return root.path() / "bad.json";
       },
       "not json"},
      {"link",
       [&] {
         fs::create_symlink(root.path() / "array.json", root.path() / "linked.json");
         return root.path() / "linked.json";
       },
       "not a private bounded regular file"},
      {"fifo",
       [&] {
         ::mkfifo((root.path() / "fifo.json").c_str(), 0600);
         return root.path() / "fifo.json";
       },
       "not a private bounded regular file"},
      {"over the bound",
       [&] {
         put(root.path() / "big.json", "[" + std::string(262143, ' ') + "]");
         return root.path() / "big.json";
       },
       "not a private bounded regular file"},
      {"at the bound",
       [&] {
         put(root.path() / "edge.json", "[" + std::string(262142, ' ') + "]");
         return root.path() / "edge.json";
       },
       "value"},
  };
  for (const auto& read : reads) {
    const auto got = read_private_json(read.make());
    const std::string outcome = !got ? got.error() : (*got ? "value" : "absent");
    EXPECT_EQ(outcome, read.outcome) << read.name;
  }
}

TEST(DiagnosticsStore, AtomicWritesRetirementAndPruning) {
  kelvo_test::TempDir root;
  const auto home = root.path();
  ASSERT_TRUE(write_private_json(home / "ledger.json", bj::object{{"b", 1}, {"a", bj::array{}}}));
  std::ifstream in(home / "ledger.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"a\": [],\n  \"b\": 1\n}\n");
  EXPECT_EQ(fs::status(home / "ledger.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The temporary's name is the writer's own: a link planted at a name another writer once used
  // is neither followed nor replaced.
  put(home / "target", "kept");
  fs::create_symlink(home / "target", home / "ledger.next");
  ASSERT_TRUE(write_private_json(home / "ledger.json", bj::object{}));
  std::ifstream target(home / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "kept");
  EXPECT_TRUE(fs::is_symlink(home / "ledger.next"));
  std::ifstream ledger(home / "ledger.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ledger), {}), "{}\n");
  fs::remove(home / "ledger.next");

  for (const char* name : {"run-marker.json", "crash.json", "ring.json", "report.json"}) {
    put(home / name, "{}");
  }
  retire_files(home);
  EXPECT_FALSE(fs::exists(home / "run-marker.json"));
  EXPECT_FALSE(fs::exists(home / "report.json"));
  EXPECT_TRUE(fs::exists(home / "ledger.json"));

  const auto now = *kelvo_support::Timestamp::parse_rfc3339("2026-06-01T00:00:00Z");
  fs::create_directory(home / "sent");
  for (const char* name : {"old-by-ledger.json", "kept-by-ledger.json", "old-by-time.json",
                           "future.json", "old.txt"}) {
    put(home / "sent" / name, "{}");
  }
  const auto age = [&](const char* name, std::int64_t seconds_ago) {
    const utimbuf times{now.unix_seconds() - seconds_ago, now.unix_seconds() - seconds_ago};
    ::utime((home / "sent" / name).c_str(), &times);
  };
  age("old-by-time.json", kSentKeepSeconds + 1);
  age("kept-by-ledger.json", kSentKeepSeconds + 1000);
  age("old.txt", kSentKeepSeconds + 1000);
  age("old-by-ledger.json", 0);
  fs::remove(home / "ledger.json");
  fs::remove(home / "ledger.next");
  ASSERT_TRUE(write_private_json(
      home / "ledger.json",
      bj::object{{"sent", bj::array{bj::object{{"reportId", "old-by-ledger"},
                                               {"sentAt", "2025-01-01T00:00:00Z"}},
                                    bj::object{{"reportId", "kept-by-ledger"},
                                               {"sentAt", "2026-05-30T00:00:00Z"}},
                                    bj::object{{"reportId", "future"},
                                               {"sentAt", "2027-01-01T00:00:00Z"}}}}}));
  EXPECT_EQ(prune_sent(home, now), 2U);
  EXPECT_FALSE(fs::exists(home / "sent" / "old-by-ledger.json"));
  EXPECT_FALSE(fs::exists(home / "sent" / "old-by-time.json"));
  EXPECT_TRUE(fs::exists(home / "sent" / "kept-by-ledger.json"));
  EXPECT_TRUE(fs::exists(home / "sent" / "future.json"));
  EXPECT_TRUE(fs::exists(home / "sent" / "old.txt"));
}

TEST(DiagnosticsIncidents, CountsRepeatsAndDropsPastSixteen) {
  kelvo_test::TempDir root;
  std::vector<std::pair<std::string, bj::object>> events;
  Collector collector(CollectorOptions{});
  collector.bind_events([&](std::string_view event, const bj::object& fields) {
    events.emplace_back(std::string(event), fields);
  });
  const auto home = root.path();
  collector.record_incident(home, bj::object{{"kind", "panic"}, {"count", "x"}}, "site");
  collector.record_incident(home, bj::object{{"kind", "panic"}}, "site");
  collector.record_incident(home, bj::object{{"kind", "panic"}}, "site");
  auto incidents = read_incidents(home);
  ASSERT_EQ(incidents.list.size(), 1U);
  EXPECT_EQ(incidents.list[0].at("count"), 3);
  EXPECT_EQ(incidents.list[0].at("dedupeKey"), "panic:site");

  // A count that is not a number, recorded again, becomes 2.
  auto document = bj::object{{"schemaVersion", "kelvo.agent-incidents/1"},
                             {"dropped", 0},
                             {"incidents", bj::array{bj::object{{"dedupeKey", "other:k"}}}}};
  ASSERT_TRUE(write_private_json(home / "incidents.json", document));
  collector.record_incident(home, bj::object{}, "k");
  EXPECT_EQ(read_incidents(home).list[0].at("count"), 2);

  for (int i = 0; i < 16; ++i) {
    collector.record_incident(home, bj::object{{"kind", "panic"}}, std::to_string(i));
  }
  incidents = read_incidents(home);
  EXPECT_EQ(incidents.list.size(), 16U);
  EXPECT_EQ(incidents.dropped, 1U);
  EXPECT_EQ(events.back().first, "incident-recorded");
  EXPECT_EQ(events.back().second.at("incidents"), 16);
  EXPECT_EQ(events.back().second.at("dropped"), 1);
}

// The ring reaches the disk after its event, through the collection's own writer: closing it
// writes the newest ring, and a retirement is never followed by a ring handed over before it.
TEST(DiagnosticsRing, NothingIsLostAtTheCloseAndNothingLandsAfterARetirement) {
  kelvo_test::TempDir root;
  const auto state_dir = root.path() / "state";
  fs::create_directory(state_dir);
  fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace);
  const auto home = state_dir / "diagnostics";
  const auto policy = [&](std::string_view mode) {
    const auto path = root.path() / "policy.json";
    put(path, R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
              R"("onlyOnAc":false,"minBatteryPercent":0,"diagnostics":")" +
                  std::string(mode) + R"("})");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    return path;
  };
  const auto observe = [](Collector& collector) {
    for (int i = 0; i < 300; ++i) {
      collector.observe_receipt(bj::object{{"event", "cycle-step-" + std::to_string(i)}});
    }
  };
  {
    Collector collector(CollectorOptions{});
    collector.arm(state_dir, policy("ask"));
    ASSERT_TRUE(collector.armed());
    observe(collector);
    collector.close();
    const auto ring = read_private_json(home / "ring.json");
    ASSERT_TRUE(ring && *ring);
    EXPECT_EQ((*ring)->at("receipts").as_array().back().at("event"), "cycle-step-299");
    collector.disarm();
  }
  {
    Collector collector(CollectorOptions{});
    collector.arm(state_dir, policy("ask"));
    ASSERT_TRUE(collector.armed());
    observe(collector);
    auto off = contribution::load_current_policy(policy("off"));
    ASSERT_TRUE(off);
    collector.apply_policy(*off);
    // Whatever the writer still held is written by now.
    collector.close();
    EXPECT_FALSE(fs::exists(home / "ring.json"));
  }
}

}  // namespace
}  // namespace kelvo_agent::diagnostics

#include "agent/diagnostics/diagnostics_crash.hpp"

namespace kelvo_agent::diagnostics {
namespace {

TEST(DiagnosticsCrash, PlacesAndThreadsKeepOnlyTheirSafeShapes) {
  const std::vector<std::pair<std::string, std::string>> crates = {
      {"/home/x/src/agent/daemon/daemon_cycle.cpp", "agent"},
      {"../../src/agent_core/client/client.cpp", "agent_core"},
      {"src/agent/x.cpp", "unknown"},
      {"/usr/include/c++/12/optional", "unknown"},
      {"/p/src/Agent/x.cpp", "unknown"},
  };
  for (const auto& [file, crate] : crates) EXPECT_EQ(crate_of(file), crate) << file;
  EXPECT_TRUE(is_source_file("daemon_cycle.cpp"));
  EXPECT_TRUE(is_source_file(std::string(64, 'a') + ".cpp"));
  EXPECT_FALSE(is_source_file(std::string(65, 'a') + ".cpp"));
  EXPECT_FALSE(is_source_file("Daemon.cpp"));
  EXPECT_FALSE(is_source_file("daemon-cycle.cpp"));
  EXPECT_FALSE(is_source_file("daemon.hpp"));
  EXPECT_FALSE(is_source_file(".cpp"));
  EXPECT_EQ(thread_word(std::string("worker-1")), "worker-1");
  EXPECT_EQ(thread_word(std::string("Worker 1")), "withheld");
  EXPECT_EQ(thread_word(std::string(65, 'a')), "withheld");
  EXPECT_EQ(thread_word(std::nullopt), "withheld");

  const auto record = crash_record(
      "option-unwrap-none", CrashPlace{"/b/src/agent/readiness/readiness.cpp", 12}, std::nullopt,
      3, "2026-01-01T00:00:00Z");
  EXPECT_EQ(kelvo_support::json::write_sorted(record.at("location")),
            R"({"crate":"agent","line":12,"sourceFile":"readiness.cpp"})");
  EXPECT_EQ(record.at("uptimeSeconds"), 3);

  // The record is made once: an existing one stays as it is.
  kelvo_test::TempDir home;
  put(home.path() / "crash.json", "first");
  write_crash_record(home.path(), record);
  std::ifstream in(home.path() / "crash.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
}

}  // namespace
}  // namespace kelvo_agent::diagnostics

#include "agent_core/diagnostics/origin.hpp"

namespace kelvo_agent::diagnostics {
namespace {

TEST(DiagnosticsOrigin, OnlyBareHttpsOrAllowedLoopbackPlaintext) {
  struct Case {
    std::string text;
    bool loopback;
    std::string transport;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://diag.example", false, "https"},
      {"https://diag.example:8443/", false, "https"},
      {"https://diag.example/reports", false, ""},
      {"https://diag.example/?", false, ""},
      {"https://diag.example/#", false, ""},
      {"https://user@diag.example/", false, ""},
      {"https://:pw@diag.example/", false, ""},
      {"http://127.0.0.1:9000", true, "loopback-plaintext"},
      {"http://127.0.0.1:9000", false, ""},
      {"http://localhost:9000", true, ""},
      {"http://[::1]:9000", true, ""},
      {"ftp://diag.example", false, ""},
      {"diag.example", false, ""},
  };
  for (const auto& c : cases) {
    const auto origin = kelvo_agent_core::diagnostics::validate_origin(c.text, c.loopback);
    EXPECT_EQ(origin ? origin->transport : "", c.transport) << c.text;
    if (origin) {
      EXPECT_TRUE(origin->url.ends_with("/")) << origin->url;
    }
  }
}

// A state directory and an owner's policy that asks for diagnostics.
struct AskingNode {
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path policy = root.path() / "policy.json";
  AskingNode() {
    fs::create_directory(state_dir);
    put(policy,
        R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        R"("onlyOnAc":false,"minBatteryPercent":0,"diagnostics":"ask"})");
    fs::permissions(policy, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
};

TEST(DiagnosticsView, StatusSummaryWithoutContent) {
  const AskingNode node;
  const auto& [root, state_dir, policy] = node;
  CollectorOptions options;
  options.origin = "https://diag.example/x";
  Collector collector(options);
  EXPECT_EQ(kelvo_support::json::write_sorted(collector.view()),
            R"({"basis":"absent-default","hookArmed":false,"mode":"off"})");
  collector.arm(state_dir, policy);
  ASSERT_TRUE(collector.armed());
  put(state_dir / "diagnostics" / "report.json", "not json");
  const auto view = collector.view();
  EXPECT_EQ(view.at("run").at("phase"), "starting");
  EXPECT_EQ(view.at("originConfigured"), true);
  EXPECT_EQ(view.at("transport"), "unconfigured");
  EXPECT_EQ(view.at("frozen").at("sizeBytes"), 8);
  EXPECT_TRUE(view.at("frozen").at("generatedAt").is_null());
  EXPECT_EQ(view.at("frozen").at("sha256").as_string().size(), 64U);
  EXPECT_EQ(view.at("incidents").at("count"), 0);
  collector.disarm();
  EXPECT_FALSE(fs::exists(state_dir / "diagnostics" / "run-marker.json"));
  EXPECT_TRUE(collector.view().at("run").is_null());
}

// The view reads a staged report within the send bound and tells a larger one by its size
// alone; one it remembers is read again whenever the file at the name changes, even in place with
// its size and modification time kept.
TEST(DiagnosticsView, TheStagedReportIsReadWithinTheBoundAndNeverToldStale) {
  const AskingNode node;
  const auto& [root, state_dir, policy] = node;
  // Well after every write below, so each read counts as settled and is remembered.
  const auto later =
      kelvo_support::Timestamp::from_unix(kelvo_support::Timestamp::now().unix_seconds() + 60);
  CollectorOptions options;
  options.now = [later] { return later; };
  Collector collector(options);
  collector.arm(state_dir, policy);
  const auto report = state_dir / "diagnostics" / "report.json";
  const auto frozen = [&] {
    return kelvo_support::json::write_sorted(collector.view().at("frozen"));
  };
  const auto told = [](const std::string& bytes) {
    return R"({"generatedAt":"2026-01-01T00:00:00Z","sha256":")" +
           kelvo_agent_core::diagnostics::sha256_hex(bytes) + R"(","sizeBytes":)" +
           std::to_string(bytes.size()) + "}";
  };

  std::string bytes = R"({"generatedAt":"2026-01-01T00:00:00Z","pad":")";
  bytes += std::string(kStagedReportMaxBytes - bytes.size() - 3, 'a') + "\"}\n";
  ASSERT_EQ(bytes.size(), kStagedReportMaxBytes);
  put(report, bytes);
  EXPECT_EQ(frozen(), told(bytes));
  EXPECT_EQ(frozen(), told(bytes));

  // Each change lands past the file system's time granularity of the read before it.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  const auto modified = fs::last_write_time(report);
  settle();
  bytes[bytes.size() - 4] = 'b';
  put(report, bytes);
  fs::last_write_time(report, modified);
  EXPECT_EQ(frozen(), told(bytes)) << "rewritten in place";

  settle();
  bytes[bytes.size() - 4] = 'c';
  put(root.path() / "next.json", bytes);
  fs::last_write_time(root.path() / "next.json", modified);
  fs::rename(root.path() / "next.json", report);
  EXPECT_EQ(frozen(), told(bytes)) << "renamed over";

  for (const std::uint64_t size : {kStagedReportMaxBytes + 1, std::uint64_t{8} << 30}) {
    fs::resize_file(report, size);
    EXPECT_EQ(frozen(), R"({"generatedAt":null,"sha256":null,"sizeBytes":)" +
                            std::to_string(size) + "}");
  }
  fs::remove(report);
  EXPECT_EQ(frozen(), "null");
  ::mkfifo(report.c_str(), 0600);
  EXPECT_EQ(frozen(), "null");
}

}  // namespace
}  // namespace kelvo_agent::diagnostics
