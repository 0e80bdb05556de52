#include "agent_core/runners/embed_serve_runner.hpp"

#include <gtest/gtest.h>

#include "unit/agent_core/protocol/golden.hpp"
#include "unit/agent_core/protocol/record_checks.hpp"
#include "runner_documents.hpp"

namespace kelvo_agent_core::embed_serve_runner {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::json_list;
using kelvo_test::json_text;
using kelvo_test::padded_to;
using runner::RunnerError;

const kelvo_test::JsonFields kRequest{{"schemaVersion", json_text(EMBED_REQUEST_VERSION)},
                                      {"inputs", json_list(2, json_text("some text"))}};

std::string request_of(std::size_t count, const std::string& input) {
  return kRequest.with("inputs", json_list(count, json_text(input))).text();
}

// `count` copies of a character whose UTF-8 form takes three bytes.
std::string three_byte_characters(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xE2\x82\xAC";
  return text;
}

TEST(EmbedRequest, RoundTripsAndParsesToTheSameRequest) {
  const auto request = kelvo_test::expect_golden<EmbedRequest>("protocol/embed_request.json");
  const auto parsed = parse_embed_request(kelvo_test::fixture_text("protocol/embed_request.json"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, request);
  EXPECT_EQ(parsed->inputs.size(), 3u);
}

TEST(ParseEmbedRequest, RefusesEveryBrokenRuleAsTheServedEmbeddingError) {
  EXPECT_EQ(runner::message(RunnerError::EmbedServeBindingInvalid),
            "the served-embedding binding on the grant is missing, malformed, or out of bounds");
  kelvo_test::expect_verdicts(
      parse_embed_request,
      {
          {"the base document", kRequest.text(), true},
          {"empty input", "", false},
          {"not JSON", "some text", false},
          {"something after the value", kRequest.text() + "]", false},
          {"vectors beside the inputs", kRequest.with("vectors", "[[0.5]]").text(), false},
          {"duplicate inputs", kRequest.plus("inputs", "[\"x\"]").text(), false},
          {"missing inputs", kRequest.without("inputs").text(), false},
          {"inputs as null", kRequest.with("inputs", "null").text(), false},
          {"an input that is not text", kRequest.with("inputs", "[\"a\",1]").text(), false},
          {"next tag", kRequest.with("schemaVersion", json_text("kelvo.embed-request/2")).text(),
           false},
          {"no inputs", kRequest.with("inputs", "[]").text(), false},
          {"an empty input after a good one", kRequest.with("inputs", R"(["a",""])").text(), false},
          {"683 three-byte characters", request_of(1, three_byte_characters(683)), false},
          {"682 three-byte characters", request_of(1, three_byte_characters(682)), true},
      },
      RunnerError::EmbedServeBindingInvalid);
}

TEST(ParseEmbedRequest, LimitsHoldAtTheirEdges) {
  const std::string input(2048, 'x');
  const std::string large = request_of(64, input);
  kelvo_test::expect_verdicts(
      parse_embed_request,
      {
          {"63 inputs", request_of(63, "x"), true},
          {"64 inputs", request_of(64, "x"), true},
          {"65 inputs", request_of(65, "x"), false},
          {"input of 2,047 bytes", request_of(1, std::string(2047, 'x')), true},
          {"input of 2,048 bytes", request_of(1, input), true},
          {"input of 2,049 bytes", request_of(1, std::string(2049, 'x')), false},
          {"document of 196,607 bytes", padded_to(large, 196'607), true},
          {"document of 196,608 bytes", padded_to(large, 196'608), true},
          {"document of 196,609 bytes", padded_to(large, 196'609), false},
          {"196,609 bytes of spaces", std::string(196'609, ' '), false},
      },
      RunnerError::EmbedServeBindingInvalid);
}

TEST(EmbedServeResult, RoundTripsAndRefusesVectorsOrWideCounts) {
  kelvo_test::expect_golden<EmbedServeResult>("protocol/embed_serve_result.json");
  std::string text = kelvo_test::fixture_text("protocol/embed_serve_result.json");
  kelvo_test::expect_refused<EmbedServeResult>(std::string(text).insert(1, R"("vectors":[[0.5]],)"),
                                               ErrorKind::UnknownKey, "`vectors`");
  text.replace(text.find("4294967295"), 10, "4294967296");
  kelvo_test::expect_refused<EmbedServeResult>(text, ErrorKind::Range, "inputCount");
}

}  // namespace
}  // namespace kelvo_agent_core::embed_serve_runner
