#include "agent/base/command_error.hpp"

#include "support/text.hpp"

namespace kelvo_agent {

CommandError CommandError::os(const std::error_code& code) {
  std::string debug_form = "Os { code: " + std::to_string(code.value()) +
                           ", category: " + code.category().name() +
                           ", message: " + kelvo_support::text::debug_quoted(code.message()) + " }";
  return typed(code.message(), std::move(debug_form));
}

std::string CommandError::debug() const {
  switch (family_) {
    case Family::Message:
      return kelvo_support::text::debug_quoted(display_);
    case Family::Typed:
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
