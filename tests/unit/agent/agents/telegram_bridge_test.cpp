#include "agent/agents/telegram_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/agents/agents.hpp"
#include "agent/control/control.hpp"
#include "agent_core/telegram/telegram.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace kelvo_agent::telegram_bridge {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelvo_support::Uuid;

constexpr std::string_view kThreadA = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kThreadB = "22222222-2222-4333-8444-555555555555";

using kelvo_test::slurp;

std::string registry_json(std::string_view extra = "") {
  return R"({"schemaVersion":"kelvo.telegram-bridge/1",)"
         R"("reference":"aaaaaaaa-0000-4000-8000-000000000001",)"
         R"("custody":"development-file-0600-only",)"
         R"("botId":"bbbbbbbb-0000-4000-8000-000000000002","botName":"Helper",)"
         R"("tokenDigest":"0123456789ab",)"
         R"("consent":{"cardSha256":"sha256:00","acceptedAt":"2026-01-01T00:00:00Z"},)"
         R"("connectedAt":"2026-01-01T00:00:00Z")" +
         std::string(extra) + "}";
}

std::string pairs_json() {
  const auto today = kelvo_support::Timestamp::now().to_rfc3339().substr(0, 10);
  return R"(,"pairs":[{"chatId":-5,"threadId":")" + std::string(kThreadA) +
         R"(","pairedAt":"t","day":")" + today + R"(","dayCount":4},)" +
         R"({"chatId":7,"threadId":")" + std::string(kThreadB) +
         R"(","pairedAt":"t","day":"2000-01-01","dayCount":9}],)" +
         R"("lockouts":[{"chatId":1,"until":"2999-01-01T00:00:00Z"},{"chatId":2,"until":"soon"}])";
}

struct Bed {
  kelvo_test::TempDir dir;
  std::shared_ptr<control::ControlState> state;

  Bed() {
    control::ControlStateOptions options;
    options.node_id = *Uuid::parse("3f2a09c1-0000-4000-8000-000000000001");
    options.state_dir = dir.path();
    state = control::ControlState::create(std::move(options));
  }
  bj::object call(std::string_view verb, std::optional<BridgeBody> body = std::nullopt) {
    return respond(verb, body, *state);
  }
  void store(std::string_view text) const { dir.write("bridges/telegram.json", text); }
  void token() const {
    dir.write("bridges/telegram-token-secret.json",
              R"({"schemaVersion":"kelvo.telegram-token-secret/1","reference":"r","token":"1:x"})");
  }
  void door() const {
    agents::AgentRegistry registry;
    registry.doors = {{"notes", "socket", true, {}, "t"}, {"telegram", "app", true, {}, "t"}};
    (void)agents::write_registry(dir.path(), registry);
  }
  bool has_door() const {
    return std::ranges::any_of(agents::read_registry(dir.path()).doors,
                               [](const auto& door) { return door.handle == "telegram"; });
  }
};

TEST(TelegramBridgeRegistry, ReadingIsStrictAndWritingKeepsTheWrittenForm) {
  Bed bed;
  EXPECT_FALSE(read_registry(bed.dir.path()));
  bed.store(registry_json());
  auto registry = read_registry(bed.dir.path());
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->pairs.empty());
  EXPECT_FALSE(registry->tombstoned);
  ASSERT_TRUE(write_registry(bed.dir.path(), *registry));
  const auto written = slurp(bed.dir.path() / "bridges/telegram.json");
  for (const auto* member : {"\"pairs\": []", "\"lockouts\": []", "\"tombstoned\": false"}) {
    EXPECT_NE(written.find(member), std::string::npos) << member;
  }
  for (const auto* member : {"pairing", "botUsername", "lastUpdateId"}) {
    EXPECT_EQ(written.find(member), std::string::npos) << member;
  }

  auto padded = registry_json();
  padded.insert(padded.size() - 1, std::string(kMaxRegistryBytes - padded.size(), ' '));
  bed.store(padded);
  EXPECT_TRUE(read_registry(bed.dir.path()));
  padded.insert(padded.size() - 1, " ");
  bed.store(padded);
  EXPECT_FALSE(read_registry(bed.dir.path()));
  std::string foreign = registry_json();
  foreign.replace(foreign.find("bridge/1"), 8, "bridge/2");
  for (const auto& broken : {registry_json(R"(,"extra":1)"), foreign, std::string("{}")}) {
    bed.store(broken);
    EXPECT_FALSE(read_registry(bed.dir.path())) << broken;
  }

  fs::remove_all(bed.dir.path() / "bridges");
  auto nothing = mutate_registry<bool>(bed.dir.path(), [](TelegramBridgeRegistry&) { return true; });
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(bed.dir.path() / "bridges"));

  bed.store(registry_json(R"(,"tombstoned":true)" + pairs_json()));
  const auto threads = bridged_threads(bed.dir.path());
  ASSERT_EQ(threads.size(), 2U);
  EXPECT_EQ(threads[1], *Uuid::parse(kThreadB));
}

