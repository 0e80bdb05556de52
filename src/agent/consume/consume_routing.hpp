#pragma once

// How a chat's model is chosen behind "pool/auto", and the routing echo every chat answer
// carries.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consume/consume_refusal.hpp"
#include "agent_core/protocol/consume_citations.hpp"
#include "agent_core/protocol/consume_discovery.hpp"

namespace kelvo_agent::consume {

inline constexpr std::string_view kAutoAlias = "pool/auto";

struct RoutingEcho {
  std::string requested;
  std::string reason;
  std::string basis;
  std::string task_type;
  std::string task_type_basis;
  std::vector<kelvo_agent_core::protocol::LlmRunCitationView> citations;
  std::optional<std::string> citations_summary;
  std::optional<std::string> prompt_custody;
  std::optional<std::uint64_t> sealed_to;

  friend bool operator==(const RoutingEcho&, const RoutingEcho&) = default;
};

struct AutoRouteDecision {
  std::string model;
  std::string prompt_format;
  std::string reason;
  std::string task_type;
  std::string task_type_basis;
  std::string basis;

  RoutingEcho routing() const;
};

std::expected<AutoRouteDecision, CoreRefusal> decide_auto(
    const kelvo_agent_core::protocol::ConsumeModelsResponse& listing, std::string_view task_type,
    std::string_view task_type_basis, const std::optional<std::string>& continuation);

RoutingEcho named_model_routing(std::string_view model, const std::optional<std::string>& task_type);

// Keys in sorted order; citations and their summary only when there are citations.
boost::json::object routing_json(const RoutingEcho& echo);

// The first entry with this digest names its template label; "plain" otherwise.
std::string listing_prompt_format(const std::vector<kelvo_agent_core::protocol::RawJson>& models,
                                  std::string_view digest);

}  // namespace kelvo_agent::consume
