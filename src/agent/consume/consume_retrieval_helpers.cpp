#include "agent/consume/consume_retrieval_helpers.hpp"

#include <algorithm>

#include "agent_core/retrieval/retrieval.hpp"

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

}  // namespace kelvo_agent::consume
