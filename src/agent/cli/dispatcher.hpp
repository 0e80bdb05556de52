#pragma once

// The command dispatcher: the command table and `async_main`.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/base/build_info.hpp"
#include "agent/base/command_error.hpp"

namespace kelvo_agent {

using build_info::kAgentVersion;

// What the dispatcher hands a command besides the process itself.
struct Invocation {
  std::vector<std::string> program_arguments;  // every argument, the program's own name first
  std::vector<std::string> handed;             // the arguments after the name, when handed
  std::string_view agent_version;              // for the rows that are handed it
};

enum class Handed { None, Arguments, ArgumentsAndVersion };

// `diagnostics` has one row for its bare form and one for its sub-verbs.
enum class Applies { Always, WithoutFurtherArgument, WithFurtherArgument };

using PlainHandler = std::function<Outcome(const Invocation&)>;
using AwaitedHandler = std::function<boost::asio::awaitable<Outcome>(const Invocation&)>;

struct CommandRow {
  std::string_view name;
  Handed handed = Handed::None;
  std::variant<PlainHandler, AwaitedHandler> handler;
  Applies applies = Applies::Always;
};

// Answers nothing when the command may run, else the refusal text.
using LegalGate = std::function<std::optional<std::string>(std::string_view command)>;

// Runs the command named by the first argument after the program's own name ("status" when
// there is none) after showing the name to the gate.
boost::asio::awaitable<Outcome> async_main(std::vector<std::string> program_arguments,
                                           std::span<const CommandRow> table, LegalGate gate);

// The production table: every command name of the executable.
std::vector<CommandRow> command_table();

}  // namespace kelvo_agent
