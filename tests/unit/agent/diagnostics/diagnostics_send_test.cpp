#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "agent/diagnostics/diagnostics.hpp"
#include "agent/diagnostics/diagnostics_report.hpp"
#include "agent/diagnostics/diagnostics_store.hpp"
#include "agent_core/diagnostics/send.hpp"
#include "support/base64.hpp"
#include "support/fixture.hpp"
#include "support/json_value.hpp"
#include "support/running_process.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace core = kelvo_agent_core::diagnostics;
using namespace std::chrono_literals;

void put_report_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

using kelvo_test::slurp;

struct Origin {
  std::unique_ptr<kelvo_test::RunningProcess> process;
  int port = 0;
  std::optional<std::string> ca;
  Origin(const fs::path& dir, std::string_view answer, bool tls = false) {
    std::vector<std::string> words{"/usr/bin/python3",
                                   kelvo_test::fixture_path("diagnostics_origin/diagnostics_origin.py"),
                                   "--dir", dir.string(), "--answer", std::string(answer)};
    if (tls) words.emplace_back("--tls");
    process = std::make_unique<kelvo_test::RunningProcess>(
        "/usr/bin/python3", words, std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    const auto line = process->next_line(20s);
    if (!line) throw std::runtime_error("the origin did not start");
    const auto ports = bj::parse(*line);
    port = static_cast<int>(ports.at("port").as_int64());
    if (ports.at("ca").is_string()) ca = std::string(ports.at("ca").as_string());
  }
};

// The DER of the one certificate in a PEM file.
std::vector<std::uint8_t> der_of(const fs::path& pem) {
  std::string text = slurp(pem);
  const auto begin = text.find('\n') + 1;
  const auto end = text.find("-----END");
  std::string body;
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\n') body.push_back(c);
  }
  return kelvo_support::base64::decode_standard(body).value();
}

// A collector armed with "ask" in a fresh home, with "report.json" staged.
struct Bed {
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path policy = root.path() / "policy.json";
  fs::path home = state_dir / "diagnostics";
  std::shared_ptr<Collector> collector = std::make_shared<Collector>(CollectorOptions{});
  std::vector<std::string> events;
  Bed() {
    fs::create_directory(state_dir);
    put_report_file(policy,
        R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        R"("onlyOnAc":false,"minBatteryPercent":0,"diagnostics":"ask"})");
    collector->bind_events([this](std::string_view event, const bj::object& fields) {
      events.push_back(std::string(event) + kelvo_support::json::write_sorted(fields));
      bj::object record = fields;
      record["event"] = event;
      record["schemaVersion"] = "kelvo.agent-contribution-daemon/1";
      collector->observe_receipt(record);
    });
    collector->arm(state_dir, policy);
  }
  std::string stage(std::string_view bytes) {
    put_report_file(home / "report.json", std::string(bytes));
    return core::sha256_hex(bytes);
  }
  bj::object send(const std::optional<std::string>& confirmation, std::optional<std::string> origin,
                  std::vector<std::vector<std::uint8_t>> roots = {}) {
    SendSettings settings{.origin = [origin] { return origin; },
                          .allow_insecure_loopback = [] { return true; },
                          .extra_roots = std::move(roots)};
    control::DiagnosticsBody body{.report_sha256 = confirmation, .include_sent = std::nullopt};
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(
        io, diagnostics::send(*collector, policy, body, settings, io.get_executor()),
        boost::asio::use_future);
    io.run();
    return answer.get();
  }
};

std::string code_of(const bj::object& answer) {
  const auto* code = answer.if_contains("code");
  return code ? std::string(code->as_string()) : std::string(answer.at("status").as_string());
}

