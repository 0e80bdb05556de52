#pragma once

// A compatible chat that names knowledge collections: the question is answered from the owner's
// passages, found by ask-time retrieval under the chat's own app operation, whose question is
// embedded as a child operation of that chat.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/app_operations/app_operation_session.hpp"
#include "agent/consume/consume_retrieval.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/gateway_http.hpp"
#include "agent_core/chat_prompt/chat_prompt.hpp"
#include "agent_core/protocol/consume_attribution.hpp"

namespace kelvo_agent::app_gateway {

struct ChatCollectionsAsk {
  std::vector<std::string> collections;
  std::vector<kelvo_agent_core::chat_prompt::ChatMessage> messages;
  kelvo_agent_core::chat_prompt::PromptFormat format;
  // The chat's reserved operation; none on the engine door, which has no caller.
  std::optional<app_operation_session::AppOperationSession> chat;
  std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution;
  consume::RetrievalCaller caller;
  consume::PromptCustodyChoice custody = consume::PromptCustodyChoice::Sealed;
};

// The conversation to render, with the retrieval turn in front when passages were found.
struct ChatWithKnowledge {
  std::vector<kelvo_agent_core::chat_prompt::ChatMessage> messages;
  std::optional<consume::Retrieval> retrieval;
};

boost::asio::awaitable<std::expected<ChatWithKnowledge, Answer>> answer_with_collections(
    consume::ConsumeContext context, ChatCollectionsAsk ask, Flavour flavour);

}  // namespace kelvo_agent::app_gateway
