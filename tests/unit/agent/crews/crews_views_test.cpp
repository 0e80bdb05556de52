// The crews body's checks, the answer views, the ceiling card with its ledger, and the ping
// registry: pure parts of the crews verbs.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "agent/crews/crews_control.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::crews_control {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

bool accepted(const std::variant<std::string, Refusal>& result) {
  return std::holds_alternative<std::string>(result);
}

TEST(CrewsBody, PlainWords) {
  const std::string forty_eight(48, 'x');
  const struct {
    std::optional<std::string> text;
    std::size_t max;
    bool sound;
  } cases[] = {
      {std::nullopt, 4, false},
      {"", 4, false},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, true},  // four characters, eight bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, false},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB", 4, false},  // joined with U+200D
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 4, true},                       // with U+FE0F
      {forty_eight, 48, true},
      {forty_eight + "x", 48, false},
      {" name", 48, false},
      {"name\xC2\xA0", 48, false},  // no-break space at the end
      {"two words", 48, true},
      {"tab\there", 48, false},
      {"bidi\xE2\x80\xAE", 48, false},
      {"soft\xC2\xADhyphen", 48, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted(plain_words(c.text, c.max, "badge")), c.sound) << c.text.value_or("<none>");
  }
  EXPECT_EQ(std::get<Refusal>(plain_words(std::nullopt, 4, "badge")).at("cause"),
            "badge: one line of 1 to 4 characters, with no control or invisible character and no "
            "space around it");
}

