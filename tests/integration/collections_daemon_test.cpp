// The collection verbs through the real daemon's control socket, against the fake hub over TLS.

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
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/needs.hpp"
#include "support/running_process.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
constexpr std::string_view kNodeId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kCollection = "a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5";
constexpr std::string_view kBot = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kSealedFile = "f0f0f0f0-1111-4222-8333-444444444444";


std::string in_an_hour() {
  return kelvo_support::Timestamp::from_unix(kelvo_support::Timestamp::now().unix_seconds() + 3600)
      .to_rfc3339();
}

struct Daemon {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir root;
  fs::path state_dir = root.path() / "state";
  fs::path state_path = state_dir / "identity.json";
  fs::path policy_path = state_dir / "policy.json";
  fs::path socket_path = root.path() / "run" / "control.sock";
  fs::path ca_path = root.path() / "ca.pem";
  std::unique_ptr<RunningProcess> agent;

  // `hub_url`: none for the fake hub, "" for a daemon without a control-plane URL.
  // `cycle_seconds`: a long cycle leaves every claim after the first to a request. `desktop`:
  // the daemon runs in a private mount namespace that shows it the desktop host fixture.
  explicit Daemon(std::optional<std::string> hub_url = std::nullopt,
                  std::string_view citizenship = "home", std::string cycle_seconds = "15",
                  bool desktop = false) {
    fs::create_directory(state_dir);
    fs::permissions(state_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(socket_path.parent_path());
    fs::permissions(socket_path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(ca_path) << hub.ca_pem();
    if (!kelvo_test::store_node_identity(state_path, kNodeId)) {
      throw std::runtime_error("cannot store the identity");
    }
    write_policy(R"("agentAccess":true)");
    if (citizenship != "home") {
      std::ofstream(state_dir / "membership.json")
          << R"({"schemaVersion":"kelvo.membership/1","citizenship":")" << citizenship
          << R"(","hubOrigin":"x","joinedAt":"2026-12-01T00:00:00Z"})";
      fs::permissions(state_dir / "membership.json", fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    hub.script({.method = "POST",
                .path = "/v1/agent/sessions",
                .status = 201,
                .body = R"({"schemaVersion":"kelvo.contracts/1","sessionId":")"
                        "3c3c3c3c-1111-4222-8333-444444444444"
                        R"(","expiresAt":")" +
                        in_an_hour() + "\"}"});
    hub.script(
        {.method = "POST",
         .path = "/v1/agent/heartbeat",
         .status = 202,
         .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","receivedAt":")" +
                 kelvo_support::Timestamp::now().to_rfc3339() + R"(","availableUntil":")" +
                 in_an_hour() + R"(","bots":[{"botId":")" + std::string(kBot) +
                 R"(","name":"Helper","maxAnswerTokens":300,"hostNodeId":")" +
                 std::string(kNodeId) + "\"}]}"});

    std::map<std::string, std::string> env{
        {"KELVO_WORK_ENABLED", "1"},
        {"KELVO_CONTRIBUTION_POLICY_PATH", policy_path.string()},
        {"KELVO_AGENT_STATE_PATH", state_path.string()},
        {"KELVO_AGENT_JOURNAL_PATH", (state_dir / "journal.json").string()},
        {"KELVO_AGENT_CONTROL_SOCKET_PATH", socket_path.string()},
        {"KELVO_TLS_CA_PATH", ca_path.string()},
        {"KELVO_LINUX_DEVICE_CUSTODY", "headless-file"},
        {"KELVO_RUN_CYCLE_SECONDS", cycle_seconds},
        {"KELVO_OS_VERSION", "Debian 12"},
        {"KELVO_MEMORY_BYTES", "17179869184"},
        {"KELVO_STORAGE_AVAILABLE_BYTES", "107374182400"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    const std::string url = hub_url.value_or(hub.base_url());
    if (!url.empty()) env["KELVO_CONTROL_PLANE_URL"] = url;
    if (desktop) {
      kelvo_test::need_user_namespace();
      const std::string script =
          "set -e; mount --bind '" +
          kelvo_test::fixture_path("hosts/desktop/sys/class").string() + "' /sys/class; exec '" +
          kAgent.string() + "' run";
      agent = std::make_unique<RunningProcess>(
          "/usr/bin/unshare",
          std::vector<std::string>{"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script}, env);
    } else {
      agent =
          std::make_unique<RunningProcess>(kAgent, std::vector<std::string>{kAgent, "run"}, env);
    }
    for (int i = 0; i < 400 && !fs::exists(socket_path); ++i) std::this_thread::sleep_for(25ms);
  }

  ~Daemon() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(15s), 0) << agent->transcript();
  }

  void write_policy(std::string_view members) const {
    std::ofstream(policy_path)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,)"
        << R"("idleSeconds":0,"onlyOnAc":false,"minBatteryPercent":0,)" << members << "}";
    fs::permissions(policy_path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }

  json::object ask(std::string_view verb, std::optional<json::value> body = std::nullopt,
                   std::string_view member = "collections") const {
    json::object request{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", verb}};
    if (body) request[member] = *body;
    auto answer = kelvo_agent::control_client::request(socket_path, request, 15s, 1 << 20);
    if (!answer) throw std::runtime_error(answer.error().message());
    return answer->as_object();
  }

  std::size_t seen(std::string_view method, std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : hub.requests()) {
      if (request.method == method && request.path == path) ++count;
    }
    return count;
  }

  // Waits until the hub has seen `count` such requests; false when the limit passed first.
  bool until_seen(std::string_view method, std::string_view path, std::size_t count,
                  std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen(method, path) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

json::object refusal(std::string_view code, std::optional<std::string_view> cause = std::nullopt) {
  json::object answer{
      {"schemaVersion", "kelvo.agent-control/1"}, {"status", "refused"}, {"code", code}};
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

TEST(CollectionsDaemon, ListTeachAndForgetThroughTheHub) {
  Daemon daemon;
  const std::string listing =
      R"({"schemaVersion":"kelvo.contracts/1","poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
      R"("generatedAt":"2026-12-14T10:00:00Z","trustBasis":"hub-listed","collections":[)"
      R"({"collectionId":")" +
      std::string(kCollection) +
      R"(","name":"Research","embedderDigest":"sha256:e","chunkerDigest":"sha256:c",)"
      R"("dimensions":384,"state":"ready","createdAt":"2026-12-01T00:00:00Z","extra":1,)"
      R"("sources":[{"sourceId":"b1b1b1b1-b2b2-4c3c-8d4d-e5e5e5e5e5e5","name":"notes",)"
      R"("sizeBytes":2048,"shardCount":1,"chunkCount":7,"failureCause":null,)"
      R"("state":"ready","shards":[{"shardIndex":0,"outcome":"done","failureCause":null,)"
      R"("verdict":"agreed","vectorsByteIdentical":true,"holders":[{"nodeId":")" +
      std::string(kNodeId) + R"(","shardFileSha256":"sha256:)" + std::string(64, 'a') +
      R"(","shardFileBytes":512,"vectorsSha256":"sha256:v","sealedFileId":null,)"
      R"("heldAt":"2026-12-02T00:00:00Z"}]}]}]}]})";
  daemon.hub.script(
      {.method = "GET", .path = "/v1/agent/consume/collections", .status = 200, .body = listing});
  auto listed = daemon.ask("collections-list", json::object{{"name", "ignored"}});
  ASSERT_EQ(listed["status"], "ok") << json::serialize(listed);
  EXPECT_EQ(listed["labels"],
            (json::object{{"custody",
                           "an index is derived plaintext: it lives in this pool's teaching "
                           "machines' own stores and travels only as a sealed copy; the hub "
                           "records ids, digests and counts"}}));
  auto expected = json::parse(listing).as_object()["collections"].as_array();
  expected[0].as_object().erase("extra");
  EXPECT_EQ(listed["collections"], expected);
  EXPECT_EQ(listed["trustBasis"], "hub-listed");

  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/consume/collections",
                     .status = 202,
                     .body = R"({"schemaVersion":"kelvo.contracts/1","state":"queued",)"
                             R"("collectionId":")" +
                             std::string(kCollection) +
                             R"(","sourceId":"b1b1b1b1-b2b2-4c3c-8d4d-e5e5e5e5e5e5",)"
                             R"("groupId":"c1c1c1c1-b2b2-4c3c-8d4d-e5e5e5e5e5e5",)"
                             R"("shardCount":3,"replicaCount":2,"trustBasis":"hub-listed"})"});
  auto taught = daemon.ask("collections-teach", json::object{{"replicaCount", 2},
                                                             {"collectionName", "Research"},
                                                             {"name", "notes"},
                                                             {"sealedFileId", kSealedFile}});
  ASSERT_EQ(taught["status"], "ok") << json::serialize(taught);
  EXPECT_EQ(taught["groupId"], "c1c1c1c1-b2b2-4c3c-8d4d-e5e5e5e5e5e5");
  EXPECT_EQ(taught["shardCount"], 3);
  EXPECT_EQ(
      taught["note"],
      "the source is read in the clear only on machines whose owner turned the teach word on");
  std::string sent;
  for (const auto& request : daemon.hub.requests()) {
    if (request.method == "POST" && request.path == "/v1/agent/consume/collections") {
      sent = request.body;
      EXPECT_EQ(request.header("Authorization"), "Bearer " + kelvo_test::device_credential_text());
    }
  }
  EXPECT_EQ(sent, R"({"schemaVersion":"kelvo.contracts/1","sealedFileId":")" +
                      std::string(kSealedFile) +
                      R"(","name":"notes","collectionName":"Research","replicaCount":2})");

  daemon.hub.script(
      {.method = "POST",
       .path = "/v1/agent/consume/collections/" + std::string(kCollection) + "/forget",
       .status = 202,
       .body = R"({"schemaVersion":"kelvo.contracts/1","state":"forgetting",)"
               R"("collectionId":")" +
               std::string(kCollection) + R"(","holdersNotified":4,"trustBasis":"hub-listed"})"});
  auto forgotten = daemon.ask("collections-forget", json::object{{"collectionId", kCollection}});
  EXPECT_EQ(forgotten, (json::object{{"schemaVersion", "kelvo.agent-control/1"},
                                     {"status", "ok"},
                                     {"collectionId", kCollection},
                                     {"state", "forgetting"},
                                     {"holdersNotified", 4},
                                     {"trustBasis", "hub-listed"}}));
}

