#include "agent/app_gateway/compat_readers.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "support/json_value.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
using kelvo_agent::Citizenship;
using kelvo_agent_core::chat_prompt::ChatRole;

const CustodyCaller kReadersApp{CustodyCaller::Kind::App, kelvo_support::Uuid{}};
const CustodyCaller kReadersEngineDoor{CustodyCaller::Kind::EngineDoor, std::nullopt};

const bj::object& readers_body(const Answer& answer) {
  return std::get<JsonAnswer>(answer).body.as_object();
}

TEST(CompatReaders, ContentFlattensTextBlocksAndRefusesWhatIsNotText) {
  struct Case {
    std::string json;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {R"("hi")", "hi"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"text":"x"},{"type":"text","text":"b"}])",
       "ab"},
      {R"([{"type":"image"}])", ""},
      {R"([])", ""},
      {R"([{"type":"text","text":5}])", std::nullopt},
      {R"([{"type":"text"}])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(3)", std::nullopt},
      {R"({"type":"text","text":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatten_wire_content(bj::parse(c.json)), c.text) << c.json;
  }
}

TEST(CompatReaders, MessagesKeepOrderAndRefuseRolesTheCallerDoesNotTake) {
  const auto messages =
      bj::parse(
          R"([{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"u"}]},)"
          R"({"role":"assistant","content":"a"}])")
          .as_array();
  const auto read = wire_messages(messages, true);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3U);
  EXPECT_EQ((*read)[0].role, ChatRole::System);
  EXPECT_EQ((*read)[1].content, "u");
  EXPECT_EQ((*read)[2].role, ChatRole::Assistant);

  struct Case {
    std::string json;
    bool allow_system;
    std::string message;
  };
  const std::vector<Case> refused{
      {R"([{"role":"system","content":"s"}])", false, "unsupported message role"},
      {R"([{"role":"developer","content":"s"}])", true, "unsupported message role"},
      {R"([{"role":"tool","content":"s"}])", true, "unsupported message role"},
      {R"([{"content":"s"}])", true, "unsupported message role"},
      {R"([{"role":"user"}])", true, "message content must be text"},
      {R"([{"role":"user","content":[{"type":"text","text":5}]}])", true,
       "message content must be text"},
  };
  for (const auto& c : refused) {
    const auto result = wire_messages(bj::parse(c.json).as_array(), c.allow_system);
    ASSERT_FALSE(result.has_value()) << c.json;
    const auto& answer = std::get<JsonAnswer>(result.error());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(kelvo_support::json::write_sorted(answer.body),
              R"({"error":{"code":"invalid_request","message":")" + c.message +
                  R"(","param":"messages","type":"invalid_request_error"}})")
        << c.json;
  }
}

