#pragma once

// The chunks a chat run cites, as the node sends them and as the hub shows them back, and the
// digest that binds a run to its citations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct LlmRunCitation {
  kelvo_support::Uuid collection_id;
  kelvo_support::Uuid source_id;
  std::uint32_t shard_index = 0;
  std::uint32_t chunk_index = 0;
  std::string chunk_sha256;
  std::uint32_t score_milli = 0;

  friend bool operator==(const LlmRunCitation&, const LlmRunCitation&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmRunCitation;
    return record<R>("LlmRunCitation", UnknownKeys::Refuse,
                     required("collectionId", &R::collection_id),
                     required("sourceId", &R::source_id), required("shardIndex", &R::shard_index),
                     required("chunkIndex", &R::chunk_index),
                     required("chunkSha256", &R::chunk_sha256),
                     required("scoreMilli", &R::score_milli));
  }
};

// The six citation keys stand beside "rank" and the names in one object.
struct LlmRunCitationView {
  std::uint32_t rank = 0;
  std::optional<std::string> collection_name;
  std::optional<std::string> source_name;
  kelvo_support::Uuid collection_id;
  kelvo_support::Uuid source_id;
  std::uint32_t shard_index = 0;
  std::uint32_t chunk_index = 0;
  std::string chunk_sha256;
  std::uint32_t score_milli = 0;

  LlmRunCitation citation() const {
    return {collection_id, source_id, shard_index, chunk_index, chunk_sha256, score_milli};
  }

  friend bool operator==(const LlmRunCitationView&, const LlmRunCitationView&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmRunCitationView;
    return record<R>("LlmRunCitationView", UnknownKeys::Ignore, required("rank", &R::rank),
                     optional("collectionName", &R::collection_name, WhenNone::Null),
                     optional("sourceName", &R::source_name, WhenNone::Null),
                     required("collectionId", &R::collection_id),
                     required("sourceId", &R::source_id), required("shardIndex", &R::shard_index),
                     required("chunkIndex", &R::chunk_index),
                     required("chunkSha256", &R::chunk_sha256),
                     required("scoreMilli", &R::score_milli));
  }
};

// "sha256:" and the hex SHA-256 of the compact binding array: the tag, then one array per
// citation led by its 1-based position, so the order of the list is bound.
std::string llm_citation_binding_sha256(std::span<const LlmRunCitation> citations);

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::LlmRunCitation);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::LlmRunCitationView);
