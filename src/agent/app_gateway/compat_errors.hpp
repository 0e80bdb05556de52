#pragma once

// The error shapes of the model-compatible routes: the OpenAI and Anthropic bodies, the
// converters from a consumption refusal or a gateway refusal. Every body carries the machine
// code so either client can tell refusals apart.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/app_gateway/gateway_http.hpp"
#include "agent/consume/consume_refusal.hpp"

namespace kelvo_agent::app_gateway {

enum class Flavour : std::uint8_t { OpenAi, Anthropic };

inline constexpr std::string_view kTrustBasis = "owner-accepted-personal-preview";

boost::json::object openai_error_body(std::string_view code, std::string_view message,
                                      std::optional<std::string_view> param = std::nullopt);
boost::json::object openai_limit_body(std::string_view code, std::string_view message,
                                      const consume::RefusalLimit& limit);
boost::json::object anthropic_error_body(std::uint16_t status, std::string_view code,
                                         std::string_view message);
// The Anthropic error type a status stands for.
std::string_view anthropic_error_type(std::uint16_t status);

Answer openai_refusal(consume::CoreRefusal refused);
Answer anthropic_refusal(consume::CoreRefusal refused);
// A gateway refusal re-shaped for a compatible client; the status is kept.
Answer framed_app_error(const Refusal& refused, Flavour flavour);
Answer refusal_in(consume::CoreRefusal refused, Flavour flavour);

// The gateway's view of a consumption refusal, for `refusal_http`.
CoreRefusalView refusal_view(const consume::CoreRefusal& refused);

}  // namespace kelvo_agent::app_gateway
