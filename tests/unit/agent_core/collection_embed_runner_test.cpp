#include "agent_core/collection_embed_runner.hpp"

#include <gtest/gtest.h>

#include "protocol/golden.hpp"
#include "protocol/record_checks.hpp"

namespace kelvo_agent_core::collection_embed_runner {
namespace {

namespace json = kelvo_support::json;
using kelvo_support::json::ErrorKind;

TEST(CollectionShardResult, EmbeddedAndFailedShardsRoundTrip) {
  const auto embedded =
      kelvo_test::expect_golden<CollectionShardResult>("protocol/collection_shard_result.json");
  EXPECT_EQ(embedded.tokens_embedded, UINT64_MAX);
  const auto failed = kelvo_test::expect_golden<CollectionShardResult>(
      "protocol/collection_shard_result_failed.json");
  EXPECT_FALSE(failed.failure_cause || failed.normalized_sha256 || failed.chunk_manifest_sha256 ||
               failed.source_chunks || failed.shard_chunks || failed.dimensions ||
               failed.tokens_embedded);

  std::string with_nulls = kelvo_test::fixture_text("protocol/collection_shard_result_failed.json");
  with_nulls.insert(with_nulls.size() - 1, R"(,"failureCause":null,"dimensions":null)");
  auto read = json::read<CollectionShardResult>(with_nulls);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, failed);

  kelvo_test::expect_refused<CollectionShardResult>(
      std::string(with_nulls).insert(1, R"("vectors":[],)"), ErrorKind::UnknownKey, "\"vectors\"");
}

TEST(CollectionShardHolding, RoundTripsWithAndWithoutItsSealedCopy) {
  const auto holding =
      kelvo_test::expect_golden<CollectionShardHolding>("protocol/collection_shard_holding.json");
  CollectionShardHolding alone = holding;
  alone.sealed_file_id.reset();
  const std::string written = json::write(alone);
  EXPECT_EQ(written.find("sealedFileId"), std::string::npos);
  EXPECT_EQ(kelvo_test::read_buffered<CollectionShardHolding>(written).value_or(holding), alone);
  kelvo_test::expect_refused<CollectionShardHolding>(
      kelvo_test::fixture_text("protocol/collection_shard_holding.json")
          .insert(1, R"("embedding":[],)"),
      ErrorKind::UnknownKey, "\"embedding\"");
}

}  // namespace
}  // namespace kelvo_agent_core::collection_embed_runner
