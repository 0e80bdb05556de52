#include "agent_core/protocol/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "golden.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_support::Timestamp;
using kelvo_support::Uuid;
using kelvo_test::expect_golden;
using kelvo_test::fixture_text;

TEST(Heartbeat, GoldenFixturesRoundTrip) {
  const auto full = expect_golden<NodeHeartbeat>("protocol/node_heartbeat_full.json");
  ASSERT_TRUE(full.lan_neighbors.has_value());
  EXPECT_TRUE(full.lan_neighbors->empty());
  ASSERT_TRUE(full.offer.has_value());
  EXPECT_EQ(full.offer->schema_version, kCapacityOfferTag);
  EXPECT_EQ(full.schema_version, kContractTag);
  const auto minimal = expect_golden<NodeHeartbeat>("protocol/node_heartbeat_minimal.json");
  EXPECT_FALSE(minimal.lan_neighbors || minimal.mesh || minimal.attestation || minimal.offer ||
               minimal.agent_handles || minimal.engine_models || minimal.lan_endpoint_id);

  const auto caps = expect_golden<CapabilityVector>("protocol/capability_vector_full.json");
  EXPECT_EQ(caps.runtimes.size(), 3u);
  EXPECT_EQ(caps.accelerators[0].vendor, AcceleratorVendor::Nvidia);
  expect_golden<CapabilityVector>("protocol/capability_vector_minimal.json");
}

TEST(Heartbeat, OneShotBeatHoldsExactlyTheEightRequiredKeys) {
  NodeHeartbeat beat;
  beat.node_id = *Uuid::parse("5F0C2D1E8B7A4C6D9E8F1A2B3C4D5E6F");
  beat.session_id = *Uuid::parse("c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f");
  beat.observed_at = *Timestamp::parse_rfc3339("2026-12-14T05:40:00Z");
  beat.available_until = Timestamp::from_unix(beat.observed_at.unix_seconds() + 300);
  beat.capabilities.os = OperatingSystem::Macos;
  beat.capabilities.architecture = Architecture::Aarch64;
  beat.agent_version = "0.9.3";
  EXPECT_EQ(json::write(beat), fixture_text("protocol/node_heartbeat_minimal.json"));
}

TEST(Heartbeat, PresentEmptyListsAreWrittenAndAbsentOnesLeftOut) {
  NodeHeartbeat beat;
  const std::string bare = json::write(beat);
  EXPECT_EQ(bare.find("lanNeighbors"), std::string::npos);
  EXPECT_EQ(bare.find("null"), std::string::npos);
  beat.lan_neighbors.emplace();
  beat.agent_handles.emplace();
  beat.engine_models.emplace();
  const std::string lists = json::write(beat);
  for (const char* key : {"lanNeighbors", "agentHandles", "engineModels"}) {
    EXPECT_NE(lists.find("\"" + std::string(key) + "\":[]"), std::string::npos) << key;
  }
}

TEST(Heartbeat, CapabilityValueMatchesTheCompactWriter) {
  auto caps = kelvo_test::read_or_fail<CapabilityVector>(
      fixture_text("protocol/capability_vector_full.json"));
  const boost::json::value value = json::to_value(caps);
  EXPECT_EQ(value.at("runtimes").as_array().back().as_string(), "native-approved");
  EXPECT_EQ(json::write_value(value), json::write(caps));

  caps.storage_budget_bytes.reset();
  caps.storage_used_bytes.reset();
  const std::string text = json::write(caps);
  EXPECT_EQ(text.find("storageBudgetBytes"), std::string::npos);
  EXPECT_EQ(text.find("storageUsedBytes"), std::string::npos);
  EXPECT_TRUE(text.ends_with(
      R"("certifiedRunnerDigests":["sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"]})"));
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