TEST(CompatReaders, PinSuffixIsTakenOnlyInItsExactShape) {
  struct Case {
    std::string model;
    std::string name;
    std::optional<std::string> pin;
  };
  const std::vector<Case> cases{
      {"llama@node:0a1b2c3d", "llama", "0a1b2c3d"},
      {"llama@node:0a1b", "llama@node:0a1b", std::nullopt},
      {"llama@node:0A1B2C3D", "llama@node:0A1B2C3D", std::nullopt},
      {"llama@node:-a1b2c3d", "llama@node:-a1b2c3d", std::nullopt},
      {"a@node:zz@node:12345678-aaaa", "a@node:zz", "12345678-aaaa"},
      {"a@node:12345678@node:zz", "a@node:12345678@node:zz", std::nullopt},
      {"@node:12345678", "", "12345678"},
      {"llama@node:" + std::string(37, 'a'), "llama@node:" + std::string(37, 'a'), std::nullopt},
      {"llama", "llama", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_pin_suffix(c.model);
    EXPECT_EQ(split.model, c.name) << c.model;
    EXPECT_EQ(split.pin, c.pin) << c.model;
  }
}

TEST(CompatReaders, ExtensionObjectReadersFollowTheirClosedForms) {
  const auto kelvo = [](std::string_view json) { return bj::parse(json); };
  auto value = kelvo(R"({"preferences":{"pinToNode":"n1","prefer":"fastest"}})");
  auto prefs = preferences_of(&value);
  EXPECT_EQ(prefs.pin, "n1");
  EXPECT_TRUE(prefs.prefer_fastest);
  EXPECT_FALSE(prefs.refused);
  value = kelvo(R"({"preferences":{"pinToNode":4,"prefer":3}})");
  prefs = preferences_of(&value);
  EXPECT_FALSE(prefs.pin || prefs.prefer_fastest || prefs.refused);
  value = kelvo(R"({"preferences":{"prefer":"cheapest"}})");
  EXPECT_TRUE(preferences_of(&value).refused);
  value = kelvo(R"("a string")");
  EXPECT_FALSE(preferences_of(&value).refused);
  EXPECT_FALSE(task_hint_of(&value).refused);
  EXPECT_TRUE(collections_of(&value)->empty());

  value = kelvo(R"({"taskType":"code"})");
  EXPECT_EQ(task_hint_of(&value).task, "code");
  for (const auto* bad : {R"({"taskType":"Code"})", R"({"taskType":1})", R"({"taskType":null})"}) {
    value = kelvo(bad);
    EXPECT_TRUE(task_hint_of(&value).refused) << bad;
  }

  value = kelvo(R"({"collections":["a",")" + std::string(200, 'b') + R"("]})");
  EXPECT_EQ(collections_of(&value)->size(), 2U);
  value = kelvo(R"({"collections":[]})");
  EXPECT_TRUE(collections_of(&value)->empty());
  for (const auto& bad :
       {std::string(R"({"collections":[""]})"),
        R"({"collections":[")" + std::string(201, 'b') + R"("]})",
        std::string(R"({"collections":"a"})"), std::string(R"({"collections":[1]})")}) {
    value = kelvo(bad);
    EXPECT_FALSE(collections_of(&value).has_value()) << bad;
  }
}

TEST(CompatReaders, CustodyChecksTheWordFirstThenCallerAndCitizenship) {
  struct Case {
    std::string kelvo;
    Citizenship citizenship;
    const CustodyCaller* caller;
    std::optional<bool> hub_readable;
    std::string code;
  };
  const std::vector<Case> cases{
      {R"({})", Citizenship::Home, &kReadersApp, false, ""},
      {R"({"promptCustody":"hub-readable"})", Citizenship::Home, &kReadersApp, true, ""},
      {R"({"promptCustody":"sealed"})", Citizenship::Guest, &kReadersApp, true, ""},
      {R"({"promptCustody":"open"})", Citizenship::Guest, &kReadersApp, std::nullopt,
       "prompt_custody_unknown"},
      {R"({"promptCustody":null})", Citizenship::Home, &kReadersApp, std::nullopt,
       "prompt_custody_unknown"},
      {R"({})", Citizenship::Guest, &kReadersEngineDoor, false, ""},
      {R"({"promptCustody":"hub-readable"})", Citizenship::Home, &kReadersEngineDoor, std::nullopt,
       "prompt_custody_not_on_the_engine_door"},
      {R"({"promptCustody":"x"})", Citizenship::Home, &kReadersEngineDoor, std::nullopt,
       "prompt_custody_unknown"},
  };
  for (const auto& c : cases) {
    const auto kelvo = bj::parse(c.kelvo);
    const auto custody = custody_for(c.citizenship, *c.caller, &kelvo);
    if (c.hub_readable) {
      ASSERT_TRUE(custody.has_value()) << c.kelvo;
      EXPECT_EQ(*custody, *c.hub_readable) << c.kelvo;
    } else {
      ASSERT_FALSE(custody.has_value()) << c.kelvo;
      EXPECT_EQ(custody.error().code(), c.code) << c.kelvo;
    }
  }
}

TEST(CompatReaders, TemperatureNotesOnlyWhatTheBoundChanged) {
  EXPECT_FALSE(temperature_clamp_note(0.0004, 2000));
  EXPECT_FALSE(temperature_clamp_note(0.7, 1000));
  const auto high = temperature_clamp_note(2.5, 2000);
  ASSERT_TRUE(high);
  EXPECT_EQ(*high,
            (bj::object{{"applied", 2.0}, {"parameter", "temperature"}, {"requested", 2.5}}));
  // Both numbers are floating-point, an integral request included.
  const auto low = temperature_clamp_note(-1, 2000);
  ASSERT_TRUE(low);
  EXPECT_TRUE(low->at("requested").is_double());
  EXPECT_TRUE(low->at("applied").is_double());
  EXPECT_EQ(*low,
            (bj::object{{"applied", 0.0}, {"parameter", "temperature"}, {"requested", -1.0}}));
  // 1.0005 rounds half away from zero to 1001, over the bound of 1000.
  EXPECT_TRUE(temperature_clamp_note(1.0005, 1000));
}

struct OpenAiBodyCase {
  std::string name;
  std::string body;
  std::string code;
  std::string param;
};

TEST(CompatReaders, OpenAiBodyRefusalsComeInTheirOrderWithTheirParam) {
  const std::string ok = R"("model":"m","messages":[{"role":"user","content":"q"}])";
  const std::vector<OpenAiBodyCase> cases{
      {"n null", R"({"n":null,)" + ok + "}", "unsupported_parameter", "n"},
      {"n two", R"({"n":2,)" + ok + "}", "unsupported_parameter", "n"},
      {"tool_choice names tools", R"({"tool_choice":"none",)" + ok + "}", "unsupported_parameter",
       "tools"},
      {"a function", R"({"functions":[{"name":"f"}],)" + ok + "}", "unsupported_parameter",
       "tools"},
      {"a tool", R"({"tools":[{"type":"function"}],)" + ok + "}", "unsupported_parameter",
       "tools"},
      {"tools of no list", R"({"tools":{},)" + ok + "}", "unsupported_parameter", "tools"},
      {"json format", R"({"response_format":{"type":"json_object"},)" + ok + "}",
       "unsupported_parameter", "response_format"},
      {"logprobs zero", R"({"logprobs":0,)" + ok + "}", "unsupported_parameter", "logprobs"},
      {"stop word", R"({"stop":".",)" + ok + "}", "unsupported_parameter", "stop"},
      {"stop words", R"({"stop":["\n"],)" + ok + "}", "unsupported_parameter", "stop"},
      {"stop empty word", R"({"stop":[""],)" + ok + "}", "unsupported_parameter", "stop"},
      {"stop number", R"({"stop":0,)" + ok + "}", "unsupported_parameter", "stop"},
      {"no model", R"({"messages":[]})", "invalid_request", "model"},
      {"not an object", R"([1])", "invalid_request", "model"},
      {"messages object", R"({"model":"m","messages":{}})", "invalid_request", "messages"},
      {"developer role", R"({"model":"m","messages":[{"role":"developer","content":"x"}]})",
       "invalid_request", "messages"},
      {"prefer cheapest", R"({"kelvo":{"preferences":{"prefer":"cheapest"}},)" + ok + "}",
       "invalid_request", "kelvo.preferences.prefer"},
      {"custody before task", R"({"kelvo":{"taskType":"x","promptCustody":"y"},)" + ok + "}",
       "prompt_custody_unknown", "kelvo.promptCustody"},
      {"task", R"({"kelvo":{"taskType":"x"},)" + ok + "}", "task_type_unknown", "kelvo.taskType"},
      {"collections", R"({"kelvo":{"collections":"c"},)" + ok + "}", "invalid_request",
       "kelvo.collections"},
      {"zero bound", R"({"max_tokens":0,)" + ok + "}", "max_tokens_over_bound", "max_tokens"},
      // A part the pool cannot read is named, not dropped.
      {"image part",
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"user","content":)"
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}},)"
       R"({"type":"text","text":"what is this?"}]}]})",
       "unsupported_parameter", "messages[1].content[0]"},
      {"audio after text",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hear"},)"
       R"({"type":"input_audio","input_audio":{}}]}]})",
       "unsupported_parameter", "messages[0].content[1]"},
      {"untyped part", R"({"model":"m","messages":[{"role":"user","content":["q"]}]})",
       "unsupported_parameter", "messages[0].content[0]"},
  };
  for (const auto& c : cases) {
    const auto read = read_openai_chat_request(c.body, Citizenship::Home, kReadersApp);
    ASSERT_FALSE(read.has_value()) << c.name;
    const auto& error = readers_body(read.error()).at("error").as_object();
    EXPECT_EQ(std::get<JsonAnswer>(read.error()).status, 400) << c.name;
    EXPECT_EQ(error.at("code"), c.code.c_str()) << c.name;
    EXPECT_EQ(error.at("param"), c.param.c_str()) << c.name;
  }
  const auto image = read_openai_chat_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url"}]}]})",
      Citizenship::Home, kReadersApp);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(readers_body(image.error()).at("error").at("message"),
            "content parts of type image_url are not supported; only text parts are read");
  const auto prefer =
      read_openai_chat_request(R"({"kelvo":{"preferences":{"prefer":"cheapest"}},)" + ok + "}",
                               Citizenship::Home, kReadersApp);
  EXPECT_EQ(readers_body(prefer.error()).at("error").at("message"),
            "unknown preference \xe2\x80\x94 the enum is closed; \"cheapest\" is refused because "
            "no per-node price exists (prices are per-model and the model is already chosen)");
  const auto not_json = read_openai_chat_request("{", Citizenship::Home, kReadersApp);
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(readers_body(not_json.error()).at("code"), "app_body_not_json");
  EXPECT_EQ(readers_body(not_json.error()).at("status"), "refused");
}

