#pragma once

// Ollama's two embedding routes on the engine door, answered by one sealed pool embedding run:
// "/api/embed" takes "input" and answers every vector, "/api/embeddings" takes one "prompt".

#include <boost/asio/awaitable.hpp>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::engine_server {

enum class OllamaEmbedForm { Embed, Legacy };

boost::asio::awaitable<app_gateway::Answer> ollama_embed(const app_gateway::RequestHead& head,
                                                         app_gateway::BodySource& source,
                                                         consume::ConsumeContext context,
                                                         OllamaEmbedForm form);

}  // namespace kelvo_agent::engine_server
