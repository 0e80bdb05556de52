#include "agent/consume/collection_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/json_record.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::collection_reader {
namespace {

namespace fs = std::filesystem;
using Kind = ShardReadError::Kind;

fs::path source_dir() {
  const char* dir = std::getenv("KELVO_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

// The shard files of the writer, made once per process.
const fs::path& written() {
  static kelvo_test::TempDir dir;
  static const bool made = [] {
    const auto finished = kelvo_test::run_process(
        "/usr/bin/python3",
        {"python3", (source_dir() / "tests/fixtures/collections/shard_writer.py").string(),
         dir.path().string()},
        {});
    return finished.status == 0;
  }();
  EXPECT_TRUE(made);
  return dir.path();
}

TEST(ShardRead, AcceptsWellFormedFilesAndKeepsTheirRegions) {
  auto good = Shard::read(written() / "good.shard");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->texts, "hello world");
  EXPECT_EQ(good->vectors, (std::vector<float>{1.0F, -2.5F, 0.25F, 3.0F}));
  EXPECT_EQ(good->header.dimensions, 2U);
  ASSERT_EQ(good->header.chunks.size(), 2U);
  EXPECT_EQ(good->header.chunks[1].text_offset, 5U);

  // Overlapping texts, white space and a CR around the header, and exactly the size bound.
  for (const char* name : {"overlapping_texts.shard", "header_crlf.shard", "at_bound.shard"}) {
    SCOPED_TRACE(name);
    auto read = Shard::read(written() / name);
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
  }
}

TEST(ShardRead, RefusesEachFaultWithItsKindAndSentence) {
  struct Case {
    const char* file;
    Kind kind;
    std::string message;  // empty: only the kind is checked
  };
  const std::vector<Case> cases = {
      {"above_bound.shard", Kind::TooLarge, "the shard file is 67108865 bytes, above the bound"},
      {"empty.shard", Kind::NoHeaderLines, "the shard file has no header lines"},
      {"magic_only.shard", Kind::NoHeaderLines, ""},
      {"header_unterminated.shard", Kind::NoHeaderLines, ""},
      {"magic_cr.shard", Kind::Magic, "the shard file's magic is \"kelvo.collection-shard/1\\r\""},
      {"version_other.shard", Kind::Version,
       "the shard file's version is \"kelvo.collection-shard/2\""},
      {"header_pretty.shard", Kind::Header, ""},
      {"header_extra_key.shard", Kind::Header, ""},
      {"header_no_source_chunks.shard", Kind::Header, ""},
      {"header_repeated_key.shard", Kind::Header, ""},
      {"chunk_table_before_length.shard", Kind::ChunkTable,
       "the shard file's chunk table points outside its texts"},
      {"chunk_offset_wraps.shard", Kind::ChunkTable, ""},
      {"vectors_short.shard", Kind::Length, ""},
      {"missing.shard", Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto read = Shard::read(written() / c.file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().which(), c.kind) << read.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
  auto extra = Shard::read(written() / "no_chunks_extra_byte.shard");
  ASSERT_FALSE(extra);
  const auto size = fs::file_size(written() / "no_chunks_extra_byte.shard");
  EXPECT_EQ(extra.error().kind(), "length");
  EXPECT_EQ(extra.error().message(), "the shard file is " + std::to_string(size) +
                                         " bytes but its header describes " +
                                         std::to_string(size - 1));
  auto missing = Shard::read(written() / "missing.shard");
  EXPECT_TRUE(missing.error().message().starts_with("the shard file could not be read: "));
}

// Retrieval reads the store on a worker the stop waits for: a FIFO at a shard's name, or a link
// to one, is refused at once, never waited on; a link to a shard file is read through.
TEST(ShardRead, ALinkIsFollowedAndAFifoIsRefusedWithoutWaiting) {
  kelvo_test::TempDir store;
  const fs::path fifo = store.path() / "fifo.shard";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path to_fifo = store.path() / "to-fifo.shard";
  fs::create_symlink(fifo, to_fifo);
  for (const fs::path& path : {fifo, to_fifo}) {
    SCOPED_TRACE(path.filename().string());
    auto read = Shard::read(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), "io");
    EXPECT_TRUE(read.error().message().starts_with("the shard file could not be read: "));
  }
  const fs::path link = store.path() / "link.shard";
  fs::create_symlink(written() / "good.shard", link);
  auto through = Shard::read(link);
  ASSERT_TRUE(through) << through.error().message();
  auto direct = Shard::read(written() / "good.shard");
  ASSERT_TRUE(direct);
  EXPECT_EQ(through->texts, direct->texts);
  EXPECT_EQ(through->vectors, direct->vectors);
}

TEST(HeldShards, KeepsReadyHoldersOfThisNodeAndSkipsNamesOutsideTheStore) {
  const std::string me = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string other = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  const std::string hex(64, 'f');
  auto holder = [](const std::string& node, const std::string& digest) {
    return R"({"nodeId":")" + node + R"(","shardFileSha256":")" + digest +
           R"(","shardFileBytes":1,"vectorsSha256":"v","heldAt":"h"})";
  };
  auto source = [](const char* id, const char* state, const std::string& holders) {
    return std::string(R"({"sourceId":")") + id + R"(","name":"s-)" + state + R"(","state":")" +
           state + R"(","sizeBytes":1,"shardCount":1,"shards":[{"shardIndex":3,"holders":[)" +
           holders + "]}]}";
  };
  auto collection = [](const char* id, const char* state, const std::string& sources) {
    return std::string(R"({"collectionId":")") + id + R"(","name":"c","embedderDigest":"e",)" +
           R"("chunkerDigest":"k","dimensions":2,"state":")" + state +
           R"(","createdAt":"t","sources":[)" + sources + "]}";
  };
  const char* c1 = "11111111-1111-4111-8111-111111111111";
  const char* s1 = "22222222-2222-4222-8222-222222222222";
  const std::string ready_holders =
      holder(me, "sha256:" + hex) + "," + holder(other, "sha256:" + hex) + "," + holder(me, hex) +
      "," + holder(me, "sha256:../../x") + "," + holder(me, "sha256:" + std::string(64, 'F')) +
      "," + holder(me, "sha256:" + hex);
  const std::string listing =
      R"({"schemaVersion":"kelvo.contracts/1","poolId":")" + std::string(c1) +
      R"(","generatedAt":"g","trustBasis":"t","collections":[)" +
      collection(
          c1, "ready",
          source(s1, "ready", ready_holders) + "," + source(s1, "building", holder(me, hex))) +
      "," + collection(c1, "Ready", source(s1, "ready", holder(me, hex))) + "]}";
  auto parsed =
      kelvo_support::json::read<kelvo_agent_core::protocol::ConsumeCollectionsResponse>(listing);
  ASSERT_TRUE(parsed) << parsed.error().to_string();

  const auto held = held_shards(*parsed, *kelvo_support::Uuid::parse(me), "/store");
  ASSERT_EQ(held.size(), 3U);  // a repeated holder entry stays repeated
  EXPECT_EQ(held[0].path, fs::path("/store") / (hex + ".shard"));
  EXPECT_EQ(held[0].shard_file_sha256, "sha256:" + hex);
  EXPECT_EQ(held[0].shard_index, 3U);
  EXPECT_EQ(held[0].source_name, "s-ready");
  EXPECT_EQ(held[1].shard_file_sha256, hex);
  EXPECT_EQ(held[1].path, held[0].path);
  EXPECT_EQ(held[2], held[0]);
}

}  // namespace
}  // namespace kelvo_agent::collection_reader
