#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "agent/control/control_client.hpp"
#include "agent_core/protocol/actor_records.hpp"
#include "support/json_record.hpp"
#include "unit/agent/control/live_control_server.hpp"

namespace {

namespace bj = boost::json;

bj::object ask(const kelvo_test::LiveControlServer& server, std::string_view line) {
  auto answer = kelvo_agent::control_client::request_line(server.path(), std::string(line) + "\n",
                                                          std::chrono::seconds(5), 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return bj::parse(*answer).as_object();
}

TEST(ToolsVerbs, StatusShowsTheNodeAndTheDirectoryWithoutCallers) {
  kelvo_test::LiveControlServer server;
  auto entry = kelvo_support::json::read<kelvo_agent_core::protocol::ToolDirectoryEntry>(
      R"({"home":{"nodeId":"7C9E6679742540DE944BE07FC1F90AE7","label":"den"},"routerName":"den.grep",)"
      R"("offeredAt":"t","tool":{"name":"grep","description":"d","kind":"script","digest":"x",)"
      R"("inputSchema":null,"destructive":false,"preview":false,"timeoutSeconds":5,)"
      R"("sandbox":"none","callers":["someone"]}})");
  ASSERT_TRUE(entry) << entry.error().to_string();
  server.state().set_tool_directory({*entry});

  const auto status =
      ask(server, R"({"schemaVersion":"kelvo.agent-control/1","verb":"tools-status"})");
  EXPECT_EQ(status.at("status"), "ok");
  EXPECT_EQ(status.at("nodeId"), "11111111-2222-4333-8444-555555555555");
  const auto& shown = status.at("toolDirectory").as_array().at(0).as_object();
  EXPECT_EQ(shown.at("home").at("nodeId"), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(shown.at("grantedTo"), bj::array{});
  const auto& tool = shown.at("tool").as_object();
  EXPECT_FALSE(tool.contains("callers"));
  EXPECT_EQ(tool.size(), 9U);
  EXPECT_TRUE(tool.at("inputSchema").is_null());

  struct Case {
    std::string line;
    std::string code;  // empty: answered ok
  };
  const std::vector<Case> cases = {
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"tools-status","tools":{"callid":"x"}})",
       "request_not_a_closed_control_record"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"status","tools":{"perDay":-5}})",
       "request_not_a_closed_control_record"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"tools-status","tools":null})", ""},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"tools-status","tools":{"callId":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"}})",
       ""},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"tools-call","tools":{}})",
       "control_verb_unavailable"},
  };
  for (const auto& c : cases) {
    const auto answer = ask(server, c.line);
    if (c.code.empty()) {
      EXPECT_EQ(answer.at("status"), "ok") << c.line;
    } else {
      EXPECT_EQ(answer.at("code"), bj::value(c.code)) << c.line;
    }
  }
}

}  // namespace
