#pragma once

// The pool's model listing in the shapes local engine clients read: Ollama's tags, running
// models and model card, OpenAI's model list and LM Studio's model list. Only chat models with
// a name are shown; what the pool does not know is null or a fixed value.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <span>

namespace kelvo_agent::engine_door {

// "kind" is "chat", absent or not a text.
bool is_chat_model(const boost::json::object& entry);

boost::json::object render_ollama_tags(std::span<const boost::json::value> entries, bool running);
boost::json::object render_openai_listing(std::span<const boost::json::value> entries);
boost::json::object render_lm_studio_listing(std::span<const boost::json::value> entries);
std::optional<boost::json::object> render_ollama_show(const boost::json::object& entry);

}  // namespace kelvo_agent::engine_door