// A stop that names nothing to stop at, and a list of no tools, are read as absent and noted as
// nothing, on both routes.
TEST(CompatReaders, AnEmptyStopOrToolListIsAbsent) {
  for (const std::string member :
       {R"("stop":null)", R"("stop":"")", R"("stop":[])", R"("tools":[])", R"("tools":null)",
        R"("functions":[])"}) {
    const auto read = read_openai_chat_request(R"({"model":"m","messages":[],)" + member + "}",
                                               Citizenship::Home, kReadersApp);
    ASSERT_TRUE(read.has_value()) << member;
    EXPECT_TRUE(read->notes.ignored.empty()) << member;
  }
  for (const std::string member :
       {R"("stop_sequences":null)", R"("stop_sequences":[])", R"("tools":[])",
        R"("tools":null)"}) {
    const auto read = read_anthropic_messages_request(
        R"({"model":"m","max_tokens":10,"messages":[],)" + member + "}", Citizenship::Home,
        kReadersApp);
    ASSERT_TRUE(read.has_value()) << member;
    EXPECT_TRUE(read->notes.ignored.empty()) << member;
  }
}

TEST(CompatReaders, OpenAiBodyBoundsTemperatureAndNotes) {
  struct Case {
    std::string extra;
    std::uint32_t max_tokens;
    std::uint32_t temperature;
    std::string clamped;
  };
  const std::vector<Case> cases{
      {R"("max_tokens":5000)", 4096, 700,
       R"([{"applied":4096,"parameter":"max_tokens","requested":5000}])"},
      {R"("max_completion_tokens":5000)", 4096, 700,
       R"([{"applied":4096,"parameter":"max_tokens","requested":5000}])"},
      {R"("max_completion_tokens":100,"max_tokens":5000)", 100, 700, ""},
      {R"("max_completion_tokens":null,"max_tokens":100)", 512, 700, ""},
      {R"("max_tokens":-1)", 512, 700, ""},
      {R"("max_tokens":100.0)", 512, 700, ""},
      {R"("max_tokens":1e3)", 512, 700, ""},
      {R"("max_tokens":"100")", 512, 700, ""},
      {R"("temperature":2.5)", 512, 2000,
       R"([{"applied":2,"parameter":"temperature","requested":2.5}])"},
      {R"("temperature":-1)", 512, 0,
       R"([{"applied":0,"parameter":"temperature","requested":-1}])"},
      {R"("temperature":"0.7")", 512, 700, ""},
      {R"("temperature":0.0004)", 512, 0, ""},
      {R"("n":1.0,"logprobs":false,"response_format":{},"stream":"true")", 512, 700, ""},
  };
  for (const auto& c : cases) {
    const auto body = R"({"model":"m","messages":[],)" + c.extra + "}";
    const auto read = read_openai_chat_request(body, Citizenship::Home, kReadersApp);
    ASSERT_TRUE(read.has_value()) << c.extra;
    EXPECT_EQ(read->max_tokens_or_default(), c.max_tokens) << c.extra;
    EXPECT_EQ(read->temperature_or_default(), c.temperature) << c.extra;
    EXPECT_FALSE(read->stream) << c.extra;
    const auto clamped =
        read->notes.clamped.empty() ? "" : kelvo_support::json::write_sorted(read->notes.clamped);
    EXPECT_EQ(clamped, c.clamped) << c.extra;
  }
  const auto read = read_openai_chat_request(
      R"({"zeta":1,"model":"m@node:0a1b2c3d","stream":true,"messages":[],"seed":2,"user":"u",)"
      R"("stream_options":{},"kelvo":{"preferences":{"pinToNode":"own"},"taskType":"code"}})",
      Citizenship::Home, kReadersApp);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->model, "m");
  EXPECT_EQ(read->pin, "own");
  EXPECT_EQ(read->task_type, "code");
  EXPECT_TRUE(read->stream);
  EXPECT_EQ(read->notes.ignored, (std::vector<std::string>{"seed", "zeta"}));
}

