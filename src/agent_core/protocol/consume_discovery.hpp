#pragma once

// What the node asks before it spends pool capacity: the pool view, the model listing and the
// collections. The hub's own shapes (pool, node and model entries) stay raw JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/consume_collections.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct ConsumePoolResponse {
  std::string schema_version;
  kelvo_support::Uuid pool_id;
  std::string generated_at;
  RawJson pool;
  std::vector<RawJson> nodes;
  RawJson storage;
  std::optional<RawJson> limits;
  RawJson labels;
  std::optional<RawJson> availability;
  std::optional<std::string> citizenship;

  friend bool operator==(const ConsumePoolResponse&, const ConsumePoolResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumePoolResponse;
    return with_short_array_form(record<R>(
        "ConsumePoolResponse", UnknownKeys::Ignore, required("schemaVersion", &R::schema_version),
        required("poolId", &R::pool_id), required("generatedAt", &R::generated_at),
        required("pool", &R::pool), defaulted("nodes", &R::nodes),
        defaulted("storage", &R::storage), optional("limits", &R::limits, WhenNone::Omit),
        required("labels", &R::labels),
        optional("availability", &R::availability, WhenNone::Omit),
        optional("citizenship", &R::citizenship, WhenNone::Omit)));
  }
};

// The owner's settings for the alias "pool/auto".
struct ConsumeAutoAlias {
  bool enabled = false;
  std::optional<std::string> pinned_digest;

  friend bool operator==(const ConsumeAutoAlias&, const ConsumeAutoAlias&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeAutoAlias;
    return with_short_array_form(
        record<R>("ConsumeAutoAlias", UnknownKeys::Ignore, required("enabled", &R::enabled),
                  optional("pinnedDigest", &R::pinned_digest, WhenNone::Omit)));
  }
};

// One collection as the model listing names it.
struct ConsumeCollectionSummary {
  kelvo_support::Uuid collection_id;
  std::string name;
  std::uint32_t dimensions = 0;
  std::uint32_t sources = 0;
  std::uint32_t chunks = 0;
  std::string state;
  bool yours = false;

  friend bool operator==(const ConsumeCollectionSummary&,
                         const ConsumeCollectionSummary&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionSummary;
    return with_short_array_form(record<R>(
        "ConsumeCollectionSummary", UnknownKeys::Ignore,
        required("collectionId", &R::collection_id), required("name", &R::name),
        required("dimensions", &R::dimensions), required("sources", &R::sources),
        required("chunks", &R::chunks), required("state", &R::state),
        required("yours", &R::yours)));
  }
};

struct ConsumeModelsResponse {
  std::string schema_version;
  kelvo_support::Uuid pool_id;
  std::string generated_at;
  std::uint32_t candidate_count = 0;
  std::string fit_basis;
  std::string trust_basis;
  std::vector<RawJson> models;
  std::vector<RawJson> not_installed;
  std::optional<ConsumeAutoAlias> auto_alias;
  std::vector<ConsumeCollectionSummary> collections;

  friend bool operator==(const ConsumeModelsResponse&, const ConsumeModelsResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeModelsResponse;
    return with_short_array_form(record<R>(
        "ConsumeModelsResponse", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("poolId", &R::pool_id),
        required("generatedAt", &R::generated_at),
        required("candidateCount", &R::candidate_count), required("fitBasis", &R::fit_basis),
        required("trustBasis", &R::trust_basis), required("models", &R::models),
        defaulted("notInstalled", &R::not_installed),
        optional("autoAlias", &R::auto_alias, WhenNone::Omit),
        defaulted("collections", &R::collections)));
  }
};

struct ConsumeCollectionsResponse {
  std::string schema_version;
  kelvo_support::Uuid pool_id;
  std::string generated_at;
  std::vector<CollectionView> collections;
  std::string trust_basis;

  friend bool operator==(const ConsumeCollectionsResponse&,
                         const ConsumeCollectionsResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCollectionsResponse;
    return with_short_array_form(record<R>(
        "ConsumeCollectionsResponse", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("poolId", &R::pool_id),
        required("generatedAt", &R::generated_at), defaulted("collections", &R::collections),
        required("trustBasis", &R::trust_basis)));
  }
};

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumePoolResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeAutoAlias);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionSummary);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeModelsResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCollectionsResponse);
