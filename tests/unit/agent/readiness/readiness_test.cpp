#include "agent/readiness/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/readiness/readiness_verb.hpp"
#include "support/json_value.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::readiness {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_agent_core::client::ClientError;

bj::value parse(std::string_view text) { return bj::parse(text); }

bj::value chat(std::string_view name, std::string_view verdict, std::string_view state,
               std::optional<std::uint64_t> size = std::nullopt) {
  bj::object model{{"kind", "chat"},
                   {"name", name},
                   {"digest", std::string("sha256:") + std::string(name)},
                   {"fit", bj::object{{"verdict", verdict}, {"cause", "no_candidates"}}},
                   {"availability", bj::object{{"state", state}}}};
  if (size) model["sizeBytes"] = *size;
  return model;
}

// A machine and pool that can answer: no finding at all.
struct Facts {
  DeviceFacts device;
  PoolFacts pool;

  Facts() {
    device.policy_status = "loaded";
    device.eligibility = "eligible";
    device.lan_enabled = true;
    device.hub = parse(R"({"state":"connected","url":"https://hub.example:8443/"})");
    device.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
    pool.availability = Answered<bj::value>{parse(
        R"({"nodes":{"fresh":1,"eligible":1,"total":2},"light":"green","categories":{"ai":{"ready":1}}})")};
    pool.models = Answered<ModelsRead>{ModelsRead{{chat("tiny", "fits", "serving")}, 4}};
  }
};

struct FoldCase {
  std::string name;
  std::function<void(Facts&)> change;
  std::vector<std::string> codes;
  Verdict verdict;
  std::string first_sentence = {};  // checked when not empty
};

void set_ai_ready(Facts& f, int ready) {
  std::get<Answered<bj::value>>(f.pool.availability).value.as_object()["categories"] =
      bj::object{{"ai", bj::object{{"ready", ready}}}};
}
void set_nodes(Facts& f, std::string_view nodes) {
  std::get<Answered<bj::value>>(f.pool.availability).value.as_object()["nodes"] = parse(nodes);
}
void set_models(Facts& f, std::vector<bj::value> models) {
  f.pool.models = Answered<ModelsRead>{ModelsRead{std::move(models), 0}};
}

TEST(ReadinessFold, FactSetsGiveTheirFindingsAndVerdict) {
  const std::vector<FoldCase> cases = {
      {"healthy", [](Facts&) {}, {}, Verdict::Ready},
      {"starting", [](Facts& f) { f.device.policy_status = ""; }, {"daemon_starting"},
       Verdict::Attention},
      {"policy case differs",
       [](Facts& f) { f.device.policy_status = "Loaded"; }, {"policy_missing"}, Verdict::Attention},
      {"policy missing, pool cannot answer",
       [](Facts& f) {
         f.device.policy_status = "missing";
         set_ai_ready(f, 0);
       },
       {"policy_missing"}, Verdict::NotReady},
      {"lan refused while hub local and unreachable",
       [](Facts& f) {
         f.device.local_network = local_network::Refused{};
         f.device.hub_on_local_network = true;
         f.pool.availability = Unreachable{"down"};
       },
       {"lan_permission_denied", "hub_unreachable"}, Verdict::NotReady},
      {"lan refused while hub refuses",
       [](Facts& f) {
         f.device.local_network = local_network::Refused{};
         f.device.hub_on_local_network = true;
         f.pool.availability = Refused{std::nullopt, "device_authentication_failed", 401};
       },
       {"lan_permission_denied", "credential_expired"}, Verdict::NotReady},
      {"401 other code",
       [](Facts& f) { f.pool.availability = Refused{std::nullopt, "unauthorized", 401}; },
       {"hub_not_ready"}, Verdict::NotReady,
       "The pool's hub answered but is not ready (401 unauthorized); its owner's machine has the "
       "log."},
      {"expired link with an answered read continues",
       [](Facts& f) {
         f.device.hub.as_object()["state"] = "credential-expired";
         set_nodes(f, R"({"fresh":0})");
       },
       {"credential_expired", "no_live_node"}, Verdict::NotReady},
      {"503 on a hosting machine",
       [](Facts& f) {
         f.pool.availability = Refused{std::nullopt, "hub_starting", 503};
         f.device.hosts_hub = true;
         f.device.hub_log = "/x/hub.log";
       },
       {"hub_not_ready"}, Verdict::NotReady,
       "The pool's hub answered but is not ready (503 hub_starting); the hub writes its log to "
       "/x/hub.log."},
      {"roster refusal", [](Facts& f) { f.pool.availability = Refused{{}, "node_not_admitted", 403}; },
       {"node_not_admitted"}, Verdict::NotReady},
      {"version refusal",
       [](Facts& f) { f.pool.availability = Refused{{}, "agent_version_not_supported", 426}; },
       {"version_refused"}, Verdict::NotReady},
      {"unreachable hub with unreachable models gives one hub finding",
       [](Facts& f) {
         f.pool.availability = Unreachable{"no answer within 4 s"};
         f.pool.models = Unreachable{"no answer within 4 s"};
         f.device.hub.as_object()["askedUrl"] = "https://asked.example/";
       },
       {"hub_unreachable"}, Verdict::NotReady,
       "The pool's hub has not answered this machine (https://asked.example/: no answer within 4 "
       "s); its owner's machine has the log."},
      {"sharing off", [](Facts& f) { f.device.lan_enabled = false; }, {"lan_disabled"},
       Verdict::Attention},
      {"paused", [](Facts& f) { f.device.eligibility = "ineligible:policy-disabled"; },
       {"contribution_paused"}, Verdict::Attention},
      {"policy-missing label", [](Facts& f) { f.device.eligibility = "ineligible:policy-missing"; },
       {}, Verdict::Ready},
      {"no colon", [](Facts& f) { f.device.eligibility = "ineligible"; }, {}, Verdict::Ready},
      {"unsensed twice",
       [](Facts& f) { f.device.eligibility = "ineligible:idle-unknown-unknown"; },
       {"device_not_eligible"}, Verdict::Attention,
       "This machine withholds work right now: the daemon cannot sense idle here."},
      {"plain reason", [](Facts& f) { f.device.eligibility = "ineligible:gpu-busy"; },
       {"device_not_eligible"}, Verdict::Attention, "This machine withholds work right now: gpu busy."},
      {"empty reason", [](Facts& f) { f.device.eligibility = "ineligible:"; },
       {"device_not_eligible"}, Verdict::Attention, "This machine withholds work right now: ."},
      {"named reason", [](Facts& f) { f.device.eligibility = "ineligible:on-battery"; },
       {"device_not_eligible"}, Verdict::Attention,
       "This machine withholds work right now: it is on battery, and your rule says mains only."},
      {"no fresh node", [](Facts& f) { set_nodes(f, R"({"fresh":0,"eligible":0})"); },
       {"no_live_node"}, Verdict::NotReady},
      {"fresh as text", [](Facts& f) { set_nodes(f, R"({"fresh":"2","eligible":1})"); },
       {"no_live_node"}, Verdict::NotReady},
      {"no eligible key", [](Facts& f) { set_nodes(f, R"({"fresh":2})"); }, {"no_capacity"},
       Verdict::NotReady},
      {"only embeddings",
       [](Facts& f) { set_models(f, {parse(R"({"kind":"embed","name":"e"})")}); },
       {"no_model_installed"}, Verdict::NotReady,
       "No model is installed on this pool. Install one from the catalog under Intelligence; the "
       "button names its licence."},
      {"smallest model needs more nodes",
       [](Facts& f) {
         set_models(f, {chat("big", "needs-more-nodes", "cold", 8'000'000'000),
                        chat("nosize", "needs-more-nodes", "cold"),
                        chat("four", "needs-more-nodes", "serving", 4'000'000'000),
                        chat("four-b", "needs-more-nodes", "cold", 4'000'000'000)});
       },
       {"model_needs_more_nodes"}, Verdict::NotReady, "four: does not fit the pool's live nodes."},
      {"cold model",
       [](Facts& f) {
         set_models(f, {chat("big", "needs-more-nodes", "cold"), chat("warm", "fits", "cold")});
       },
       {"model_cold"}, Verdict::Attention,
       "warm is installed but no live machine holds its file yet; the first answer waits for the "
       "fetch."},
      {"a serving entry that needs more nodes still counts",
       [](Facts& f) {
         set_models(f, {chat("big", "needs-more-nodes", "serving"), chat("warm", "fits", "cold")});
       },
       {}, Verdict::Ready},
      {"model list refused",
       [](Facts& f) { f.pool.models = Refused{std::nullopt, "rate_limited", 429}; },
       {"hub_not_ready"}, Verdict::Attention,
       "The pool answered but its model list did not (429 rate_limited)."},
      {"model list unreachable",
       [](Facts& f) { f.pool.models = Unreachable{"no answer within 4 s"}; }, {"hub_not_ready"},
       Verdict::Attention, "The pool answered but its model list did not (no answer within 4 s)."},
      {"probation",
       [](Facts& f) { f.device.updates = parse(R"({"probation":{"until":"later"}})"); },
       {"update_probation"}, Verdict::Attention},
      {"probation flag is not an object",
       [](Facts& f) { f.device.updates = parse(R"({"probation":true})"); }, {}, Verdict::Ready},
  };
  for (const auto& test : cases) {
    Facts facts;
    test.change(facts);
    const auto folded = fold(facts.device, facts.pool);
    std::vector<std::string> codes;
    for (const auto& found : folded.findings) codes.emplace_back(found.code);
    EXPECT_EQ(codes, test.codes) << test.name;
    EXPECT_EQ(folded.verdict, test.verdict) << test.name;
    if (!test.first_sentence.empty() && !folded.findings.empty()) {
      EXPECT_EQ(folded.findings.back().sentence, test.first_sentence) << test.name;
    }
  }
}

TEST(ReadinessFold, ActsDetailsAndCutSentences) {
  Facts facts;
  facts.device.hosts_hub = true;
  facts.device.hub_log = "/x/hub.log";
  facts.pool.availability = Refused{std::nullopt, "hub_starting", 503};
  auto folded = fold(facts.device, facts.pool);
  ASSERT_EQ(folded.findings.size(), 1U);
  EXPECT_EQ(folded.findings[0].act, Act::of(Act::Kind::Retry));
  EXPECT_EQ(folded.findings[0].details.at("log"), "/x/hub.log");
  EXPECT_TRUE(folded.findings[0].details.at("retryAfterSeconds").is_null());

  facts.device.hub_kickstart_available = true;
  folded = fold(facts.device, facts.pool);
  EXPECT_EQ(folded.findings[0].act, Act::of(Act::Kind::KickstartHub));

  // A cause longer than a sentence: the sentence stops at 240 characters, the details keep it.
  Facts far;
  const std::string cause(300, 'x');
  far.pool.availability = Unreachable{cause};
  folded = fold(far.device, far.pool);
  ASSERT_FALSE(folded.findings.empty());
  EXPECT_EQ(folded.findings[0].sentence.size(), 240U);
  EXPECT_EQ(folded.findings[0].details.at("cause"), cause.c_str());
  EXPECT_TRUE(folded.findings[0].details.at("log").is_null());

  EXPECT_EQ(kelvo_support::json::write_sorted(Act::of(Act::Kind::Update).view()),
            R"({"kind":"update","steps":["update-check","update-stage","update-apply"]})");
  EXPECT_EQ(kelvo_support::json::write_sorted(Act::open_panel("storage").view()),
            R"({"kind":"open-panel","panel":"storage"})");
}

TEST(ReadinessFold, DeviceAndPoolValues) {
  Facts facts;
  facts.device.hub = parse(R"({"state":7,"url":"u","credential":{"remainingSeconds":30}})");
  facts.device.local_network = local_network::Unread{std::string(local_network::kUnreadReason)};
  facts.pool.availability = Refused{std::nullopt, "rate_limited", 429};
  std::vector<bj::value> models;
  for (int i = 0; i < 40; ++i) models.push_back(chat("m" + std::to_string(i), "fits", "cold"));
  for (int i = 0; i < 3; ++i) models.push_back(parse(R"({"kind":"embed"})"));
  models.push_back(parse(R"({"name":"no-fit"})"));
  facts.pool.models = Answered<ModelsRead>{ModelsRead{std::move(models), 5}};
  const auto folded = fold(facts.device, facts.pool);
  EXPECT_EQ(kelvo_support::json::write_sorted(folded.pool.at("availability")),
            R"({"aiReady":null,"at":null,"cause":"rate_limited","light":null,"nodes":null,"read":"refused"})");
  const auto& listed = folded.pool.at("models");
  EXPECT_EQ(listed.at("count"), 41);
  EXPECT_EQ(listed.at("ready"), 41);
  EXPECT_EQ(listed.at("serving"), 0);
  EXPECT_EQ(listed.at("notInstalledCount"), 5);
  EXPECT_EQ(listed.at("rows").as_array().size(), 32U);
  EXPECT_EQ(folded.device.at("hub").at("state"), "unknown");
  EXPECT_EQ(folded.device.at("hub").at("credentialRemainingSeconds"), 30);
  EXPECT_EQ(kelvo_support::json::write_sorted(folded.device.at("localNetwork")),
            R"({"access":"unread","cause":"Local Network privacy is macOS's"})");
  EXPECT_EQ(folded.device.at("nodeId"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(folded.device.at("updates").at("probation"), false);

  Facts refused;
  refused.pool.models = Refused{std::nullopt, "nope", 500};
  refused.pool.availability = Answered<bj::value>{parse(R"({"categories":{"ai":{"ready":2.5}}})")};
  const auto other = fold(refused.device, refused.pool);
  EXPECT_EQ(kelvo_support::json::write_sorted(other.pool.at("models")),
            R"({"count":null,"notInstalledCount":null,"read":"refused","ready":0,"rows":[],"serving":0})");
  EXPECT_TRUE(other.pool.at("availability").at("aiReady").is_null());
}

TEST(ReadinessRecord, HeadlineAndOrder) {
  Facts facts;
  set_models(facts, {chat("a", "fits", "serving"), chat("b", "fits", "cold"),
                     parse(R"({"name":"c"})")});
  auto value = record(fold(facts.device, facts.pool),
                      *kelvo_support::Timestamp::parse_rfc3339("2026-01-02T03:04:05Z"));
  EXPECT_EQ(value.at("headline"), "Your pool can answer now — 1 machine live, 3 models ready.");
  EXPECT_EQ(value.at("readAt"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(value.at("answers"), true);
  const auto text = kelvo_support::json::write_sorted(value);
  EXPECT_TRUE(text.starts_with(R"({"answers":true,"device":{)")) << text;

  set_nodes(facts, R"({"fresh":-1,"eligible":1})");
  facts.device.lan_enabled = false;
  value = record(fold(facts.device, facts.pool), kelvo_support::Timestamp::now());
  EXPECT_EQ(value.at("verdict"), "not-ready");

  // Not ready: the first blocking sentence, past an attention finding before it.
  Facts blocked;
  blocked.device.policy_status = "";
  blocked.pool.availability = Unreachable{"down"};
  value = record(fold(blocked.device, blocked.pool), kelvo_support::Timestamp::now());
  EXPECT_EQ(value.at("headline"),
            "The pool's hub has not answered this machine (https://hub.example:8443/: down); its "
            "owner's machine has the log.");
  EXPECT_EQ(value.at("answers"), false);
}

TEST(ReadinessRecord, HumanLines) {
  const auto value = parse(R"({"verdict":"attention","answers":true,"headline":"H",
    "findings":[{"severity":"attention","code":"c1","sentence":"S1.","act":{"kind":"open-panel"}},
                {"severity":"blocking","code":"c2","sentence":"S2.","act":{"kind":"update"}},
                {"code":5,"act":{"kind":"retry"}},
                {"severity":"attention","code":"c4","sentence":"S4.","act":{"kind":"kickstart-hub"}}],
    "pool":{"availability":{},"models":{"ready":2,"count":"x"}}})");
  EXPECT_EQ(render_record(value, true),
            "attention · answers: yes\n"
            "H\n"
            "[attention] c1 — S1. → open Depth\n"
            "[blocking] c2 — S2. → update Lumaveste (update-check, update-stage, update-apply)\n"
            "[?] ? —  → check again\n"
            "[attention] c4 — S4. → restart the hub\n"
            "pool: nodes null fresh / null eligible / null total · models 2 ready / \"x\" · light —\n");
  EXPECT_EQ(render_record(bj::value(nullptr), true), "? · answers: no\n");
  EXPECT_EQ(render_record(bj::value(nullptr), false), "null\n");
  const auto unreachable = unreachable_record("/run/x.sock", std::string(300, 'c'),
                                              kelvo_support::Timestamp::now());
  EXPECT_EQ(unreachable.at("findings").at(0).at("details").at("cause").as_string().size(), 240U);
}

TEST(ReadinessRecord, HubFilesAndLogPaths) {
  kelvo_test::TempDir root;
  const auto state = root.path() / "identity.json";
  fs::create_directory(root.path() / "hub");
  const auto pool = root.path() / "hub" / "pool.json";
  std::ofstream(pool) << R"({"schemaVersion":"kelvo.personal-pool/1"})";
  EXPECT_TRUE(hosts_hub(state, Citizenship::Home));
  EXPECT_FALSE(hosts_hub(state, Citizenship::Guest));
  EXPECT_FALSE(hosts_hub(state, Citizenship::Worker));
  // A link to a valid file does not count, nor does a file over 16384 bytes.
  fs::rename(pool, root.path() / "real.json");
  fs::create_symlink(root.path() / "real.json", pool);
  EXPECT_FALSE(hosts_hub(state, Citizenship::Home));
  fs::remove(pool);
  std::string padded = R"({"schemaVersion":"kelvo.personal-pool/1"})";
  padded.resize(16384, ' ');
  std::ofstream(pool) << padded;
  EXPECT_TRUE(hosts_hub(state, Citizenship::Home));
  std::ofstream(pool, std::ios::app) << ' ';
  EXPECT_FALSE(hosts_hub(state, Citizenship::Home));
  std::ofstream(pool, std::ios::trunc) << R"({"schemaVersion":1})";
  EXPECT_FALSE(hosts_hub(state, Citizenship::Home));
  // A FIFO planted in its place answers at once instead of waiting for a writer.
  fs::remove(pool);
  ASSERT_EQ(::mkfifo(pool.c_str(), 0600), 0);
  EXPECT_FALSE(hosts_hub(state, Citizenship::Home));

  EXPECT_EQ(hub_log_paths(std::nullopt).log, "~/.local/state/lumaveste/log/hub.log");
  EXPECT_EQ(hub_log_paths(std::string()).log, "~/.local/state/lumaveste/log/hub.log");
  EXPECT_EQ(hub_log_paths(std::string("/s")).log, "/s/lumaveste/log/hub.log");
  EXPECT_FALSE(hub_log_paths(std::string("/s")).error_log);
}

TEST(ReadinessVerb, PolicyNotYetReadIsStartingAndAReadOneIsJudged) {
  kelvo_test::TempDir dir;
  control::ControlStateOptions options;
  options.state_dir = dir.path();
  const auto state = control::ControlState::create(std::move(options));
  const auto codes = [&] {
    boost::asio::io_context io;
    std::optional<bj::object> answer;
    boost::asio::co_spawn(io, respond(*state, nullptr).run(io.get_executor()),
                          [&](std::exception_ptr, bj::object done) { answer = std::move(done); });
    io.run();
    std::vector<std::string> found;
    for (const auto& finding : answer.value().at("readiness").at("findings").as_array()) {
      found.emplace_back(finding.at("code").as_string());
    }
    return found;
  };
  const auto starting = codes();
  ASSERT_FALSE(starting.empty());
  EXPECT_EQ(starting.front(), "daemon_starting");
  EXPECT_EQ(std::ranges::count(starting, "policy_missing"), 0);
  state->update([](control::ControlSnapshot& snapshot) { snapshot.policy_status = "missing"; });
  EXPECT_EQ(codes().front(), "policy_missing");
}

TEST(ReadinessVerb, FailedReads) {
  const auto limited = failed_read(ClientError::rate_limited(
      {.code = "rate_limited", .cause = "slow", .retry_after_seconds = 7, .resets_at = {}}));
  ASSERT_TRUE(std::holds_alternative<Refused>(limited));
  EXPECT_EQ(std::get<Refused>(limited).status, 429);
  EXPECT_EQ(std::get<Refused>(limited).retry_after_seconds, 7U);
  const auto rejected = failed_read(ClientError::rejected(401, "device_authentication_failed"));
  EXPECT_EQ(std::get<Refused>(rejected).status, 401);
  EXPECT_FALSE(std::get<Refused>(rejected).retry_after_seconds);
  const auto failure = ClientError::with_underlying(
      kelvo_agent_core::client::ClientErrorKind::Transport, "connection refused");
  EXPECT_EQ(std::get<Unreachable>(failed_read(failure)).cause, failure.message());
  EXPECT_EQ(timed_out().cause, "no answer within 4 s");
}

}  // namespace
}  // namespace kelvo_agent::readiness
