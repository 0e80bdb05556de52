#include "agent_core/protocol/mesh.hpp"

#include <gtest/gtest.h>

#include <string>

#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_test::expect_golden;
using kelvo_test::read_error;
using kelvo_test::read_or_fail;

TEST(Mesh, GoldenFixturesRoundTrip) {
  const auto full = expect_golden<MeshDirectory>("protocol/mesh_directory_full.json");
  ASSERT_EQ(full.peers.size(), 2u);
  EXPECT_EQ(full.peers[0].candidates[0].hub_confirmed, false);
  EXPECT_FALSE(full.peers[0].candidates[1].hub_confirmed.has_value());
  EXPECT_FALSE(full.peers[1].node_id || full.peers[1].citizenship);
  ASSERT_TRUE(full.relay.has_value());
  EXPECT_EQ(full.relay->budget_bytes, UINT64_MAX);
  const auto bare = expect_golden<MeshDirectory>("protocol/mesh_directory_minimal.json");
  EXPECT_FALSE(bare.relay.has_value());
}

TEST(Mesh, CandidateWriterLeavesOutOnlyAnUnknownConfirmation) {
  EXPECT_EQ(json::write(MeshCandidate{"a", "b", std::nullopt}), R"({"address":"a","basis":"b"})");
  EXPECT_EQ(json::write(MeshCandidate{"a", "b", false}),
            R"({"address":"a","basis":"b","hubConfirmed":false})");
  EXPECT_EQ(read_or_fail<MeshCandidate>(R"({"address":"","basis":"","extra":[1]})"),
            (MeshCandidate{"", "", std::nullopt}));
}

TEST(Mesh, FormsOnlyAreChecked) {
  EXPECT_EQ(read_or_fail<MeshDirectory>(R"({"enabled":true,"peers":[],"relay":null})").relay,
            std::nullopt);
  EXPECT_EQ(
      read_or_fail<MeshRelayGrant>(R"({"state":"?","budgetBytes":1,"usedBytes":2})").used_bytes,
      2u);
  struct Case {
    std::string error;
    const char* names;
  };
  const Case cases[] = {
      {read_error<MeshDirectory>(R"({"enabled":true})"), "peers"},
      {read_error<MeshDirectory>(R"({"enabled":null,"peers":[]})"), "enabled"},
      {read_error<MeshDirectory>(
           R"({"enabled":true,"peers":[{"endpointId":"e","candidates":[],"hubTunnel":true,"nodeId":"n"}]})"),
       "peers[0].nodeId"},
      {read_error<MeshDirectory>(
           R"({"enabled":true,"peers":[{"endpointId":"e","candidates":[]}]})"),
       "hubTunnel"},
      {read_error<MeshDirectory>(
           R"({"enabled":true,"peers":[],"relay":{"state":"s","budgetBytes":-1,"usedBytes":0}})"),
       "relay.budgetBytes"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.names), std::string::npos) << c.error;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
