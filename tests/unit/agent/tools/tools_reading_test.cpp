#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/tools/tools.hpp"

namespace {

using namespace kelvo_agent::tools;

// The reader under test, reduced to "read" or the refusal's sentence.
using Reading = std::function<std::string(std::string_view)>;

template <class T>
Reading refusal_of(std::expected<T, ReadError> (*read)(std::string_view)) {
  return [read](std::string_view text) {
    auto result = read(text);
    return result ? std::string("read") : result.error().message;
  };
}

struct ReadingCase {
  std::string what;
  std::string text;
  std::string expected;  // "read", or the refusal
  // Where on the one line of the text the refusal points, when `expected` leaves it out.
  std::string at = {};
};

void expect_table(const Reading& read, const std::vector<ReadingCase>& cases) {
  for (const auto& c : cases) {
    std::string expected = c.expected;
    if (!c.at.empty()) {
      expected += " at line 1 column " + std::to_string(c.text.find(c.at) + 1);
    }
    EXPECT_EQ(read(c.text), expected) << c.what;
  }
}

// A complete script tool with one key replaced, added or removed.
std::string tool_with(const std::string& members) {
  return R"({"schemaVersion":"kelvo.tool-offers/1","tools":[{)" + members + "}]}";
}

const std::string kSchema = R"("inputSchema":{"type":"object","additionalProperties":false})";
const std::string kToolStart =
    R"("name":"n","description":"d","path":"/p","sha256":"s","argv":["a"],)" + kSchema;

TEST(ToolsFileReading, RefusesWithTheSentenceAndPositionOfTheFirstFault) {
  const std::string deep_label = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep_label = std::string(127, '[') + std::string(127, ']');
  expect_table(
      refusal_of(read_tools_file),
      {
          {"tag only", R"({"schemaVersion":"kelvo.tool-offers/1"})", "read"},
          {"other tag still reads", R"({"schemaVersion":"other","deviceLabel":null})", "read"},
          {"no tag", R"({"tools":[]})", "missing field `schemaVersion` at line 1 column 12"},
          {"no tag on a later line", "{\n  \"tools\": []\n}",
           "missing field `schemaVersion` at line 3 column 1"},
          {"lacks description and timeout", tool_with(R"("name":"n")"),
           "missing field `description` at line 1 column 60"},
          {"destructive null", tool_with(kToolStart + R"(,"destructive":null,"timeoutSeconds":1)"),
           "invalid type: null, expected a boolean", R"(null,"timeoutSeconds")"},
          {"preview null", tool_with(kToolStart + R"(,"preview":null,"timeoutSeconds":1)"), "read"},
          {"empty preview", tool_with(kToolStart + R"(,"preview":{},"timeoutSeconds":1)"),
           "missing field `argv`", R"(},"timeoutSeconds")"},
          {"preview with a stranger", tool_with(kToolStart + R"(,"preview":{"args":[]})"),
           "unknown field `args`, expected `argv`", R"([]})"},
          {"key in another case", tool_with(R"("Name":"n")"),
           "unknown field `Name`, expected one of `name`, `description`, `path`, `sha256`, `argv`, "
           "`inputSchema`, `destructive`, `preview`, `timeoutSeconds`",
           R"("n")"},
          {"timeout zero", tool_with(kToolStart + R"(,"timeoutSeconds":0)"), "read"},
          {"negative timeout", tool_with(kToolStart + R"(,"timeoutSeconds":-1)"),
           "invalid value: integer `-1`, expected u64", R"(-1)"},
          {"fractional timeout", tool_with(kToolStart + R"(,"timeoutSeconds":1.5)"),
           "invalid type: floating point `1.5`, expected u64", R"(1.5)"},
          {"timeout as text", tool_with(kToolStart + R"(,"timeoutSeconds":"5")"),
           "invalid type: string \"5\", expected u64", R"("5")"},
          {"schema without additionalProperties",
           tool_with(R"("name":"n","description":"d","path":"/p","sha256":"s","argv":[],)"
                     R"("inputSchema":{"type":"object"},"timeoutSeconds":1)"),
           "missing field `additionalProperties`", R"(},"timeoutSeconds")"},
          {"maxLength fraction",
           tool_with(R"("name":"n","description":"d","path":"/p","sha256":"s","argv":[],)"
                     R"("inputSchema":{"type":"object","additionalProperties":true,)"
                     R"("properties":{"q":{"type":"string","maxLength":2.5}}},"timeoutSeconds":1)"),
           "invalid type: floating point `2.5`, expected u64", R"(2.5)"},
          {"properties as a list",
           tool_with(
               R"("name":"n","description":"d","path":"/p","sha256":"s","argv":[],)"
               R"("inputSchema":{"type":"object","additionalProperties":true,"properties":[]})"),
           "invalid type: sequence, expected a map", R"([]})"},
          {"argv of numbers",
           tool_with(R"("name":"n","description":"d","path":"/p","sha256":"s","argv":[1])"),
           "invalid type: integer `1`, expected a string", R"(1])"},
          {"tools null", R"({"schemaVersion":"x","tools":null})",
           "invalid type: null, expected a sequence at line 1 column 30"},
          {"tag twice", R"({"schemaVersion":"a","schemaVersion":"a"})",
           "duplicate field `schemaVersion` at line 1 column 38"},
          {"array form", R"(["kelvo.tool-offers/1"])",
           "invalid type: sequence, expected struct ToolsFile at line 1 column 1"},
          {"tool not an object", R"({"schemaVersion":"x","tools":[true]})",
           "invalid type: boolean `true`, expected struct ScriptTool at line 1 column 31"},
          {"text after the record", "{\"schemaVersion\":\"x\"} x",
           "trailing characters at line 1 column 23"},
          {"127 levels", R"({"schemaVersion":"x","deviceLabel":)" + deep_label + "}",
           "invalid type: sequence, expected a string at line 1 column 36"},
          {"128 levels", R"({"schemaVersion":"x","deviceLabel":)" + too_deep_label + "}",
           "recursion limit exceeded at line 1 column 162"},
      });
}

TEST(ToolsFileReading, KeepsWhatTheOwnerWrote) {
  const auto file = read_tools_file(
      R"({"schemaVersion":"kelvo.tool-offers/1","deviceLabel":null,"tools":[{"name":"n",)"
      R"("description":"d","path":"/p","sha256":"s","argv":["a","b"],"timeoutSeconds":0,)"
      R"("inputSchema":{"type":"object","additionalProperties":false,"properties":{)"
      R"("zeta":{"type":"string","enum":["x",1,null,{"k":[]}]},)"
      R"("alpha":{"type":"number","minimum":3},"zeta":{"type":"integer","maxLength":4}}}}]})");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_FALSE(file->device_label);
  ASSERT_EQ(file->tools.size(), 1U);
  const auto& tool = file->tools[0];
  EXPECT_FALSE(tool.destructive);
  EXPECT_FALSE(tool.preview);
  EXPECT_EQ(tool.argv, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tool.input_schema.required.empty());
  ASSERT_EQ(tool.input_schema.properties.size(), 2U);
  // Byte order of names, and the later of two definitions of one name.
  EXPECT_EQ(tool.input_schema.properties.begin()->first, "alpha");
  EXPECT_EQ(tool.input_schema.properties.at("alpha").minimum, 3.0);
  const auto& zeta = tool.input_schema.properties.at("zeta");
  EXPECT_EQ(zeta.type, "integer");
  EXPECT_EQ(zeta.max_length, 4U);
  EXPECT_FALSE(zeta.enum_values);

  const auto with_enum = read_input_schema(
      R"({"type":"object","additionalProperties":true,"required":["q"],)"
      R"("properties":{"q":{"type":"string","enum":["x",1,null,{"k":[]}],"description":null}}})");
  ASSERT_TRUE(with_enum) << with_enum.error().message;
  EXPECT_EQ(with_enum->required, (std::vector<std::string>{"q"}));
  const auto& q = with_enum->properties.at("q");
  EXPECT_EQ(q.enum_values, (std::vector<std::string>{R"("x")", "1", "null", R"({"k":[]})"}));
  EXPECT_FALSE(q.description);
}

const std::string kGrant =
    R"("grantId":"0f8fad5b-d9cb-469f-a165-70867728950e","tool":{"name":"t","kind":"script",)"
    R"("digest":"sha256:00"},"caller":{"kind":"device","id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"},)"
    R"("grantedAt":"now","cardSha256":"c")";

std::string grants_with(const std::string& grant) {
  return R"({"schemaVersion":"kelvo.tool-grants/1","grants":[{)" + grant + "}]}";
}

TEST(DoorStateReading, RefusesAWholeFileForOneFault) {
  expect_table(
      refusal_of(read_grants_file),
      {
          {"empty grants file", "{}", "read"},
          {"grant without origins", grants_with(kGrant + R"(,"perMinute":0,"perDay":4294967295)"),
           "read"},
          {"revokedAt null", grants_with(kGrant + R"(,"perMinute":1,"perDay":1,"revokedAt":null)"),
           "read"},
          {"origins null", grants_with(kGrant + R"(,"origins":null,"perMinute":1,"perDay":1)"),
           "invalid type: null, expected a sequence", R"(null,"perMinute")"},
          {"lacks tool and card",
           grants_with(R"("grantId":"0f8fad5b-d9cb-469f-a165-70867728950e","perMinute":1)"),
           "missing field `tool`", R"(}]})"},
          {"perDay past u32", grants_with(kGrant + R"(,"perMinute":1,"perDay":4294967296)"),
           "invalid value: integer `4294967296`, expected u32", R"(4294967296)"},
          {"perMinute negative", grants_with(kGrant + R"(,"perMinute":-1,"perDay":1)"),
           "invalid value: integer `-1`, expected u32", R"(-1)"},
          {"caller with a third key",
           grants_with(R"("grantId":"0f8fad5b-d9cb-469f-a165-70867728950e","caller":{"kind":"bot",)"
                       R"("id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"x"})"),
           "unknown field `name`, expected `kind` or `id`", R"("x")"},
          {"grant id of 31 digits", grants_with(R"("grantId":"0f8fad5bd9cb469fa16570867728950")"),
           "UUID parsing failed: invalid length: expected 32 digits or 36 characters with hyphens, "
           "found 31 at line 1 column 61"},
          {"hyphen out of place",
           grants_with(R"("grantId":"0f8fad5bd-9cb-469f-a165-70867728950e")"),
           "UUID parsing failed: invalid group: expected a hyphen at 9 at line 1 column 61"},
          {"grant id as a number", grants_with(R"("grantId":7)"),
           "invalid type: integer `7`, expected a formatted UUID string at line 1 column 61"},
      });
  expect_table(
      refusal_of(read_app_offers_file),
      {
          {"empty offers file", "{}", "read"},
          {"offer of no tools",
           R"({"apps":[{"tokenId":"0f8fad5b-d9cb-469f-a165-70867728950e","appName":"a","tools":[],"offeredAt":"t"}]})",
           "read"},
          {"offer without tools",
           R"({"apps":[{"tokenId":"0f8fad5b-d9cb-469f-a165-70867728950e","appName":"a","offeredAt":"t"}]})",
           "missing field `tools`", R"(}]})"},
          {"app tool without timeout",
           R"({"apps":[{"tokenId":"0f8fad5b-d9cb-469f-a165-70867728950e","appName":"a","offeredAt":"t",)"
           R"("tools":[{"name":"n","description":"d","inputSchema":{"type":"object","additionalProperties":true}}]}]})",
           "missing field `timeoutSeconds`", R"(}]}]})"},
      });
  expect_table(
      refusal_of(read_usage_file),
      {
          {"empty usage file", "{}", "read"},
          {"confirmation used null",
           R"({"confirmations":[{"mac":"m","callId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
           R"("argumentsSha256":"a","caller":"c","toolDigest":"t","expiresAt":"e","used":null}]})",
           "invalid type: null, expected a boolean", R"(null})"},
          {"day count negative",
           R"({"days":[{"grantId":"0f8fad5b-d9cb-469f-a165-70867728950e","day":"d","count":-1}]})",
           "invalid value: integer `-1`, expected u32", R"(-1)"},
          {"day count with a fraction",
           R"({"days":[{"grantId":"0f8fad5b-d9cb-469f-a165-70867728950e","day":"d","count":1.0}]})",
           "invalid type: floating point `1.0`, expected u32", R"(1.0)"},
          {"seen call that is no UUID",
           R"({"seenCalls":["0f8fad5b-d9cb-469f-a165-70867728950e","x"]})",
           "UUID parsing failed: invalid length: expected 32 digits or 36 characters with hyphens, "
           "found 1 at line 1 column 54"},
          {"unknown key", R"({"seen":[]})",
           "unknown field `seen`, expected one of `schemaVersion`, `days`, `confirmations`, "
           "`seenCalls` at line 1 column 9"},
      });
}

