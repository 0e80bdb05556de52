#include "agent/app_gateway/compat_models.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_value.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;

protocol::ConsumeModelsResponse models_listing() {
  protocol::ConsumeModelsResponse listing;
  listing.fit_basis = "fit";
  listing.trust_basis = "trust";
  listing.models = {
      {R"({"digest":"sha256:a","name":null,"displayName":"x","kind":"chat","pricing":{"p":1}})"},
      {R"({"digest":"sha256:e","kind":"embedding"})"},
      {R"({"digest":"sha256:b","kind":7,"displayName":"B","contextLength":4096})"},
  };
  listing.not_installed = {{R"({"digest":"sha256:c","availability":"cold"})"}};
  return listing;
}

TEST(CompatModels, ChatModelsOnlyInTheHubsOrderWithNullForWhatIsMissing) {
  auto listing = models_listing();
  const auto list = model_list_json(listing);
  const auto& data = list.at("data").as_array();
  ASSERT_EQ(data.size(), 3U);
  EXPECT_EQ(data[0].at("id"), "sha256:a");
  EXPECT_TRUE(data[0].at("name").is_null());
  EXPECT_EQ(data[1].at("name"), "B");
  EXPECT_EQ(data[1].at("context_length"), 4096);
  EXPECT_EQ(data[2].at("id"), "sha256:c");
  EXPECT_EQ(kelvo_support::json::write_sorted(data[2]),
            R"({"availability":"cold","context_length":null,"created":null,"id":"sha256:c",)"
            R"("kelvo":{"availability":"cold","digest":"sha256:c"},"name":null,"object":"model",)"
            R"("owned_by":"pool","pricing":null})");
  EXPECT_EQ(kelvo_support::json::write_sorted(list.at("kelvo")),
            R"({"autoAlias":null,"fitBasis":"fit","trustBasis":"trust"})");
  EXPECT_EQ(list.at("object"), "list");

  listing.auto_alias = protocol::ConsumeAutoAlias{.enabled = true, .pinned_digest = std::nullopt};
  EXPECT_EQ(kelvo_support::json::write_sorted(model_list_json(listing).at("kelvo").at("autoAlias")),
            R"({"enabled":true,"pinnedDigest":null})");
  EXPECT_TRUE(model_list_json(protocol::ConsumeModelsResponse{}).at("data").as_array().empty());
}

TEST(CompatModels, CollectionsShowOnlyWhatTheAppMayReadWithTheirCounts) {
  protocol::ConsumeCollectionsResponse listing;
  protocol::CollectionView shown;
  shown.collection_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  shown.name = "notes";
  shown.dimensions = 384;
  shown.state = "ready";
  shown.sources.resize(2);
  shown.sources[0].chunk_count = 3;
  auto hidden = shown;
  hidden.collection_id = *kelvo_support::Uuid::parse("21111111-2222-4333-8444-555555555555");
  listing.collections = {shown, hidden};
  const auto view = collections_view_json(
      listing, [&](const kelvo_support::Uuid& id) { return id == shown.collection_id; });
  EXPECT_EQ(kelvo_support::json::write_sorted(view),
            R"({"collections":[{"chunks":3,"collectionId":"11111111-2222-4333-8444-555555555555",)"
            R"("dimensions":384,"name":"notes","sources":2,"state":"ready"}],)"
            R"("schemaVersion":"kelvo.app-gateway/1","status":"ok",)"
            R"("visibility":"the owner's allow-list for this app; a collection not listed here is )"
            R"(refused by name on a chat that asks for it"})");
  const auto none = collections_view_json(listing, [](const kelvo_support::Uuid&) { return false; });
  EXPECT_TRUE(none.at("collections").as_array().empty());
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
