#pragma once

// Chat runs at the hub: preparing a chat (sealed to verified serving nodes unless the caller
// asked hub-readable), starting it under a fresh idempotency key, and polling its answer, which
// for a sealed run is opened here and verified once the run is done.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_prepared.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"

namespace kelvo_agent::consume {

struct ChatRequest {
  std::string model_digest;
  std::string prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> temperature_milli;
  std::optional<std::string> pinned_node;
  std::optional<std::string> task_type;
  std::optional<std::string> task_type_basis;
  std::optional<std::string> bot_id;
  std::optional<std::vector<kelvo_agent_core::protocol::LlmRunCitation>> citations;
  bool prefer_fastest = false;
  PromptCustodyChoice custody = PromptCustodyChoice::Sealed;
};

// 512 tokens and 700 thousandths when absent; given values are capped at 4,096 and 2,000, never
// raised.
std::uint32_t derived_max_tokens(std::optional<std::uint32_t> asked);
std::uint32_t derived_temperature_milli(std::optional<std::uint32_t> asked);

// Only sealed custody asks the hub anything (its pool view, for the recipients).
Core<PreparedChat> prepare_chat_core(ConsumeContext context, ChatRequest request);

struct ChatStartResult {
  kelvo_agent_core::protocol::ConsumeLlmRunCreateReceipt receipt;
  // Present when the run is sealed and its key is held here.
  std::optional<std::size_t> sealed_to;
  std::string custody;
};

// Every call draws a new "agent-chat:" key, so a repeat makes a new run.
Core<ChatStartResult> chat_start_core(ConsumeContext context, ChatRequest request);

struct ChatPollAnswer {
  kelvo_agent_core::protocol::ConsumeLlmRunStatusResponse status;
  kelvo_agent_core::protocol::ConsumeLlmStreamResponse slice;
};

// One status read and one stream slice. For a run whose key is held here, `after` counts
// characters of the opened answer and never reaches the hub; polls of one run may overlap, and
// each slice is consumed by exactly one of them. A sealed run whose key is not held (settled,
// or this daemon restarted) is "sealed_run_unknown".
Core<ChatPollAnswer> chat_poll_core(ConsumeContext context, kelvo_support::Uuid job_id,
                                    std::uint64_t after);

}  // namespace kelvo_agent::consume