TEST(DiagnosticsSendPath, EachOutcomeOfTheUploadKeepsItsCodeAndCause) {
  Bed bed;
  const std::string report = "{\"a\":1}\n";
  const auto digest = bed.stage(report);
  struct Case {
    std::string answer;
    std::string code;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"status:202", "diagnostics_origin_refused", "the origin answered 202"},
      {"status:302", "diagnostics_origin_refused", "the origin answered 302"},
      {"mismatch", "diagnostics_origin_digest_mismatch",
       "the origin's answer was not a receipt for these bytes"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.answer);
    Origin origin(bed.root.path() / ("o" + std::to_string(i)), c.answer);
    const auto answer =
        bed.send(digest, "http://127.0.0.1:" + std::to_string(origin.port) + "/");
    EXPECT_EQ(code_of(answer), c.code);
    EXPECT_EQ(answer.at("cause"), c.cause.c_str());
    EXPECT_EQ(bed.events.back(), "diagnostics-send-refused{\"code\":\"" + c.code + "\"}");
  }
  struct Preflight {
    std::optional<std::string> confirmation, origin;
    std::string code;
  };
  const std::vector<Preflight> preflights = {
      {std::nullopt, "https://diag.example", "diagnostics_confirmation_required"},
      {"sha256:" + digest, "https://diag.example", "diagnostics_confirmation_mismatch"},
      {digest, std::nullopt, "diagnostics_origin_unconfigured"},
      {digest, "", "diagnostics_origin_unconfigured"},
      {digest, std::string("https://diag.example/\xff"), "diagnostics_origin_unconfigured"},
      {digest, std::string("https://diag\xc3(.example/"), "diagnostics_origin_unconfigured"},
      {digest, "http://localhost:1/", "diagnostics_origin_invalid"},
      {digest, "https://u@diag.example/", "diagnostics_origin_invalid"},
      {digest, "http://127.0.0.1:1/", "diagnostics_origin_unreachable"},
  };
  for (const auto& p : preflights) {
    EXPECT_EQ(code_of(bed.send(p.confirmation, p.origin)), p.code) << p.code;
  }
  EXPECT_EQ(slurp(bed.home / "report.json"), report);
  // Up to the upload bound the confirmation is held to the digest; past it the report is never
  // read, so only a confirmation that is no digest at all is a mismatch, and nothing is sent.
  struct AtTheBound {
    std::size_t size;
    std::optional<std::string> confirmation;  // none: the staged bytes' own digest
    std::string code;
  };
  const std::vector<AtTheBound> bounds = {
      {65536, std::string(64, '0'), "diagnostics_confirmation_mismatch"},
      {65536, std::nullopt, "diagnostics_origin_unreachable"},
      {65537, std::nullopt, "diagnostics_report_oversized"},
      {65537, std::string(64, '0'), "diagnostics_report_oversized"},
      {65537, std::string(64, 'A'), "diagnostics_confirmation_mismatch"},
      {65537, std::string(63, '0'), "diagnostics_confirmation_mismatch"},
  };
  for (const auto& b : bounds) {
    const auto staged_digest = bed.stage(std::string(b.size, ' '));
    const auto confirmation = b.confirmation.value_or(staged_digest);
    EXPECT_EQ(code_of(bed.send(confirmation, "http://127.0.0.1:1/")), b.code)
        << b.size << " " << confirmation;
  }
}

TEST(DiagnosticsSendPath, HttpsUnderATestAuthorityReceivesExactlyTheStagedBytes) {
  Bed bed;
  const std::string report = "{\"a\":\"b\"}\n";
  const auto digest = bed.stage(report);
  const auto uploads = bed.root.path() / "uploads";
  Origin origin(uploads, "receipt", true);
  const auto url = "https://127.0.0.1:" + std::to_string(origin.port);
  // Without the test authority the origin is not trusted.
  EXPECT_EQ(code_of(bed.send(digest, url)), "diagnostics_origin_unreachable");
  const auto answer = bed.send(digest, url, {der_of(*origin.ca)});
  ASSERT_EQ(code_of(answer), "ok") << kelvo_support::json::write_sorted(answer);
  EXPECT_EQ(answer.at("transport"), "https");
  EXPECT_EQ(slurp(uploads / "received-1.json"), report);
  const std::string id(answer.at("reportId").as_string());
  // The origin wrote its id in capitals; the agent keeps the lowercase hyphenated form.
  EXPECT_TRUE(std::ranges::none_of(id, [](char c) { return c >= 'A' && c <= 'Z'; }));
  EXPECT_EQ(slurp(bed.home / "sent" / (id + ".json")), report);
  EXPECT_EQ(bed.collector->view().at("lastSent").at("reportId"), id.c_str());
}