TEST(CollectionsDaemon, RefusalsCarryTheirCodeAndCause) {
  Daemon daemon;
  daemon.hub.script({.method = "GET",
                     .path = "/v1/agent/consume/collections",
                     .status = 403,
                     .body = R"({"code":"consumer_forbidden"})"});
  const std::string one_target =
      "name a collection to add to (collectionId) or a new collection's name (collectionName) "
      "\u2014 exactly one";
  struct Case {
    const char* verb;
    std::optional<json::value> body;
    json::object expected;
  };
  const std::vector<Case> cases = {
      {"collections-list", std::nullopt,
       hub_refusal("collections_refused", "the hub answered 403 consumer_forbidden",
                   "consumer_forbidden", 403)},
      {"collections-teach", std::nullopt, refusal("collections_requires_body")},
      {"collections-teach", json::value(nullptr), refusal("collections_requires_body")},
      {"collections-teach", json::object{{"collectionName", "R"}},
       refusal("collections_requires_sealed_file_id")},
      {"collections-teach", json::object{{"sealedFileId", kSealedFile}, {"name", ""}},
       refusal("collections_requires_name")},
      {"collections-teach",
       json::object{{"sealedFileId", kSealedFile},
                    {"name", " "},
                    {"collectionName", "R"},
                    {"collectionId", kCollection}},
       refusal("collections_requires_one_target", one_target)},
      {"collections-teach", json::object{{"sealedFileId", kSealedFile}, {"name", "n"}},
       refusal("collections_requires_one_target", one_target)},
      {"collections-forget", json::object{{"collectionName", "R"}},
       refusal("collections_requires_collection_id")},
      {"collections-forget", std::nullopt, refusal("collections_requires_collection_id")},
      {"collections-List", std::nullopt, refusal("unknown_verb")},
      {"collections-teach", json::object{{"sealedFileId", kSealedFile}, {"extra", 1}},
       refusal("request_not_a_closed_control_record")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + (c.body ? json::serialize(*c.body) : "-"));
    EXPECT_EQ(daemon.ask(c.verb, c.body), c.expected);
  }
  EXPECT_EQ(daemon.seen("POST", "/v1/agent/consume/collections"), 0U);

  // A hub limit is no refusal of the call: it is unavailable until the hub's times have passed.
  daemon.hub.script({.method = "GET",
                     .path = "/v1/agent/consume/collections",
                     .status = 429,
                     .headers = {{"Retry-After", "42"}},
                     .body = R"({"code":"consume_rate_limited","resetsAt":"2026-12-15T00:00:00Z"})"});
  auto limited = daemon.ask("collections-list");
  EXPECT_EQ(limited["code"], "collections_unavailable") << json::serialize(limited);
  EXPECT_EQ(limited["retryAfterSeconds"], 42) << json::serialize(limited);
  EXPECT_EQ(limited["resetsAt"], "2026-12-15T00:00:00Z") << json::serialize(limited);
  EXPECT_EQ(limited["hubStatus"], 429);
  EXPECT_EQ(limited["hubCode"], "consume_rate_limited");
  EXPECT_TRUE(limited.contains("cause")) << json::serialize(limited);

  // The owner's switch comes first, for every verb, also one the family does not have.
  daemon.write_policy(R"("agentAccess":false)");
  EXPECT_EQ(daemon.ask("collections-list"), refusal("agent_access_disabled"));
  EXPECT_EQ(daemon.ask("collections-frob"), refusal("agent_access_disabled"));
  fs::remove(daemon.policy_path);
  auto unreadable = daemon.ask("collections-list");
  EXPECT_EQ(unreadable["code"], "agent_access_disabled");
  EXPECT_TRUE(unreadable.contains("cause")) << json::serialize(unreadable);
}

