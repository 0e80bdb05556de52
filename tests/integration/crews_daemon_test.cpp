// The crews and bots verbs through the real daemon's control socket, against the fake hub over
// TLS: what reaches the hub byte for byte, the ceiling card's one use, and the staged key files
// that the add verb always discards.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "support/fake_hub.hpp"
#include "support/running_process.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
constexpr std::string_view kNodeId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kInstance = "a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5";
constexpr std::string_view kBot = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kTag = R"("schemaVersion":"kelvo.contracts/1")";

std::string in_an_hour() {
  return kelvo_support::Timestamp::from_unix(kelvo_support::Timestamp::now().unix_seconds() + 3600)
      .to_rfc3339();
}

// An mcp-join instance hosted here, with spend allowed by one press.
std::string instance(std::string_view id, std::string_view spend = "allowed") {
  const std::string basis = spend == "allowed" ? R"({"spend":"one-press"})" : "{}";
  return R"({"instanceId":")" + std::string(id) +
         R"(","name":"Scout","badge":"S","connectorType":"mcp-join","role":"solo",)"
         R"("adapterId":"ab","adapterVersion":"1","state":"available","hostNodeId":")" +
         std::string(kNodeId) +
         R"(","callableBy":"owner","families":{"rooms":"off","pool":"off","tools":"off",)"
         R"("storage":"off","spend":")" +
         std::string(spend) + R"("},"basis":)" + basis +
         R"(,"pressOffered":true,"rooms":[],"createdAt":"c"})";
}

std::string bot_record(std::string_view persona) {
  return R"({"botId":")" + std::string(kBot) + R"(","name":"n","persona":")" +
         std::string(persona) +
         R"(","dailyCompletionTokenBudget":0,"maxAnswerTokens":512,"hostNodeId":")" +
         std::string(kNodeId) + R"(","createdAt":"c"})";
}

struct Daemon {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path policy_path = state_dir / "policy.json";
  fs::path socket_path = root.path() / "run" / "control.sock";
  fs::path ca_path = root.path() / "ca.pem";
  fs::path data_home = root.path() / "data";
  fs::path stage = data_home / "lumaveste" / "config" / "crews-stage";
  std::unique_ptr<RunningProcess> agent;

  // `directories`: what the first heartbeat answer adds after its own keys.
  explicit Daemon(
      const std::string& directories = R"(,"toolDirectory":[],"agentDirectory":[],"bots":[])") {
    fs::create_directories(state_dir);
    fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(socket_path.parent_path());
    fs::permissions(socket_path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(stage);
    std::ofstream(ca_path) << hub.ca_pem();
    if (!kelvo_test::store_node_identity(state_path, kNodeId)) {
      throw std::runtime_error("cannot store the identity");
    }
    std::ofstream(policy_path) << R"({"schemaVersion":"kelvo.contribution-policy/1",)"
                                  R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,)"
                                  R"("minBatteryPercent":0,"agentAccess":true})";
    fs::permissions(policy_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    hub.script({.method = "POST",
                .path = "/v1/agent/sessions",
                .status = 201,
                .body = "{" + kTag +
                        R"(,"sessionId":"3c3c3c3c-1111-4222-8333-444444444444","expiresAt":")" +
                        in_an_hour() + "\"}"});
    beat(directories);
    std::map<std::string, std::string> env{
        {"KELVO_WORK_ENABLED", "1"},
        {"KELVO_CONTRIBUTION_POLICY_PATH", policy_path.string()},
        {"KELVO_AGENT_STATE_PATH", state_path.string()},
        {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
        {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()},
        {"KELVO_TLS_CA_PATH", ca_path.string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_RUN_CYCLE_SECONDS", "15"},
        {"KELVO_OS_VERSION", "Debian 12"},
        {"KELVO_MEMORY_BYTES", "17179869184"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
        {"XDG_DATA_HOME", data_home.string()},
        {"HOME", root.path().string()},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    env["KELVO_CONTROL_PLANE_URL"] = hub.base_url();
    agent = std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"}, env);
    for (int i = 0; i < 400 && !fs::exists(socket_path); ++i) std::this_thread::sleep_for(25ms);
  }

  ~Daemon() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(15s), 0) << agent->transcript();
  }

  void beat(const std::string& directories) const {
    hub.script({.method = "POST",
                .path = "/v1/agent/heartbeat",
                .status = 202,
                .body = "{" + kTag + R"(,"status":"accepted","receivedAt":")" +
                        kelvo_support::Timestamp::now().to_rfc3339() +
                        R"(","availableUntil":")" + in_an_hour() + "\"" + directories + "}"});
  }

  json::object ask(std::string_view verb, std::optional<json::value> body = std::nullopt,
                   std::string_view member = "crews") const {
    json::object request{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}};
    if (body) request[member] = *body;
    auto answer = kelvo_agent::control_client::request(socket_path, request, 15s, 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  }

  std::vector<std::string> bodies(std::string_view method, std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& request : hub.requests()) {
      if (request.method == method && request.path == path) out.push_back(request.body);
    }
    return out;
  }

