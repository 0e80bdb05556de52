#include "agent_core/protocol/heartbeat_receipt.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

#include "golden.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_test::expect_golden;
using kelvo_test::fixture_text;
using kelvo_test::read_error;
using kelvo_test::read_or_fail;

constexpr const char* kOptionalKeys[] = {
    "lanPeers",
    "diskBenchmarkRequested",
    "claimRequested",
    "sealedFetches",
    "sealedReleases",
    "sealedReconstructions",
    "sealedReannounceRequested",
    "lanEndpoint",
    "sealedCiphertextUploads",
    "mesh",
    "attestationChallenge",
    "agentDirectory",
    "bots",
    "poolEngineModels",
    "collectionReleases",
    "toolDirectory",
};

TEST(HeartbeatReceipt, AnswerWithAllTwentyKeysReads) {
  const auto full = expect_golden<HeartbeatReceipt>("protocol/heartbeat_receipt_full.json");
  EXPECT_EQ(full.status, AcceptedStatus::Renewed);
  EXPECT_EQ(full.available_until, *kelvo_support::Timestamp::parse_rfc3339("2026-12-14T05:42:00Z"));
  EXPECT_EQ(full.claim_requested, false);
  EXPECT_EQ(full.disk_benchmark_requested, true);
  ASSERT_TRUE(full.pool_engine_models && full.pool_engine_models->size() == 2);
  EXPECT_EQ((*full.pool_engine_models)[0].offered_at, "not a time");
  EXPECT_EQ((*full.pool_engine_models)[0].models[1].inference_location.text, "unverified");
  ASSERT_TRUE(full.collection_releases.has_value());
  EXPECT_EQ((*full.collection_releases)[0].shard_index, UINT32_MAX);
  ASSERT_TRUE(full.bots.has_value());
  EXPECT_EQ(full.bots->size(), 2u);

  const auto value = boost::json::parse(fixture_text("protocol/heartbeat_receipt_full.json"));
  EXPECT_EQ(value.as_object().size(), 20u);
  const auto minimal = expect_golden<HeartbeatReceipt>("protocol/heartbeat_receipt_minimal.json");
  EXPECT_FALSE(minimal.lan_peers || minimal.claim_requested || minimal.sealed_fetches ||
               minimal.mesh || minimal.bots || minimal.tool_directory ||
               minimal.collection_releases || minimal.attestation_challenge);
}

TEST(HeartbeatReceipt, NullOptionalKeysReadAsNoneAndEmptyListsStayEmpty) {
  boost::json::object nulls =
      boost::json::parse(fixture_text("protocol/heartbeat_receipt_minimal.json")).as_object();
  for (const char* key : kOptionalKeys) nulls[key] = nullptr;
  nulls["futureKey"] = boost::json::parse(R"({"deep":[1,{"x":null}]})");
  EXPECT_EQ(
      read_or_fail<HeartbeatReceipt>(json::write_value(nulls)),
      read_or_fail<HeartbeatReceipt>(fixture_text("protocol/heartbeat_receipt_minimal.json")));

  const auto empty = read_or_fail<HeartbeatReceipt>(
      R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","receivedAt":"2026-12-14T05:40:00Z",)"
      R"("availableUntil":"2026-12-14T05:42:00Z","bots":[],"collectionReleases":[]})");
  ASSERT_TRUE(empty.bots.has_value());
  EXPECT_TRUE(empty.bots->empty());
  ASSERT_TRUE(empty.collection_releases.has_value());
  EXPECT_TRUE(empty.collection_releases->empty());
}

TEST(HeartbeatReceipt, MalformedElementFailsTheWholeAnswerAndNamesTheKey) {
  using Edit = std::function<void(boost::json::object&)>;
  struct Case {
    Edit edit;
    const char* names;
  };
  const auto at = [](boost::json::object& o, const char* key,
                     std::size_t i) -> boost::json::object& {
    return o[key].as_array()[i].as_object();
  };
  const Case cases[] = {
      {[&](auto& o) { at(o, "sealedFetches", 0).erase("blake3Hash"); }, "sealedFetches[0]"},
      {[&](auto& o) { at(o, "sealedReleases", 0)["index"] = 4294967296u; },
       "sealedReleases[0].index"},
      {[&](auto& o) { at(o, "sealedReconstructions", 0)["sources"].as_array()[1] = "x"; },
       "sealedReconstructions[0].sources[1]"},
      {[&](auto& o) { at(o, "sealedCiphertextUploads", 0)["fileId"] = "file-9"; },
       "sealedCiphertextUploads[0].fileId"},
      {[&](auto& o) { at(o, "bots", 1)["maxAnswerTokens"] = 4294967296u; },
       "bots[1].maxAnswerTokens"},
      {[&](auto& o) { at(o, "toolDirectory", 0)["grantedTo"] = nullptr; },
       "toolDirectory[0].grantedTo"},
      {[&](auto& o) { at(o, "agentDirectory", 0).erase("handles"); }, "agentDirectory[0]"},
      {[&](auto& o) {
         at(o, "poolEngineModels", 0)["models"].as_array()[0].as_object()["inferenceLocation"] =
             nullptr;
       },
       "poolEngineModels[0].models[0].inferenceLocation"},
      {[&](auto& o) { at(o, "collectionReleases", 0)["shardIndex"] = 4294967296u; },
       "collectionReleases[0].shardIndex"},
      {[&](auto& o) { o["mesh"].as_object().erase("peers"); }, "mesh"},
      {[&](auto& o) { o["lanPeers"].as_array().emplace_back(7); }, "lanPeers[2]"},
      {[&](auto& o) { o["claimRequested"] = "yes"; }, "claimRequested"},
      {[&](auto& o) { o["status"] = "ok"; }, "status"},
      {[&](auto& o) { o["receivedAt"] = nullptr; }, "receivedAt"},
      {[&](auto& o) { o.erase("receivedAt"); }, "receivedAt"},
  };
  const boost::json::object base =
      boost::json::parse(fixture_text("protocol/heartbeat_receipt_full.json")).as_object();
  for (const auto& c : cases) {
    boost::json::object edited = base;
    c.edit(edited);
    const std::string error = read_error<HeartbeatReceipt>(json::write_value(edited));
    EXPECT_NE(error, "") << c.names;
    EXPECT_NE(error.find(c.names), std::string::npos) << c.names << " -> " << error;
  }
}

TEST(HeartbeatReceipt, TypeErrorsNameTheRecord) {
  const std::string base = fixture_text("protocol/heartbeat_receipt_minimal.json");
  EXPECT_NE(read_error<HeartbeatReceipt>("[]").find("struct HeartbeatReceipt"), std::string::npos);
  std::string releases = base;
  releases.insert(releases.size() - 1, R"(,"collectionReleases":[1],"poolEngineModels":[])");
  EXPECT_NE(read_error<HeartbeatReceipt>(releases).find("struct CollectionRelease"),
            std::string::npos);
}

TEST(HeartbeatReceipt, ReleaseNamesOnlyAHexShardFile) {
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Case {
    std::string digest;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"sha256:" + hex, hex + ".shard"},
      {hex, hex + ".shard"},
      {"sha256:sha256:abc", "abc.shard"},
      {"ABCdef0", "ABCdef0.shard"},
      {"sha256:", std::nullopt},
      {"", std::nullopt},
      {"sha256:../" + hex, std::nullopt},
      {"sha256:ab/cd", std::nullopt},
      {"sha256:" + hex + ".shard", std::nullopt},
      {"SHA256:" + hex, std::nullopt},
      {" sha256:" + hex, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collection_release_file_name(c.digest), c.name) << c.digest;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
