#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

// The blocking end of the control socket that the short-lived commands use.
namespace kelvo_agent::control_client {

// TimedOut: the daemon took the request and wrote no whole answer line within the limit.
enum class ControlClientErrorKind { Unreachable, Request, Response, NotJson, TimedOut };

struct ControlClientError {
  ControlClientErrorKind kind;
  std::string detail;  // the underlying error's own text; for TimedOut the limit, as "10 s"

  std::string message() const;
  std::string debug() const;
};

// The answer's line with its line feed (the first line with a visible byte, blank ones before it
// included; or what came before the end of the stream), cut at `answer_cap` bytes; the read
// returns as soon as the line is whole. `limit` bounds the whole
// wait for it. The request must end with its line feed. With a `cancel_fd`, the wait for the
// answer ends as a Response error "cancelled" once that descriptor turns readable.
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

// A command that relays a verb fails when the daemon turns it down: none for an answer whose
// "status" is "ok", otherwise "the daemon refused seal-put: lan_disabled: " and its cause.
std::optional<std::string> refusal(std::string_view verb, const boost::json::value& answer);

// A command that prints members of the daemon's answer fails when they are not there, rather
// than print nulls for them: none when the answer is "ok" and holds each of `record`, otherwise a
// sentence that names the socket and says what the answer lacked, or that it was refused.
std::optional<std::string> lacking_record(const std::filesystem::path& socket_path,
                                          std::string_view verb, const boost::json::value& answer,
                                          std::initializer_list<std::string_view> record);

}  // namespace kelvo_agent::control_client
