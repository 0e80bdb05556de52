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
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_error.hpp"

namespace kelvo_agent {

using build_info::kAgentVersion;

// What the dispatcher hands a command besides the process itself.
struct Invocation {
  std::vector<std::string> program_arguments;  // every argument, the program's own name first
  std::vector<std::string> handed;             // the arguments after the name, when handed
  std::string_view agent_version;              // for the rows that are handed it
};

// None refuses any argument after the name; Ignored takes the command as if none were there.
enum class Handed { None, Ignored, Arguments, ArgumentsAndVersion };

// `diagnostics` has one row for its bare form and one for its sub-verbs.
enum class Applies { Always, WithoutFurtherArgument, WithFurtherArgument };

using PlainHandler = std::function<Outcome(const Invocation&)>;
using AwaitedHandler = std::function<boost::asio::awaitable<Outcome>(const Invocation&)>;

// The variables a command reads as paths. The `checked` ones are checked before it runs, so a
// malformed one is refused by name before anything is read or written; the command deals with a
// malformed `own` one itself (status reports it as a state, a presence flag only asks whether it
// is set, the legal record's reader checks where it reads). A command behind the local-work gate
// reads none while local work is off: it prints the gate record.
class PathReads {
 public:
  // No default: every row says what its command reads.
  PathReads() = delete;
  constexpr explicit PathReads(PathSet checked, PathSet own = {}) : checked_(checked), own_(own) {}

  constexpr PathReads behind_work_gate() const {
    PathReads gated = *this;
    gated.behind_work_gate_ = true;
    return gated;
  }

  constexpr PathSet checked() const { return checked_; }
  constexpr PathSet read() const { return checked_ | own_; }
  constexpr bool is_behind_work_gate() const { return behind_work_gate_; }

 private:
  PathSet checked_;
  PathSet own_;
  bool behind_work_gate_ = false;
};

struct CommandRow {
  std::string_view name;
  Handed handed = Handed::None;
  std::variant<PlainHandler, AwaitedHandler> handler;
  PathReads reads;
  Applies applies = Applies::Always;
  // A row handed nothing refuses any argument before anything is read or written, so a stray
  // `--help` never enrols, rotates or removes anything: with this sentence, or else
  // "<name> accepts no arguments".
  std::string_view arguments_refusal = {};
};

// Answers nothing when the command may run, else the refusal text.
using LegalGate = std::function<std::optional<std::string>(std::string_view command)>;

// Runs once the row is known, just before its command; a refusal is the outcome and the command
// does not run.
using BeforeCommand = std::function<Outcome(const CommandRow& row)>;

// Runs the command named by the first argument after the program's own name ("status" when
// there is none) after showing the name to the gate.
boost::asio::awaitable<Outcome> async_main(std::vector<std::string> program_arguments,
                                           std::span<const CommandRow> table, LegalGate gate,
                                           BeforeCommand before);

// The check of the paths `row` reads, as `env` gives them.
Outcome check_command_paths(const CommandRow& row, const EnvLookup& env);

// The production table: every command name of the executable.
std::vector<CommandRow> command_table();

}  // namespace kelvo_agent
