#include "agent/consume/consume_retrieval_helpers.hpp"

#include <algorithm>

#include "agent_core/retrieval/retrieval.hpp"
#include "support/text.hpp"

namespace kelvo_agent::consume {

std::vector<kelvo_agent_core::chat_prompt::ChatMessage> with_retrieval_turn(
    const std::vector<kelvo_agent_core::chat_prompt::ChatMessage>& messages,
    const Retrieval& retrieval) {
  std::vector<kelvo_agent_core::retrieval::PassageText> texts;
  texts.reserve(retrieval.passages.size());
  for (const RetrievedPassage& passage : retrieval.passages) {
    texts.push_back({passage.collection_name, passage.source_name, passage.text});
  }
  std::vector<kelvo_agent_core::chat_prompt::ChatMessage> out;
  out.reserve(messages.size() + 1);
  out.push_back({kelvo_agent_core::chat_prompt::ChatRole::System,
                 kelvo_agent_core::retrieval::retrieval_system_turn(texts)});
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

void attach_citations(RoutingEcho& echo,
                      const kelvo_agent_core::protocol::ConsumeLlmRunCreateReceipt& run,
                      const Retrieval& retrieval) {
  echo.citations = run.citations;
  std::vector<kelvo_support::Uuid> sources;
  for (const auto& view : run.citations) {
    if (std::ranges::find(sources, view.source_id) == sources.end()) {
      sources.push_back(view.source_id);
    }
  }
  echo.citations_summary =
      kelvo_agent_core::retrieval::citations_summary(retrieval.collections, sources.size());
}

CoreRefusal retrieval_length_refusal() {
  return CoreRefusal::with_cause(
      "prompt_too_long_with_collections",
      "the rendered prompt plus 5120 bytes of passages would exceed the 65536-byte bound; shorten "
      "the question or drop the collections");
}

std::expected<ShardSearch, CoreRefusal> search_kept_shards(std::span<const float> query,
                                                           const std::vector<KeptShard>& shards) {
  constexpr std::size_t kPassagesKept = 4;
  constexpr std::uint32_t kScoreFloor = 300;
  using kelvo_agent_core::retrieval::ChunkKey;
  kelvo_agent_core::retrieval::TopK<ChunkKey> best(kPassagesKept, kScoreFloor);
  ShardSearch search;
  for (std::size_t position = 0; position < shards.size(); ++position) {
    const auto& shard = shards[position].shard;
    const std::size_t width = shard.header.dimensions;
    const std::size_t chunks = shard.header.chunks.size();
    for (std::size_t j = 0; j < chunks; ++j) {
      // Overflow or a short block leaves the chunk out rather than reading past the block.
      if (width != 0 && j > shard.vectors.size() / width) continue;
      const std::size_t start = j * width;
      if (start > shard.vectors.size() || width > shard.vectors.size() - start) continue;
      const std::span<const float> vector(shard.vectors.data() + start, width);
      const auto score = kelvo_agent_core::retrieval::cosine_milli(query, vector);
      ++search.compared;
      if (score) best.offer(ChunkKey{position, j}, *score);
    }
  }
  for (const auto& [key, score] : best.entries()) {
    const KeptShard& kept = shards[key.shard];
    const auto& entry = kept.shard.header.chunks[key.chunk];
    const std::string& texts = kept.shard.texts;
    const bool fits = entry.text_offset <= texts.size() &&
                      entry.text_length <= texts.size() - entry.text_offset;
    const std::string_view text =
        fits ? std::string_view(texts).substr(static_cast<std::size_t>(entry.text_offset),
                                              static_cast<std::size_t>(entry.text_length))
             : std::string_view();
    if (!fits || !kelvo_support::text::valid_utf8(text)) {
      return std::unexpected(CoreRefusal::with_cause(
          "retrieval_shard_unreadable",
          kept.held.path.string() + ": a ranked chunk's text is not UTF-8"));
    }
    search.passages.push_back({kept.held.collection_name, kept.held.source_name, std::string(text)});
    search.citations.push_back({kept.held.collection_id, kept.held.source_id,
                                kept.held.shard_index, entry.index, entry.sha256, score});
  }
  return search;
}

}  // namespace kelvo_agent::consume
