#pragma once

// The pure half of automatic model routing: what a conversation is about, which listed models
// may answer it, the ladder that ranks them, and the fingerprints that recognise a conversation
// continued.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/chat_prompt/chat_prompt.hpp"

namespace kelvo_agent_core::llm_routing {

using chat_prompt::ChatMessage;

inline constexpr std::string_view kTaskCode = "code";
inline constexpr std::string_view kTaskGeneral = "general";

// Exact and case-sensitive: "Code" is no task type.
std::optional<std::string> task_label(std::string_view word);

// "code" when the system and user turns, lower-cased, hold a code marker; else "general".
std::string classify_task(const std::vector<ChatMessage>& messages);

enum class Availability : std::uint8_t { Cold = 0, Warm = 1, Serving = 2 };

std::string_view availability_reason(Availability availability);

struct RankCandidate {
  std::string digest;
  std::optional<std::uint64_t> completion_price;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::vector<std::string>> capabilities;
  std::uint64_t settled_runs = 0;
  Availability availability = Availability::Cold;

  friend bool operator==(const RankCandidate&, const RankCandidate&) = default;
};

// `entry` is one model of the listing as compact JSON text; none when it may not answer.
std::optional<RankCandidate> candidate_of(std::string_view entry, std::string_view task_type);

struct RankedWinner {
  std::string digest;
  std::vector<std::string> reasons;
};

// None only for an empty list.
std::optional<RankedWinner> rank_for_task(std::vector<RankCandidate> candidates,
                                          std::string_view task_type);

std::string conversation_fingerprint(const std::vector<ChatMessage>& messages);

// The fingerprints of the prefixes that end on an assistant turn, longest first, at most 8.
std::vector<std::string> conversation_prefix_fingerprints(const std::vector<ChatMessage>& messages);

}  // namespace kelvo_agent_core::llm_routing
