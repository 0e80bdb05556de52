#include "agent/app_gateway/sticky_routing.hpp"

#include <algorithm>
#include <utility>

#include "agent_core/llm_routing/llm_routing.hpp"

namespace kelvo_agent::app_gateway {

namespace routing = kelvo_agent_core::llm_routing;
using kelvo_agent_core::chat_prompt::ChatMessage;
using kelvo_agent_core::chat_prompt::ChatRole;

AutoStickyStore::AutoStickyStore(Clock clock) : clock_(std::move(clock)) {}

void AutoStickyStore::sweep(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [now](const Entry& entry) { return entry.expires <= now; });
}

std::optional<std::string> AutoStickyStore::recall(const std::vector<ChatMessage>& conversation) {
  const auto candidates = routing::conversation_prefix_fingerprints(conversation);
  if (candidates.empty()) return std::nullopt;
  const std::scoped_lock lock(mutex_);
  sweep(clock_());
  for (const auto& fingerprint : candidates) {
    const auto found = std::ranges::find(entries_, fingerprint, &Entry::fingerprint);
    if (found != entries_.end()) return found->model;
  }
  return std::nullopt;
}

void AutoStickyStore::remember(const std::vector<ChatMessage>& conversation,
                               std::string_view answer, std::string model) {
  auto answered = conversation;
  answered.push_back(ChatMessage{ChatRole::Assistant, std::string(answer)});
  auto fingerprint = routing::conversation_fingerprint(answered);
  const std::scoped_lock lock(mutex_);
  const auto now = clock_();
  sweep(now);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.fingerprint == fingerprint; });
  entries_.push_back(Entry{std::move(fingerprint), std::move(model), now + kStickyLifetime});
  if (entries_.size() > kStickyEntries) {
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kStickyEntries));
  }
}

std::size_t AutoStickyStore::size() {
  const std::scoped_lock lock(mutex_);
  return entries_.size();
}

}  // namespace kelvo_agent::app_gateway
