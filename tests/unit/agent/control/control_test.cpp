#include "agent/control/control.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "agent/base/daemon_receipt.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/control_request.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;

const auto kControlNode = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");

std::string text_of(const bj::object& answer) { return answer_text(answer); }

TEST(ControlAnswers, ShapesAndSortedKeys) {
  EXPECT_EQ(text_of(ok_response(bj::object{})),
            R"({"schemaVersion":"kelvo.agent-control/1","status":"ok"})");
  EXPECT_EQ(text_of(ok_response(bj::value(nullptr))), text_of(ok_response(bj::object{})));
  EXPECT_EQ(text_of(ok_response(bj::array{1})), text_of(ok_response(bj::object{})));
  EXPECT_EQ(ok_response(bj::object{{"status", "accepted"}}).at("status"), "accepted");
  EXPECT_EQ(text_of(error_response_limited("slow", "c", 7, "t")),
            R"({"cause":"c","code":"slow","resetsAt":"t","retryAfterSeconds":7,)"
            R"("schemaVersion":"kelvo.agent-control/1","status":"refused"})");
  EXPECT_EQ(error_response_limited("x", {}, {}, {}), error_response("x"));
}

TEST(ControlAnswers, CauseIsCutByCharactersNotBytes) {
  EXPECT_EQ(error_response_with_cause("c", std::string(300, 'a')).at("cause").as_string().size(),
            240U);
  std::string wide;
  for (int i = 0; i < 240; ++i) wide += "\u00e9";
  EXPECT_EQ(error_response_with_cause("c", wide).at("cause").as_string(), wide);
  EXPECT_EQ(error_response_with_cause("c", wide + "\u00e9").at("cause").as_string(), wide);
}

std::string code_of(std::string_view line) {
  auto parsed = parse_control_request(line);
  if (std::holds_alternative<ControlRequest>(parsed)) return "parsed";
  return std::string(std::get<bj::object>(parsed).at("code").as_string());
}

TEST(ControlRequestParsing, RecordRulesAndVerbRules) {
  constexpr std::string_view kNotClosed = "request_not_a_closed_control_record";
  constexpr std::string_view kLive = "theater_live_invalid_request";
  const std::string id = kControlNode.to_string();
  struct Case {
    std::string line;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {" \t{\"schemaVersion\":\"kelvo.agent-control/1\",\"verb\":\"status\"}\r\n\u00a0", "parsed"},
      {R"({"schemaVersion":"kelvo.agent-control/2","verb":"status","bogus":1})", kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/2","verb":"status"})",
       "unsupported_control_version"},
      {R"({"schemaVersion":"KELVO.agent-control/1","verb":"status"})",
       "unsupported_control_version"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","verb":"status"})", kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1"})", kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status"} {})", kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","seal":{"path":"/a"}})",
       "parsed"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","seal":{"pth":"/a"}})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","door":null})", kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","expectedIdentity":null})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"disk-benchmark","expectedIdentity":{"nodeId":")" +
           id + R"("}})",
       "parsed"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"disk-benchmark","expectedIdentity":{"nodeId":"nope"}})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","theaterLive":null})", kLive},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"theater-live-status","theaterLive":{"sessionId":"s"}})",
       kLive},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"theater-live-reconcile","theaterLive":{"sessionId":"s","occupancyId":"o","operatorAcknowledgement":"a"}})",
       "parsed"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"theater-live-renew","theaterLive":{"sessionId":"s","epoch":"e","generation":1,"occupancyId":"o","ttlMs":null}})",
       kLive},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"theater-live-renew","theaterLive":{"epoch":"e"}})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"policy-disable-door","door":null})",
       "parsed"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"policy-disable-door","door":{"target":"mesh","expectedNodeId":")" +
           id + R"(","actionEpoch":3},"peerEndpointId":"x"})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"policy-disable-door","door":{"target":"mesh","expectedNodeId":")" +
           id + R"(","actionEpoch":5.0}})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","theater":{"acknowledged":null}})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","theater":{"requestId":"x"}})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","app":{"tokenId":"x","collectionIds":[]}})",
       "parsed"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","app":{"collectionIds":"x"}})",
       kNotClosed},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","diagnostics":null})", "parsed"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.line), c.code) << c.line;
}