TEST(CollectionsDaemon, AHubThatDoesNotAnswerGivesTheClientsSentence) {
  Daemon daemon{std::string("https://127.0.0.1:9")};
  EXPECT_EQ(daemon.ask("collections-list"),
            refusal("collections_unavailable", "the control-plane request failed"));
}

// A teach the hub queued asks the daemon for a claim at once: with an hour-long cycle, the only
// claim after the first cycle's is the one the teach asked for. The daemon sees the desktop
// fixture's power supply and thermal zones, so this host's own readings cannot hold claims back.
TEST(CollectionsDaemon, ATeachClaimsAtOnce) {
  Daemon daemon{std::nullopt, "home", "3600", true};
  const std::string claims = "/v1/agent/assignments/claim";
  ASSERT_TRUE(daemon.until_seen("POST", claims, 1, 30s));
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/consume/collections",
                     .status = 202,
                     .body = R"({"schemaVersion":"kelvo.contracts/1","state":"queued",)"
                             R"("collectionId":")" +
                             std::string(kCollection) + R"(","sourceId":")" +
                             std::string(kCollection) + R"(","groupId":")" +
                             std::string(kCollection) +
                             R"(","shardCount":1,"replicaCount":1,"trustBasis":"t"})"});
  auto taught = daemon.ask("collections-teach",
                           json::object{{"collectionName", "Research"},
                                        {"name", "notes"},
                                        {"sealedFileId", kSealedFile}});
  ASSERT_EQ(taught["status"], "ok") << json::serialize(taught);
  EXPECT_TRUE(daemon.until_seen("POST", claims, 2, 30s));
  EXPECT_EQ(daemon.seen("POST", claims), 2U);
}

