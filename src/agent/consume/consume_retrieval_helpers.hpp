#pragma once

// What ask-time retrieval hands on: its passages and citations, and the helpers that put them
// into a conversation, an answer's routing echo and a refusal.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "agent/consume/collection_reader.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent/consume/consume_routing.hpp"
#include "agent_core/chat_prompt/chat_prompt.hpp"
#include "agent_core/protocol/consume_citations.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"

namespace kelvo_agent::consume {

// A rendered prompt above this many bytes leaves no room for passages.
inline constexpr std::size_t kPromptBoundWithPassages = 65'536 - 5'120;

struct RetrievedPassage {
  std::string collection_name;
  std::string source_name;
  std::string text;
  friend bool operator==(const RetrievedPassage&, const RetrievedPassage&) = default;
};

struct Retrieval {
  std::vector<RetrievedPassage> passages;  // best first
  std::vector<kelvo_agent_core::protocol::LlmRunCitation> citations;  // one per passage
  std::vector<std::string> collections;  // as the caller named them
  std::uint64_t shards_read = 0;
  std::uint64_t vectors_compared = 0;
  std::uint64_t read_millis = 0;
  std::uint64_t search_millis = 0;
  std::uint64_t embed_millis = 0;
};

// The passages as a system turn in front of every given message.
std::vector<kelvo_agent_core::chat_prompt::ChatMessage> with_retrieval_turn(
    const std::vector<kelvo_agent_core::chat_prompt::ChatMessage>& messages,
    const Retrieval& retrieval);

void attach_citations(RoutingEcho& echo,
                      const kelvo_agent_core::protocol::ConsumeLlmRunCreateReceipt& run,
                      const Retrieval& retrieval);

CoreRefusal retrieval_length_refusal();

// A shard read for a search, with the path its refusals name.
struct KeptShard {
  collection_reader::HeldShard held;
  collection_reader::Shard shard;
};

// The ranked passages of a search, with the count of chunk vectors compared.
struct ShardSearch {
  std::vector<RetrievedPassage> passages;
  std::vector<kelvo_agent_core::protocol::LlmRunCitation> citations;
  std::uint64_t compared = 0;
};

// The four best chunks scoring at least 300, over every held chunk in shard order; a chunk
// whose vector does not fit the block is skipped, a ranked chunk whose text does not is refused.
std::expected<ShardSearch, CoreRefusal> search_kept_shards(std::span<const float> query,
                                                           const std::vector<KeptShard>& shards);

}  // namespace kelvo_agent::consume
