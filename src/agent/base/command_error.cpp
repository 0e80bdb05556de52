#include "agent/base/command_error.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace kelvo_agent {

CommandError CommandError::os(const std::error_code& code) {
  std::string debug_form = "Os { code: " + std::to_string(code.value()) +
                           ", category: " + code.category().name() +
                           ", message: " + kelvo_support::text::debug_quoted(code.message()) + " }";
  return typed(code.message(), std::move(debug_form));
}

namespace {

// A variant without fields: its name alone tells the owner nothing.
bool bare_name(std::string_view form) {
  return !form.empty() && std::all_of(form.begin(), form.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::string CommandError::debug() const {
  switch (family_) {
    case Family::Message:
      return kelvo_support::text::debug_quoted(display_);
    case Family::Typed:
      // Such an error is printed as its sentence, as a message error is.
      if (bare_name(debug_form_)) return kelvo_support::text::debug_quoted(display_);
      return debug_form_;
    case Family::StartAgain:
      return "StartAgain(" + kelvo_support::text::debug_quoted(display_) + ")";
  }
  return display_;
}

std::string error_line(const CommandError& error) {
  return "Error: " + (error.is_start_again() ? error.display() : error.debug());
}

}  // namespace kelvo_agent
