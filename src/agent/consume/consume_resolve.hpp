#pragma once

// Turning what a caller named into the digest of one model the pool serves, against the hub's
// live listing. Nothing is cached: every resolution reads the listing afresh.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consume/consume_routing.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent_core/chat_prompt/chat_prompt.hpp"
#include "agent_core/protocol/raw_json.hpp"

namespace kelvo_agent::consume {

struct ChatModelChoice {
  std::string digest;
  std::string prompt_format;
  friend bool operator==(const ChatModelChoice&, const ChatModelChoice&) = default;
};

struct EmbeddingModelChoice {
  std::string digest;
  std::optional<std::uint32_t> length;
  friend bool operator==(const EmbeddingModelChoice&, const EmbeddingModelChoice&) = default;
};

// A digest is taken as asked even when the listing does not show it; any other text is a
// catalogue id first, then a name that exactly one entry carries.
std::expected<ChatModelChoice, CoreRefusal> choose_chat_model(
    const std::vector<kelvo_agent_core::protocol::RawJson>& models, std::string_view requested);

std::expected<EmbeddingModelChoice, CoreRefusal> accept_embedding_entry(
    const kelvo_agent_core::protocol::RawJson& entry);

// No name, or "pool/auto", takes the one embedding model; a digest the listing lacks is taken
// as asked, with no width.
std::expected<EmbeddingModelChoice, CoreRefusal> choose_embedding_model(
    const std::vector<kelvo_agent_core::protocol::RawJson>& models,
    const std::optional<std::string>& requested);

struct SettledTask {
  std::string label;
  std::string basis;
  friend bool operator==(const SettledTask&, const SettledTask&) = default;
};

// What "pool/auto" settles before it reads the listing: no node pin, and the task label.
std::expected<SettledTask, CoreRefusal> settle_auto_task(
    const std::vector<kelvo_agent_core::chat_prompt::ChatMessage>& conversation,
    const std::optional<std::string>& task_type, const std::optional<std::string>& pinned_node);

Core<ChatModelChoice> resolve_model_core(const control::HubAccess& hub, std::string requested);

// A node pin is refused before the listing is read.
Core<AutoRouteDecision> resolve_auto_core(
    const control::HubAccess& hub,
    std::vector<kelvo_agent_core::chat_prompt::ChatMessage> conversation,
    std::optional<std::string> task_type, std::optional<std::string> pinned_node,
    std::optional<std::string> sticky_digest);

}  // namespace kelvo_agent::consume
