#include "agent_core/protocol/actor_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_test::expect_golden;
using kelvo_test::read_error;
using kelvo_test::read_or_fail;

TEST(ActorRecords, SingleWordEnumerationsAcceptOnlyTheirWord) {
  EXPECT_EQ(read_or_fail<DeniedAccess>(R"("none")"), DeniedAccess::None);
  EXPECT_EQ(read_or_fail<DeniedAccess>(R"({ "none" : null })"), DeniedAccess::None);
  EXPECT_EQ(json::write(DeniedAccess::None), R"("none")");
  EXPECT_EQ(read_or_fail<ApprovalState>(R"("pending")"), ApprovalState::Pending);
  EXPECT_EQ(read_or_fail<ApprovalState>(R"({"pending":null})"), ApprovalState::Pending);

  for (const char* text : {R"("None")", "null", "0", "[]", "{}", R"({"none":1})",
                           R"({"none":null,"x":1})", R"({"pending":null})"}) {
    EXPECT_NE(read_error<DeniedAccess>(text), "") << text;
  }
  for (const char* text : {R"("approved")", R"("Pending")", R"({"pending":null,"x":1})", "null"}) {
    EXPECT_NE(read_error<ApprovalState>(text), "") << text;
  }
  const std::string error = read_error<ApprovalState>(R"("approved")");
  EXPECT_NE(error.find(R"(the only word "pending")"), std::string::npos) << error;
}

TEST(ActorRecords, GoldenFixturesRoundTrip) {
  const auto bot = expect_golden<BotDefinition>("protocol/bot_definition_full.json");
  EXPECT_EQ(bot.max_answer_tokens, 4294967295u);
  const auto bare_bot = expect_golden<BotDefinition>("protocol/bot_definition_minimal.json");
  EXPECT_FALSE(bare_bot.persona || bare_bot.brain_model_digest);

  const auto tool = expect_golden<ToolDirectoryEntry>("protocol/tool_directory_entry_full.json");
  EXPECT_EQ(tool.tool.input_schema.compact.substr(0, 16), R"({"type":"object")");
  const auto bare_tool =
      expect_golden<ToolDirectoryEntry>("protocol/tool_directory_entry_minimal.json");
  EXPECT_EQ(bare_tool.tool.input_schema.compact, "null");

  expect_golden<AgentDirectoryEntry>("protocol/agent_directory_entry_full.json");
  expect_golden<AgentDirectoryEntry>("protocol/agent_directory_entry_minimal.json");
}

TEST(ActorRecords, OptionalAndDefaultedKeys) {
  const auto bot = read_or_fail<BotDefinition>(
      R"({"botId":"0B8F5A3E6C1D4E2F9A7B3C4D5E6F7A8B","name":"b","persona":null,)"
      R"("maxAnswerTokens":1,"hostNodeId":"{5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f}",)"
      R"("brainModelDigest":null,"dailyBudget":7})");
  EXPECT_FALSE(bot.persona || bot.brain_model_digest);
  EXPECT_EQ(bot.bot_id.to_string(), "0b8f5a3e-6c1d-4e2f-9a7b-3c4d5e6f7a8b");

  // Lists left out read empty; the tool schema is carried whatever it holds.
  const auto entry = read_or_fail<ToolDirectoryEntry>(
      R"({"home":{"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","label":"l"},"routerName":"r",)"
      R"("tool":{"name":"n","description":"d","kind":"k","digest":"x","inputSchema":[1, "two" ,)"
      R"({"a" : -0.5e+2}],"destructive":false,"preview":true,"timeoutSeconds":5,"sandbox":"s"},)"
      R"("offeredAt":"o"})");
  EXPECT_TRUE(entry.granted_to.empty());
  EXPECT_TRUE(entry.tool.callers.empty());
  EXPECT_EQ(entry.tool.input_schema.compact, R"([1,"two",{"a":-0.5e+2}])");
}

