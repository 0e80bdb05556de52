#include "agent_core/telegram/telegram.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/fake_hub.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent_core::telegram {
namespace {

namespace bj = boost::json;

constexpr std::string_view kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

TEST(Telegram, DigestsCodesSecretsAndScrubbing) {
  EXPECT_EQ(digest_prefix(""), "e3b0c44298fc");
  EXPECT_EQ(pairing_hash("").size(), 64U);
  EXPECT_EQ(chat_digest(-5), digest_prefix("-5"));
  EXPECT_NE(chat_digest(5), chat_digest(-5));
  EXPECT_EQ(BotToken(kToken).digest(), digest_prefix(kToken));
  EXPECT_EQ(BotToken(kToken).reveal_for_storage(), kToken);
  EXPECT_EQ(BotToken("\xff").reveal_for_storage(), "");

  EXPECT_EQ(pairing_code_of(4'293'999'999U), "999999");
  EXPECT_EQ(pairing_code_of(4'294'000'000U), std::nullopt);
  EXPECT_EQ(pairing_code_of(7U), "000007");
  const auto code = mint_pairing_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6U);
  const auto secret = mint_pairing_secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 22U);

  const std::string twenty(20, 'x');
  const std::vector<std::pair<std::string, std::string>> scrubs = {
      {"see bot123:" + twenty + " now", "see bot<redacted> now"},
      {"bot123:" + twenty.substr(1) + " now", "bot123:" + twenty.substr(1) + " now"},
      {"bot:" + twenty, "bot:" + twenty},
      {"a bot1:" + twenty + "-_Z9 and bot2:" + twenty, "a bot<redacted> and bot<redacted>"},
      {"\xc3\xa9" "bot9:" + twenty, "\xc3\xa9" "bot<redacted>"},
  };
  for (const auto& [text, scrubbed] : scrubs) EXPECT_EQ(scrub_token_mentions(text), scrubbed);
  EXPECT_EQ(bounded_description(std::string(300, 'd')), std::string(200, 'd'));
  std::string multibyte;
  for (int i = 0; i < 150; ++i) multibyte += "\xc3\xa9";
  EXPECT_EQ(bounded_description(multibyte), multibyte);
}

TEST(Telegram, UpdatesAndMediaKinds) {
  const auto updates = parse_updates(bj::parse(R"([
    {"update_id": 10, "message": {"message_id": 3, "chat": {"id": -100, "type": "supergroup"},
     "caption": "cap", "photo": [], "document": {}, "from": {"is_bot": true}}},
    {"update_id": "11"},
    {"update_id": 12, "message": {"message_id": 4, "chat": {"id": 5, "type": "Private"},
     "poll": {}}},
    {"update_id": 13, "message": {"chat": {"id": 5}}}
  ])"));
  ASSERT_EQ(updates.size(), 3U);
  ASSERT_TRUE(updates[0].message);
  EXPECT_EQ(updates[0].message->chat_type, ChatType::Supergroup);
  EXPECT_EQ(updates[0].message->text, "cap");
  EXPECT_TRUE(updates[0].message->from_bot);
  EXPECT_EQ(updates[0].message->media, MediaKind::Photo);
  EXPECT_EQ(updates[1].message->chat_type, ChatType::Other);
  EXPECT_EQ(updates[1].message->media, MediaKind::OtherMedia);
  EXPECT_FALSE(updates[2].message);
  EXPECT_TRUE(parse_updates(bj::parse(R"({"a":1})")).empty());
}

TEST(Telegram, MethodUrlKeepsTheTokenInsideThePath) {
  EXPECT_EQ(TelegramClient::method_url("https://api.example:8443/x?y", BotToken(kToken), "getMe")
                .value(),
            "https://api.example:8443/bot" + std::string(kToken) + "/getMe?y");
  for (const auto* token : {"1:a/../../evil", "1:a?x", "1:a#x", "1:a@h", "", "1:a b"}) {
    const auto url = TelegramClient::method_url("https://api.example", BotToken(token), "getMe");
    ASSERT_FALSE(url) << token;
    EXPECT_EQ(url.error().message(), "telegram_token_invalid");
  }
}

// The fake hub serves as the Bot API substitute: loopback TLS under its own test CA.
class TelegramClientTest : public ::testing::Test {
 protected:
  TelegramClient client() const {
    return TelegramClient(
        TelegramClientOptions{hub_.base_url(), dir_.write("ca.pem", hub_.ca_pem()),
                              std::chrono::milliseconds(10'000)},
        BotToken(kToken));
  }
  void answer(int status, std::string body,
              std::optional<std::optional<std::uint64_t>> length = std::nullopt) const {
    kelvo_test::HubAnswer scripted{.method = "POST", .path = path_, .status = status,
                                   .body = std::move(body)};
    scripted.content_length = length;
    hub_.script(scripted);
  }

  kelvo_test::FakeHub hub_;
  kelvo_test::TempDir dir_;
  std::string path_ = "/bot" + std::string(kToken) + "/sendMessage";
};

TEST_F(TelegramClientTest, AnswersMapToTheirErrorsAndNoTextCarriesTheToken) {
  const std::string mention = "bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"result":{"message_id":7}})", R"({"message_id":7})"},
      {200, R"({"ok":true})", "null"},
      {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
       "telegram_token_invalid"},
      {403, R"({"ok":false,"description":"blocked"})", "telegram_forbidden"},
      {409, R"({"ok":false,"error_code":409})", "telegram_conflict"},
      {429, R"({"ok":false,"error_code":429})", "telegram_rate_limited (retry after 30 s)"},
      {429, R"({"ok":false,"error_code":429,"parameters":{"retry_after":7}})",
       "telegram_rate_limited (retry after 7 s)"},
      {400, R"({"ok":false,"error_code":400,"description":"Bad Request: CHAT NOT FOUND"})",
       "telegram_chat_not_found"},
      {400, R"({"ok":false,"error_code":400,"description":"Bad Request: )" + mention + R"("})",
       "telegram_api_error 400: Bad Request: bot<redacted>"},
      {500, R"({"ok":false,"description":")" + std::string(300, 'e') + R"("})",
       "telegram_api_error 500: " + std::string(200, 'e')},
      {200, R"({"result":1})", "telegram_answer_malformed"},
      {200, "not json", "telegram_answer_malformed"},
  };
  const auto bot = client();
  for (const auto& c : cases) {
    answer(c.status, c.body);
    const auto result = bot.call("sendMessage", bj::object{{"chat_id", 1}});
    const auto outcome = result ? bj::serialize(*result) : result.error().message();
    EXPECT_EQ(outcome, c.outcome) << c.body;
    EXPECT_EQ(outcome.find(kToken.substr(10)), std::string::npos);
  }
  const auto sent = hub_.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().path, path_);
  EXPECT_EQ(bj::parse(sent.back().body), (bj::object{{"chat_id", 1}}));
}

TEST_F(TelegramClientTest, AnswersPastOneMebibyteAreRefusedDeclaredOrNot) {
  const auto bot = client();
  const std::string fits = R"({"ok":true,"result":")" + std::string(1048576 - 23, 'a') + R"("})";
  ASSERT_EQ(fits.size(), 1048576U);
  struct Case {
    std::string body;
    std::optional<std::optional<std::uint64_t>> length;
    bool refused;
  };
  const std::vector<Case> cases = {
      {fits, std::nullopt, false},
      {fits + " ", std::nullopt, true},
      {fits + " ", std::optional<std::uint64_t>(), true},
      {R"({"ok":true})", std::optional<std::uint64_t>(1048577), true},
  };
  for (const auto& c : cases) {
    answer(200, c.body, c.length);
    const auto result = bot.call("sendMessage", bj::object{});
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "telegram_unreachable: answer too large");
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
  hub_.unscript("POST", path_);
  const TelegramClient nowhere(TelegramClientOptions{"https://127.0.0.1:1", std::nullopt,
                                                     std::chrono::milliseconds(2'000)},
                               BotToken(kToken));
  const auto unreachable = nowhere.call("getMe", bj::object{});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("telegram_unreachable: "));
  EXPECT_EQ(unreachable.error().message().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace kelvo_agent_core::telegram
