#include "agent/engine_door/engine_listings.hpp"

#include <string>

#include "agent/engine_door/engine_door.hpp"

namespace kelvo_agent::engine_door {
namespace {

namespace bj = boost::json;

// The entry's value under `key` with its JSON type unchanged; null when absent.
bj::value copied(const bj::object& entry, std::string_view key) {
  const auto* found = entry.if_contains(key);
  return found != nullptr ? *found : bj::value(nullptr);
}

bool warm_or_serving(const bj::object& entry) {
  const auto* availability = entry.if_contains("availability");
  if (availability == nullptr || !availability->is_object()) return false;
  const auto* state = availability->as_object().if_contains("state");
  return state != nullptr && state->is_string() &&
         (state->as_string() == "serving" || state->as_string() == "warm");
}

// Each chat model with a name, in the listing's order.
template <typename Render>
bj::array each_named_chat_model(std::span<const bj::value> entries, Render render) {
  bj::array rendered;
  for (const auto& value : entries) {
    if (!value.is_object() || !is_chat_model(value.as_object())) continue;
    const auto* name = model_name(value.as_object());
    if (name == nullptr) continue;
    if (auto out = render(value.as_object(), *name)) rendered.push_back(std::move(*out));
  }
  return rendered;
}

bj::object ollama_details(const bj::object& entry, bool with_lengths) {
  bj::object details{{"parent_model", ""},
                     {"format", "gguf"},
                     {"family", copied(entry, "architecture")},
                     {"families", bj::array{copied(entry, "architecture")}},
                     {"parameter_size", copied(entry, "parameterSize")},
                     {"quantization_level", copied(entry, "quantization")}};
  if (with_lengths) {
    details["context_length"] = copied(entry, "contextLength");
    details["embedding_length"] = nullptr;
  }
  return details;
}

}  // namespace

bool is_chat_model(const bj::object& entry) {
  const auto* kind = entry.if_contains("kind");
  return kind == nullptr || !kind->is_string() || kind->as_string() == "chat";
}

bj::object render_ollama_tags(std::span<const bj::value> entries, bool running) {
  auto models = each_named_chat_model(
      entries, [running](const bj::object& entry, const bj::string& name) -> std::optional<bj::object> {
        if (running && !warm_or_serving(entry)) return std::nullopt;
        bj::object rendered{{"name", name},
                            {"model", name},
                            {"modified_at", nullptr},
                            {"size", copied(entry, "sizeBytes")},
                            {"digest", copied(entry, "digest")},
                            {"details", ollama_details(entry, true)},
                            {"capabilities", bj::array{"completion"}}};
        if (running) {
          rendered["expires_at"] = nullptr;
          rendered["size_vram"] = nullptr;
          rendered["context_length"] = copied(entry, "contextLength");
        }
        return rendered;
      });
  return bj::object{{"models", std::move(models)}};
}

bj::object render_openai_listing(std::span<const bj::value> entries) {
  auto data = each_named_chat_model(entries, [](const bj::object&, const bj::string& name) {
    return std::optional<bj::object>(
        bj::object{{"id", name}, {"object", "model"}, {"created", 0}, {"owned_by", "lumaveste"}});
  });
  return bj::object{{"object", "list"}, {"data", std::move(data)}};
}

bj::object render_lm_studio_listing(std::span<const bj::value> entries) {
  auto models = each_named_chat_model(entries, [](const bj::object& entry, const bj::string& name) {
    bj::array loaded;
    if (warm_or_serving(entry)) {
      loaded.push_back(bj::object{{"id", name},
                                  {"config", bj::object{{"context_length", copied(entry, "contextLength")},
                                                        {"eval_batch_size", nullptr},
                                                        {"physical_batch_size", nullptr},
                                                        {"parallel", nullptr},
                                                        {"flash_attention", nullptr},
                                                        {"offload_kv_cache_to_gpu", nullptr}}}});
    }
    return std::optional<bj::object>(bj::object{
        {"type", "llm"},
        {"publisher", "lumaveste"},
        {"key", name},
        {"display_name", name},
        {"architecture", copied(entry, "architecture")},
        {"quantization", bj::object{{"name", copied(entry, "quantization")}, {"bits_per_weight", nullptr}}},
        {"size_bytes", copied(entry, "sizeBytes")},
        {"params_string", copied(entry, "parameterSize")},
        {"max_context_length", copied(entry, "contextLength")},
        {"format", "gguf"},
        {"loaded_instances", std::move(loaded)},
        {"capabilities", bj::object{{"vision", false}, {"trained_for_tool_use", false}}},
        {"description", nullptr}});
  });
  return bj::object{{"models", std::move(models)}};
}

std::optional<bj::object> render_ollama_show(const bj::object& entry) {
  const auto* name = model_name(entry);
  if (name == nullptr) return std::nullopt;
  const auto architecture = copied(entry, "architecture");
  bj::object info{{"general.architecture", architecture}};
  if (architecture.is_string()) {
    info[std::string(architecture.as_string()) + ".context_length"] = copied(entry, "contextLength");
  }
  return bj::object{{"model", *name},
                    {"modelfile", ""},
                    {"parameters", ""},
                    {"template", ""},
                    {"license", ""},
                    {"details", ollama_details(entry, false)},
                    {"model_info", std::move(info)},
                    {"projector_info", bj::object{}},
                    {"tensors", bj::array{}},
                    {"capabilities", bj::array{"completion"}},
                    {"modified_at", nullptr},
                    {"requires", nullptr}};
}

}  // namespace kelvo_agent::engine_door