TEST(ActorRecords, MalformedElementsNameTheKey) {
  const std::string tool_base =
      R"({"home":{"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","label":"l"},"routerName":"r",)"
      R"("tool":{"name":"n","description":"d","kind":"k","digest":"x","inputSchema":{},)"
      R"("destructive":false,"preview":true,"timeoutSeconds":5,"sandbox":"s"%s},"offeredAt":"o"%s})";
  auto tool_with = [&](const std::string& in_tool, const std::string& in_entry) {
    std::string text = tool_base;
    text.replace(text.find("%s"), 2, in_tool);
    text.replace(text.find("%s"), 2, in_entry);
    return text;
  };
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string error;
    const char* names;
  };
  const Case cases[] = {
      {read_error<ToolDirectoryEntry>(tool_with("", R"(,"grantedTo":null)")), "grantedTo"},
      {read_error<ToolDirectoryEntry>(tool_with(R"(,"callers":null)", "")), "tool.callers"},
      {read_error<ToolDirectoryEntry>(
           replaced(tool_with("", ""), R"("timeoutSeconds":5)", R"("timeoutSeconds":1.5)")),
       "tool.timeoutSeconds"},
      {read_error<ToolDirectoryEntry>(tool_with("", R"(,"grantedTo":[1])")), "grantedTo[0]"},
      {read_error<BotDefinition>(
           R"({"botId":"0b8f5a3e-6c1d-4e2f-9a7b-3c4d5e6f7a8b","name":"b","maxAnswerTokens":)"
           R"(4294967296,"hostNodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f"})"),
       "maxAnswerTokens"},
      {read_error<AgentDirectoryEntry>(R"({"nodeId":"node-1","handles":[],"namedAt":""})"),
       "nodeId"},
      {read_error<AgentDirectoryEntry>(
           R"({"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","namedAt":""})"),
       "handles"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.names), std::string::npos) << c.error;
  }
}

