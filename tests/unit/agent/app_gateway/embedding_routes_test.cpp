// The embedding routes' pure pieces: the input reader shared with the engine door's Ollama
// routes, the vector encodings, and the statuses and shapes an embedding refusal is answered in.

#include "agent/app_gateway/embedding_routes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/json_value.hpp"

namespace {

namespace bj = boost::json;
using kelvo_agent::app_gateway::EmbedRefusal;
using kelvo_agent::consume::CoreRefusal;

TEST(EmbeddingRoutes, VectorsAreLittleEndianFloat32InBase64AndShortestDecimalsInJson) {
  // 1.0 is the four bytes 00 00 80 3F.
  EXPECT_EQ(kelvo_agent::app_gateway::vector_base64(std::vector<float>{1.0f}), "AACAPw==");
  EXPECT_EQ(kelvo_agent::app_gateway::vector_base64(std::vector<float>{}), "");
  const std::vector<float> values{0.1f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity()};
  const auto written =
      kelvo_support::json::write_value(kelvo_agent::app_gateway::vector_json(values));
  EXPECT_EQ(written, "[0.10000000149011612,-2,null,null]");
}

TEST(EmbeddingRoutes, InputsAreAStringOrStringsAndEachRefusalNamesItsField) {
  struct Row {
    const char* body;
    const char* field;
    std::vector<std::string> inputs;
    std::string message;  // empty when read
  };
  const std::vector<Row> rows = {
      {R"({"input":"one"})", "input", {"one"}, ""},
      {R"({"input":["a","b"]})", "input", {"a", "b"}, ""},
      // Left to the input bounds, which refuse it with their own code.
      {R"({"input":[]})", "input", {}, ""},
      {R"({"input":[1,2]})",
       "input",
       {},
       "input must be a string or an array of strings; token arrays are not embedded"},
      {R"({"prompt":["a",null]})",
       "prompt",
       {},
       "prompt must be a string or an array of strings; token arrays are not embedded"},
      {R"({})", "input", {}, "input is required: a string or an array of strings"},
      {R"({"prompt":{"text":"a"}})",
       "prompt",
       {},
       "prompt is required: a string or an array of strings"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto body = bj::parse(row.body);
    const auto read = kelvo_agent::app_gateway::embedding_inputs(
        body.as_object().if_contains(row.field), row.field);
    if (row.message.empty()) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, row.inputs);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, "invalid_request");
    EXPECT_EQ(read.error().message, row.message);
    EXPECT_EQ(read.error().status, 400);
    EXPECT_EQ(read.error().param, std::optional<std::string_view>(row.field));
  }
}

TEST(EmbeddingRoutes, ACoreRefusalTakesTheStatusOfItsCodeAndItsCodeAsMessageWhenCauseless) {
  struct Row {
    CoreRefusal refusal;
    std::uint16_t status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {CoreRefusal::with_cause("consume_hub_unreachable", "down"), 502, "down"},
      {CoreRefusal::named("app_operation_journal_busy"), 503, "app_operation_journal_busy"},
      {CoreRefusal::named("embed_input_empty"), 400, "embed_input_empty"},
      {CoreRefusal::named("embed_inputs_too_many"), 400, "embed_inputs_too_many"},
      {CoreRefusal::named("embed_input_too_long"), 400, "embed_input_too_long"},
      {CoreRefusal::named("model_not_registered"), 409, "model_not_registered"},
      {CoreRefusal::named("app_operation_receipt_invalid"), 409, "app_operation_receipt_invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.refusal.code());
    const auto refused = EmbedRefusal::from_core(row.refusal);
    EXPECT_EQ(refused.message, row.message);
    EXPECT_FALSE(refused.param.has_value());
    EXPECT_EQ(kelvo_agent::app_gateway::answer_status(
                  kelvo_agent::app_gateway::embed_refusal_openai(refused)),
              row.status);
    EXPECT_EQ(kelvo_agent::app_gateway::answer_status(
                  kelvo_agent::app_gateway::embed_refusal_ollama(refused)),
              row.status);
  }
}

TEST(EmbeddingRoutes, ARefusalIsAnsweredInTheOpenAiAndTheOllamaShapes) {
  using kelvo_agent::app_gateway::JsonAnswer;
  const auto bad = EmbedRefusal::bad("unsupported_parameter", "encoding_format is float or base64",
                                     "encoding_format");
  const auto openai = std::get<JsonAnswer>(kelvo_agent::app_gateway::embed_refusal_openai(bad));
  EXPECT_EQ(openai.status, 400);
  EXPECT_EQ(openai.body.at("error").at("param"), "encoding_format");
  EXPECT_EQ(openai.body.at("error").at("code"), "unsupported_parameter");

  const auto timeout = EmbedRefusal::upstream(504, "embedding_timeout", "no accepted vectors");
  const auto plain = std::get<JsonAnswer>(kelvo_agent::app_gateway::embed_refusal_openai(timeout));
  EXPECT_EQ(plain.status, 504);
  EXPECT_TRUE(plain.body.at("error").at("param").is_null());
  const auto ollama = std::get<JsonAnswer>(kelvo_agent::app_gateway::embed_refusal_ollama(timeout));
  EXPECT_EQ(ollama.status, 504);
  EXPECT_EQ(ollama.body, (bj::object{{"error", "embedding_timeout: no accepted vectors"}}));
}

// Only a refusal no run can stand behind leaves a library's retry on; one that may follow a
// posted run says so, once, in either shape, and keeps its status and code.
TEST(EmbeddingRoutes, ARefusalThatMayFollowAPostedRunIsNeverOfferedForARetry) {
  using kelvo_agent::app_gateway::JsonAnswer;
  using kelvo_agent::consume::RunStart;
  struct Row {
    const char* name;
    EmbedRefusal refused;
    std::uint16_t status;
    bool no_retry;
    std::string message;
  };
  const auto unreachable = CoreRefusal::with_cause("consume_hub_unreachable", "down");
  const std::vector<Row> rows = {
      {"before any post", EmbedRefusal::from_core(unreachable), 502, false, "down"},
      {"a post in doubt",
       EmbedRefusal::from_core(CoreRefusal(unreachable).with_run_start(RunStart::MayHaveStarted)),
       502, true, "down; the run may have started"},
      {"an answer that says what became of the run",
       EmbedRefusal::upstream(504, "embedding_timeout", "the run goes on")
           .with_run_start(RunStart::Told),
       504, true, "the run goes on"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.refused.retry_is_safe(), !row.no_retry);
    const auto openai =
        std::get<JsonAnswer>(kelvo_agent::app_gateway::embed_refusal_openai(row.refused));
    EXPECT_EQ(openai.status, row.status);
    EXPECT_EQ(openai.body.at("error").at("code"), bj::value(row.refused.code));
    EXPECT_EQ(openai.body.at("error").at("message"), bj::value(row.message));
    EXPECT_EQ(openai.hints.no_retry, row.no_retry);
    const auto ollama =
        std::get<JsonAnswer>(kelvo_agent::app_gateway::embed_refusal_ollama(row.refused));
    EXPECT_EQ(ollama.status, row.status);
    EXPECT_EQ(ollama.body.at("error"), bj::value(row.refused.code + ": " + row.message));
    EXPECT_EQ(ollama.hints.no_retry, row.no_retry);
  }
}

}  // namespace