json::object site_key_record(std::string_view key_id) {
  return json::object{{"keyId", key_id},
                      {"label", "Shop help"},
                      {"allowedOrigins", json::array{"https://shop.example"}},
                      {"botId", kBot},
                      {"rateLimitPerMinute", 60},
                      {"dailyCompletionTokenBudget", 100000},
                      {"maxAnswerTokens", 4096},
                      {"nodeId", kNodeId},
                      {"createdAt", "2026-12-14T10:00:00Z"},
                      {"lastUsedAt", nullptr},
                      {"revokedAt", nullptr},
                      {"usage", nullptr}};
}

bool tree_holds(const fs::path& root, std::string_view text) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() &&
        kelvo_test::read_file(entry.path()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(SiteKeysDaemon, CardThenMintEchoingItsDigestAndTheKeyStaysInTheAnswer) {
  Daemon daemon;
  const std::string key_id = "5e5e5e5e-1111-4222-8333-444444444444";
  const std::string key_text =
      "kelvo_site_v1_" + key_id + ".SECRETSECRETSECRETSECRETSECRETSECRETSECRET1.0badc0de";
  json::object receipt{{"schemaVersion", "kelvo.contracts/1"},
                       {"status", "created"},
                       {"siteKey", site_key_record(key_id)},
                       {"key", key_text},
                       {"keyPrintedOnce", true}};
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/site-keys",
                     .status = 201,
                     .body = json::serialize(receipt)});
  json::object body{{"label", "  Shop help "},
                    {"allowedOrigins", json::array{" https://shop.example"}},
                    {"botId", kBot},
                    {"maxAnswerTokens", 4096}};
  // The bots arrive with the first beat.
  json::object card;
  for (int i = 0; i < 400; ++i) {
    card = daemon.ask("site-keys-card", body, "siteKeys");
    if (card["status"] == "ok") break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(card["status"], "ok") << json::serialize(card);
  const std::string text(card["card"].as_string());
  EXPECT_NE(text.find("at most 300 tokens an answer"), std::string::npos) << text;
  const std::string digest(card["cardSha256"].as_string());

  EXPECT_EQ(daemon.ask("site-keys-mint", body, "siteKeys"),
            refusal("site_key_consent_missing",
                    "the card is read and acknowledged before a key is minted"));
  auto stale = body;
  stale["acknowledged"] = true;
  stale["cardSha256"] = "sha256:" + digest;
  EXPECT_EQ(daemon.ask("site-keys-mint", stale, "siteKeys"),
            refusal("site_key_card_stale",
                    "the card you read is not the card this daemon renders now; read it again"));
  EXPECT_EQ(daemon.seen("POST", "/v1/agent/site-keys"), 0U);

  auto mint = body;
  mint["acknowledged"] = true;
  mint["cardSha256"] = digest;
  auto minted = daemon.ask("site-keys-mint", mint, "siteKeys");
  EXPECT_EQ(minted, (json::object{{"schemaVersion", "kelvo.agent-control/1"},
                                  {"status", "created"},
                                  {"key", key_text},
                                  {"keyPrintedOnce", true},
                                  {"siteKey", site_key_record(key_id)}}));
  std::string sent;
  for (const auto& request : daemon.hub.requests()) {
    if (request.path == "/v1/agent/site-keys") sent = request.body;
  }
  EXPECT_EQ(sent, R"({"schemaVersion":"kelvo.contracts/1","label":"Shop help",)"
                  R"("allowedOrigins":["https://shop.example"],"botId":")" +
                      std::string(kBot) +
                      R"(","rateLimitPerMinute":60,"dailyCompletionTokenBudget":100000,)"
                      R"("maxAnswerTokens":4096})");

  // The key text is in the mint answer only: not in the events, the status ring or any file.
  const auto status = daemon.ask("status");
  EXPECT_EQ(json::serialize(status).find(key_text), std::string::npos);
  EXPECT_FALSE(tree_holds(daemon.root.path(), key_text));
  daemon.agent->signal(SIGTERM);
  while (daemon.agent->next_line(15s)) {
  }
  EXPECT_EQ(daemon.agent->wait(15s), 0);
  const std::string transcript = daemon.agent->transcript();
  EXPECT_EQ(transcript.find(key_text), std::string::npos);
  for (const char* event : {"\"site-key-card-rendered\"", "\"site-key-minted\"",
                            "\"site_key_consent_missing\"", "\"site_key_card_stale\""}) {
    EXPECT_NE(transcript.find(event), std::string::npos) << event;
  }
}