// A device id reads in the four UUID forms, either case, and is written back lowercase
// hyphenated; labels and other texts are kept as they came.
TEST(DirectoryRecords, DeviceIdsReadInTheirFourFormsAndWriteOne) {
  const struct {
    const char* node_id;
    bool reads;
  } cases[] = {
      {"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f", true},
      {"5F0C2D1E-8B7A-4C6D-9E8F-1A2B3C4D5E6F", true},
      {"5f0c2d1e8b7a4c6d9E8F1A2B3C4D5E6F", true},
      {"{5F0C2D1E-8b7a-4c6d-9e8f-1a2b3c4d5e6f}", true},
      {"urn:uuid:5f0c2d1e-8B7A-4c6d-9e8f-1a2b3c4d5e6f", true},
      {"urn:uuid:{5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f}", false},
      {"{5f0c2d1e8b7a4c6d9e8f1a2b3c4d5e6f}", false},
      {"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6", false},
      {"5f0c2d1e8b7a-4c6d-9e8f-1a2b3c4d5e6f", false},
      {"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6g", false},
      {" 5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string home =
        R"({"nodeId":")" + std::string(c.node_id) + R"(","label":" den ","extra":[null]})";
    const auto read = json::read<ToolDirectoryHome>(home);
    ASSERT_EQ(read.has_value(), c.reads) << c.node_id;
    const std::string entry =
        R"({"nodeId":")" + std::string(c.node_id) + R"(","handles":["Scout "],"namedAt":""})";
    EXPECT_EQ(json::read<AgentDirectoryEntry>(entry).has_value(), c.reads) << c.node_id;
    if (!read) continue;
    EXPECT_EQ(json::write(*read),
              R"({"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","label":" den "})");
  }
  EXPECT_FALSE(json::read<ToolDirectoryHome>(R"({"nodeId":7,"label":"l"})"));
}

// Lists: absent is empty where the key is optional, null never reads, and every element is text;
// a key given twice fails; null and absent optional texts are both none.
TEST(DirectoryRecords, ListAndOptionalRules) {
  const std::string node = R"("5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f")";
  const std::string bot_head =
      R"({"botId":)" + node + R"(,"name":" b ","maxAnswerTokens":4294967295,"hostNodeId":)" + node;
  const std::string tool =
      R"("tool":{"name":"n","description":"d","kind":"k","digest":"x","inputSchema":null,)"
      R"("destructive":true,"preview":false,"timeoutSeconds":18446744073709551615,"sandbox":"s")";
  const std::string entry_head =
      R"({"home":{"nodeId":)" + node + R"(,"label":"l"},"routerName":"r",)" + tool;
  std::string yes_destructive = entry_head;
  yes_destructive.replace(yes_destructive.find("true"), 4, R"("yes")");
  using Reader = bool (*)(std::string_view);
  const Reader reads_agent = [](std::string_view t) {
    return json::read<AgentDirectoryEntry>(t).has_value();
  };
  const Reader reads_bot = [](std::string_view t) {
    return json::read<BotDefinition>(t).has_value();
  };
  const Reader reads_entry = [](std::string_view t) {
    return json::read<ToolDirectoryEntry>(t).has_value();
  };
  const struct {
    const char* name;
    std::string text;
    Reader reads;
    bool expected;
  } cases[] = {
      {"handles empty", R"({"nodeId":)" + node + R"(,"handles":[],"namedAt":"t"})", reads_agent,
       true},
      {"handles null", R"({"nodeId":)" + node + R"(,"handles":null,"namedAt":"t"})", reads_agent,
       false},
      {"handles with a number", R"({"nodeId":)" + node + R"(,"handles":["a",1],"namedAt":"t"})",
       reads_agent, false},
      {"namedAt null", R"({"nodeId":)" + node + R"(,"handles":[],"namedAt":null})", reads_agent,
       false},
      {"nodeId twice",
       R"({"nodeId":)" + node + R"(,"handles":[],"namedAt":"t","nodeId":)" + node + "}",
       reads_agent, false},
      {"persona and digest null", bot_head + R"(,"persona":null,"brainModelDigest":null})",
       [](std::string_view t) {
         const auto bot = json::read<BotDefinition>(t);
         return bot && !bot->persona && !bot->brain_model_digest && bot->name == " b ";
       },
       true},
      {"persona a number", bot_head + R"(,"persona":5})", reads_bot, false},
      {"persona twice", bot_head + R"(,"persona":"a","persona":"b"})", reads_bot, false},
      {"maxAnswerTokens negative",
       R"({"botId":)" + node + R"(,"name":"b","maxAnswerTokens":-1,"hostNodeId":)" + node + "}",
       reads_bot, false},
      {"grantedTo absent and callers absent", entry_head + R"(},"offeredAt":"o"})",
       [](std::string_view t) {
         const auto entry = json::read<ToolDirectoryEntry>(t);
         return entry && entry->granted_to.empty() && entry->tool.callers.empty();
       },
       true},
      {"grantedTo empty", entry_head + R"(},"offeredAt":"o","grantedTo":[]})", reads_entry, true},
      {"inputSchema absent",
       R"({"home":{"nodeId":)" + node +
           R"(,"label":"l"},"routerName":"r","tool":{"name":"n","description":"d","kind":"k",)"
           R"("digest":"x","destructive":true,"preview":false,"timeoutSeconds":1,"sandbox":"s"},)"
           R"("offeredAt":"o"})",
       reads_entry, false},
      {"destructive as text", yes_destructive + R"(},"offeredAt":"o"})", reads_entry, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reads(c.text), c.expected) << c.name << ": " << c.text;
}

// Every key of an entry is written, empty lists and a null schema included.
TEST(DirectoryRecords, TheEntryWriterWritesEveryKey) {
  const auto entry = read_or_fail<ToolDirectoryEntry>(
      R"({"offeredAt":"o","routerName":"r","home":{"label":"l",)"
      R"("nodeId":"5F0C2D1E8B7A4C6D9E8F1A2B3C4D5E6F"},"tool":{"sandbox":"s","name":"n",)"
      R"("description":"d","kind":"k","digest":"x","inputSchema":null,"destructive":true,)"
      R"("preview":false,"timeoutSeconds":3}})");
  EXPECT_EQ(json::write(entry),
            R"({"home":{"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","label":"l"},)"
            R"("routerName":"r","tool":{"name":"n","description":"d","kind":"k","digest":"x",)"
            R"("inputSchema":null,"destructive":true,"preview":false,"timeoutSeconds":3,)"
            R"("sandbox":"s","callers":[]},"offeredAt":"o","grantedTo":[]})");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol

namespace kelvo_agent_core::protocol {
namespace {

constexpr std::string_view kBot =
    R"({"botId":"6F1C2A4E-0B7D-4C55-9E0F-3A2B1C4D5E6F","name":"n","persona":"",)"
    R"("brainModelDigest":null,"dailyCompletionTokenBudget":5,"maxAnswerTokens":4294967295,)"
    R"("hostNodeId":"11111111-1111-4111-8111-111111111111","createdAt":"c","note":[1])";

TEST(BotRecords, ReadingRules) {
  const auto live = kelvo_test::read_or_fail<BotRecord>(std::string(kBot) + "}");
  EXPECT_FALSE(live.brain_model_digest || live.revoked_at || live.usage);
  EXPECT_EQ(live.bot_id.to_string(), "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f");
  const auto used = kelvo_test::read_or_fail<BotRecord>(
      std::string(kBot) +
      R"(,"usage":{"completionTokensToday":1,"completionTokensInFlight":2,)"
      R"("spentMicroCredits":3,"resetsAt":"r"}})");
  EXPECT_EQ(used.usage, (BotUsage{1, 2, 3, "r"}));
  const std::string refused[] = {
      std::string(kBot) + R"(,"usage":{"completionTokensToday":1,"completionTokensInFlight":2,)"
                          R"("resetsAt":"r"}})",
      R"({"botId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f","name":"n","persona":"",)"
      R"("dailyCompletionTokenBudget":5,"maxAnswerTokens":4294967296,)"
      R"("hostNodeId":"11111111-1111-4111-8111-111111111111","createdAt":"c"})",
      R"({"botId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f","name":"n","persona":"",)"
      R"("dailyCompletionTokenBudget":5,"maxAnswerTokens":1,"createdAt":"c"})",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(kelvo_support::json::read<BotRecord>(text).has_value()) << text;
  }
}

TEST(BotRecords, RequestWriters) {
  namespace json = kelvo_support::json;
  BotCreateRequest create;
  create.name = "n";
  create.max_answer_tokens = 512;
  EXPECT_EQ(json::write(create),
            R"({"schemaVersion":"kelvo.contracts/1","name":"n","persona":"",)"
            R"("dailyCompletionTokenBudget":0,"maxAnswerTokens":512})");
  create.brain_model_digest = "";
  EXPECT_NE(json::write(create).find(R"("persona":"","brainModelDigest":"",)"), std::string::npos);

  BotUpdateRequest persona_only;
  persona_only.persona = "";
  BotUpdateRequest back_to_pool;
  back_to_pool.brain_model_digest.emplace();
  BotUpdateRequest everything;
  everything.persona = "p";
  everything.brain_model_digest = std::optional<std::string>{"sha256:1"};
  everything.daily_completion_token_budget = 7;
  everything.max_answer_tokens = 8;
  const struct {
    const char* name;
    BotUpdateRequest request;
    const char* written;
  } cases[] = {
      {"nothing", BotUpdateRequest{}, R"({"schemaVersion":"kelvo.contracts/1"})"},
      {"persona only", persona_only, R"({"schemaVersion":"kelvo.contracts/1","persona":""})"},
      {"brain back to the pool", back_to_pool,
       R"({"schemaVersion":"kelvo.contracts/1","brainModelDigest":null})"},
      {"everything", everything,
       R"({"schemaVersion":"kelvo.contracts/1","persona":"p","brainModelDigest":"sha256:1",)"
       R"("dailyCompletionTokenBudget":7,"maxAnswerTokens":8})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.request), c.written) << c.name;
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
