#pragma once

// The finished answers of a compatible chat, in the OpenAI and Anthropic shapes, and the
// decorations they may carry: the app operation id and the notes on ignored or clamped
// parameters. Pure builders: the long poll and the lookups call them with a finished run's text.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consume/consume_routing.hpp"
#include "agent/doors/gateway_http.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_gateway {

// Parameters of a request that had no effect.
struct RequestNotes {
  // Ignored top-level keys, ascending.
  std::vector<std::string> ignored;
  // {"applied", "parameter", "requested"} notes, in the order found.
  boost::json::array clamped;

  bool empty() const { return ignored.empty() && clamped.empty(); }
};

// What a finished run gave, as both shapes read it.
struct FinishedChat {
  kelvo_support::Uuid job_id;
  // The chat routes give the resolved model digest.
  std::string model;
  std::string text;
  // Stopped at its token bound.
  bool truncated = false;
  std::optional<std::uint64_t> tokens_generated;
  std::optional<consume::RoutingEcho> routing;
  std::optional<std::string> prompt_custody;
};

boost::json::object openai_completion_json(const FinishedChat& chat);
boost::json::object anthropic_message_json(const FinishedChat& chat);

// Sets "kelvo"."operationId" when an operation is given, creating "kelvo" when missing.
boost::json::object chat_operation_json(boost::json::object answer,
                                        const std::optional<kelvo_support::Uuid>& operation);

void insert_request_notes(boost::json::object& kelvo, const RequestNotes& notes);
// Only a 200 JSON answer with a "kelvo" object takes notes; anything else passes unchanged.
Answer with_request_notes(Answer answer, const RequestNotes& notes);

}  // namespace kelvo_agent::app_gateway
