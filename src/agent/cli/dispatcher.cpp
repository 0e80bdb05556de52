#include "agent/cli/dispatcher.hpp"

#include <algorithm>

#include "support/io_thread.hpp"
#include "support/text.hpp"

namespace kelvo_agent {
namespace {

bool row_applies(const CommandRow& row, bool further_argument) {
  switch (row.applies) {
    case Applies::Always:
      return true;
    case Applies::WithoutFurtherArgument:
      return !further_argument;
    case Applies::WithFurtherArgument:
      return further_argument;
  }
  return false;
}

}  // namespace

Outcome check_command_paths(const CommandRow& row, const EnvLookup& env) {
  if (row.reads.is_behind_work_gate() && !local_work_enabled(env)) return {};
  return check_path_environment(row.reads.checked(), env);
}

boost::asio::awaitable<Outcome> async_main(std::vector<std::string> program_arguments,
                                           std::span<const CommandRow> table, LegalGate gate,
                                           BeforeCommand before) {
  const std::string name = program_arguments.size() > 1 ? program_arguments[1] : "status";
  // Every handler works on text; a byte string that is not UTF-8 is refused before anything runs.
  if (!std::all_of(
          program_arguments.begin(), program_arguments.end(),
          [](const std::string& argument) { return kelvo_support::text::valid_utf8(argument); })) {
    co_return std::unexpected(CommandError::message("program arguments must be valid UTF-8 text"));
  }
  std::optional<std::string> refusal;
  {
    // Nothing else runs yet: the gate and a plain command own the dispatcher's thread.
    const kelvo_support::io_thread::BlockingAllowed owned;
    refusal = gate(name);
  }
  if (refusal) co_return std::unexpected(CommandError::message(std::move(*refusal)));
  const bool further_argument = program_arguments.size() > 2;
  const auto row = std::find_if(table.begin(), table.end(), [&](const CommandRow& candidate) {
    return candidate.name == name && row_applies(candidate, further_argument);
  });
  if (row == table.end()) {
    co_return std::unexpected(CommandError::message("unsupported command: " + name));
  }
  if (row->handed == Handed::None && further_argument) {
    co_return std::unexpected(CommandError::message(
        row->arguments_refusal.empty() ? std::string(row->name) + " accepts no arguments"
                                       : std::string(row->arguments_refusal)));
  }
  Invocation invocation{program_arguments, {}, {}};
  const bool hands = row->handed == Handed::Arguments || row->handed == Handed::ArgumentsAndVersion;
  if (hands && program_arguments.size() > 2) {
    invocation.handed.assign(program_arguments.begin() + 2, program_arguments.end());
  }
  if (row->handed == Handed::ArgumentsAndVersion) invocation.agent_version = kAgentVersion;
  if (Outcome ready = before(*row); !ready) co_return ready;
  if (const auto* plain = std::get_if<PlainHandler>(&row->handler)) {
    const kelvo_support::io_thread::BlockingAllowed owned;
    Outcome outcome = (*plain)(invocation);
    co_return outcome;
  }
  co_return co_await std::get<AwaitedHandler>(row->handler)(invocation);
}

}  // namespace kelvo_agent