TEST(TelegramBridgeRegistry, ForgetRemovesTokenAndDoorWhateverTheRegistrysState) {
  struct Case {
    std::string name;
    std::optional<std::string> registry;
    bool token;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"whole", registry_json(), true, true},
      {"no token", registry_json(), false, true},
      {"corrupt registry", std::string("{"), true, false},
      {"no registry", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    Bed bed;
    if (c.registry) bed.store(*c.registry);
    if (c.token) bed.token();
    bed.door();
    const auto forgotten = forget(bed.dir.path());
    ASSERT_TRUE(forgotten) << c.name;
    EXPECT_EQ(*forgotten, c.removed) << c.name;
    EXPECT_FALSE(fs::exists(bed.dir.path() / "bridges/telegram-token-secret.json")) << c.name;
    EXPECT_FALSE(bed.has_door()) << c.name;
    EXPECT_EQ(agents::read_registry(bed.dir.path()).doors.size(), 1U) << c.name;
    EXPECT_EQ(fs::exists(bed.dir.path() / "bridges/telegram.json"), c.name == "corrupt registry")
        << c.name;
  }
}

TEST(TelegramBridgeVerbs, StatusPairCodeUnpairAndDisconnect) {
  Bed bed;
  EXPECT_EQ(bed.call("bridge-telegram-status").at("telegram"), nullptr);
  const std::vector<std::pair<std::string, std::string>> no_bridge = {
      {"bridge-telegram-pair-code", "bridge_not_connected"},
      {"bridge-telegram-unpair", "bridge_not_connected"},
      {"bridge-telegram-disconnect", "bridge_not_connected"},
      {"bridge-telegram-connect", "bridge_plane_unavailable"},
      {"bridge-telegram-statu", "unknown_control_verb"},
      {"bridge-telegram-statuss", "unknown_control_verb"},
  };
  for (const auto& [verb, code] : no_bridge) EXPECT_EQ(bed.call(verb).at("code").as_string(), code) << verb;

  bed.store(registry_json(R"(,"pairing":{"secretHash":"s","codeHash":"c",)"
                          R"("expiresAt":"2000-01-01T00:00:00Z","wrongGlobal":3})" +
                          pairs_json()));
  bed.token();
  auto view = bed.call("bridge-telegram-status").at("telegram").as_object();
  EXPECT_EQ(view.at("connected"), true);
  EXPECT_EQ(view.at("pairingActive"), false);
  EXPECT_EQ(view.at("pairingExpiresAt"), nullptr);
  EXPECT_EQ(view.at("lockouts"), 1);
  EXPECT_EQ(view.at("botCustody"), "sealed");
  const auto& pairs = view.at("pairs").as_array();
  EXPECT_EQ(pairs[0].at("chatDigest").as_string(), kelvo_agent_core::telegram::chat_digest(-5));
  EXPECT_EQ(pairs[0].at("todayCount"), 4);
  EXPECT_EQ(pairs[1].at("todayCount"), 0);
  EXPECT_EQ(bed.call("bridge-telegram-connect").at("code"), "bridge_plane_unavailable");

  const auto code = bed.call("bridge-telegram-pair-code");
  ASSERT_EQ(code.at("status"), "ok");
  EXPECT_EQ(code.at("link"), nullptr);
  EXPECT_EQ(code.at("code").as_string().size(), 6U);
  EXPECT_EQ(code.at("burnsAfterWrongGuesses"), 5);
  auto stored = read_registry(bed.dir.path()).value();
  ASSERT_TRUE(stored.pairing);
  EXPECT_EQ(stored.pairing->wrong_global, 0U);
  EXPECT_EQ(stored.pairing->code_hash,
            kelvo_agent_core::telegram::pairing_hash(std::string(code.at("code").as_string())));
  view = bed.call("bridge-telegram-status").at("telegram").as_object();
  EXPECT_EQ(view.at("pairingActive"), true);

  EXPECT_EQ(bed.call("bridge-telegram-unpair", BridgeBody{}).at("code"),
            "bridge_chat_digest_required");
  EXPECT_EQ(bed.call("bridge-telegram-unpair", BridgeBody{.chat_digest = "000000000000"}).at("code"),
            "bridge_pair_unknown");
  const auto digest = kelvo_agent_core::telegram::chat_digest(7);
  const auto unpaired = bed.call("bridge-telegram-unpair", BridgeBody{.chat_digest = digest});
  EXPECT_EQ(unpaired.at("unpaired"), true);
  EXPECT_EQ(read_registry(bed.dir.path())->pairs.size(), 1U);

  for (int round = 0; round < 2; ++round) {
    const auto disconnected = bed.call("bridge-telegram-disconnect");
    EXPECT_EQ(disconnected.at("disconnecting"), true);
    EXPECT_EQ(disconnected.at("tokenDigest"), "0123456789ab");
    EXPECT_FALSE(fs::exists(bed.dir.path() / "bridges/telegram-token-secret.json"));
    EXPECT_TRUE(bed.state->take_flag(control::RequestFlag::BridgeStop));
  }
  view = bed.call("bridge-telegram-status").at("telegram").as_object();
  EXPECT_EQ(view.at("connected"), false);
  EXPECT_EQ(view.at("disconnecting"), true);
  EXPECT_EQ(bed.call("bridge-telegram-pair-code").at("code"), "bridge_not_connected");
}

}  // namespace
}  // namespace kelvo_agent::telegram_bridge
