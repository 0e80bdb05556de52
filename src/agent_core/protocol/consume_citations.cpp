#include "agent_core/protocol/consume_citations.hpp"

#include "support/crypto.hpp"
#include "support/digest.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::LlmRunCitation);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::LlmRunCitationView);

namespace kelvo_agent_core::protocol {

std::string llm_citation_binding_sha256(std::span<const LlmRunCitation> citations) {
  std::string text;
  kelvo_support::json::Writer w(text);
  w.begin_array();
  w.string("kelvo.llm-citation-binding/1");
  w.begin_array();
  std::uint64_t position = 0;
  for (const auto& citation : citations) {
    w.begin_array();
    w.unsigned_integer(++position);
    w.string(citation.collection_id.to_string());
    w.string(citation.source_id.to_string());
    w.unsigned_integer(citation.shard_index);
    w.unsigned_integer(citation.chunk_index);
    w.string(citation.chunk_sha256);
    w.unsigned_integer(citation.score_milli);
    w.end_array();
  }
  w.end_array();
  w.end_array();
  const auto digest = kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return kelvo_support::sha256_digest_text(digest);
}

}  // namespace kelvo_agent_core::protocol
