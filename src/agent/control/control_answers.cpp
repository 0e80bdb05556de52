#include "agent/control/control_answers.hpp"

#include <array>

#include "support/json_value.hpp"

namespace kelvo_agent::control {
namespace {

// Cuts after whole code points so a multi-byte character is never split.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0U) != 0x80U) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

boost::json::object base(std::string_view status) {
  boost::json::object answer;
  answer["schemaVersion"] = kControlSchema;
  answer["status"] = status;
  return answer;
}

}  // namespace

boost::json::object ok_response(const boost::json::value& fields) {
  auto answer = base("ok");
  if (const auto* members = fields.if_object()) {
    for (const auto& member : *members) answer[member.key()] = member.value();
  }
  return answer;
}

boost::json::object error_response(std::string_view code) {
  auto answer = base("refused");
  answer["code"] = code;
  return answer;
}

boost::json::object error_response_with_cause(std::string_view code, std::string_view cause) {
  auto answer = error_response(code);
  answer["cause"] = first_chars(cause, kCauseMaxChars);
  return answer;
}

boost::json::object error_response_limited(std::string_view code,
                                           std::optional<std::string_view> cause,
                                           std::optional<std::uint64_t> retry_after_seconds,
                                           std::optional<std::string_view> resets_at) {
  auto answer = cause ? error_response_with_cause(code, *cause) : error_response(code);
  if (retry_after_seconds) answer["retryAfterSeconds"] = *retry_after_seconds;
  if (resets_at) answer["resetsAt"] = *resets_at;
  return answer;
}

std::string answer_text(const boost::json::object& answer) {
  return kelvo_support::json::write_sorted(boost::json::value(answer));
}

}  // namespace kelvo_agent::control
