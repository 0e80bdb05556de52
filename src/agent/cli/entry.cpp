#include "agent/cli/entry.hpp"

#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>

#include "agent/base/background.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/base/process_end.hpp"
#include "agent/cli/dispatcher.hpp"
#include "agent/cli/runtime.hpp"
#include "agent/membership/legal.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "support/text.hpp"

namespace kelvo_agent {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(2);
constexpr int kExitStartAgain = 75;

Outcome run_dispatcher(Runtime& runtime, std::vector<std::string> arguments) {
  const std::vector<CommandRow> table = command_table();
  legal::Host host;
  host.first_argument = arguments.empty() ? std::string() : arguments.front();
  // The gate checks the legal record's path where it reads it; each command's row names the
  // paths checked before it runs.
  LegalGate gate = [host](std::string_view command) -> std::optional<std::string> {
    return legal::before_command(command, host);
  };
  BeforeCommand before = [](const CommandRow& row) {
    watch_path_reads(row.name, row.reads.read());
    return check_command_paths(row, kelvo_support::environment::process_environment());
  };
  auto command = Spawned<Outcome>::start(
      runtime.context().get_executor(),
      async_main(std::move(arguments), table, std::move(gate), std::move(before)));
  // This thread runs none of the runtime's work: it waits for the command, and an exception the
  // command ended with goes on to the entry's own handlers.
  auto ended = command.wait_here();
  if (!ended) ended.error().rethrow();
  return std::move(*ended);
}

}  // namespace

int process_entry(int argc, char** argv) {
  // Buffers of a megabyte or more (peer answers, uploads, journal copies) go back to the system
  // when freed. Left to glibc, the threshold grows with the first such free, and each thread
  // that ever held a big buffer keeps one resident for the rest of the daemon's life.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::vector<std::string> arguments(argv, argv + argc);
  Outcome outcome;
  bool abandoned = false;
  try {
    CommandPool commands;
    Runtime runtime(Runtime::default_threads());
    outcome = run_dispatcher(runtime, std::move(arguments));
    // Hub transfers still in flight end first, while the runtime still runs: their callers
    // resume on it as cancelled, and no worker thread is left to post to it once it has gone.
    kelvo_agent_core::client::http::Transport::stop_all();
    // A command that left threads running (a daemon whose end gave up on a stuck write) ends
    // now: its runtime may never drain, and no destructor may run under those threads.
    const bool left_running = threads_left_running();
    abandoned = !runtime.shutdown(left_running ? std::chrono::milliseconds(0) : kShutdownGrace) ||
                left_running;
    if (abandoned) commands.abandon();
  } catch (const std::system_error& failure) {
    outcome = std::unexpected(CommandError::os(failure.code()));
  } catch (const std::exception& failure) {
    // A broken invariant inside a command still ends in one orderly error line.
    outcome = std::unexpected(CommandError::typed(
        failure.what(), "Panic(" + kelvo_support::text::debug_quoted(failure.what()) + ")"));
  }
  int status = 0;
  if (!outcome) {
    std::cerr << error_line(outcome.error()) << '\n';
    status = outcome.error().is_start_again() ? kExitStartAgain : 1;
    if (outcome.error().is_start_again()) end_process_now(status);
  }
  if (abandoned) end_process_now(status);
  std::cout.flush();
  return status;
}

}  // namespace kelvo_agent
