#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/control/control_client.hpp"
#include "agent/tools/tools_offers.hpp"
#include "agent_core/protocol/actor_records.hpp"
#include "support/json_record.hpp"
#include "support/json_value.hpp"
#include "unit/agent/control/live_control_server.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace kelvo_agent::tools;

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
       "unknown_control_verb"},
      {R"({"schemaVersion":"kelvo.agent-control/1","verb":"tools-"})", "unknown_control_verb"},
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

constexpr std::string_view kStatusLine =
    R"({"schemaVersion":"kelvo.agent-control/1","verb":"status"})";
constexpr std::string_view kToolsStatusLine =
    R"({"schemaVersion":"kelvo.agent-control/1","verb":"tools-status"})";

void write_text(const fs::path& path, std::string_view text, fs::perms mode = fs::perms::owner_read |
                                                                              fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode, fs::perm_options::replace);
}

std::string script_tool(std::string_view name, std::string_view extra = "") {
  return R"({"name":")" + std::string(name) +
         R"(","description":"d","path":"/p","sha256":"s","argv":["a"],)"
         R"("inputSchema":{"type":"object","additionalProperties":false},"timeoutSeconds":5)" +
         std::string(extra) + "}";
}

AppOffersFile one_offer() {
  AppOffersFile offers{.schema_version = std::string(kAppOffersSchema), .apps = {}};
  AppTool tool{.name = "notes.search",
               .description = "Finds notes",
               .input_schema = {.type = "object", .properties = {}, .required = {}},
               .destructive = false,
               .timeout_seconds = 30};
  offers.apps.push_back({*kelvo_support::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                         "Notes", {tool}, "2026-01-01T00:00:00Z"});
  return offers;
}

GrantsFile one_grant() {
  ToolGrant grant;
  grant.grant_id = *kelvo_support::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  grant.tool = {"notes.search", "app", "sha256:x"};
  grant.caller = {"device", *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555")};
  grant.granted_at = "2026-01-02T00:00:00Z";
  grant.card_sha256 = "c";
  grant.per_minute = 2;
  grant.per_day = 20;
  return GrantsFile{.schema_version = std::string(kGrantsSchema), .grants = {grant}};
}

// The door's view in the status answer and in "tools-status" is read from the owner's tools.json
// and the door's own files, and a file that cannot be taken shows as a sentence, never as a
// failed answer.
TEST(ToolsVerbs, StatusViewShowsWhatTheDoorOffersAndWhyAFileIsNotTaken) {
  const std::string native_program = fs::canonical("/proc/self/exe").string();
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    std::string view;  // compact, keys as the answer sorts them
  };
  const std::string empty =
      R"({"appTools":[],"deviceLabel":null,"errors":[],"grants":[],"scriptTools":[]})";
  const Case cases[] = {
      {"nothing written", [](const fs::path&) {}, empty},
      {"a label, a tool, and one the native tier holds",
       [&](const fs::path& dir) {
         write_text(dir / "tools.json",
                    R"({"schemaVersion":"kelvo.tool-offers/1","deviceLabel":"den","tools":[)" +
                        script_tool("grep", R"(,"destructive":true,"preview":{"argv":["p"]})") +
                        "," + script_tool("wc") + "]}");
         write_text(dir / "native-tools.json",
                    R"({"tools":[{"name":"wc","path":")" + native_program + R"("}]})");
       },
       R"({"appTools":[],"deviceLabel":"den","errors":["tool wc is also declared in )"
       R"(native-tools.json (tool_name_shadowed): a tool door is never the native tier's door"],)"
       R"("grants":[],"scriptTools":[{"description":"d","destructive":true,"inputSchema":)"
       R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"},)"
       R"("name":"grep","preview":true,"timeoutSeconds":5}]})"},
      {"an app's offer and a grant on it",
       [](const fs::path& dir) {
         write_text(dir / "tools" / "app-offers.json", write_app_offers_file(one_offer()));
         write_text(dir / "tools" / "grants.json", write_grants_file(one_grant()));
         fs::permissions(dir / "tools", fs::perms::owner_all, fs::perm_options::replace);
       },
       R"({"appTools":[{"appName":"Notes","offeredAt":"2026-01-01T00:00:00Z",)"
       R"("tokenId":"0f8fad5b-d9cb-469f-a165-70867728950e","tools":[{"description":"Finds notes",)"
       R"("destructive":false,"inputSchema":{"additionalProperties":false,"properties":{},)"
       R"("required":[],"type":"object"},"name":"notes.search","timeoutSeconds":30}]}],)"
       R"("deviceLabel":null,"errors":[],"grants":[{"caller":{"id":)"
       R"("11111111-2222-4333-8444-555555555555","kind":"device"},"cardSha256":"c",)"
       R"("grantId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","grantedAt":"2026-01-02T00:00:00Z",)"
       R"("origins":[],"perDay":20,"perMinute":2,"tool":{"digest":"sha256:x","kind":"app",)"
       R"("name":"notes.search"}}],"scriptTools":[]})"},
      {"another tag, a grants file open to others, a FIFO for offers",
       [](const fs::path& dir) {
         write_text(dir / "tools.json", R"({"schemaVersion":"kelvo.tool-offers/2"})");
         write_text(dir / "tools" / "grants.json", write_grants_file(one_grant()),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         fs::permissions(dir / "tools", fs::perms::owner_all, fs::perm_options::replace);
         ASSERT_EQ(::mkfifo((dir / "tools" / "app-offers.json").c_str(), 0600), 0);
       },
       R"({"appTools":[],"deviceLabel":null,"errors":["tools.json is not a closed )"
       R"(kelvo.tool-offers/1 record: its schemaVersion is \"kelvo.tool-offers/2\"",)"
       R"("app-offers.json cannot be read: the file is not a regular file",)"
       R"("grants.json cannot be read: the file is open to group or others"],)"
       R"("grants":[],"scriptTools":[]})"},
      {"native-tools.json is a FIFO, without a tools.json",
       [](const fs::path& dir) {
         ASSERT_EQ(::mkfifo((dir / "native-tools.json").c_str(), 0600), 0);
       },
       R"({"appTools":[],"deviceLabel":null,"errors":["native-tools.json must be a regular )"
       R"(file within its size bound"],"grants":[],"scriptTools":[]})"},
      {"tools.json is a FIFO",
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "tools.json").c_str(), 0600), 0); },
       R"({"appTools":[],"deviceLabel":null,"errors":["tools.json is unreadable: it is not a )"
       R"(regular file"],"grants":[],"scriptTools":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::LiveControlServer server;
    c.arrange(server.dir().path());
    const auto status = ask(server, std::string(kStatusLine));
    EXPECT_EQ(kelvo_support::json::write_sorted(status.at("tools").as_object()), c.view);
    auto tools_status = ask(server, std::string(kToolsStatusLine));
    EXPECT_EQ(tools_status.at("status"), "ok");
    EXPECT_EQ(tools_status.at("nodeId"), "11111111-2222-4333-8444-555555555555");
    EXPECT_TRUE(tools_status.at("toolDirectory").as_array().empty());
    for (const auto* key : {"schemaVersion", "status", "nodeId", "toolDirectory"}) {
      tools_status.erase(key);
    }
    EXPECT_EQ(tools_status, status.at("tools"));
  }
}

}  // namespace