  // The first event line naming `event` within `limit`, the lines before it passed over.
  std::optional<std::string> next_event(std::string_view event, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string wanted = "\"" + std::string(event) + "\"";
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = agent->next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->find(wanted) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  fs::path staged(std::string_view name, const fs::path& folder) const {
    const auto path = folder / name;
    std::ofstream(path) << "sk-test-0123456789abcdef";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    return path;
  }
};

json::object refusal(std::string_view code, std::optional<std::string_view> cause = std::nullopt) {
  json::object answer{{"schemaVersion", "kelvo.agent-control/1"},
                      {"status", "refused"},
                      {"code", code}};
  if (cause) answer["cause"] = *cause;
  return answer;
}

// A refusal the hub gave, with the hub's own code and status beside the family's.
json::object hub_refusal(std::string_view code, std::string_view cause, std::string_view hub_code,
                         int hub_status) {
  auto answer = refusal(code, cause);
  answer["hubCode"] = hub_code;
  answer["hubStatus"] = hub_status;
  return answer;
}

TEST(CrewsDaemon, InstanceVerbsAndTheCeilingCard) {
  Daemon daemon;
  const std::string instances = "/v1/agent/agent-instances";
  const std::string ceiling = instances + "/" + std::string(kInstance) + "/ceiling";
  daemon.hub.script({.method = "GET",
                     .path = instances,
                     .body = "{" + kTag + R"(,"instances":[)" + instance(kInstance) + "]}"});
  daemon.hub.script({.method = "POST",
                     .path = instances,
                     .status = 201,
                     .body = "{" + kTag + R"(,"status":"created","instance":)" +
                             instance("{{instanceId}}", "off") + "}",
                     .echo = {"instanceId"}});

  const auto created = daemon.ask(
      "crews-instance-create",
      json::object{{"connectorType", "mcp-join"}, {"role", "solo"}, {"name", "Scout"},
                   {"badge", "S"}, {"adapterId", "ab"}, {"adapterVersion", "1"}});
  EXPECT_EQ(created.at("status"), "ok") << json::serialize(created);
  const auto sent = daemon.bodies("POST", instances);
  ASSERT_EQ(sent.size(), 1u);
  const auto create_body = json::parse(sent[0]).as_object();
  const auto fresh = kelvo_support::Uuid::parse(create_body.at("instanceId").as_string());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->version(), 4);
  EXPECT_EQ(sent[0], "{" + kTag + R"(,"instanceId":")" + fresh->to_string() +
                         R"(","connectorType":"mcp-join","name":"Scout","badge":"S",)"
                         R"("connectionId":null,"modelId":null,"role":"solo","adapterId":"ab",)"
                         R"("adapterVersion":"1"})");
  EXPECT_EQ(created.at("instanceId").as_string(), fresh->to_string());
  EXPECT_EQ(created.at("connectionId"), nullptr);

  // A raise needs this daemon's card, once.
  const auto card = daemon.ask("crews-ceiling-card", json::object{{"instanceId", kInstance}});
  ASSERT_EQ(card.at("status"), "ok") << json::serialize(card);
  EXPECT_TRUE(card.at("text").as_string().starts_with("What \"Scout\" may do here\n"));
  const std::string sha = card.at("sha256").as_string().c_str();
  daemon.hub.script({.method = "POST",
                     .path = ceiling,
                     .body = "{" + kTag + R"(,"status":"set","instance":)" +
                             instance(kInstance) + "}"});
  const json::object raise_pool{{"instanceId", kInstance},
                                {"sha256", sha},
                                {"families", json::object{{"rooms", "off"},
                                                          {"pool", "allowed"},
                                                          {"tools", "off"},
                                                          {"storage", "off"},
                                                          {"spend", "allowed"}}}};
  EXPECT_EQ(daemon.ask("crews-ceiling-set", raise_pool).at("status"), "ok");
  auto ceilings = daemon.bodies("POST", ceiling);
  ASSERT_EQ(ceilings.size(), 1u);
  EXPECT_EQ(ceilings[0], "{" + kTag +
                             R"(,"families":{"rooms":"off","pool":"allowed","tools":"off",)"
                             R"("storage":"off","spend":"allowed"},"cardSha256":")" + sha +
                             "\"}");
  EXPECT_EQ(daemon.ask("crews-ceiling-set", raise_pool),
            refusal("crews_ceiling_card_stale",
                    "that card was not rendered here for this agent in the last five minutes, or "
                    "it was used: read the card again"));
  EXPECT_EQ(daemon.bodies("POST", ceiling).size(), 1u);

  // The hub refuses the raise of tools; the lowering of spend is still sent, without a card.
  const std::string again =
      daemon.ask("crews-ceiling-card", json::object{{"instanceId", kInstance}})
          .at("sha256")
          .as_string()
          .c_str();
  daemon.hub.reset();
  daemon.hub.script({.method = "GET",
                     .path = instances,
                     .body = "{" + kTag + R"(,"instances":[)" + instance(kInstance) + "]}"});
  daemon.hub.script({.method = "POST",
                     .path = ceiling,
                     .status = 409,
                     .body = R"({"code":"agent_ceiling_card_stale"})",
                     .queue = true});
  daemon.hub.script({.method = "POST",
                     .path = ceiling,
                     .body = "{" + kTag + R"(,"status":"set","instance":)" +
                             instance(kInstance, "off") + "}",
                     .queue = true});
  const auto mixed = daemon.ask(
      "crews-ceiling-set",
      json::object{{"instanceId", kInstance},
                   {"sha256", again},
                   {"families", json::object{{"rooms", "off"},
                                             {"pool", "off"},
                                             {"tools", "allowed"},
                                             {"storage", "off"},
                                             {"spend", "off"}}}});
  EXPECT_EQ(mixed.at("code"), "crews_ceiling_raise_refused") << json::serialize(mixed);
  EXPECT_EQ(mixed.at("cause"), "agent_ceiling_card_stale");
  EXPECT_EQ(mixed.at("instance").at("families").at("spend"), "off");
  ceilings = daemon.bodies("POST", ceiling);
  ASSERT_EQ(ceilings.size(), 2u);
  EXPECT_EQ(ceilings[1], "{" + kTag +
                             R"(,"families":{"rooms":"off","pool":"off","tools":"off",)"
                             R"("storage":"off","spend":"off"},"cardSha256":null})");
}