// Every family's body is a closed record, whichever verb carries it.
TEST(ControlRequestParsing, EveryFamilysBodyMustBeARecordWithAnyVerb) {
  for (std::string_view key : {"consume", "messages", "agents", "bots", "crews", "siteKeys",
                               "collections", "bridge", "tools"}) {
    for (std::string_view verb : {"status", "policy-read"}) {
      const auto line = [&](std::string_view body) {
        return R"({"schemaVersion":"kelvo.agent-control/1","verb":")" + std::string(verb) +
               R"(",")" + std::string(key) + R"(":)" + std::string(body) + "}";
      };
      EXPECT_EQ(code_of(line("{}")), "parsed") << key;
      EXPECT_EQ(code_of(line("null")), "parsed") << key;
      for (std::string_view body : {"[]", "1", "\"x\"", "true", "{\"a\":1,\"a\":2}"}) {
        // The consume body also reads as an array of its values.
        if (key == "consume" && body == "[]") continue;
        EXPECT_EQ(code_of(line(body)), "request_not_a_closed_control_record") << key << body;
      }
    }
  }
}

ControlStateOptions options_with(const std::function<void(ControlStateOptions&)>& set) {
  ControlStateOptions options;
  set(options);
  return options;
}

struct ControlFixture {
  std::shared_ptr<ControlState> state;
  StopSignal stop;

  explicit ControlFixture(ControlStateOptions options = {}) {
    options.node_id = kControlNode;
    if (options.identity_view.is_null()) {
      options.identity_view =
          bj::object{{"poolId", "pool-a"}, {"controlPlaneUrl", "https://hub.example"}};
    }
    options.clock.utc = [] { return *Timestamp::parse_rfc3339("2026-01-02T03:04:05Z"); };
    state = ControlState::create(std::move(options));
  }

  bj::object ask(std::string_view verb, std::string_view extra = "") {
    std::string line = R"({"schemaVersion":"kelvo.agent-control/1","verb":")" + std::string(verb) +
                       "\"" + std::string(extra) + "}\n";
    return answer("/nonexistent/policy.json", line, *state, stop);
  }
};

