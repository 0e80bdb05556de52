#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

// The stdio tool server: JSON-RPC 2.0 on standard input and output, one message per line,
// offering the directory tools granted to this node and relaying their calls to the daemon.
namespace kelvo_agent::mcp {

enum class ServeError { InputUnreadable, OutputUnwritable, SocketUntold };

std::string_view message(ServeError error);

struct ServerOptions {
  int input_fd = 0;
  int output_fd = 1;
  std::filesystem::path socket_path;
  // Where the arguments of a call wait for the daemon: private to this user.
  std::filesystem::path staging_directory;
  std::chrono::milliseconds call_limit = std::chrono::seconds(30);
  std::size_t answer_cap = 64 * 1024 * 1024;
  std::size_t line_cap = 4 * 1024 * 1024;
  // Requests that may wait on the daemon at once; each holds a thread.
  std::size_t relay_cap = 8;
  // Readable when the server is to stop (a signal came); -1 for none.
  int stop_fd = -1;
  // How long answers still on their way are awaited once the input ends. A client that closes
  // its end commonly sends SIGTERM 2 s later; the rest is left for the process to end.
  std::chrono::milliseconds closing_grace = std::chrono::milliseconds(500);
};

// Serves until the input ends or `stop_fd` turns readable. Requests that wait on the daemon are
// relayed on threads of their own, so pings and cancels are answered meanwhile; every staged
// arguments file is gone when this returns.
std::expected<void, ServeError> serve(const ServerOptions& options);

// The `mcp` command: standard streams, the resolved control socket, and the staging directory
// beside that socket.
std::expected<void, ServeError> run();

}  // namespace kelvo_agent::mcp