TEST(CrewsDaemon, RefusalsBeforeTheHubAndTheStagedKeys) {
  Daemon daemon;
  const auto outside_dir = daemon.root.path() / "elsewhere";
  fs::create_directories(outside_dir);
  const auto staged = daemon.staged("crews-key-a", daemon.stage);
  const auto outside = daemon.staged("crews-key-b", outside_dir);
  EXPECT_EQ(daemon.ask("crews-connection-add", json::object{{"kind", "provider-platform-api"},
                                                            {"keyFile", staged.string()}})
                .at("code"),
            "crews_forget_pending");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(daemon.ask("crews-connection-add", json::object{{"keyFile", outside.string()}})
                .at("code"),
            "crews_forget_pending");
  EXPECT_TRUE(fs::exists(outside));

  const struct {
    const char* verb;
    json::object body;
    json::object answer;
  } cases[] = {
      {"crews-connections-list", {{"label", "x"}},
       refusal("crews_body_not_closed", "crews-connections-list takes no label")},
      {"crews-connection-revoke", {}, refusal("crews_connection_id_required")},
      {"crews-window-anchor", {{"windowId", kInstance}},
       refusal("crews_anchor_body_incomplete",
               "an anchor names its window and the balance read in the provider's console")},
      {"crews-window-anchor", {{"windowId", kInstance}, {"balanceMicros", 9007199254740992ULL}},
       refusal("crews_anchor_balance_invalid")},
      {"crews-instance-create",
       {{"connectorType", "mcp-join"}, {"role", "solo"}, {"name", "n"},
        {"badge", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB"}},
       refusal("crews_words_invalid", "badge: one line of 1 to 4 characters, with no control or "
                                      "invisible character and no space around it")},
      {"crews-instance-create",
       {{"connectorType", "mcp-join"}, {"role", "solo"}, {"name", "n"}, {"badge", "b"},
        {"adapterId", "a"}, {"adapterVersion", "1"}},
       refusal("crews_instance_adapter_invalid",
               "an agent names its adapter and the adapter's version")},
      {"crews-instance-create",
       {{"connectorType", "provider-key"}, {"role", "solo"}, {"name", "n"}, {"badge", "b"},
        {"adapterId", "ab"}, {"adapterVersion", "1"}, {"modelId", "claude-sonnet-5-5"}},
       refusal("crews_instance_connector_mismatch",
               "a provider-key agent names its connection and one of the broker's models; an "
               "mcp-join agent names neither; a pool-model agent names a pool model and no "
               "connection")},
      {"crews-ceiling-set", {{"instanceId", kInstance}},
       refusal("crews_ceiling_families_required",
               "a ceiling names all five families, each allowed or off")},
      {"Crews-instances-list", {}, refusal("unknown_control_verb")},
      {"crews-instances-List", {}, refusal("unknown_verb")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon.ask(c.verb, c.body), c.answer) << c.verb << " " << json::serialize(c.body);
  }
  for (const auto& request : daemon.hub.requests()) {
    EXPECT_TRUE(request.path == "/v1/agent/sessions" || request.path == "/v1/agent/heartbeat")
        << request.method << " " << request.path;
  }
  EXPECT_EQ(daemon.ask("crews-ceiling-set",
                       json::object{{"families", json::object{{"rooms", "off"}}}})
                .at("code"),
            "request_not_a_closed_control_record");
}

// One tool granted to this device, one other device with its agents, and one bot.
std::string directories(std::string_view granted_to) {
  return R"(,"toolDirectory":[{"home":{"nodeId":"5F0C2D1E8B7A4C6D9E8F1A2B3C4D5E6F","label":"shop"},)"
         R"("routerName":"shop.grep","tool":{"name":"grep","description":"d","kind":"command",)"
         R"("digest":"sha256:1","inputSchema":{"type":"object"},"destructive":false,)"
         R"("preview":false,"timeoutSeconds":30,"sandbox":"s","callers":["bot"]},)"
         R"("offeredAt":"o","grantedTo":)" +
         std::string(granted_to) +
         R"(}],"agentDirectory":[{"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f",)"
         R"("handles":["scout"],"namedAt":"n"}],"bots":[{"botId":")" +
         std::string(kBot) + R"(","name":"Greeter","maxAnswerTokens":256,"hostNodeId":")" +
         std::string(kNodeId) + R"("}])";
}

