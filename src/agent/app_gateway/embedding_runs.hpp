#pragma once

// An app's embedding as an app operation: reserved under the caller's key, prepared, committed,
// posted once and bound to its owner, then polled until its vectors come or its wait ends.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/app_operations/app_operation_access.hpp"
#include "agent/app_operations/app_operation_session.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent_core/protocol/consume_attribution.hpp"

namespace kelvo_agent::app_gateway {

using consume::EmbedRefusal;
using consume::ServedEmbedding;

// Vectors, with the operation they belong to and the owner's handle for the last output check.
struct AppEmbedding {
  ServedEmbedding served;
  kelvo_support::Uuid operation_id;
  app_operation_access::AppOperationAccess access;
};

// The operation exists and goes on; its vectors cannot be given now, or, `drained`, not before
// the daemon is back.
struct DeferredEmbedding {
  app_operation_session::AppOperationSession session;
  bool drained = false;
};

using AppEmbeddingOutcome = std::variant<AppEmbedding, DeferredEmbedding, EmbedRefusal>;

struct AppEmbeddingAsk {
  std::filesystem::path policy_path;
  consume::ConsumeContext context;
  std::vector<std::string> inputs;
  kelvo_support::Uuid token_id;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> model;
  // The chat operation a retrieval embeds its question for.
  std::optional<app_operation_session::AppOperationSession> parent;
  std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution;
  consume::PromptCustodyChoice custody = consume::PromptCustodyChoice::Sealed;
  app_operation_session::BlockingPool blocking;
};

boost::asio::awaitable<AppEmbeddingOutcome> run_app_embedding(AppEmbeddingAsk ask);

}  // namespace kelvo_agent::app_gateway