TEST(SiteKeysDaemon, ListRevokeAndTheRefusalsBeforeTheHub) {
  Daemon daemon;
  const std::string key_id = "5e5e5e5e-1111-4222-8333-444444444444";
  daemon.hub.script(
      {.method = "GET",
       .path = "/v1/agent/site-keys",
       .status = 200,
       .body = json::serialize(json::object{{"schemaVersion", "kelvo.contracts/1"},
                                            {"siteKeys", json::array{site_key_record(key_id)}}})});
  daemon.hub.script({.method = "POST",
                     .path = "/v1/agent/site-keys/" + key_id + "/revoke",
                     .status = 403,
                     .body = R"({"code":"site_key_not_yours"})"});
  auto listed = daemon.ask("site-keys-list", json::object{{"label", "ignored"}}, "siteKeys");
  EXPECT_EQ(listed["siteKeys"], json::array{site_key_record(key_id)});
  EXPECT_EQ(daemon.ask("site-keys-revoke", std::nullopt, "siteKeys"),
            refusal("site_key_id_required"));
  EXPECT_EQ(daemon.ask("site-keys-revoke", json::object{{"keyId", key_id}}, "siteKeys"),
            hub_refusal("site_keys_refused", "site_key_not_yours", "site_key_not_yours", 403));
  EXPECT_EQ(daemon.ask("site-keys-frob", std::nullopt, "siteKeys"), refusal("unknown_verb"));
  EXPECT_EQ(daemon.ask("site-keys-card", json::object{{"extra", 1}}, "siteKeys"),
            refusal("request_not_a_closed_control_record"));
}

TEST(SiteKeysDaemon, AGuestDaemonIsRefusedByTheRouter) {
  Daemon daemon(std::nullopt, "guest");
  EXPECT_EQ(daemon.ask("site-keys-list", std::nullopt, "siteKeys"), refusal("guest_membership"));
}

}  // namespace