// A decoded beat fills the three lists that the doors read; a beat that does not decode leaves
// them as they were.
TEST(CrewsDaemon, HeartbeatDirectoriesFillTheControlStateAndABadBeatKeepsThem) {
  Daemon daemon(directories("[\"" + std::string(kNodeId) + "\"]"));
  const json::object card_body{
      {"label", "Shop"}, {"allowedOrigins", json::array{"https://shop.example"}}, {"botId", kBot}};
  const auto held = [&daemon, &card_body] {
    auto tools = daemon.ask("tools-status").at("toolDirectory");
    auto agents = daemon.ask("agents-list").at("elsewhere");
    auto card = daemon.ask("site-keys-card", card_body, "siteKeys");
    return json::array{tools, agents, card.at("status"), card.if_contains("card") != nullptr};
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (daemon.ask("tools-status").at("toolDirectory").as_array().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto filled = held();
  ASSERT_EQ(filled.at(0).as_array().size(), 1u) << json::serialize(filled);
  const auto& tool = filled.at(0).at(0).as_object();
  EXPECT_EQ(tool.at("home").at("nodeId"), "5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f");
  EXPECT_EQ(tool.at("grantedTo"), json::array{kNodeId});
  EXPECT_FALSE(tool.at("tool").as_object().contains("callers"));
  ASSERT_EQ(filled.at(1).as_array().size(), 1u) << json::serialize(filled);
  EXPECT_EQ(filled.at(1).at(0).at("address"), "scout@5f0c2d1e");
  EXPECT_EQ(filled.at(2), "ok") << json::serialize(filled);
  EXPECT_EQ(filled.at(3), true);

  while (daemon.agent->next_line(200ms)) {
  }
  daemon.beat(directories("null"));
  (void)daemon.ask("advertise");  // wakes the cycle, which beats again
  const auto failed = daemon.next_event("heartbeat-unavailable", 30s);
  ASSERT_TRUE(failed) << daemon.agent->transcript();
  EXPECT_NE(failed->find("the control-plane response could not be decoded"), std::string::npos)
      << *failed;
  EXPECT_EQ(held(), filled);

  // Beside the directory stands what the door offers here, read afresh at each ask and the same
  // in the status answer.
  std::ofstream(daemon.state_dir / "tools.json")
      << R"({"schemaVersion":"kelvo.tool-offers/1","deviceLabel":"den","tools":[{"name":"grep",)"
         R"("description":"d","path":"/p","sha256":"s","argv":["a"],"timeoutSeconds":5,)"
         R"("inputSchema":{"type":"object","additionalProperties":false}}]})";
  auto tools = daemon.ask("tools-status");
  EXPECT_EQ(tools.at("deviceLabel"), "den") << json::serialize(tools);
  ASSERT_EQ(tools.at("scriptTools").as_array().size(), 1u) << json::serialize(tools);
  EXPECT_EQ(tools.at("scriptTools").at(0).at("name"), "grep");
  EXPECT_EQ(tools.at("errors"), json::array{});
  for (const auto* key : {"schemaVersion", "status", "nodeId", "toolDirectory"}) tools.erase(key);
  EXPECT_EQ(daemon.ask("status").at("tools"), tools);
}

TEST(BotsDaemon, CreateAndUpdateSendExactBodies) {
  Daemon daemon;
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/bots",
                     .status = 201,
                     .body = "{" + kTag + R"(,"status":"created","bot":)" + bot_record("") + "}"});
  const auto created = daemon.ask("bots-create", json::object{{"name", "  n "}}, "bots");
  EXPECT_EQ(created.at("status"), "created") << json::serialize(created);
  EXPECT_EQ(created.at("bot").at("hostedHere"), true);
  EXPECT_EQ(created.at("bot").at("usage"), nullptr);
  EXPECT_EQ(daemon.bodies("POST", "/v1/agent/bots"),
            std::vector<std::string>{
                R"({"schemaVersion":"kelvo.contracts/1","name":"n","persona":"",)"
                R"("dailyCompletionTokenBudget":0,"maxAnswerTokens":512})"});

  const std::string route = "/v1/agent/bots/" + std::string(kBot);
  daemon.hub.script({.method = "PATCH",
                     .path = route,
                     .body = "{" + kTag + R"(,"status":"updated","bot":)" + bot_record("p") + "}"});
  const auto updated = daemon.ask(
      "bots-update", json::object{{"botId", kBot}, {"brainModelDigest", ""}, {"name", "x"}},
      "bots");
  EXPECT_EQ(updated.at("status"), "updated") << json::serialize(updated);
  EXPECT_EQ(daemon.bodies("PATCH", route),
            std::vector<std::string>{
                R"({"schemaVersion":"kelvo.contracts/1","brainModelDigest":null})"});

  const struct {
    const char* verb;
    json::object body;
    json::object answer;
  } cases[] = {
      {"bots-create", {{"name", " \t"}},
       refusal("bots_name_required",
               "a bot needs a name \xE2\x80\x94 it is what a person types to reach it")},
      {"bots-update", {{"botId", kBot}, {"brainModelDigest", "sha256"}},
       refusal("bots_brain_malformed",
               "a brain is a registered model's sha256 digest, or empty for the pool's own "
               "choice")},
      {"bots-revoke", {{"name", "n"}}, refusal("bots_bot_id_required")},
      {"bots-List", {}, refusal("unknown_verb")},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon.ask(c.verb, c.body, "bots"), c.answer) << c.verb;
  EXPECT_EQ(daemon.bodies("PATCH", route).size(), 1u);
  EXPECT_EQ(daemon.bodies("POST", "/v1/agent/bots").size(), 1u);
}