TEST(ControlVerbs, StatusIsOneSortedObjectWithEveryKey) {
  ControlFixture f;
  const auto reply = f.ask("status");
  const auto text = text_of(reply);
  const std::vector<std::string> keys = {"advertise",
                                         "apps",
                                         "attestation",
                                         "bridges",
                                         "capabilities",
                                         "capabilitiesSensedAt",
                                         "diagnosticsReporting",
                                         "diskBenchmark",
                                         "eligibility",
                                         "executingAssignmentId",
                                         "halt",
                                         "hostBandwidth",
                                         "hub",
                                         "identity",
                                         "lan",
                                         "lastHeartbeat",
                                         "membership",
                                         "node",
                                         "packageUpdate",
                                         "policy",
                                         "policyIdentity",
                                         "policyStatus",
                                         "poolEngineModels",
                                         "receipts",
                                         "schemaVersion",
                                         "seal",
                                         "sealedWebdav",
                                         "software",
                                         "status",
                                         "storage",
                                         "tools",
                                         "updates",
                                         "workEnabled"};
  std::size_t at = 0;
  for (const auto& key : keys) {
    const auto found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(reply.size(), keys.size());
  EXPECT_EQ(reply.at("policyStatus"), "unknown");
  EXPECT_EQ(reply.at("policyIdentity"), (bj::object{{"nodeId", kControlNode.to_string()},
                                                    {"poolId", "pool-a"},
                                                    {"hubUrl", "https://hub.example"}}));
}

TEST(ControlVerbs, RouterCodesForUnknownVerbsAndFamiliesWithoutTheirContext) {
  ControlFixture f;
  struct Case {
    std::string_view verb;
    std::string_view code;
    std::string_view cause;  // empty: the refusal carries none
  };
  const std::string_view no_hub =
      "the daemon has no hub client (not joined, or started without a control-plane URL)";
  const Case cases[] = {
      {"Status", "unknown_control_verb", ""},
      {"status ", "unknown_control_verb", ""},
      {"statusx", "unknown_control_verb", ""},
      {"stat", "unknown_control_verb", ""},
      {"a-verb-of-thirty-bytes-long-xx", "unknown_control_verb", ""},
      {"readinessx", "unknown_control_verb", ""},
      // The router answers a family's unknown verbs itself, before the family.
      {"membership-leave", "unknown_control_verb", ""},
      {"membership-", "unknown_control_verb", ""},
      {"diagnostics-clear", "unknown_control_verb", ""},
      {"diagnostics-showx", "unknown_control_verb", ""},
      // Families that need the hub client this daemon does not hold.
      {"pool-availability", "consume_context_unavailable", ""},
      {"crews-list", "crews_unavailable", no_hub},
      {"crews-", "crews_unavailable", no_hub},
  };
  for (const auto& c : cases) {
    const auto reply = f.ask(c.verb);
    EXPECT_EQ(reply.at("status"), "refused") << c.verb;
    EXPECT_EQ(reply.at("code").as_string(), c.code) << c.verb;
    if (c.cause.empty()) {
      EXPECT_FALSE(reply.contains("cause")) << c.verb;
    } else {
      EXPECT_EQ(reply.at("cause").as_string(), c.cause) << c.verb;
    }
  }
  EXPECT_EQ(answer("/p", std::nullopt, *f.state, f.stop).at("code"),
            "request_line_invalid_or_oversized");
}

TEST(ControlVerbs, GatesByHaltAndMembership) {
  ControlFixture halted;
  halted.state->update([](ControlSnapshot& s) { s.halt = bj::object{{"reason", "x"}}; });
  EXPECT_EQ(halted.ask("status").at("status"), "ok");
  for (auto verb : {"advertise", "policy-read", "hardware-scan"}) {
    EXPECT_EQ(halted.ask(verb).at("code"), "halted") << verb;
  }
  EXPECT_EQ(halted.ask("shutdown").at("stopping"), true);

  ControlFixture worker(options_with([](auto& o) { o.membership = Membership::Worker; }));
  EXPECT_EQ(worker.ask("advertise").at("status"), "ok");
  EXPECT_EQ(worker.ask("update-rollback").at("code"), "worker_membership");
  EXPECT_EQ(worker.ask("policy-disable-door", R"(,"door":null)").at("code"), "worker_membership");
  ControlFixture guest(options_with([](auto& o) { o.membership = Membership::Guest; }));
  EXPECT_EQ(guest.ask("membership-join-document").at("code"), "guest_membership");
  EXPECT_EQ(guest.ask("lan-status").at("code"), "guest_membership");
  EXPECT_EQ(worker.ask("membership-join-document").at("code"), "worker_membership");

  // A home daemon routes the membership family; only the join document is one of its verbs, and
  // it is read through the daemon's lane reader.
  ControlFixture home(options_with([](auto& o) {
    o.read_lane = [](const std::filesystem::path&, std::string_view) {
      return kelvo_agent::LaneOutcome(std::unexpected(
          kelvo_agent::LaneFailure{kelvo_agent::LaneFailureKind::Absent, "not published"}));
    };
  }));
  EXPECT_EQ(home.ask("membership-join-documents").at("code"), "unknown_control_verb");
  EXPECT_EQ(home.ask("membership-x").at("code"), "unknown_control_verb");
  const auto document = home.ask("membership-join-document");
  EXPECT_EQ(document.at("status"), "not-open") << bj::serialize(document);
  EXPECT_EQ(document.at("cause"), "not published");
}

TEST(ControlVerbs, ShutdownSetsStopAndKeepsFirstTime) {
  int tick = 0;
  ControlStateOptions options;
  options.clock.monotonic = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++tick));
  };
  ControlFixture f(std::move(options));
  int woken = 0;
  f.stop.notifier.add_waiter([&] { ++woken; });
  EXPECT_EQ(text_of(f.ask("shutdown")),
            R"({"schemaVersion":"kelvo.agent-control/1","status":"ok","stopping":true})");
  EXPECT_TRUE(f.stop.stopping.load());
  EXPECT_EQ(woken, 1);
  f.ask("shutdown");
  EXPECT_EQ(f.state->shutdown_requested_at(),
            std::chrono::steady_clock::time_point(std::chrono::seconds(1)));
}

