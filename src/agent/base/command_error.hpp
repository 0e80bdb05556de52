#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kelvo_agent {

// The one error value a command ends with. A message error is made from one text; a typed error
// keeps the display and debug forms of a component's error; the restart over a release halt is
// told apart because it ends the process with its own status.
class CommandError {
 public:
  enum class Family { Message, Typed, StartAgain };

  static CommandError message(std::string text) {
    return CommandError(Family::Message, std::move(text), {});
  }
  // `debug_form` names the variant and shows its fields, e.g. `Timeout { seconds: 30 }`.
  static CommandError typed(std::string display, std::string debug_form) {
    return CommandError(Family::Typed, std::move(display), std::move(debug_form));
  }
  static CommandError os(const std::error_code& code);
  static CommandError start_again(std::string text) {
    return CommandError(Family::StartAgain, std::move(text), {});
  }

  // A component's enumeration with `message(e)` and `debug_name(e)` found by lookup.
  template <class E>
  requires requires(E e) {
    { message(e) } -> std::convertible_to<std::string_view>;
    { debug_name(e) } -> std::convertible_to<std::string_view>;
  }
  static CommandError from(E error) {
    return typed(std::string(message(error)), std::string(debug_name(error)));
  }

  // Marks a shortage of descriptors or memory: the daemon's cycle tries the step again later
  // instead of ending the run with it.
  CommandError passing() && {
    passing_ = true;
    return std::move(*this);
  }

  Family family() const { return family_; }
  bool is_start_again() const { return family_ == Family::StartAgain; }
  bool is_passing() const { return passing_; }
  const std::string& display() const { return display_; }
  // A message error's text quoted and escaped; a typed error's structured form, or for a variant
  // without fields its sentence quoted as a message error's.
  std::string debug() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Family family, std::string display, std::string debug_form)
      : family_(family), display_(std::move(display)), debug_form_(std::move(debug_form)) {}

  Family family_;
  std::string display_;
  std::string debug_form_;
  bool passing_ = false;
};

using Outcome = std::expected<void, CommandError>;

// The line the process entry writes for a failed command, without its line feed.
std::string error_line(const CommandError& error);

}  // namespace kelvo_agent
