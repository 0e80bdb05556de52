#pragma once

// POST /v1/embeddings in the OpenAI shape: one request body, one pool embedding run, the vectors
// in input order. On the gateway the run is the calling app's operation; on the engine door,
// which knows no caller, it runs directly. Also the two error shapes of every embedding path.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app_gateway/embedding_runs.hpp"
#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

// The app whose operation the run becomes, and the policy its authority is read from.
struct EmbeddingCaller {
  kelvo_support::Uuid token_id;
  std::filesystem::path policy_path;
  app_operation_session::BlockingPool blocking;
};

boost::asio::awaitable<Answer> openai_embeddings_with_attribution(
    std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution,
    const RequestHead& head, BodySource& body, consume::ConsumeContext context,
    std::optional<EmbeddingCaller> caller);

// The inputs of an embedding request's `field`: a string is one input.
std::expected<std::vector<std::string>, EmbedRefusal> embedding_inputs(
    const boost::json::value* value, std::string_view field);

// Little-endian float32 bytes, standard base64 with padding.
std::string vector_base64(std::span<const float> vector);
// Each value widened to a double; a value that is not finite is null.
boost::json::array vector_json(std::span<const float> vector);

Answer embed_refusal_openai(const EmbedRefusal& refused);
// {"error": "<code>: <message>"} with the refusal's status.
Answer embed_refusal_ollama(const EmbedRefusal& refused);

}  // namespace kelvo_agent::app_gateway