TEST(CrewsBody, WindowInputAndAdapterShapes) {
  const auto window = [](const char* text) {
    return kelvo_support::json::read<WindowBody>(text).value();
  };
  const auto code = [](const auto& result) -> std::string {
    if (const auto* refusal = std::get_if<Refusal>(&result)) {
      return refusal->at("code").as_string().c_str();
    }
    return std::holds_alternative<std::monostate>(result) ? "none" : "window";
  };
  EXPECT_EQ(code(window_input(std::nullopt)), "none");
  const struct {
    const char* body;
    const char* outcome;
  } cases[] = {
      {R"({"windowId":"a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5"})", "window"},
      {R"({"windowId":"a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5","label":"w"})",
       "crews_window_invalid"},
      {R"({"label":"w","grantMicros":9007199254740991,"cycleAnchorDay":31})", "window"},
      {R"({"label":"w","grantMicros":9007199254740992,"cycleAnchorDay":31})",
       "crews_window_invalid"},
      {R"({"label":"w","grantMicros":1,"cycleAnchorDay":0})", "crews_window_invalid"},
      {R"({"label":"w","grantMicros":1,"cycleAnchorDay":32})", "crews_window_invalid"},
      {R"({"label":"a\tb","grantMicros":1,"cycleAnchorDay":1})", "crews_words_invalid"},
      {R"({"label":"a\tb","grantMicros":1,"cycleAnchorDay":0})", "crews_window_invalid"},
      {R"({"label":"w","grantMicros":1})", "crews_window_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(window_input(window(c.body))), c.outcome) << c.body;
  EXPECT_FALSE(kelvo_support::json::read<WindowBody>(R"({"cycleAnchorDay":256})").has_value());

  for (const auto& [id, sound] : std::initializer_list<std::pair<std::string, bool>>{
           {"a", false}, {"a1", true}, {"1a", false}, {"aB", false}, {"a-", true},
           {std::string(40, 'a'), true}, {std::string(41, 'a'), false}}) {
    EXPECT_EQ(adapter_id_shape(id), sound) << id;
  }
  for (const auto& [version, sound] : std::initializer_list<std::pair<std::string, bool>>{
           {"1", true}, {"V1.2.3+build-7", true}, {"-1", false}, {"1_0", false},
           {std::string(64, '1'), true}, {std::string(65, '1'), false}}) {
    EXPECT_EQ(adapter_version_shape(version), sound) << version;
  }
}

TEST(CrewsBody, NamedKeysFollowTheDeclarationOrder) {
  const auto body =
      kelvo_support::json::read<CrewsBody>(R"({"badge":"b","name":"n","instanceId":null})");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->named(), (std::vector<std::string_view>{"name", "badge"}));
  for (const char* refused : {R"({"unknown":1})", R"({"name":"a","name":"b"})",
                              R"({"families":{"rooms":"off"}})", R"({"balanceMicros":-1})"}) {
    EXPECT_FALSE(kelvo_support::json::read<CrewsBody>(refused).has_value()) << refused;
  }
}

TEST(CrewsViews, InstanceAndConnectionViews) {
  const auto view = kelvo_support::json::read<protocol::AgentInstanceView>(
      R"({"instanceId":"a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5","name":"n","badge":"b",)"
      R"("connectorType":"mcp-join","role":"lead","adapterId":"ab","adapterVersion":"1",)"
      R"("state":"busy","hostNodeId":"11111111-2222-4333-8444-555555555555",)"
      R"("callableBy":"room","families":{"rooms":"allowed","pool":"off","tools":"off",)"
      R"("storage":"off","spend":"off"},"basis":{"rooms":"per-family"},"pressOffered":false,)"
      R"("agentSubjectId":"11111111-2222-4333-8444-555555555555","rooms":[{)"
      R"("spaceId":"11111111-2222-4333-8444-555555555555",)"
      R"("roomId":"22222222-2222-4333-8444-555555555555","admissionExpiresAt":"t"}],)"
      R"("createdAt":"c"})");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(
      bj::serialize(instance_json(*view)),
      R"({"badge":"b","basis":{"rooms":"per-family","pool":null,"tools":null,"storage":null,)"
      R"("spend":null},"callableBy":"room","connectionId":null,"connectorType":"mcp-join",)"
      R"("families":{"rooms":"allowed","pool":"off","tools":"off","storage":"off","spend":"off"},)"
      R"("hostNodeId":"11111111-2222-4333-8444-555555555555",)"
      R"("instanceId":"a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5","modelId":null,"name":"n",)"
      R"("pressOffered":false,"role":"lead","rooms":[{"admissionExpiresAt":"t",)"
      R"("roomId":"22222222-2222-4333-8444-555555555555"}],"state":"busy"})");

  const auto connection = kelvo_support::json::read<protocol::ProviderConnectionView>(
      R"({"connectionId":"a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5","kind":"code-host",)"
      R"("provider":"github","label":"l","workspaceLabel":"w","status":"connected",)"
      R"("hostNodeId":"11111111-2222-4333-8444-555555555555","storeKind":"macos-keychain",)"
      R"("storeRef":"11111111-2222-4333-8444-555555555555","createdAt":"c",)"
      R"("repositories":[{"fullName":"o/r","repositoryId":7,"mode":"patch-only"}]})");
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(bj::serialize(connection_json(*connection)),
            R"({"connectionId":"a1a1a1a1-b2b2-4c3c-8d4d-e5e5e5e5e5e5",)"
            R"("hostNodeId":"11111111-2222-4333-8444-555555555555","kind":"code-host",)"
            R"("label":"l","provider":"github","repositories":[{"fullName":"o/r",)"
            R"("mode":"patch-only","repositoryId":7}],"status":"connected","window":null})");
}

TEST(CeilingCard, TextDigestAndLedger) {
  const auto mcp = render_ceiling_card("Scout", protocol::AgentConnectorType::McpJoin, false);
  const auto pool = render_ceiling_card("Scout", protocol::AgentConnectorType::PoolModel, false);
  EXPECT_NE(mcp.text.find("within the limits you set.\nPool and Storage cover"),
            std::string::npos);
  EXPECT_EQ(pool.text.find("Pool and Storage cover"), std::string::npos);
  EXPECT_TRUE(pool.text.ends_with(
      "within the limits you set.\nAnother person is involved, so each item is allowed on its "
      "own, one at a time."));
  EXPECT_EQ(render_ceiling_card("Scout", protocol::AgentConnectorType::PoolModel, false).sha256,
            pool.sha256);
  EXPECT_EQ(pool.sha256.size(), 7u + 64u);
  EXPECT_TRUE(pool.sha256.starts_with("sha256:"));

  const auto instance = Uuid::generate_v4();
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  CardLedger ledger;
  ledger.issue(instance, pool.sha256, true, t0);
  EXPECT_FALSE(ledger.take(Uuid::generate_v4(), pool.sha256, t0));
  EXPECT_FALSE(ledger.take(instance, pool.sha256.substr(7), t0));
  EXPECT_TRUE(ledger.take(instance, pool.sha256, t0 + 300s));
  EXPECT_FALSE(ledger.take(instance, pool.sha256, t0 + 300s));
  ledger.issue(instance, pool.sha256, true, t0);
  EXPECT_FALSE(ledger.take(instance, pool.sha256, t0 + 300s + 1ns));

  for (int i = 0; i < 65; ++i) ledger.issue(instance, std::to_string(i), false, t0);
  EXPECT_FALSE(ledger.take(instance, "0", t0));
  EXPECT_TRUE(ledger.take(instance, "1", t0));
  EXPECT_TRUE(ledger.take(instance, "64", t0));
}

TEST(CrewsRuntime, OneRevokeMarksEveryTestOfItsConnectionAndEntriesLeaveWithTheirTests) {
  CrewsRuntime runtime(CrewsRuntime::Parts{});
  const auto revoked = Uuid::generate_v4();
  std::optional<PingCancel> first(runtime.ping_cancel(revoked));
  std::optional<PingCancel> second(runtime.ping_cancel(revoked));
  std::optional<PingCancel> other(runtime.ping_cancel(Uuid::generate_v4()));
  runtime.cancel_pings(revoked);
  EXPECT_TRUE(first->flag()->load());
  EXPECT_TRUE(second->flag()->load());
  EXPECT_FALSE(other->flag()->load());
  second.reset();
  EXPECT_EQ(runtime.pings_in_flight(), 2u);
  first.reset();
  other.reset();
  EXPECT_EQ(runtime.pings_in_flight(), 0u);
}

}  // namespace
}  // namespace kelvo_agent::crews_control
