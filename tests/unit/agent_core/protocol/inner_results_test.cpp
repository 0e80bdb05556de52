#include "agent_core/protocol/inner_results.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "agent_core/protocol/assignment_grant.hpp"
#include "golden.hpp"
#include "record_checks.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::expect_refused;

constexpr std::string_view kManifest =
    R"({"kind":"kelvo.sha256-manifest/1","inputDigest":"sha256:ab","inputSizeBytes":18446744073709551615})";
constexpr std::string_view kWasm =
    R"({"kind":"kelvo.wasm-batch/1","inputDigest":"i","inputSizeBytes":1,"outputDigest":"o",)"
    R"("outputSizeBytes":675000})";
constexpr std::string_view kNative =
    R"({"kind":"kelvo.native-batch/9","inputDigest":"i","inputSizeBytes":1,"outputDigest":"o",)"
    R"("outputSizeBytes":0,"exitCode":0})";

// The child places the record in its result line as a value; the parent reads it from there.
template <class T>
void expect_result_line_round_trip(std::string_view text) {
  const T record = kelvo_test::expect_round_trip<T>(text);
  const boost::json::value tree = json::to_value(record);
  EXPECT_EQ(json::write_value(tree), text);
  auto back = json::read_value<T>(tree);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, record);
}

TEST(InnerResults, BatchResultsRoundTripThroughEveryPath) {
  expect_result_line_round_trip<Sha256ManifestResult>(kManifest);
  expect_result_line_round_trip<WasmBatchResult>(kWasm);
  expect_result_line_round_trip<NativeBatchResult>(kNative);
}

TEST(InnerResults, RefuseForeignMissingAndOutOfRangeKeys) {
  const std::string wasm_with_exit =
      std::string(kWasm.substr(0, kWasm.size() - 1)) + R"(,"exitCode":0})";
  expect_refused<WasmBatchResult>(wasm_with_exit, ErrorKind::UnknownKey, "`exitCode`");
  expect_refused<NativeBatchResult>(
      wasm_with_exit.substr(0, wasm_with_exit.find(",\"exitCode\"")) + "}", ErrorKind::MissingKey,
      "exitCode");
  std::string native = std::string(kNative);
  const auto exit_at = native.find("\"exitCode\":0");
  expect_refused<NativeBatchResult>(native.replace(exit_at, 12, "\"exitCode\":-1"), ErrorKind::Type,
                                    "exitCode");
  native = std::string(kNative);
  expect_refused<NativeBatchResult>(native.replace(exit_at, 12, "\"exitCode\":4294967296"),
                                    ErrorKind::Range, "exitCode");
  expect_refused<Sha256ManifestResult>(
      R"({"kind":"kelvo.sha256-manifest/1","inputDigest":null,"inputSizeBytes":1})",
      ErrorKind::Type, "inputDigest");
}

TEST(InnerResults, SealedResultsRoundTripWithTheirTagsUnchanged) {
  const auto llm = kelvo_test::expect_golden<LlmSealedGeneratedResult>(
      "protocol/llm_sealed_generated_result.json");
  EXPECT_EQ(llm.schema_version, "any producer tag/7");
  EXPECT_EQ(llm.attested_count.counter, UINT64_MAX);
  const auto embed =
      kelvo_test::expect_golden<EmbedServeSealedResult>("protocol/embed_serve_sealed_result.json");
  EXPECT_EQ(embed.tokens_embedded, 4294967296u);

  const std::string text = kelvo_test::fixture_text("protocol/embed_serve_sealed_result.json");
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  expect_refused<EmbedServeSealedResult>(
      replaced(R"("inputCount":2)", R"("inputCount":4294967296)"), ErrorKind::Range, "inputCount");
  expect_refused<EmbedServeSealedResult>(replaced(R"(,"signature":"")", ""), ErrorKind::MissingKey,
                                         "attestedCount");
  expect_refused<EmbedServeSealedResult>(replaced(R"("counter":0)", R"("counter":0,"n":1)"),
                                         ErrorKind::UnknownKey, "attestedCount");
  expect_refused<EmbedServeSealedResult>(replaced(R"("promptCustody":"sealed",)", ""),
                                         ErrorKind::MissingKey, "promptCustody");
  expect_refused<LlmSealedGeneratedResult>(
      kelvo_test::fixture_text("protocol/llm_sealed_generated_result.json")
          .replace(0, 1, R"({"vectors":[],)"),
      ErrorKind::UnknownKey, "`vectors`");
}

