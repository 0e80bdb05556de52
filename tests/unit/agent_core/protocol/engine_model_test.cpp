#include "agent_core/protocol/engine_model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_test::expect_golden;
using kelvo_test::read_error;
using kelvo_test::read_or_fail;

TEST(EngineModel, GoldenFixturesRoundTrip) {
  const auto full = expect_golden<EngineModel>("protocol/engine_model_full.json");
  EXPECT_EQ(full.inference_location.text, "known-external");
  ASSERT_TRUE(full.license.has_value());
  EXPECT_TRUE(full.license->truncated);
  const auto minimal = expect_golden<EngineModel>("protocol/engine_model_minimal.json");
  EXPECT_FALSE(minimal.size_bytes || minimal.family || minimal.parameter_size ||
               minimal.quantization || minimal.engine_digest || minimal.license);

  const auto reference =
      expect_golden<EngineModelReference>("protocol/engine_model_reference_full.json");
  EXPECT_EQ(reference.engine_digest, "baf6a787fdff");
  const auto bare =
      expect_golden<EngineModelReference>("protocol/engine_model_reference_minimal.json");
  EXPECT_FALSE(bare.engine_digest.has_value());
}

TEST(EngineModel, AbsentInferenceLocationIsUnverifiedAndWrittenBack) {
  const auto model = read_or_fail<EngineModel>(R"({"engine":"ollama","key":"m","family":null})");
  EXPECT_EQ(model.inference_location.text, "unverified");
  EXPECT_FALSE(model.family.has_value());
  EXPECT_EQ(kelvo_support::json::write(model),
            R"({"engine":"ollama","key":"m","inferenceLocation":"unverified"})");
  // Empty text given on purpose stays empty rather than taking the default.
  EXPECT_EQ(read_or_fail<EngineModel>(R"({"engine":"e","key":"k","inferenceLocation":""})")
                .inference_location.text,
            "");
}

TEST(EngineModel, RefusesWrongForms) {
  struct Case {
    const char* text;
    const char* names;
  };
  const Case cases[] = {
      {R"({"engine":"e","key":"k","inferenceLocation":null})", "inferenceLocation"},
      {R"({"engine":"e","key":"k","sizeBytes":-1})", "sizeBytes"},
      {R"({"engine":"e","key":"k","sizeBytes":1.5})", "sizeBytes"},
      {R"({"engine":"e","key":"k","sizeBytes":18446744073709551616})", "sizeBytes"},
      {R"({"engine":"e"})", "key"},
      {R"({"engine":"e","key":"k","license":{"source":"s","excerpt":"x","textSha256":"d"}})",
       "truncated"},
      {R"({"engine":"e","key":"k","license":"MIT"})", "struct EngineLicense"},
  };
  for (const auto& c : cases) {
    const std::string error = read_error<EngineModel>(c.text);
    EXPECT_NE(error.find(c.names), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(EngineModel, ReferenceRefusesUnknownKeysButModelIgnoresThem) {
  EXPECT_EQ(read_error<EngineModel>(
                R"({"engine":"e","key":"k","weightsDigest":"x","license":{"source":"s",)"
                R"("excerpt":"x","textSha256":"d","truncated":false,"spdx":["MIT"]}})"),
            "");
  const std::string error =
      read_error<EngineModelReference>(R"({"engine":"ollama","key":"k","weightsDigest":"x"})");
  EXPECT_NE(error.find("weightsDigest"), std::string::npos) << error;
  // The readers judge forms only: values the engine runner refuses still read.
  for (const char* text : {R"({"engine":"Ollama","key":"k"})",
                           R"({"engine":"ollama","key":"k","engineDigest":"SHA"})"}) {
    EXPECT_EQ(read_error<EngineModelReference>(text), "") << text;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