TEST(DiagnosticsSendPath, ReceiptRulesInOrder) {
  const std::string digest(64, 'a');
  auto receipt = [&](std::string id, std::string at, std::string sha) {
    return R"({"schemaVersion":"kelvo.diagnostics-receipt/1","reportId":")" + id +
           R"(","receivedAt":")" + at + R"(","sha256":")" + sha + "\"}";
  };
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string at = "2026-01-01T00:00:00Z";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {200, receipt(id, at, digest), "ok"},
      {201, receipt("{0F8FAD5B-D9CB-469F-A165-70867728950E}", at, digest), "ok"},
      {202, receipt(id, at, digest), "diagnostics_origin_refused"},
      {200, "[]", "diagnostics_origin_receipt_invalid"},
      {200, "not json", "diagnostics_origin_receipt_invalid"},
      {200, receipt("nope", at, digest), "diagnostics_origin_receipt_invalid"},
      {200, receipt(id, "2026-01-01T00:00:00+00:00", digest), "diagnostics_origin_receipt_invalid"},
      {200, receipt(id, at, std::string(64, 'A')), "diagnostics_origin_receipt_invalid"},
      {200, receipt(id, at, std::string(64, 'b')), "diagnostics_origin_digest_mismatch"},
  };
  for (const auto& c : cases) {
    const auto parsed = core::parse_receipt(c.status, c.body, digest);
    EXPECT_EQ(parsed ? std::string("ok") : std::string(core::failure_code(parsed.error())), c.code)
        << c.body;
    if (parsed) {
      EXPECT_EQ(parsed->report_id, id);
    }
  }
  EXPECT_EQ(core::request_plan("https://d.example:8443/").url,
            "https://d.example:8443/diagnostics/reports");
}

// After many events, unclean restarts and sends the home holds only its own files, each within
// its bound; the archive keeps the newest sends by the ledger's time, the one just sent included.
TEST(DiagnosticsSendPath, TheStoreStaysBounded) {
  kelvo_test::TempDir root;
  const auto state_dir = root.path() / "state";
  fs::create_directory(state_dir);
  const auto policy = root.path() / "policy.json";
  put_report_file(policy,
      R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
      R"("onlyOnAc":false,"minBatteryPercent":0,"diagnostics":"ask"})");
  // Every kept event is a synced write; memory-backed files keep 10,000 of them quick.
  std::string pattern = fs::exists("/dev/shm") ? "/dev/shm/kelvo-diag-XXXXXX"
                                               : (root.path() / "shm-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{pattern};
  const fs::path home = fs::path(pattern) / "diagnostics";
  std::int64_t clock = 1'800'000'000;
  for (int run = 0; run < 20; ++run) {
    CollectorOptions options;
    options.now = [&clock] { return kelvo_support::Timestamp::from_unix(clock++); };
    options.home_setting = home.string();
    Collector collector(options);
    collector.arm(state_dir, policy);
    // A distinct crash site each run, left as the hook would leave it.
    if (run < 19) put_report_file(home / "crash.json", R"({"kind":"panic","location":{"line":)" + std::to_string(run) +
                                 R"(,"sourceFile":"daemon_cycle.cpp"}})");
    for (int i = 0; i < 500; ++i) {
      collector.observe_receipt(bj::object{
          {"event", "lease-renewed"},
          {"assignmentId", kelvo_support::Uuid::generate_v4().to_string()},
          {"cause", std::string(200, 'x')}});
    }
    if (run < 2) {
      for (int send = 0; send < 20; ++send) {
        put_report_file(home / "report.json", "{}");
        // Ids that sort in the opposite order of their sending.
        char id[37];
        std::snprintf(id, sizeof id, "ffffffff-ffff-4fff-8fff-%012d", 999 - (run * 20 + send));
        collector.record_sent(id, std::string(64, 'a'), 3, "https");
        EXPECT_TRUE(fs::exists(home / "sent" / (std::string(id) + ".json")));
      }
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"incidents.json", "ledger.json", "previous-ring.json",
                                             "ring.json", "run-marker.json", "sent"}));
  EXPECT_LE(fs::file_size(home / "ring.json"), 8193U);
  const auto incidents = read_incidents(home);
  EXPECT_EQ(incidents.list.size(), 16U);
  EXPECT_GT(incidents.dropped, 0U);
  std::vector<std::string> sent;
  for (const auto& entry : fs::directory_iterator(home / "sent")) {
    sent.push_back(entry.path().stem().string());
  }
  std::ranges::sort(sent);
  ASSERT_EQ(sent.size(), 16U);
  // The 16 newest by time are the 16 smallest ids: 960 to 975.
  EXPECT_EQ(sent.front(), "ffffffff-ffff-4fff-8fff-000000000960");
  EXPECT_EQ(sent.back(), "ffffffff-ffff-4fff-8fff-000000000975");
  const auto ledger = bj::parse(slurp(home / "ledger.json"));
  EXPECT_EQ(ledger.at("sent").as_array().size(), 16U);
}

}  // namespace
}  // namespace kelvo_agent::diagnostics

