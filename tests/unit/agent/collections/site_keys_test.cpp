#include "agent/collections/site_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/collections/web_origin.hpp"
#include "agent/control_router/control_hub_verbs.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace kelvo_agent::site_keys {
namespace {

namespace bj = boost::json;

// What Node's URL (v20) reports for each text: username, password, pathname, whether a query
// or a fragment followed, and the origin; none when it throws.
struct Node {
  std::string username;
  std::string password;
  std::string path;
  bool query = false;
  bool fragment = false;
  std::string origin;
};

TEST(WebOrigin, ParsesAsNodesUrlDoes) {
  const std::vector<std::pair<std::string, std::optional<Node>>> table = {
      {"https://example.com", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://example.com:443", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://example.com:8443", Node{"", "", "/", false, false, "https://example.com:8443"}},
      {"http://localhost", Node{"", "", "/", false, false, "http://localhost"}},
      {"http://localhost:3000", Node{"", "", "/", false, false, "http://localhost:3000"}},
      {"http://127.0.0.1:8080", Node{"", "", "/", false, false, "http://127.0.0.1:8080"}},
      {"http://127.0.0.1", Node{"", "", "/", false, false, "http://127.0.0.1"}},
      {"https://0x7f.1", Node{"", "", "/", false, false, "https://127.0.0.1"}},
      {"https://127.1", Node{"", "", "/", false, false, "https://127.0.0.1"}},
      {"https://0300.0250.1.1", Node{"", "", "/", false, false, "https://192.168.1.1"}},
      {"https://192.168.0.1", Node{"", "", "/", false, false, "https://192.168.0.1"}},
      {"https://[::1]", Node{"", "", "/", false, false, "https://[::1]"}},
      {"https://[0:0:0:0:0:0:0:1]", Node{"", "", "/", false, false, "https://[::1]"}},
      {"https://[::ffff:192.168.0.1]", Node{"", "", "/", false, false, "https://[::ffff:c0a8:1]"}},
      {"https://[2001:db8::1]:8443", Node{"", "", "/", false, false, "https://[2001:db8::1]:8443"}},
      {"https:example.com", Node{"", "", "/", false, false, "https://example.com"}},
      {"https:/example.com", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://user@example.com", Node{"user", "", "/", false, false, "https://example.com"}},
      {"https://:pw@example.com", Node{"", "pw", "/", false, false, "https://example.com"}},
      {"https://@example.com", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://example.com?", Node{"", "", "/", true, false, "https://example.com"}},
      {"https://example.com#", Node{"", "", "/", false, true, "https://example.com"}},
      {"https://example.com/.", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://example.com/x", Node{"", "", "/x", false, false, "https://example.com"}},
      {"https://example.com:", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://example.com:99999", std::nullopt},
      {"https://example.com:0443", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://exa%6dple.com", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://example..com", Node{"", "", "/", false, false, "https://example..com"}},
      {"https://ex ample.com", std::nullopt},
      {"https://example.com.", Node{"", "", "/", false, false, "https://example.com."}},
      {"https://256.0.0.1", std::nullopt},
      {"https://1.2.3.4.5", std::nullopt},
      {"https://0x100000000", std::nullopt},
      {"https://xn--bcher-kva.de", Node{"", "", "/", false, false, "https://xn--bcher-kva.de"}},
      {"https://bücher.de", Node{"", "", "/", false, false, "https://xn--bcher-kva.de"}},
      {"ftp://example.com", Node{"", "", "/", false, false, "ftp://example.com"}},
      {"ftp://example.com:21", Node{"", "", "/", false, false, "ftp://example.com"}},
      {"ws://example.com", Node{"", "", "/", false, false, "ws://example.com"}},
      {"wss://example.com:443", Node{"", "", "/", false, false, "wss://example.com"}},
      {"file://host", Node{"", "", "/", false, false, "null"}},
      {"foo://example.com", Node{"", "", "", false, false, "null"}},
      {"foo:bar", Node{"", "", "bar", false, false, "null"}},
      {"https://", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://1.2.3.08", std::nullopt},
      {"https://09.example", Node{"", "", "/", false, false, "https://09.example"}},
      {"https://example.com:80", Node{"", "", "/", false, false, "https://example.com:80"}},
      {"http://example.com:80", Node{"", "", "/", false, false, "http://example.com"}},
      {"https://a.b.c.0x10", std::nullopt},
      {"https://example.com\\", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://%31.2.3.4", Node{"", "", "/", false, false, "https://1.2.3.4"}},
      {"https://[1:2:3:4:5:6:7:8]", Node{"", "", "/", false, false, "https://[1:2:3:4:5:6:7:8]"}},
      {"https://[1:0:0:4:0:0:0:8]", Node{"", "", "/", false, false, "https://[1:0:0:4::8]"}},
      {"https://4294967295", Node{"", "", "/", false, false, "https://255.255.255.255"}},
      {"https://4294967296", std::nullopt},
      {"https://example.com/%2e", Node{"", "", "/", false, false, "https://example.com"}},
      {"https://example.com:8443/", Node{"", "", "/", false, false, "https://example.com:8443"}},
      {"javascript:alert(1)", Node{"", "", "alert(1)", false, false, "null"}},
      {"https://exam_ple.com", Node{"", "", "/", false, false, "https://exam_ple.com"}},
      {"https://a|b.com", std::nullopt},
  };
  for (const auto& [text, node] : table) {
    SCOPED_TRACE(text);
    const auto parsed = parse_url(text);
    ASSERT_EQ(parsed.has_value(), node.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->username, node->username);
    EXPECT_EQ(parsed->password, node->password);
    EXPECT_EQ(parsed->path, node->path);
    EXPECT_EQ(parsed->has_query, node->query);
    EXPECT_EQ(parsed->has_fragment, node->fragment);
    if (kelvo_support::text::valid_utf8(text) &&
        std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      EXPECT_EQ(parsed->origin, node->origin);
    } else {
      EXPECT_NE(parsed->origin, text);  // a non-ASCII host is written in punycode
    }
  }
}

TEST(WebOrigin, EachRefusalHasItsCause) {
  const std::string b255 = "https://" + std::string(243, 'a') + ".com";
  ASSERT_EQ(b255.size(), 255U);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://a.co", std::nullopt},
      {"http://a.b",
       "http://a.b: https:// only, except http://localhost[:port] and "
       "http://127.0.0.1[:port] for a staged page"},
      {"https:/", "an origin is between 8 and 255 characters"},
      {"http://a",
       "http://a: https:// only, except http://localhost[:port] and "
       "http://127.0.0.1[:port] for a staged page"},
      {b255, std::nullopt},
      {b255 + "x", "an origin is between 8 and 255 characters"},
      {"https://Example.com", "https://Example.com: an origin is lowercase"},
      {"https://b\u00dccher.example", "https://b\u00dccher.example: an origin is lowercase"},
      {"https://\u0391.example", "https://\u0391.example: an origin is lowercase"},
      {"https://b\u00fccher.example",
       "https://b\u00fccher.example: not serialized as a browser would"},
      {"https://example.com/",
       "https://example.com/: no trailing slash and no wildcard \u2014 an origin is exact"},
      {"https://*.example.com",
       "https://*.example.com: no trailing slash and no wildcard \u2014 an origin is exact"},
      {"https://256.0.0.1", "https://256.0.0.1: not a web origin"},
      {"https://user@example.com", "https://user@example.com: an origin carries no userinfo"},
      {"https://example.com/x", "https://example.com/x: an origin has no path, query or fragment"},
      {"https://example.com?", "https://example.com?: an origin has no path, query or fragment"},
      {"https://example.com:443", "https://example.com:443: not serialized as a browser would"},
      {"https://0x7f.1", "https://0x7f.1: not serialized as a browser would"},
      {"http://localhost", std::nullopt},
      {"http://localhost:5173", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://192.168.1.10",
       "http://192.168.1.10: https:// only, except http://localhost[:port] "
       "and http://127.0.0.1[:port] for a staged page"},
      {"https://[::1]:8443", std::nullopt},
  };
  for (const auto& [origin, cause] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(origin_refusal(origin), cause);
  }
}

class MintFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::ControlStateOptions options;
    options.state_dir = "/nonexistent";
    state_ = control::ControlState::create(std::move(options));
    bot_.bot_id = *kelvo_support::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    bot_.name = "Helper";
    bot_.max_answer_tokens = 300;
    state_->set_bots({bot_});
  }

  std::variant<MintFacts, bj::object> facts(const std::string& body) const {
    auto parsed = kelvo_support::json::read<control::SiteKeysBody>(body);
    EXPECT_TRUE(parsed) << body;
    return mint_facts(*parsed, *state_);
  }

  std::shared_ptr<control::ControlState> state_;
  kelvo_agent_core::protocol::BotDefinition bot_;
};

TEST_F(MintFactsTest, RendersTheCardByteForByte) {
  auto checked = facts(R"({"label":"  Shop help ","allowedOrigins":[" https://shop.example ",)"
                       R"("http://localhost:5173"],"botId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
                       R"("maxAnswerTokens":4096})");
  ASSERT_TRUE(std::holds_alternative<MintFacts>(checked));
  const auto& mint = std::get<MintFacts>(checked);
  EXPECT_EQ(mint.label, "Shop help");
  EXPECT_EQ(mint.max_answer_tokens, 4096U);
  const Card card = render_card(mint);
  const std::string expected =
      "Site key \xE2\x80\x94 read it whole.\n"
      "This key is visible to anyone who views your page's source. Anyone who copies it can call "
      "your pool from outside a browser, and the domain list cannot stop them.\n"
      "The domain list stops other websites from using your key in their visitors' browsers. It "
      "promises nothing else.\n"
      "Your spend is bounded only by the numbers on this card: 60 requests a minute and 100000 "
      "completion tokens a day, counted in UTC, whoever is asking.\n"
      "Every visitor's message is readable by the pool's hub and kept as a run record, and the "
      "bot's persona is sent with every answer.\n"
      "Revoke here; the next request refuses. An answer already streaming finishes.\n"
      "Label:    Shop help\n"
      "Origins:  https://shop.example, http://localhost:5173\n"
      "Bot:      \"Helper\" (0a1b2c3d) \xE2\x80\x94 its persona is the only system turn; its brain "
      "answers; at most 300 tokens an answer\n"
      "Limits:   60 a minute, 100000 completion tokens a day (UTC)\n"
      "Visitors see: answers served by a private pool \xC2\xB7 your messages are readable by the "
      "pool's hub\n"
      "This lets any visitor of https://shop.example, http://localhost:5173 talk to \"Helper\" "
      "through your pool, up to these limits.\n";
  EXPECT_EQ(card.text, expected);
  EXPECT_EQ(card.sha256.size(), 64U);
  EXPECT_EQ(render_card(mint).sha256, card.sha256);
  auto renamed = mint;
  renamed.bot.name = "Helper 2";
  EXPECT_NE(render_card(renamed).sha256, card.sha256);
}

TEST_F(MintFactsTest, RefusesInTheirOrder) {
  const std::string bot = R"("botId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")";
  const std::string origin = R"("allowedOrigins":["https://a.example"])";
  const std::string cyrillic60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xD0\x96";
    return s;
  }();
  struct Case {
    std::string body;
    std::string code;  // empty: accepted
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"{}", "site_key_label_required",
       "a site key needs a label \u2014 it is what you will see in the list"},
      {R"({"label":" \u00a0 "})", "site_key_label_required",
       "a site key needs a label \u2014 it is what you will see in the list"},
      {R"({"label":")" + cyrillic60 + R"(",)" + origin + "," + bot + "}", "", ""},
      {R"({"label":")" + cyrillic60 + "\xD0\x96\"," + origin + "," + bot + "}",
       "site_key_label_invalid", "a label is at most 60 characters"},
      {R"({"label":"x"})", "site_origin_invalid", "one to 8 exact origins"},
      {R"({"label":"x","allowedOrigins":["HTTPS://A","b","c","d","e","f","g","h","i"]})",
       "site_origin_invalid", "one to 8 exact origins"},
      {R"({"label":"x","allowedOrigins":["https://a.example","https://B.example"]})",
       "site_origin_invalid", "https://B.example: an origin is lowercase"},
      {R"({"label":"x",)" + origin + "}", "site_key_bot_required",
       "a site key answers as one of this pool's bots; name it"},
      {R"({"label":"x",)" + origin + R"(,"botId":"1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})",
       "site_bot_unavailable", "no bot with this id is on this pool's last beat"},
      {R"({"label":"x",)" + origin + "," + bot + R"(,"perMinute":0})", "site_key_limits_invalid",
       "requests a minute: 1 to 600; zero would refuse every visitor"},
      {R"({"label":"x",)" + origin + "," + bot + R"(,"perMinute":601})", "site_key_limits_invalid",
       "requests a minute: 1 to 600; zero would refuse every visitor"},
      {R"({"label":"x",)" + origin + "," + bot + R"(,"perDay":100000001})",
       "site_key_limits_invalid",
       "completion tokens a day: 1 to 100000000; zero would refuse every visitor"},
      {R"({"label":"x",)" + origin + "," + bot + R"(,"maxAnswerTokens":4097})",
       "site_key_limits_invalid", "tokens an answer: 1 to 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto checked = facts(c.body);
    if (c.code.empty()) {
      EXPECT_TRUE(std::holds_alternative<MintFacts>(checked));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<bj::object>(checked));
    const auto& refusal = std::get<bj::object>(checked);
    EXPECT_EQ(refusal.at("code"), c.code.c_str());
    EXPECT_EQ(refusal.at("cause"), c.cause.c_str());
  }
}

// The router refuses a guest before this family runs; in-process the verbs refuse it themselves,
// listing included, and ask the hub nothing.
TEST(SiteKeysRespond, OnlyAHomeDeviceWithAHubAnswers) {
  kelvo_test::FakeHub hub;
  kelvo_agent_core::client::ClientOptions options;
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  auto client = kelvo_agent_core::client::AgentClient::new_with_ca_bundle(hub.base_url(), false,
                                                                          hub.ca_pem(), options);
  ASSERT_TRUE(client);
  const std::string body =
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";
  auto cell = kelvo_test::hub_access(
      std::move(*client),
      body + "." + kelvo_agent_core::protocol::credential_checksum::checksum_of(body));

  std::vector<std::string> events;
  Emit emit = [&](std::string_view event, const bj::object&) { events.emplace_back(event); };
  for (auto membership : {control::Membership::Guest, control::Membership::Worker}) {
    control::ControlStateOptions state_options;
    state_options.membership = membership;
    auto state = control::ControlState::create(std::move(state_options));
    for (const char* verb : {"site-keys-list", "site-keys-card", "site-keys-frob"}) {
      SCOPED_TRACE(verb);
      const auto answer = control::run_awaited(
          [&] { return respond(verb, state, std::nullopt, cell->current(), emit); });
      EXPECT_EQ(answer.at("code"), "site_key_home_only");
      EXPECT_EQ(answer.at("cause"),
                "a site key is minted from a home device of the pool; this device is not one");
    }
    const auto unlinked = control::run_awaited(
        [&] { return respond("site-keys-list", state, std::nullopt, std::nullopt, emit); });
    EXPECT_EQ(unlinked.at("code"), "site_keys_unavailable");
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace kelvo_agent::site_keys
