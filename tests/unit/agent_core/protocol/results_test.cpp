#include "agent_core/protocol/results.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "record_checks.hpp"
#include "support/fixture.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::expect_refused;

// The minimal grant fixture, with its assignment id in upper case as a hub might send it.
AssignmentGrant upper_case_grant() {
  std::string text = kelvo_test::fixture_text("protocol/assignment_grant_minimal.json");
  const std::string_view id = "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  text.replace(text.find(id), id.size(), "0B8E6F7A-1C2D-4E5F-8A9B-0C1D2E3F4A5B");
  auto grant = json::read<AssignmentGrant>(text);
  EXPECT_TRUE(grant.has_value());
  return grant.value_or(AssignmentGrant{});
}

std::vector<std::string> top_level_keys(std::string_view text) {
  std::vector<std::string> keys;
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  if (doc) {
    for (json::Member member : doc->root().members()) keys.emplace_back(member.key);
  }
  return keys;
}

TEST(ResultEnvelope, WasmCandidateResultMatchesTheGoldenBodyOnEveryAttempt) {
  const AssignmentGrant grant = upper_case_grant();
  const std::string key = completion_idempotency_key(grant);
  WasmBatchResult result;
  result.input_digest = grant.input_digest;
  result.input_size_bytes = grant.input_size_bytes;
  result.output_digest = "sha256:9fa047a86d843d1f06dc056f6dfd77cb409d662a585013bec2e9fd64a8f2d857";
  result.output_size_bytes = 6;
  WasmCandidateMetering metering;
  metering.runtime_milliseconds = 1834;
  metering.bytes_downloaded = 69632;
  metering.bytes_uploaded = 6;
  metering.fuel_consumed = UINT64_MAX;
  const WasmCandidateResult first{grant, key, result, "a2Vsdm8K", metering};
  const std::string golden = kelvo_test::fixture_text("protocol/wasm_candidate_result.json");
  EXPECT_EQ(json::write(first), golden);

  const std::string stored_key = key;  // as the journal would hold it
  const WasmCandidateResult second{grant, stored_key, result, "a2Vsdm8K", metering};
  EXPECT_EQ(json::write(second), golden);
}

