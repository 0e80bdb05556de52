#include "agent_core/protocol/capacity_offer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "golden.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_test::expect_golden;
using kelvo_test::fixture_text;

TEST(CapacityOffer, GoldenFixturesRoundTrip) {
  const auto full = expect_golden<CapacityOffer>("protocol/capacity_offer_full.json");
  ASSERT_EQ(full.leases.size(), 1u);
  EXPECT_EQ(full.leases[0].kind, "wasm-batch");
  expect_golden<CapacityOffer>("protocol/capacity_offer_minimal.json");
}

TEST(CapacityOffer, UnsensedAmountsAreNullAndNoKeyIsLeftOut) {
  // The default offer is what a node with nothing sensed and nothing in hand writes.
  const CapacityOffer offer;
  EXPECT_EQ(json::write(offer), fixture_text("protocol/capacity_offer_minimal.json"));

  CapacityOffer partly;
  partly.sensed_at = "2026-12-14T05:20:00Z";
  partly.categories.gpu.idle = 2;
  EXPECT_EQ(json::write(partly.categories.gpu), R"({"idle":2,"freeVramBytes":null})");

  const boost::json::value value = json::to_value(partly);
  EXPECT_EQ(value.at("schemaVersion").as_string(), kCapacityOfferTag);
  EXPECT_TRUE(value.at("leases").as_array().empty());
  EXPECT_TRUE(value.at("categories").at("cpu").at("idleCores").is_null());
  EXPECT_EQ(json::write_value(value), json::write(partly));
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