struct Granted {
  AssignmentGrant grant;
  std::vector<std::uint8_t> output;
  std::string output_digest;
};

Granted granted_with_output(std::size_t output_size) {
  Granted g;
  g.grant.input_digest = "sha256:" + std::string(64, 'b');
  g.grant.input_size_bytes = 4096;
  g.output.assign(output_size, 0x5a);
  g.output_digest = kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(g.output));
  return g;
}

TEST(InnerResults, ParentChecksTheResultAgainstTheGrantAndTheOutput) {
  const Granted at_bound = granted_with_output(kMaxBatchOutputBytes);
  const Granted past_bound = granted_with_output(kMaxBatchOutputBytes + 1);
  const AssignmentGrant& grant = at_bound.grant;
  WasmBatchResult good;
  good.input_digest = grant.input_digest;
  good.input_size_bytes = grant.input_size_bytes;
  good.output_digest = at_bound.output_digest;
  good.output_size_bytes = kMaxBatchOutputBytes;
  auto varied = [&](auto change) {
    WasmBatchResult r = good;
    change(r);
    return r;
  };
  struct Case {
    std::string_view what;
    WasmBatchResult result;
    std::span<const std::uint8_t> output;
    std::optional<BatchResultError> error;
  };
  const Case cases[] = {
      {"output exactly at the bound", good, at_bound.output, std::nullopt},
      {"tag of another version", varied([](auto& r) { r.kind = "kelvo.wasm-batch/2"; }),
       at_bound.output, BatchResultError::KindMismatch},
      {"tag of another kind", varied([](auto& r) { r.kind = std::string(kNativeBatchKind); }),
       at_bound.output, BatchResultError::KindMismatch},
      {"input one byte longer", varied([](auto& r) { ++r.input_size_bytes; }), at_bound.output,
       BatchResultError::InputMismatch},
      {"input digest in upper case",
       varied([](auto& r) { r.input_digest = "sha256:" + std::string(64, 'B'); }), at_bound.output,
       BatchResultError::InputMismatch},
      {"size that the output does not have", varied([](auto& r) { --r.output_size_bytes; }),
       at_bound.output, BatchResultError::OutputSizeMismatch},
      {"output one byte past the bound", varied([&](auto& r) {
         r.output_size_bytes = kMaxBatchOutputBytes + 1;
         r.output_digest = past_bound.output_digest;
       }),
       past_bound.output, BatchResultError::OutputTooLarge},
      {"digest of other bytes",
       varied([&](auto& r) { r.output_digest = past_bound.output_digest; }), at_bound.output,
       BatchResultError::OutputDigestMismatch},
  };
  for (const Case& c : cases) {
    auto checked = check_against_grant(c.result, grant, c.output);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << message(checked.error());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error(), *c.error) << c.what;
    }
  }

  // A native result is held to its own tag, and the manifest has no output to check.
  NativeBatchResult native;
  native.input_digest = grant.input_digest;
  native.input_size_bytes = grant.input_size_bytes;
  native.output_digest = at_bound.output_digest;
  native.output_size_bytes = kMaxBatchOutputBytes;
  EXPECT_TRUE(check_against_grant(native, grant, at_bound.output).has_value());
  native.kind = std::string(kWasmBatchKind);
  EXPECT_EQ(check_against_grant(native, grant, at_bound.output).error(),
            BatchResultError::KindMismatch);
  Sha256ManifestResult manifest;
  manifest.input_digest = grant.input_digest;
  manifest.input_size_bytes = grant.input_size_bytes;
  EXPECT_TRUE(check_against_grant(manifest, grant).has_value());
  manifest.input_size_bytes = 4095;
  EXPECT_EQ(check_against_grant(manifest, grant).error(), BatchResultError::InputMismatch);
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