TEST(ControlVerbs, QueuedRequestsReportWhetherAlreadyPending) {
  ControlFixture f(options_with([](auto& o) { o.disk_benchmark_enabled = true; }));
  EXPECT_EQ(f.ask("advertise").at("alreadyPending"), false);
  EXPECT_EQ(f.ask("advertise").at("alreadyPending"), true);
  EXPECT_EQ(f.state->snapshot().advertise,
            (bj::object{{"phase", "queued"}, {"requestedAt", "2026-01-02T03:04:05Z"}}));
  EXPECT_TRUE(f.state->wake().take_permit());
  EXPECT_TRUE(f.state->take_flag(RequestFlag::Advertise));

  EXPECT_EQ(f.ask("disk-benchmark").at("alreadyPending"), false);
  EXPECT_EQ(f.state->snapshot().disk_benchmark.at("phase"), "queued");
  f.state->update([](ControlSnapshot& s) { s.disk_benchmark.as_object()["phase"] = "running"; });
  EXPECT_EQ(f.ask("disk-benchmark").at("alreadyPending"), true);
  EXPECT_EQ(f.state->snapshot().disk_benchmark.at("phase"), "running");
  const std::string other_hub = R"(,"expectedIdentity":{"nodeId":")" + kControlNode.to_string() +
                                R"(","poolId":"pool-a","hubUrl":"https://HUB.example"})";
  EXPECT_EQ(f.ask("disk-benchmark", other_hub).at("code"), "policy_identity_changed");
  EXPECT_EQ(f.ask("host-bandwidth-benchmark").at("code"), "host_bandwidth_benchmark_disabled");
}

TEST(ControlVerbs, LanVerbsFollowTheLanSwitch) {
  ControlFixture off;
  EXPECT_EQ(off.ask("lan-bandwidth-test").at("code"), "lan_disabled");
  const auto status = off.ask("lan-status");
  EXPECT_EQ(status.at("refreshQueued"), false);
  EXPECT_FALSE(off.state->take_flag(RequestFlag::LanRefresh));

  ControlFixture on(options_with([](auto& o) { o.lan_enabled = true; }));
  const std::string peer(64, 'A');
  struct Case {
    std::string extra;
    std::string_view code;
  };
  for (const auto& c : std::vector<Case>{{"", "lan_bandwidth_requires_peer_endpoint_id"},
                                         {R"(,"peerEndpointId":")" + std::string(63, 'a') + "\"",
                                          "lan_bandwidth_peer_endpoint_id_invalid"},
                                         {R"(,"peerEndpointId":")" + std::string(63, 'a') + "g\"",
                                          "lan_bandwidth_peer_endpoint_id_invalid"}}) {
    EXPECT_EQ(on.ask("lan-bandwidth-test", c.extra).at("code").as_string(), c.code);
  }
  EXPECT_EQ(
      on.ask("lan-bandwidth-test", R"(,"peerEndpointId":")" + peer + "\"").at("alreadyPending"),
      false);
  const std::string second(64, 'b');
  EXPECT_EQ(
      on.ask("lan-bandwidth-test", R"(,"peerEndpointId":")" + second + "\"").at("alreadyPending"),
      true);
  EXPECT_EQ(on.state->pending_lan_bandwidth(), second);
  on.ask("mesh-bandwidth-test", R"(,"peerEndpointId":")" + peer + "\"");
  EXPECT_EQ(on.state->snapshot().lan.at("mesh").at("bandwidth").at("peerEndpointId").as_string(),
            peer);
}