TEST(DoorStateReading, ReadsUuidFormsAndKeepsRepeatsApart) {
  const auto grants = read_grants_file(
      grants_with(kGrant + R"(,"perMinute":1,"perDay":2},{)" + kGrant +
                  R"(,"perMinute":3,"perDay":4,"origins":["lan"],"revokedAt":"later")"));
  ASSERT_TRUE(grants) << grants.error().message;
  ASSERT_EQ(grants->grants.size(), 2U);
  EXPECT_EQ(grants->grants[0].grant_id, grants->grants[1].grant_id);
  EXPECT_TRUE(grants->grants[0].origins.empty());
  EXPECT_FALSE(grants->grants[0].revoked_at);
  EXPECT_EQ(grants->grants[1].revoked_at, "later");

  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const auto usage = read_usage_file(
      R"({"seenCalls":["7C9E6679-7425-40DE-944B-E07FC1F90AE7","{7c9e6679-7425-40de-944b-e07fc1f90ae7}",)"
      R"("7c9e6679742540de944be07fc1f90ae7","urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7"],)"
      R"("confirmations":[{"mac":"m","callId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
      R"("argumentsSha256":"a","caller":"c","toolDigest":"t","expiresAt":"e"}]})");
  ASSERT_TRUE(usage) << usage.error().message;
  ASSERT_EQ(usage->seen_calls.size(), 4U);
  for (const auto& seen : usage->seen_calls) EXPECT_EQ(seen.to_string(), id);
  ASSERT_EQ(usage->confirmations.size(), 1U);
  EXPECT_FALSE(usage->confirmations[0].used);
  EXPECT_TRUE(usage->schema_version.empty());

  const auto offers = read_app_offers_file(
      R"({"apps":[{"tokenId":"0f8fad5b-d9cb-469f-a165-70867728950e","appName":"a","offeredAt":"t",)"
      R"("tools":[{"name":"n","description":"d","timeoutSeconds":5,)"
      R"("inputSchema":{"type":"object","additionalProperties":true}}]}]})");
  ASSERT_TRUE(offers) << offers.error().message;
  EXPECT_FALSE(offers->apps.at(0).tools.at(0).destructive);
}

