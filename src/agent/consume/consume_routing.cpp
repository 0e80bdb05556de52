#include "agent/consume/consume_routing.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent_core/llm_routing/llm_routing.hpp"

namespace kelvo_agent::consume {

namespace {

namespace llm_routing = kelvo_agent_core::llm_routing;

std::string routing_joined_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out.append("; ");
    out.append(reasons[i]);
  }
  return out;
}

boost::json::value routing_text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

}  // namespace

RoutingEcho AutoRouteDecision::routing() const {
  return RoutingEcho{std::string(kAutoAlias), reason, basis, task_type, task_type_basis, {}, {},
                     {},
                     {}};
}

std::expected<AutoRouteDecision, CoreRefusal> decide_auto(
    const kelvo_agent_core::protocol::ConsumeModelsResponse& listing, std::string_view task_type,
    std::string_view task_type_basis, const std::optional<std::string>& continuation) {
  AutoRouteDecision decision;
  decision.task_type = std::string(task_type);
  decision.task_type_basis = std::string(task_type_basis);
  auto decide = [&](std::string model, std::string reason, std::string_view basis) {
    decision.prompt_format = listing_prompt_format(listing.models, model);
    decision.model = std::move(model);
    decision.reason = std::move(reason);
    decision.basis = std::string(basis);
    return decision;
  };
  if (listing.auto_alias) {
    if (!listing.auto_alias->enabled) {
      return std::unexpected(CoreRefusal::with_cause(
          "auto_alias_disabled",
          "pool/auto is turned off on this pool; name a model from the models list, or ask the "
          "pool owner to turn the alias on"));
    }
    if (listing.auto_alias->pinned_digest) {
      return decide(*listing.auto_alias->pinned_digest,
                    "operator-pinned: the pool owner pinned pool/auto to this model",
                    "operator-pinned");
    }
  }
  std::vector<llm_routing::RankCandidate> candidates;
  for (const auto& entry : listing.models) {
    if (auto candidate = llm_routing::candidate_of(entry.compact, task_type)) {
      candidates.push_back(std::move(*candidate));
    }
  }
  if (candidates.empty()) {
    return std::unexpected(CoreRefusal::with_cause(
        "auto_alias_no_eligible_models", "no installed model fits the pool's live nodes right now"));
  }
  if (continuation) {
    for (const auto& candidate : candidates) {
      if (candidate.digest == *continuation) {
        return decide(candidate.digest,
                      "continuing this conversation on the model that answered it last (daemon "
                      "memory; cleared on restart)",
                      "conversation-continuation");
      }
    }
  }
  auto winner = llm_routing::rank_for_task(std::move(candidates), task_type);
  return decide(std::move(winner->digest), routing_joined_reasons(winner->reasons),
                "catalog-tags+own-usage+posted-prices+live-availability");
}

RoutingEcho named_model_routing(std::string_view model, const std::optional<std::string>& task_type) {
  RoutingEcho echo;
  echo.requested = std::string(model);
  echo.reason = "the caller named this model, so no ladder ran";
  echo.basis = "the-caller-named-it";
  echo.task_type = task_type.value_or("general");
  echo.task_type_basis = task_type ? "agent-hint" : "caller-named-model";
  return echo;
}

boost::json::object routing_json(const RoutingEcho& echo) {
  boost::json::object out;
  out["basis"] = echo.basis;
  if (!echo.citations.empty()) {
    boost::json::array citations;
    for (const auto& view : echo.citations) {
      boost::json::object c;
      c["chunkIndex"] = view.chunk_index;
      c["chunkSha256"] = view.chunk_sha256;
      c["collectionId"] = view.collection_id.to_string();
      c["collectionName"] = routing_text_or_null(view.collection_name);
      c["rank"] = view.rank;
      c["scoreMilli"] = view.score_milli;
      c["shardIndex"] = view.shard_index;
      c["sourceId"] = view.source_id.to_string();
      c["sourceName"] = routing_text_or_null(view.source_name);
      citations.push_back(std::move(c));
    }
    out["citations"] = std::move(citations);
    if (echo.citations_summary) out["citationsSummary"] = *echo.citations_summary;
  }
  if (echo.prompt_custody) out["promptCustody"] = *echo.prompt_custody;
  out["reason"] = echo.reason;
  out["requested"] = echo.requested;
  if (echo.sealed_to) out["sealedTo"] = *echo.sealed_to;
  out["taskType"] = echo.task_type;
  out["taskTypeBasis"] = echo.task_type_basis;
  return out;
}

std::string listing_prompt_format(const std::vector<kelvo_agent_core::protocol::RawJson>& models,
                                  std::string_view digest) {
  for (const auto& entry : models) {
    boost::system::error_code ignored;
    const boost::json::value parsed = boost::json::parse(entry.compact, ignored);
    if (ignored || !parsed.is_object()) continue;
    const boost::json::value* found = parsed.get_object().if_contains("digest");
    if (found == nullptr || !found->is_string() || found->get_string() != digest) continue;
    const boost::json::value* format = parsed.get_object().if_contains("promptFormat");
    if (format != nullptr && format->is_string()) return std::string(format->get_string());
    return "plain";
  }
  return "plain";
}

}  // namespace kelvo_agent::consume