TEST(ControlReceipts, StatusShowsTheNewestThirtyTwoOldestFirst) {
  struct Case {
    int emitted;
    int first_kept;
  };
  for (const Case c : {Case{0, 1}, Case{5, 1}, Case{32, 1}, Case{33, 2}, Case{70, 39}}) {
    auto ring = std::make_shared<ReceiptRing>();
    ControlFixture f(options_with([&](auto& o) { o.receipts = ring; }));
    std::ostringstream out;
    for (int n = 1; n <= c.emitted; ++n) {
      kelvo_agent::daemon_receipt("tick", bj::object{{"n", n}}, out, ring.get());
    }
    const auto receipts = f.ask("status").at("receipts").as_array();
    ASSERT_EQ(receipts.size(), static_cast<std::size_t>(std::min(c.emitted, 32))) << c.emitted;
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      EXPECT_EQ(receipts[i], (bj::object{{"n", c.first_kept + static_cast<int>(i)},
                                         {"event", "tick"},
                                         {"schemaVersion", "kelvo.agent-contribution-daemon/1"}}))
          << c.emitted << " at " << i;
    }
  }
  // Outside the daemon nothing is kept, and the event line is still written.
  ControlFixture plain;
  std::ostringstream out;
  kelvo_agent::daemon_receipt("tick", bj::object{}, out);
  EXPECT_FALSE(out.str().empty());
  EXPECT_EQ(plain.ask("status").at("receipts"), bj::array{});
}

TEST(ControlStateRequests, SlotsAndSwitches) {
  ControlFixture f;
  auto& s = *f.state;
  EXPECT_TRUE(s.request_seal(SealPut{"/a", {}}));
  EXPECT_FALSE(s.request_seal(SealPut{"/b", {}}));
  EXPECT_EQ(std::get<SealPut>(*s.pending_seal()).source_path, "/a");
  EXPECT_TRUE(s.request_update(4));
  EXPECT_FALSE(s.request_update(4));
  EXPECT_TRUE(s.restart_requested());
  EXPECT_TRUE(s.restart_requested());
  EXPECT_EQ(s.take_update_requests(),
            (std::array<bool, 6>{false, false, false, false, true, false}));
  EXPECT_EQ(s.take_update_requests(), (std::array<bool, 6>{}));
}

TEST(ControlNotifier, OnePermitIsKeptForTheNextWaiter) {
  Notifier n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.take_permit());
  EXPECT_FALSE(n.take_permit());
  int woken = 0;
  n.add_waiter([&] { ++woken; });
  n.add_waiter([&] { ++woken; });
  n.notify_one();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(n.take_permit());
}

// A waiter's owner removes it and then ends what the waiter captured (a timer and its io
// context): a notify under way on another thread must be over by then, its captures gone with it.
TEST(ControlNotifier, RemovalWaitsForAWakeUnderWayAndItsCaptures) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "notify_all" : "notify_one");
    Notifier n;
    auto captured = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = captured;
    std::promise<void> entered;
    const auto id = n.add_waiter([captured = std::move(captured), &entered] {
      entered.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    std::thread notifying([&] { all ? n.notify_all() : n.notify_one(); });
    entered.get_future().wait();
    n.remove_waiter(id);
    EXPECT_TRUE(watched.expired()) << "the waiter still ran, or still held its captures";
    notifying.join();
  }
}

}  // namespace
}  // namespace kelvo_agent::control
