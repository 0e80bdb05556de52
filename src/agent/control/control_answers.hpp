#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The four builders of every control answer, so each carries the same tag and refusal shape.
namespace kelvo_agent::control {

inline constexpr std::string_view kControlSchema = "kelvo.agent-control/1";
inline constexpr std::size_t kCauseMaxChars = 240;

boost::json::object ok_response(const boost::json::value& fields);
boost::json::object error_response(std::string_view code);
boost::json::object error_response_with_cause(std::string_view code, std::string_view cause);
boost::json::object error_response_limited(std::string_view code,
                                           std::optional<std::string_view> cause,
                                           std::optional<std::uint64_t> retry_after_seconds,
                                           std::optional<std::string_view> resets_at);

// Compact text with keys in byte order, as every answer is written.
std::string answer_text(const boost::json::object& answer);

}  // namespace kelvo_agent::control