TEST(ResultEnvelope, EachShapeWritesItsKeysInOrder) {
  const AssignmentGrant grant = upper_case_grant();
  const std::string key = completion_idempotency_key(grant);
  const CandidateMetering metering{};
  const std::vector<std::string> common = {"schemaVersion",
                                           "assignmentId",
                                           "jobId",
                                           "nodeId",
                                           "fenceToken",
                                           "fenceEpoch",
                                           "completionIdempotencyKey",
                                           "result"};
  auto keys_then = [&](std::vector<std::string> tail) {
    std::vector<std::string> keys = common;
    keys.insert(keys.end(), tail.begin(), tail.end());
    return keys;
  };

  Sha256ManifestResult manifest;
  manifest.input_digest = "d";
  const embed_serve_runner::EmbedServeResult embedded;
  collection_embed_runner::CollectionShardResult shard;
  shard.outcome = "failed";
  shard.failure_cause = "engine_failed";
  collection_embed_runner::CollectionShardHolding holding;
  holding.shard_file_bytes = 9;
  const LlmSealedGeneratedResult sealed_answer;
  const EmbedServeSealedResult sealed_vectors;
  llm_engine_runner::LlmEngineGeneratedResult engine;
  engine.engine_model.engine = "lm-studio";

  struct Case {
    std::string_view what;
    std::string written;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"hash manifest", json::write(CandidateResult{grant, key, manifest, metering}),
       keys_then({"metering"})},
      {"engine answer", json::write(LlmEngineCandidateResult{grant, key, engine, metering}),
       keys_then({"metering"})},
      {"sealed answer", json::write(LlmSealedCandidateResult{grant, key, sealed_answer, metering}),
       keys_then({"metering"})},
      {"sealed vectors",
       json::write(EmbedServeSealedCandidateResult{grant, key, sealed_vectors, "AA==", metering}),
       keys_then({"outputBase64", "metering"})},
      {"embedding with empty output",
       json::write(EmbedServeCandidateResult{grant, key, embedded, "", metering}),
       keys_then({"outputBase64", "metering"})},
      {"collection shard without holding",
       json::write(CollectionShardCandidateResult{grant, key, shard, nullptr, metering}),
       keys_then({"metering"})},
      {"collection shard with holding",
       json::write(CollectionShardCandidateResult{grant, key, shard, &holding, metering}),
       keys_then({"holding", "metering"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top_level_keys(c.written), c.keys) << c.what;
    EXPECT_EQ(c.written.find_first_of(" \n"), std::string::npos) << c.what;
  }
  EXPECT_NE(cases[4].written.find(R"("outputBase64":"","metering":)"), std::string::npos);
  EXPECT_EQ(cases[5].written.find("null"), std::string::npos);
}

TEST(CompletionKey, NamesTheAssignmentInLowerCaseAndTheEpochInDecimal) {
  AssignmentGrant grant = upper_case_grant();
  EXPECT_EQ(completion_idempotency_key(grant),
            "kelvo-completion:0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b:7");
  grant.fence_epoch = UINT64_MAX;
  EXPECT_EQ(completion_idempotency_key(grant),
            "kelvo-completion:0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b:18446744073709551615");
}

TEST(AcceptedResultReceipt, ReadsAnyStatusWordAndRefusesIncompleteAnswers) {
  auto receipt = json::read<AcceptedResultReceipt>(
      R"({"schemaVersion":"kelvo.contracts/9","status":"released","resultDigest":"r",)"
      R"("evidenceDigest":"not a digest","queue":{"depth":3}})");
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
  EXPECT_EQ(receipt->status, AcceptedStatus::Released);
  EXPECT_EQ(receipt->evidence_digest, "not a digest");

  expect_refused<AcceptedResultReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","resultDigest":"r"})",
      ErrorKind::MissingKey, "evidenceDigest");
  expect_refused<AcceptedResultReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"stored","resultDigest":"r",)"
      R"("evidenceDigest":"e"})",
      ErrorKind::UnknownWord, "status");
  expect_refused<AcceptedResultReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","resultDigest":null,)"
      R"("evidenceDigest":"e"})",
      ErrorKind::Type, "resultDigest");
}

TEST(Metering, EachRecordRoundTripsAndRefusesForeignKeys) {
  constexpr std::string_view five =
      R"({"runtimeMilliseconds":18446744073709551615,"cpuMilliseconds":0,)"
      R"("acceleratorMilliseconds":1,"bytesDownloaded":2,"bytesUploaded":3})";
  const std::string six = std::string(five.substr(0, five.size() - 1)) + R"(,"fuelConsumed":4})";
  kelvo_test::expect_round_trip<CandidateMetering>(five);
  kelvo_test::expect_round_trip<NativeCandidateMetering>(five);
  const auto wasm = kelvo_test::expect_round_trip<WasmCandidateMetering>(six);
  EXPECT_EQ(wasm.fuel_consumed, 4u);

  expect_refused<WasmCandidateMetering>(five, ErrorKind::MissingKey, "fuelConsumed");
  expect_refused<CandidateMetering>(six, ErrorKind::UnknownKey, "`fuelConsumed`");
  expect_refused<NativeCandidateMetering>(six, ErrorKind::UnknownKey, "`bytesUploaded`");
  expect_refused<CandidateMetering>(
      R"({"runtimeMilliseconds":-1,"cpuMilliseconds":0,"acceleratorMilliseconds":1,)"
      R"("bytesDownloaded":2,"bytesUploaded":3})",
      ErrorKind::Type, "runtimeMilliseconds");
  expect_refused<CandidateMetering>(
      R"({"runtimeMilliseconds":1,"cpuMilliseconds":0,"acceleratorMilliseconds":1,)"
      R"("bytesDownloaded":2,"bytesUploaded":2.5})",
      ErrorKind::Type, "bytesUploaded");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
