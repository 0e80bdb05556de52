#include "agent/tools/tools_offers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_agent::tools {
namespace {

SchemaProperty property_of(std::string type) {
  SchemaProperty property;
  property.type = std::move(type);
  return property;
}

AppTool plain_offered_tool() {
  AppTool tool;
  tool.name = "notes.search_v2";
  tool.description = "Finds notes";
  tool.input_schema.type = "object";
  tool.input_schema.properties["q"] = property_of("string");
  tool.input_schema.properties["q"].max_length = 200;
  tool.input_schema.required = {"q"};
  tool.timeout_seconds = 30;
  return tool;
}

TEST(ToolsOffers, TheDoorsLimitsOnAnOfferedTool) {
  struct Case {
    std::string label;
    void (*change)(AppTool&);
    std::string fault;  // empty: within the limits
  };
  const std::vector<Case> cases{
      {"plain", [](AppTool&) {}, ""},
      {"64-byte name", [](AppTool& t) { t.name = std::string(64, 'a'); }, ""},
      {"65-byte name", [](AppTool& t) { t.name = std::string(65, 'a'); },
       "the name " + std::string(65, 'a') +
           " is not 1 to 64 bytes of lowercase letters, digits, \".\", \"_\" and \"-\""},
      {"leading hyphen", [](AppTool& t) { t.name = "-x"; },
       "the name -x is not 1 to 64 bytes of lowercase letters, digits, \".\", \"_\" and \"-\""},
      {"empty description", [](AppTool& t) { t.description.clear(); },
       "the description of notes.search_v2 is empty or over 1024 bytes"},
      {"long description", [](AppTool& t) { t.description = std::string(1025, 'd'); },
       "the description of notes.search_v2 is empty or over 1024 bytes"},
      {"array schema", [](AppTool& t) { t.input_schema.type = "array"; },
       "the input schema of notes.search_v2 is not of type object"},
      {"unknown property type", [](AppTool& t) { t.input_schema.properties["q"].type = "date"; },
       "the property q of notes.search_v2 has a type other than string, number, integer, "
       "boolean, array or object"},
      {"minimum above maximum",
       [](AppTool& t) {
         auto& n = t.input_schema.properties["n"] = property_of("number");
         n.minimum = 3;
         n.maximum = 2;
       },
       "the property n of notes.search_v2 has its minimum above its maximum"},
      {"65 enum values",
       [](AppTool& t) {
         t.input_schema.properties["q"].enum_values = std::vector<std::string>(65, "\"a\"");
       },
       "the property q of notes.search_v2 lists more than 64 enum values"},
      {"required but unnamed", [](AppTool& t) { t.input_schema.required = {"q", "z"}; },
       "the input schema of notes.search_v2 requires z, which it does not name once"},
      {"required twice", [](AppTool& t) { t.input_schema.required = {"q", "q"}; },
       "the input schema of notes.search_v2 requires q, which it does not name once"},
      {"timeout 600", [](AppTool& t) { t.timeout_seconds = 600; }, ""},
      {"timeout 601", [](AppTool& t) { t.timeout_seconds = 601; },
       "the timeoutSeconds of notes.search_v2 is not within 1 to 600"},
  };
  for (const auto& c : cases) {
    auto tool = plain_offered_tool();
    c.change(tool);
    EXPECT_EQ(app_tool_fault(tool).value_or(""), c.fault) << c.label;
  }
}

// The writers put every key in its declared place; what they write reads back unchanged, and a
// grant's tool digest moves with any change to the tool.
TEST(ToolsOffers, TheStateFilesRoundTripInDeclaredOrder) {
  auto tool = plain_offered_tool();
  auto& n = tool.input_schema.properties["n"] = property_of("number");
  n.enum_values = std::vector<std::string>{"1", "null", "{\"a\":[]}"};
  n.minimum = 1.5;
  n.maximum = 4;
  AppOffersFile offers{std::string(kAppOffersSchema),
                       {AppOffer{*Uuid::parse("00000000-0000-4000-8000-0000000000a1"), "Notes",
                                 {tool}, "2026-12-15T06:00:00Z"}}};
  const auto text = write_app_offers_file(offers);
  EXPECT_EQ(text,
            R"({"schemaVersion":"kelvo.tool-app-offers/1","apps":[{"tokenId":"00000000-0000-4000-8000-0000000000a1",)"
            R"("appName":"Notes","tools":[{"name":"notes.search_v2","description":"Finds notes",)"
            R"("inputSchema":{"type":"object","properties":{"n":{"type":"number","enum":[1,null,{"a":[]}],)"
            R"("minimum":1.5E0,"maximum":4},"q":{"type":"string","maxLength":200}},"required":["q"],)"
            R"("additionalProperties":false},"destructive":false,"timeoutSeconds":30}],)"
            R"("offeredAt":"2026-12-15T06:00:00Z"}]})");
  const auto read_back = read_app_offers_file(text);
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(write_app_offers_file(*read_back), text);

  GrantsFile grants;
  grants.schema_version = std::string(kGrantsSchema);
  grants.grants.push_back(ToolGrant{*Uuid::parse("00000000-0000-4000-8000-0000000000b1"),
                                    GrantTool{"notes.search_v2", "app", app_tool_digest(tool)},
                                    ToolCaller{"device", *Uuid::parse("00000000-0000-4000-8000-0000000000c1")},
                                    {"lan"}, "2026-12-15T06:00:00Z", "c", 6, 100, "2026-12-16T06:00:00Z"});
  const auto grants_text = write_grants_file(grants);
  const auto grants_back = read_grants_file(grants_text);
  ASSERT_TRUE(grants_back) << grants_back.error().message;
  EXPECT_EQ(write_grants_file(*grants_back), grants_text);
  EXPECT_NE(grants_text.find(R"("perDay":100,"revokedAt":"2026-12-16T06:00:00Z"})"), std::string::npos)
      << grants_text;

  const auto digest = app_tool_digest(tool);
  EXPECT_TRUE(digest.starts_with("sha256:")) << digest;
  EXPECT_EQ(digest.size(), 71U);
  EXPECT_EQ(app_tool_digest(read_back->apps[0].tools[0]), digest);
  tool.destructive = true;
  EXPECT_NE(app_tool_digest(tool), digest);
}

}  // namespace
}  // namespace kelvo_agent::tools
