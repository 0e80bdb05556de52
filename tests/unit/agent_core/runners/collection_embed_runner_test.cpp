#include "agent_core/runners/collection_embed_runner.hpp"

#include <gtest/gtest.h>

#include "unit/agent_core/protocol/golden.hpp"
#include "unit/agent_core/protocol/record_checks.hpp"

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
      std::string(with_nulls).insert(1, R"("vectors":[],)"), ErrorKind::UnknownKey, "`vectors`");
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
      ErrorKind::UnknownKey, "`embedding`");
}

TEST(ShardHeader, RoundTripsFromItsLine) {
  const std::string line = kelvo_test::fixture_text("protocol/collection_shard_header.json");
  const auto header =
      kelvo_test::expect_golden<ShardHeader>("protocol/collection_shard_header.json");
  ASSERT_EQ(header.chunks.size(), 2u);
  EXPECT_EQ(header.chunks[1].text_length, UINT64_MAX);
  EXPECT_EQ(header.chunks[1].index, UINT32_MAX);
  // The line may carry white space around its object, a carriage return before the line feed
  // included.
  auto spaced = json::read<ShardHeader>(" " + line + " \r");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().to_string();
  EXPECT_EQ(*spaced, header);
}

TEST(ShardHeader, RefusesAnythingButItsThirteenKeys) {
  const std::string line = kelvo_test::fixture_text("protocol/collection_shard_header.json");
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = line;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string without_chunks = line.substr(0, line.find(R"(,"chunks":)")) + "}";
  struct Case {
    std::string name;
    std::string text;
    ErrorKind kind;
    std::string_view part;
  };
  const std::vector<Case> cases{
      {"no chunks", without_chunks, ErrorKind::MissingKey, "`chunks`"},
      {"no dimensions", replaced(R"(,"dimensions":768)", ""), ErrorKind::MissingKey,
       "`dimensions`"},
      {"dimensions as null", replaced(R"("dimensions":768)", R"("dimensions":null)"),
       ErrorKind::Type, "dimensions"},
      {"dimensions twice", replaced(R"("dimensions":768)", R"("dimensions":768,"dimensions":768)"),
       ErrorKind::DuplicateKey, "`dimensions`"},
      {"a receipt key", replaced(R"("dimensions":768)", R"("dimensions":768,"shardChunks":2)"),
       ErrorKind::UnknownKey, "`shardChunks`"},
      {"a vector inside a chunk", replaced(R"({"index":12,)", R"({"index":12,"vector":[],)"),
       ErrorKind::UnknownKey, "chunks[0]"},
      {"a chunk without its text length", replaced(R"(,"textLength":2048)", ""),
       ErrorKind::MissingKey, "chunks[0]"},
      {"a negative text offset", replaced(R"("textOffset":0)", R"("textOffset":-1)"),
       ErrorKind::Type, "chunks[0].textOffset"},
      {"a collection id that is no UUID",
       replaced("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "collection-one"), ErrorKind::InvalidValue,
       "collectionId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::expect_refused<ShardHeader>(c.text, c.kind, c.part);
  }
}

TEST(NotAnEmbedderSentence, NamesTheKindAsGiven) {
  EXPECT_EQ(not_an_embedder_sentence("chat"), "that model is a chat model, not one that embeds");
  EXPECT_EQ(not_an_embedder_sentence("re\"rank"),
            "that model is a re\"rank model, not one that embeds");
}

}  // namespace
}  // namespace kelvo_agent_core::collection_embed_runner