constexpr std::string_view kHere = "c0c0c0c0-1111-4222-8333-444444444444";
constexpr std::string_view kElsewhere = "c1c1c1c1-1111-4222-8333-444444444444";
constexpr std::string_view kWindow = "5e5e5e5e-1111-4222-8333-444444444444";
constexpr std::string_view kOtherWindow = "5e5e5e5e-2222-4222-8333-444444444444";

std::string window_view(std::string_view id, std::string_view anchor = "null") {
  return R"({"windowId":")" + std::string(id) +
         R"(","label":"Monthly","grantMicros":20000000,"cycleAnchorDay":1,"usedMicros":5,)"
         R"("heldMicros":0,"leftMicros":19999995,"reconciled":true,"anchor":)" +
         std::string(anchor) + R"(,"resetsOn":"2026-01-01","outOfCreditUntil":null})";
}

std::string connection_view(std::string_view id, std::string_view host, std::string_view window) {
  return R"({"connectionId":")" + std::string(id) +
         R"(","kind":"provider-platform-api","provider":"anthropic","label":"Work",)"
         R"("status":"connected","hostNodeId":")" +
         std::string(host) +
         R"(","storeKind":"macos-keychain","storeRef":"d0d0d0d0-1111-4222-8333-444444444444",)"
         R"("window":)" +
         window_view(window) + R"(,"repositories":[],"createdAt":"c"})";
}