TEST(ToolsBodyReading, ReadsEachKeyOrRefusesTheBody) {
  expect_table(
      [](std::string_view text) {
        auto body = read_tools_body(text);
        return body ? std::string("read") : body.error().message;
      },
      {
          {"acknowledged as text", R"({"acknowledged":"yes"})",
           "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
          {"call id as a number", R"({"callId":42})",
           "invalid type: integer `42`, expected a formatted UUID string at line 1 column 11"},
          {"perDay negative", R"({"perDay":-5})",
           "invalid value: integer `-5`, expected u32 at line 1 column 11"},
          {"perDay fraction", R"({"perDay":2.5})",
           "invalid type: floating point `2.5`, expected u32 at line 1 column 11"},
          {"tool for toolName", R"({"tool":"x"})",
           "unknown field `tool`, expected one of `toolName`, `callerKind`, `callerId`, `origins`, "
           "`acknowledged`, `cardSha256`, `perMinute`, `perDay`, `grantId`, `callId`, "
           "`routerName`, `argumentsPath`, `confirmationToken`, `label` at line 1 column 9"},
          {"label twice, agreeing", R"({"label":"a","label":"a"})",
           "duplicate field `label` at line 1 column 22"},
          {"array form", R"([null])",
           "invalid type: sequence, expected struct ToolsBody at line 1 column 1"},
      });

  const auto none = read_tools_body("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const auto empty = read_tools_body("{}");
  ASSERT_TRUE(empty && *empty);
  EXPECT_FALSE((*empty)->tool_name || (*empty)->caller_kind || (*empty)->caller_id ||
               (*empty)->origins || (*empty)->acknowledged || (*empty)->card_sha256 ||
               (*empty)->per_minute || (*empty)->per_day || (*empty)->grant_id ||
               (*empty)->call_id || (*empty)->router_name || (*empty)->arguments_path ||
               (*empty)->confirmation_token || (*empty)->label);

  const auto given = read_tools_body(
      R"({"acknowledged":null,"perMinute":0,"origins":[],"callId":"{0F8FAD5B-D9CB-469F-A165-70867728950E}",)"
      R"("grantId":"0f8fad5bd9cb469fa16570867728950e","routerName":"r","argumentsPath":"/a"})");
  ASSERT_TRUE(given && *given) << (given ? "" : given.error().message);
  const auto& body = **given;
  EXPECT_FALSE(body.acknowledged);
  EXPECT_EQ(body.per_minute, 0U);
  EXPECT_EQ(body.origins, std::vector<std::string>{});
  EXPECT_EQ(body.call_id->to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(body.call_id, body.grant_id);
  EXPECT_EQ(body.router_name, "r");
  EXPECT_EQ(body.arguments_path, "/a");
}

}  // namespace