namespace kelvo_agent::diagnostics {
namespace {

TEST(DiagnosticsReport, CarriesOnlyShapedValuesAndTheRunsOwnReceipts) {
  Bed bed;
  control::ControlSnapshot snapshot;
  snapshot.hub = bj::object{{"state", "two words"}, {"consecutiveFailures", 3}};
  snapshot.capabilities = bj::object{{"osVersion", "6.8.0-45-generic"}};
  snapshot.software = bj::object{{"launchedVia", "direct"}};
  snapshot.eligibility = "eligible";
  struct Case {
    bj::value value;
    bj::value expected;
  };
  const std::vector<Case> words = {{"word", "word"},     {"Upper", "withheld"},
                                   {"a b", "withheld"},  {3, 3},
                                   {true, true},         {bj::array{}, nullptr},
                                   {nullptr, nullptr}};
  for (const auto& c : words) {
    EXPECT_EQ(word_or_withheld(&c.value), c.expected) << bj::serialize(c.value);
  }
  EXPECT_TRUE(word_or_withheld(nullptr).is_null());

  // An incident of another kind does not bring the previous run's receipts.
  put_report_file(bed.home / "previous-ring.json", R"({"receipts":[{"event":"old"}]})");
  put_report_file(bed.home / "incidents.json",
      R"({"dropped":2,"incidents":[{"kind":"panic","dedupeKey":"panic:"}]})");
  auto built = build_report(*bed.collector, snapshot, std::nullopt);
  ASSERT_TRUE(built) << core::reason_word(built.error().reason);
  auto report = bj::parse(*built);
  EXPECT_TRUE(report.at("policy").is_null());
  EXPECT_EQ(report.at("daemon").at("diagnosticsModeBasis"), "absent-default");
  EXPECT_EQ(report.at("daemon").at("hubState"), "withheld");
  EXPECT_EQ(report.at("daemon").at("hubConsecutiveFailures"), 3);
  EXPECT_TRUE(report.at("daemon").at("identityStatus").is_null());
  EXPECT_EQ(report.at("platform").at("osVersion"), "6.8.0-45-generic");
  EXPECT_TRUE(report.at("previousRunReceipts").as_array().empty());
  EXPECT_EQ(report.at("incidentsDropped"), 2);
  EXPECT_FALSE(report.at("incidents").at(0).as_object().contains("dedupeKey"));
  EXPECT_EQ(report.at("leavesTheMachine").at(0), "collectionBoundary");
  EXPECT_EQ(report.at("leavesTheMachine").as_array().back(), "software");
  // The ring opens with the arming event.
  EXPECT_EQ(report.at("recentReceipts").at(0).at("event"), "diagnostics-armed");

  put_report_file(bed.home / "incidents.json", R"({"incidents":[{"kind":"unclean-exit"}]})");
  contribution::ContributionPolicy policy;
  policy.diagnostics = contribution::DiagnosticsMode::Ask;
  built = build_report(*bed.collector, snapshot, policy);
  ASSERT_TRUE(built);
  report = bj::parse(*built);
  EXPECT_EQ(report.at("previousRunReceipts").at(0).at("event"), "old");
  EXPECT_EQ(report.at("policy").at("updates"), "notify");
  EXPECT_EQ(report.at("daemon").at("diagnosticsMode"), "ask");
  EXPECT_NE(*built, *build_report(*bed.collector, snapshot, policy));

  snapshot.capabilities = bj::object{{"osVersion", "Debian 12"}};
  EXPECT_TRUE(bj::parse(*build_report(*bed.collector, snapshot, policy))
                  .at("platform")
                  .at("osVersion")
                  .is_null());
}

TEST(DiagnosticsDiscard, RemovesTheCollectedFilesAndOnRequestTheArchive) {
  Bed bed;
  bed.stage("{}");
  put_report_file(bed.home / "incidents.json", R"({"incidents":[{"kind":"a"},{"kind":"b"}]})");
  fs::create_directories(bed.home / "sent" / "nested");
  for (const char* name : {"a.json", "b.json", "c.json"}) put_report_file(bed.home / "sent" / name, "{}");
  put_report_file(bed.home / "ledger.json", R"({"sent":[]})");
  auto kept = discard_verb(*bed.collector, control::DiagnosticsBody{.report_sha256 = std::nullopt,
                                                                    .include_sent = false});
  EXPECT_EQ(kelvo_support::json::write_sorted(kept),
            R"({"discarded":true,"frozen":true,"incidents":2,"schemaVersion":"kelvo.agent-control/1",)"
            R"("sentRemoved":0,"status":"ok"})");
  EXPECT_TRUE(fs::exists(bed.home / "ledger.json"));
  // The ring goes to the disk behind its events.
  bed.collector->flush();
  EXPECT_TRUE(fs::exists(bed.home / "ring.json"));
  EXPECT_TRUE(fs::exists(bed.home / "run-marker.json"));
  auto all = discard_verb(*bed.collector, control::DiagnosticsBody{.report_sha256 = std::nullopt,
                                                                   .include_sent = true});
  EXPECT_EQ(all.at("sentRemoved"), 3);
  EXPECT_EQ(all.at("frozen"), false);
  EXPECT_FALSE(fs::exists(bed.home / "ledger.json"));
  EXPECT_TRUE(fs::exists(bed.home / "sent" / "nested"));

  Collector unarmed{CollectorOptions{}};
  EXPECT_EQ(kelvo_support::json::write_sorted(discard_verb(unarmed, std::nullopt)),
            R"({"discarded":false,"schemaVersion":"kelvo.agent-control/1","status":"ok"})");
}

TEST(DiagnosticsVerbs, EveryVerbOfTheFamilyRefreshesTheViewAnUnknownOneToo) {
  Bed bed;
  bed.stage("{}");
  control::ControlStateOptions options;
  options.state_dir = bed.state_dir;
  options.diagnostics_verbs = make_verbs(bed.collector, SendSettings{});
  const auto state = control::ControlState::create(std::move(options));
  kelvo_agent::StopSignal stop;
  for (const std::string verb : {"diagnostics-clear", "diagnostics-showx", "diagnostics-discard"}) {
    SCOPED_TRACE(verb);
    state->update(
        [](control::ControlSnapshot& snapshot) { snapshot.diagnostics_reporting = nullptr; });
    const auto reply = control::answer(
        bed.policy, R"({"schemaVersion":"kelvo.agent-control/1","verb":")" + verb + "\"}\n", *state,
        stop);
    if (verb != "diagnostics-discard") {
      EXPECT_EQ(reply.at("code"), "unknown_control_verb");
      EXPECT_TRUE(fs::exists(bed.home / "report.json")) << "an unknown verb discards nothing";
    }
    EXPECT_EQ(state->snapshot().diagnostics_reporting, bj::value(bed.collector->view()));
    EXPECT_TRUE(state->snapshot().diagnostics_reporting.is_object());
  }
}

}  // namespace
}  // namespace kelvo_agent::diagnostics