// The connection verbs act on the hub's list: each refuses what is not held here, and the key
// store's absence and the hub's refusals come back in their own words.
TEST(CrewsDaemon, ConnectionVerbsOnTheHubsListAndTheirRefusals) {
  Daemon daemon;
  const std::string list = "/v1/agent/provider-connections";
  const auto lists = [&] {
    daemon.hub.script(
        {.method = "GET",
         .path = list,
         .body = "{" + kTag + R"(,"connections":[)" + connection_view(kHere, kNodeId, kWindow) +
                 "," + connection_view(kElsewhere, kInstance, kOtherWindow) + "]}"});
  };
  lists();
  const auto listed = daemon.ask("crews-connections-list");
  ASSERT_EQ(listed.at("status"), "ok") << json::serialize(listed);
  const auto& connections = listed.at("connections").as_array();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].at("connectionId").as_string(), kHere);
  EXPECT_EQ(connections[0].at("window").at("windowId").as_string(), kWindow);
  EXPECT_EQ(connections[1].at("hostNodeId").as_string(), kInstance);

  const std::string revoke_here = list + "/" + std::string(kHere) + "/revoke";
  const std::string anchor_here = list + "/" + std::string(kHere) + "/anchor";
  daemon.hub.script({.method = "POST",
                     .path = revoke_here,
                     .status = 409,
                     .body = R"({"code":"provider_connection_busy"})",
                     .queue = true});
  daemon.hub.script({.method = "POST",
                     .path = revoke_here,
                     .body = "{" + kTag + R"(,"status":"revoked","connectionId":")" +
                             std::string(kHere) + "\"}",
                     .queue = true});
  daemon.hub.script({.method = "POST",
                     .path = anchor_here,
                     .status = 429,
                     .headers = {{"Retry-After", "7"}},
                     .body = R"({"code":"slow_down"})",
                     .queue = true});
  daemon.hub.script(
      {.method = "POST",
       .path = anchor_here,
       .body = "{" + kTag + R"(,"status":"anchored","window":)" +
               window_view(kWindow,
                           R"({"balanceMicros":9007199254740991,"observedAt":"2026-01-01T00:00:00Z"})") +
               "}",
       .queue = true});
  const std::string no_key_store =
      "this host keeps no provider keys: they are kept in the macOS keychain or Windows "
      "Credential Manager";
  const struct {
    const char* verb;
    json::object body;
    json::object answer;
  } cases[] = {
      {"crews-connection-revoke", {{"connectionId", kInstance}},
       refusal("crews_connection_unknown", "the hub lists no such connection for this owner")},
      {"crews-connection-revoke", {{"connectionId", kElsewhere}},
       refusal("crews_connection_not_hosted_here",
               "this connection's key is held on another device: revoke it there")},
      {"crews-connection-revoke", {{"connectionId", kHere}},
       hub_refusal("crews_connection_revoke_incomplete",
                   "this device no longer uses the key, but the hub did not record the revoke "
                   "(provider_connection_busy); revoke again",
                   "provider_connection_busy", 409)},
      {"crews-connection-revoke", {{"connectionId", kHere}},
       refusal("crews_key_delete_failed",
               "the hub revoked the connection and this device no longer uses the key, but " +
                   no_key_store)},
      {"crews-window-anchor", {{"windowId", kOtherWindow}, {"balanceMicros", 1}},
       refusal("crews_window_not_hosted_here",
               "no connection held on this device uses that window")},
      {"crews-window-anchor", {{"windowId", kWindow}, {"balanceMicros", 1}},
       [] {
         auto limited = hub_refusal("crews_hub_refused", "slow_down", "slow_down", 429);
         limited["retryAfterSeconds"] = 7;
         return limited;
       }()},
  };
  for (const auto& c : cases) {
    lists();
    EXPECT_EQ(daemon.ask(c.verb, c.body), c.answer) << c.verb << " " << json::serialize(c.body);
  }
  lists();
  const auto anchored = daemon.ask(
      "crews-window-anchor",
      json::object{{"windowId", kWindow}, {"balanceMicros", 9007199254740991ULL}});
  ASSERT_EQ(anchored.at("status"), "ok") << json::serialize(anchored);
  EXPECT_EQ(anchored.at("window").at("anchor").at("balanceMicros"), 9007199254740991ULL);
  const auto anchors = daemon.bodies("POST", anchor_here);
  ASSERT_EQ(anchors.size(), 2u);
  const auto sent = json::parse(anchors[1]).as_object();
  EXPECT_EQ(sent.at("balanceMicros"), 9007199254740991ULL);
  EXPECT_TRUE(kelvo_support::Timestamp::parse_rfc3339(sent.at("observedAt").as_string()));
  // Only the connection hosted here ever reached the revoke route.
  EXPECT_EQ(daemon.bodies("POST", revoke_here).size(), 2u);
  EXPECT_TRUE(
      daemon.bodies("POST", list + "/" + std::string(kElsewhere) + "/revoke").empty());

  daemon.hub.script(
      {.method = "GET", .path = list, .status = 503, .body = R"({"code":"hub_busy"})"});
  EXPECT_EQ(daemon.ask("crews-connections-list"),
            hub_refusal("crews_hub_refused", "hub_busy", "hub_busy", 503));
}

