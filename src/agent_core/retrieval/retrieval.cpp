#include "agent_core/retrieval/retrieval.hpp"


namespace kelvo_agent_core::retrieval {

namespace {

constexpr std::string_view kRetrievalInstruction =
    "Answer using the passages below, retrieved from the person's own knowledge collections. "
    "When you rely on a passage, cite it by its number, as [1]. If the passages do not answer "
    "the question, say so plainly instead of guessing.";
constexpr std::size_t kPassageCut = 1024;

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_on_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
  return text.substr(0, end);
}

}  // namespace

std::string retrieval_system_turn(std::span<const PassageText> passages) {
  std::string turn(kRetrievalInstruction);
  std::size_t number = 0;
  for (const PassageText& passage : passages) {
    ++number;
    turn.append("\n\n[");
    turn.append(std::to_string(number));
    turn.append("] from ");
    turn.append(passage.collection_name);
    turn.append(" \u203A ");
    turn.append(passage.source_name);
    turn.push_back('\n');
    turn.append(cut_on_boundary(passage.text, kPassageCut));
  }
  return turn;
}

std::string citations_summary(std::span<const std::string> collection_names,
                              std::uint64_t sources) {
  std::string names;
  for (std::size_t i = 0; i < collection_names.size(); ++i) {
    if (i > 0) names.append(", ");
    names.append(collection_names[i]);
  }
  return "answered with " + names + " (" + std::to_string(sources) +
         (sources == 1 ? " source)" : " sources)");
}

}  // namespace kelvo_agent_core::retrieval