TEST(CompatReaders, AnthropicBodyRefusalsAndConversation) {
  struct Case {
    std::string name;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::string ok = R"("model":"m","max_tokens":10,"messages":[])";
  const std::vector<Case> cases{
      {"a stop sequence", R"({"stop_sequences":["\n\nHuman:"],)" + ok + "}",
       "unsupported_parameter", "stop_sequences is not supported on this pool"},
      {"tools before thinking", R"({"thinking":{},"tools":[{"name":"t"}],)" + ok + "}",
       "unsupported_parameter", "tools is not supported on this pool"},
      {"no tools, then thinking", R"({"thinking":{},"tools":[],)" + ok + "}",
       "unsupported_parameter", "thinking is not supported on this pool"},
      {"bound first", R"({"max_tokens":"100"})", "max_tokens_required", "max_tokens is required"},
      {"no bound", R"({"model":"m","messages":[]})", "max_tokens_required",
       "max_tokens is required"},
      {"fraction", R"({"model":"m","messages":[],"max_tokens":100.0})", "max_tokens_required",
       "max_tokens is required"},
      {"zero", R"({"model":"m","messages":[],"max_tokens":0})", "max_tokens_over_bound",
       "max_tokens is bounded at 4096 on this pool"},
      {"4097", R"({"model":"m","messages":[],"max_tokens":4097})", "max_tokens_over_bound",
       "max_tokens is bounded at 4096 on this pool"},
      {"no model", R"({"messages":[],"max_tokens":1})", "invalid_request", "model is required"},
      {"null system", R"({"system":null,)" + ok + "}", "invalid_request", "system must be text"},
      {"system turn",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"system","content":"s"}]})",
       "invalid_request", "messages must be user/assistant text"},
      {"number block",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
       "invalid_request", "messages must be user/assistant text"},
      {"image in the system text",
       R"({"system":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],)" +
           ok + "}",
       "unsupported_parameter", "system.1: image content blocks are not supported on this pool"},
      {"tool result turn",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":)"
       R"([{"type":"tool_result","content":"x"}]}]})",
       "unsupported_parameter",
       "messages.0.content.0: tool_result content blocks are not supported on this pool"},
      {"image in a later turn",
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"q"},)"
       R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image","source":{}}]}]})",
       "unsupported_parameter",
       "messages.1.content.1: image content blocks are not supported on this pool"},
      {"cheapest", R"({"kelvo":{"preferences":{"prefer":"cheapest"}},)" + ok + "}",
       "invalid_request",
       "unknown preference \xe2\x80\x94 the enum is closed; \"cheapest\" is refused because no "
       "per-node price exists"},
  };
  for (const auto& c : cases) {
    const auto read = read_anthropic_messages_request(c.body, Citizenship::Home, kReadersApp);
    ASSERT_FALSE(read.has_value()) << c.name;
    const auto& body = readers_body(read.error());
    EXPECT_EQ(body.at("kelvo").at("code"), c.code.c_str()) << c.name;
    EXPECT_EQ(body.at("error").at("message"), c.message.c_str()) << c.name;
    EXPECT_EQ(body.at("error").at("type"), "invalid_request_error") << c.name;
  }

  const auto read = read_anthropic_messages_request(
      R"({"model":"m","max_tokens":4096,"temperature":1.5,"top_k":5,"metadata":{},)"
      R"("system":[{"type":"text","text":"a"},{"type":"text","text":"b"}],)"
      R"("messages":[{"role":"user","content":[]}]})",
      Citizenship::Home, kReadersApp);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->messages.size(), 2U);
  EXPECT_EQ(read->messages[0].role, ChatRole::System);
  EXPECT_EQ(read->messages[0].content, "ab");
  EXPECT_EQ(read->messages[1].content, "");
  EXPECT_EQ(read->max_tokens, 4096U);
  EXPECT_EQ(read->temperature_milli, 1000U);
  EXPECT_EQ(read->notes.ignored, (std::vector<std::string>{"top_k", "metadata"}));
  EXPECT_EQ(kelvo_support::json::write_sorted(read->notes.clamped),
            R"([{"applied":1,"parameter":"temperature","requested":1.5}])");
  const auto empty_system = read_anthropic_messages_request(
      R"({"model":"m","max_tokens":1,"system":"","messages":[]})", Citizenship::Home, kReadersApp);
  ASSERT_TRUE(empty_system.has_value());
  ASSERT_EQ(empty_system->messages.size(), 1U);
  EXPECT_EQ(empty_system->messages[0].role, ChatRole::System);
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
