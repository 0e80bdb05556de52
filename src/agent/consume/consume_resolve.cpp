// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_resolve.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/llm_routing/llm_routing.hpp"
#include "agent_core/runners/collection_embed_runner.hpp"
#include "support/digest.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
using kelvo_agent_core::protocol::RawJson;

// An entry that is not a JSON object reads as one without keys.
bj::object resolve_entry_object(const RawJson& entry) {
  boost::system::error_code ignored;
  bj::value parsed = bj::parse(entry.compact, ignored);
  if (ignored || !parsed.is_object()) return {};
  return std::move(parsed.get_object());
}

// A key of another JSON type counts as absent.
std::optional<std::string> resolve_entry_text(const bj::object& entry, std::string_view key) {
  const bj::value* found = entry.if_contains(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

std::string resolve_kind(const bj::object& entry) {
  return resolve_entry_text(entry, "kind").value_or("chat");
}

std::string resolve_format(const bj::object& entry) {
  return resolve_entry_text(entry, "promptFormat").value_or("plain");
}

std::expected<void, CoreRefusal> chat_kind_check(const bj::object& entry) {
  const std::string kind = resolve_kind(entry);
  if (kind == "chat") return {};
  return std::unexpected(CoreRefusal::with_cause(
      "model_is_not_a_chat_model", "that model is a " + kind + " model, not one you can talk to"));
}

CoreRefusal entry_without_digest() {
  return CoreRefusal::with_cause("model_not_registered", "the listing entry carries no digest");
}

}  // namespace

std::expected<ChatModelChoice, CoreRefusal> choose_chat_model(const std::vector<RawJson>& models,
                                                              std::string_view requested) {
  if (kelvo_support::is_sha256_digest_text(requested)) {
    for (const auto& raw : models) {
      const bj::object entry = resolve_entry_object(raw);
      if (resolve_entry_text(entry, "digest") != requested) continue;
      if (auto kind = chat_kind_check(entry); !kind) return std::unexpected(kind.error());
      return ChatModelChoice{std::string(requested), resolve_format(entry)};
    }
    return ChatModelChoice{std::string(requested), "plain"};
  }
  std::optional<bj::object> chosen;
  for (const auto& raw : models) {
    bj::object entry = resolve_entry_object(raw);
    if (resolve_entry_text(entry, "catalogId") == requested) {
      chosen = std::move(entry);
      break;
    }
  }
  if (!chosen) {
    std::size_t named = 0;
    for (const auto& raw : models) {
      bj::object entry = resolve_entry_object(raw);
      if (resolve_entry_text(entry, "name") != requested) continue;
      if (++named == 1) chosen = std::move(entry);
    }
    if (named == 0) {
      return std::unexpected(CoreRefusal::with_cause(
          "model_not_registered",
          "no registered model carries that digest, catalog id, or name — the models list on "
          "this door names what this pool serves"));
    }
    if (named > 1) {
      return std::unexpected(CoreRefusal::with_cause(
          "model_name_ambiguous",
          "more than one registered model carries that name; use the digest"));
    }
  }
  if (auto kind = chat_kind_check(*chosen); !kind) return std::unexpected(kind.error());
  auto digest = resolve_entry_text(*chosen, "digest");
  if (!digest) return std::unexpected(entry_without_digest());
  return ChatModelChoice{std::move(*digest), resolve_format(*chosen)};
}

std::expected<EmbeddingModelChoice, CoreRefusal> accept_embedding_entry(const RawJson& raw) {
  const bj::object entry = resolve_entry_object(raw);
  const std::string kind = resolve_kind(entry);
  if (kind != "embedding") {
    return std::unexpected(CoreRefusal::with_cause(
        "model_is_not_an_embedding_model",
        kelvo_agent_core::collection_embed_runner::not_an_embedder_sentence(kind)));
  }
  auto digest = resolve_entry_text(entry, "digest");
  if (!digest) return std::unexpected(entry_without_digest());
  EmbeddingModelChoice choice{std::move(*digest), std::nullopt};
  if (const bj::value* length = entry.if_contains("embeddingLength")) {
    if (length->is_uint64() && length->get_uint64() <= UINT32_MAX) {
      choice.length = static_cast<std::uint32_t>(length->get_uint64());
    } else if (length->is_int64() && length->get_int64() >= 0 &&
               length->get_int64() <= INT64_C(4294967295)) {
      choice.length = static_cast<std::uint32_t>(length->get_int64());
    }
  }
  return choice;
}

std::expected<EmbeddingModelChoice, CoreRefusal> choose_embedding_model(
    const std::vector<RawJson>& models, const std::optional<std::string>& requested) {
  if (!requested || *requested == kAutoAlias) {
    std::vector<const RawJson*> embedders;
    for (const auto& raw : models) {
      if (resolve_kind(resolve_entry_object(raw)) == "embedding") embedders.push_back(&raw);
    }
    if (embedders.empty()) {
      return std::unexpected(CoreRefusal::with_cause("no_embedding_model_installed",
                                                     "this pool has no embedding model installed"));
    }
    if (embedders.size() > 1) {
      std::string digests;
      for (const RawJson* raw : embedders) {
        if (!digests.empty()) digests.append(", ");
        digests.append(resolve_entry_text(resolve_entry_object(*raw), "digest").value_or(""));
      }
      return std::unexpected(CoreRefusal::with_cause(
          "embedding_model_ambiguous",
          "more than one embedding model is registered (" + digests + "); name one by digest"));
    }
    return accept_embedding_entry(*embedders.front());
  }
  const std::string& name = *requested;
  if (kelvo_support::is_sha256_digest_text(name)) {
    for (const auto& raw : models) {
      if (resolve_entry_text(resolve_entry_object(raw), "digest") == name) {
        return accept_embedding_entry(raw);
      }
    }
    return EmbeddingModelChoice{name, std::nullopt};
  }
  for (const auto& raw : models) {
    if (resolve_entry_text(resolve_entry_object(raw), "catalogId") == name) {
      return accept_embedding_entry(raw);
    }
  }
  const RawJson* named = nullptr;
  for (const auto& raw : models) {
    if (resolve_entry_text(resolve_entry_object(raw), "name") != name) continue;
    if (named != nullptr) {
      return std::unexpected(CoreRefusal::with_cause(
          "model_name_ambiguous",
          "more than one registered model carries that name; use the digest"));
    }
    named = &raw;
  }
  if (named == nullptr) {
    return std::unexpected(
        CoreRefusal::with_cause("model_not_registered", "no registered model carries that name"));
  }
  return accept_embedding_entry(*named);
}

std::expected<SettledTask, CoreRefusal> settle_auto_task(
    const std::vector<kelvo_agent_core::chat_prompt::ChatMessage>& conversation,
    const std::optional<std::string>& task_type, const std::optional<std::string>& pinned_node) {
  if (pinned_node) {
    return std::unexpected(CoreRefusal::with_cause(
        "auto_alias_pin_conflict",
        "pool/auto picks the model, and a node pin defeats routing; pin a named model instead, "
        "or send pool/auto without a pin"));
  }
  if (!task_type) {
    return SettledTask{kelvo_agent_core::llm_routing::classify_task(conversation), "heuristic"};
  }
  auto label = kelvo_agent_core::llm_routing::task_label(*task_type);
  if (!label) {
    return std::unexpected(
        CoreRefusal::with_cause("task_type_unknown", "the taskType enum is closed: code, general"));
  }
  return SettledTask{std::move(*label), "agent-hint"};
}

Core<ChatModelChoice> resolve_model_core(const control::HubAccess& hub, std::string requested) {
  auto listing = co_await hub.client().consume_models(hub.credential());
  if (!listing) co_return std::unexpected(CoreRefusal::from(std::move(listing.error())));
  co_return choose_chat_model(listing->models, requested);
}

Core<AutoRouteDecision> resolve_auto_core(
    const control::HubAccess& hub, std::vector<kelvo_agent_core::chat_prompt::ChatMessage> conversation,
    std::optional<std::string> task_type, std::optional<std::string> pinned_node,
    std::optional<std::string> sticky_digest) {
  auto task = settle_auto_task(conversation, task_type, pinned_node);
  if (!task) co_return std::unexpected(std::move(task.error()));
  auto listing = co_await hub.client().consume_models(hub.credential());
  if (!listing) co_return std::unexpected(CoreRefusal::from(std::move(listing.error())));
  co_return decide_auto(*listing, task->label, task->basis, sticky_digest);
}

}  // namespace kelvo_agent::consume