// The bots verbs show the hub's records as the node sees them, and every hub failure is
// "bots_refused" with the hub's code or the client's sentence.
TEST(BotsDaemon, ListRevokeAndTheHubsRefusals) {
  Daemon daemon;
  constexpr std::string_view kOtherBot = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
  daemon.hub.script(
      {.method = "GET",
       .path = "/v1/agent/bots",
       .body = "{" + kTag + R"(,"bots":[)" + bot_record("p") + R"(,{"botId":")" +
               std::string(kOtherBot) +
               R"(","name":"m","persona":"","brainModelDigest":"sha256:b",)"
               R"("dailyCompletionTokenBudget":9,"maxAnswerTokens":64,"hostNodeId":")" +
               std::string(kInstance) +
               R"(","createdAt":"c","revokedAt":"r","usage":{"completionTokensToday":3,)"
               R"("completionTokensInFlight":1,"spentMicroCredits":20,"resetsAt":"t"}}]})"});
  const auto listed = daemon.ask("bots-list", std::nullopt, "bots");
  EXPECT_EQ(
      listed,
      json::parse(
          R"({"schemaVersion":"kelvo.agent-control/1","status":"ok","deviceId":")" +
          std::string(kNodeId) + R"(","bots":[{"botId":")" + std::string(kBot) +
          R"(","name":"n","persona":"p","brainModelDigest":null,)"
          R"("dailyCompletionTokenBudget":0,"maxAnswerTokens":512,"hostNodeId":")" +
          std::string(kNodeId) +
          R"(","hostedHere":true,"createdAt":"c","revokedAt":null,"usage":null},{"botId":")" +
          std::string(kOtherBot) +
          R"(","name":"m","persona":"","brainModelDigest":"sha256:b",)"
          R"("dailyCompletionTokenBudget":9,"maxAnswerTokens":64,"hostNodeId":")" +
          std::string(kInstance) +
          R"(","hostedHere":false,"createdAt":"c","revokedAt":"r","usage":)"
          R"({"completionTokensToday":3,"completionTokensInFlight":1,"spentMicroCredits":20,)"
          R"("resetsAt":"t"}}]})"))
      << json::serialize(listed);

  const std::string revoke = "/v1/agent/bots/" + std::string(kBot) + "/revoke";
  daemon.hub.script({.method = "POST",
                     .path = revoke,
                     .body = "{" + kTag + R"(,"status":"revoked","botId":")" +
                             std::string(kBot) + "\"}"});
  EXPECT_EQ(daemon.ask("bots-revoke", json::object{{"botId", kBot}}, "bots"),
            json::parse(R"({"schemaVersion":"kelvo.agent-control/1","status":"revoked",)"
                        R"("botId":")" +
                        std::string(kBot) + "\"}"));
  EXPECT_EQ(daemon.bodies("POST", revoke), std::vector<std::string>{""});

  const std::string other_revoke = "/v1/agent/bots/" + std::string(kOtherBot) + "/revoke";
  daemon.hub.script(
      {.method = "POST", .path = other_revoke, .status = 404, .body = R"({"code":"bot_unknown"})"});
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/bots",
                     .status = 200,
                     .body = "{" + kTag + R"(,"status":"created","bot":)" + bot_record("") + "}"});
  EXPECT_EQ(daemon.ask("bots-revoke", json::object{{"botId", kOtherBot}}, "bots"),
            hub_refusal("bots_refused", "bot_unknown", "bot_unknown", 404));
  EXPECT_EQ(daemon.ask("bots-create", json::object{{"name", "n"}}, "bots"),
            hub_refusal("bots_refused", "unparseable_error", "unparseable_error", 200));

  // The switch is read at every call and comes before anything else.
  std::ofstream(daemon.policy_path) << R"({"schemaVersion":"kelvo.contribution-policy/1",)"
                                       R"("enabled":true,"idleSeconds":0,"onlyOnAc":false,)"
                                       R"("minBatteryPercent":0})";
  EXPECT_EQ(daemon.ask("bots-list", std::nullopt, "bots"), refusal("agent_access_disabled"));
  EXPECT_EQ(daemon.ask("bots-List", std::nullopt, "bots"), refusal("agent_access_disabled"));
  std::size_t lists = 0;
  for (const auto& request : daemon.hub.requests()) {
    lists += request.method == "GET" && request.path == "/v1/agent/bots" ? 1U : 0U;
  }
  EXPECT_EQ(lists, 1u);
}

}  // namespace
