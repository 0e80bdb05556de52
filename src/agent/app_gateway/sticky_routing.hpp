#pragma once

// Which model answered a "pool/auto" conversation, remembered for an hour so the next turn of
// the same conversation stays with it. In memory only; one store per daemon, shared by the
// gateway and the engine door.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/chat_prompt/chat_prompt.hpp"

namespace kelvo_agent::app_gateway {

inline constexpr std::size_t kStickyEntries = 256;
inline constexpr std::chrono::seconds kStickyLifetime{3600};

class AutoStickyStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit AutoStickyStore(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The model of the longest remembered assistant-ended prefix; a first turn never locks.
  std::optional<std::string> recall(
      const std::vector<kelvo_agent_core::chat_prompt::ChatMessage>& conversation);
  // `conversation` as the request sent it; the answer becomes its last assistant turn.
  void remember(const std::vector<kelvo_agent_core::chat_prompt::ChatMessage>& conversation,
                std::string_view answer, std::string model);

  std::size_t size();

 private:
  struct Entry {
    std::string fingerprint;
    std::string model;
    std::chrono::steady_clock::time_point expires;
  };
  void sweep(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mutex_;
  // Oldest first.
  std::vector<Entry> entries_;
};

}  // namespace kelvo_agent::app_gateway
