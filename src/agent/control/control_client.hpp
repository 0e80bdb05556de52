#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// The blocking end of the control socket that the short-lived commands use.
namespace kelvo_agent::control_client {

enum class ControlClientErrorKind { Unreachable, Request, Response, NotJson };

struct ControlClientError {
  ControlClientErrorKind kind;
  std::string detail;  // the underlying error's own text

  std::string message() const;
  std::string debug() const;
};

// The answer text, cut at `answer_cap` bytes. The request must end with its line feed. With a
// `cancel_fd`, the wait for the answer ends as a Response error "cancelled" once that descriptor
// turns readable.
std::expected<std::string, ControlClientError> request_line(
    const std::filesystem::path& socket_path, std::string_view line,
    std::chrono::milliseconds limit, std::size_t answer_cap, int cancel_fd = -1);

std::expected<boost::json::value, ControlClientError> request(
    const std::filesystem::path& socket_path, boost::json::value request_value,
    std::chrono::milliseconds limit, std::size_t answer_cap, int cancel_fd = -1);

// A command's one request to the daemon: the answer, or the sentence the owner reads. When nothing
// answers at `socket_path` that is "the daemon control socket is unreachable: " with the system's
// reason, the socket's path and what to do; other failures are the client's own message.
std::expected<boost::json::value, std::string> ask_daemon(
    const std::filesystem::path& socket_path, boost::json::value request_value,
    std::chrono::milliseconds limit, std::size_t answer_cap);

}  // namespace kelvo_agent::control_client
