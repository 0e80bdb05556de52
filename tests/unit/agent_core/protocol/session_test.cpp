#include "agent_core/protocol/session.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "golden.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_test::expect_golden;
using kelvo_test::fixture_text;
using kelvo_test::read_error;
using kelvo_test::read_or_fail;

TEST(Session, GoldenFixturesRoundTrip) {
  const auto request = expect_golden<AgentSessionRequest>("protocol/agent_session_request.json");
  AgentSessionRequest built;
  built.agent_version = "0.9.3";
  EXPECT_EQ(json::write(built), fixture_text("protocol/agent_session_request.json"));
  EXPECT_EQ(request.schema_version, kContractTag);

  const auto session = expect_golden<AgentSession>("protocol/agent_session.json");
  EXPECT_EQ(session.expires_at,
            *kelvo_support::Timestamp::parse_rfc3339("2026-12-14T05:30:00.25Z"));
  const auto leave = expect_golden<AgentLeaveResponse>("protocol/agent_leave_response.json");
  EXPECT_EQ(leave.requeued, UINT64_MAX);

  const auto credits = expect_golden<AgentCreditsResponse>("protocol/agent_credits_full.json");
  EXPECT_EQ(credits.today_micro_credits, UINT64_MAX);
  EXPECT_EQ(credits.last_accrued_at, "2026-12-13 23:59");
  expect_golden<AgentCreditsResponse>("protocol/agent_credits_minimal.json");
}

TEST(Session, CreditsValueShowsAbsentOptionalKeysAsNull) {
  std::string text = fixture_text("protocol/agent_credits_full.json");
  for (std::string_view drop : {R"("unitName":"lumen",)", R"("configVersion":7,)",
                                R"("lastAccruedAt":"2026-12-13 23:59",)"}) {
    text.erase(text.find(drop), drop.size());
  }
  const auto credits = read_or_fail<AgentCreditsResponse>(text);
  EXPECT_FALSE(credits.unit_name || credits.config_version || credits.last_accrued_at);

  const boost::json::value value = json::to_value(credits);
  const boost::json::object& object = value.as_object();
  ASSERT_EQ(object.size(), 14u);
  for (const char* key : {"unitName", "configVersion", "lastAccruedAt"}) {
    ASSERT_TRUE(object.contains(key)) << key;
    EXPECT_TRUE(object.at(key).is_null()) << key;
  }
  EXPECT_EQ(object.begin()->key(), "schemaVersion");
  EXPECT_EQ((object.end() - 1)->key(), "terms");
  EXPECT_EQ(json::write_value(value), json::write(credits));
}

TEST(Session, AnswersFailOnMissingOrMistypedKeys) {
  const std::string credits = fixture_text("protocol/agent_credits_full.json");
  auto credits_with = [&](std::string_view from, std::string_view to) {
    std::string text = credits;
    text.replace(text.find(from), from.size(), to);
    return read_error<AgentCreditsResponse>(text);
  };
  const std::string leave = fixture_text("protocol/agent_leave_response.json");
  auto leave_with = [&](std::string_view from, std::string_view to) {
    std::string text = leave;
    text.replace(text.find(from), from.size(), to);
    return read_error<AgentLeaveResponse>(text);
  };
  struct Case {
    std::string error;
    const char* names;
  };
  const Case cases[] = {
      {read_error<AgentSession>(
           R"({"schemaVersion":"kelvo.contracts/1","sessionId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f"})"),
       "expiresAt"},
      {read_error<AgentSession>(
           R"({"schemaVersion":"x","sessionId":"s-1","expiresAt":"2026-12-14T05:00:00Z"})"),
       "sessionId"},
      {leave_with(R"("requeued":18446744073709551615)", R"("requeued":-1)"), "requeued"},
      {leave_with(R"("requeued":18446744073709551615)", R"("requeued":1.5)"), "requeued"},
      {leave_with(R"("exhausted":0)", R"("exhausted":"0")"), "exhausted"},
      {credits_with(R"("todayMicroCredits":18446744073709551615)",
                    R"("todayMicroCredits":18446744073709551616)"),
       "todayMicroCredits"},
      {credits_with(R"(,"greenLight":"Spend when the light is green.")", ""), "terms"},
      {credits_with(R"("commons":true)", R"("commons":null)"), "commons"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.names), std::string::npos) << c.error;
  }
  std::string no_terms = credits;
  no_terms.erase(no_terms.find(R"(,"terms")"));
  no_terms += "}";
  EXPECT_NE(read_error<AgentCreditsResponse>(no_terms).find("`terms`"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
