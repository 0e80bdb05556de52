#include "agent/control/control_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "agent/control/control_answers.hpp"
#include "support/file_access.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::control_client {
namespace {

using Kind = ControlClientErrorKind;

std::unexpected<ControlClientError> fail(Kind kind, std::string detail) {
  return std::unexpected(ControlClientError{kind, std::move(detail)});
}

// "10 s", or "0.5 s" for a limit under a second.
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  std::string text = std::to_string(limit.count() / 1000) + ".";
  std::string fraction = std::to_string(1000 + limit.count() % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return text + fraction + " s";
}

// The system's message with " (os error N)", as every I/O failure of the agent reads.
std::string os_text(int code) { return kelvo_support::os_error_text(code); }

using Fd = kelvo_support::UniqueFd;

timeval as_timeval(std::chrono::milliseconds limit) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
  return timeval{.tv_sec = static_cast<time_t>(ms / 1000),
                 .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// A socket in a directory that others can write to, or that another user owns, could be a
// stand-in planted to collect requests; refuse it before sending anything.
std::optional<std::string> unsafe_location(const std::filesystem::path& socket_path) {
  const auto parent =
      socket_path.parent_path().empty() ? std::filesystem::path(".") : socket_path.parent_path();
  namespace file_access = kelvo_support::file_access;
  const auto info = file_access::status(parent, file_access::Links::Follow);
  if (!info) return os_text(info.error().sys_errno != 0 ? info.error().sys_errno : EIO);
  if (info->owner != ::getuid()) return "the control socket directory belongs to another user";
  if ((info->mode & 077U) != 0) return "the control socket directory is open to other users";
  return std::nullopt;
}

}  // namespace

std::string ControlClientError::message() const {
  switch (kind) {
    case Kind::Unreachable:
      return "the daemon control channel is unreachable: " + detail;
    case Kind::Request:
      return "the control request could not be written: " + detail;
    case Kind::Response:
      return "the control response could not be read: " + detail;
    case Kind::TimedOut:
      return "the daemon did not answer within " + detail;
    case Kind::NotJson:
      break;
  }
  return "the control response was not JSON: " + detail;
}

std::string ControlClientError::debug() const {
  static constexpr std::array<std::string_view, 5> kNames = {"Unreachable", "Request", "Response",
                                                             "NotJson", "TimedOut"};
  return std::string(kNames.at(static_cast<std::size_t>(kind))) + "(" + detail + ")";
}

std::expected<std::string, ControlClientError> request_line(
    const std::filesystem::path& socket_path, std::string_view line,
    std::chrono::milliseconds limit, std::size_t answer_cap, int cancel_fd) {
  if (auto problem = unsafe_location(socket_path)) return fail(Kind::Unreachable, *problem);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& native = socket_path.native();
  if (native.size() >= sizeof address.sun_path) {
    return fail(Kind::Unreachable, os_text(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(Kind::Unreachable, os_text(errno));
  const auto write_limit = as_timeval(std::min(limit, std::chrono::milliseconds(5000)));
  // Set before the connect, which the send limit bounds too: a hung daemon's full backlog would
  // hold it for good.
  if (setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) != 0) {
    return fail(Kind::Request, os_text(errno));
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Kind::Unreachable, os_text(errno));
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(Kind::Unreachable, os_text(errno));
  }
  if (credentials.uid != ::getuid()) {
    return fail(Kind::Unreachable, "the control socket is served by another user");
  }
  // A daemon with no place for us answers its refusal and closes, at once when it is crowded,
  // perhaps before the line is written: the refusal is then still there to read.
  int write_failure = 0;
  while (!line.empty()) {
    const auto sent = ::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      write_failure = errno;
      break;
    }
    if (sent < 0) return fail(Kind::Request, os_text(errno));
    if (sent == 0) return fail(Kind::Request, "failed to write whole buffer");
    line.remove_prefix(static_cast<std::size_t>(sent));
  }
  // One line answers; the limit counts from here for the whole answer, so a daemon that keeps
  // the connection open after its line, or sends a byte now and then, holds nobody past it.
  std::string answer;
  std::array<char, 8192> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Where the answer's line ends: the first line feed after its first visible byte (blank lines
  // before it are no answer).
  std::optional<std::size_t> line_end;
  std::optional<std::size_t> first_visible;
  while (answer.size() < answer_cap && !line_end) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Kind::TimedOut, seconds_text(limit));
    const int wait_ms =
        static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT32_MAX));
    std::array<pollfd, 2> ready{pollfd{socket.get(), POLLIN, 0}, pollfd{cancel_fd, POLLIN, 0}};
    const int count = ::poll(ready.data(), cancel_fd >= 0 ? 2 : 1, wait_ms);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(Kind::Response, os_text(errno));
    if (cancel_fd >= 0 && ready[1].revents != 0) return fail(Kind::Response, "cancelled");
    if (count == 0) continue;
    const auto want = std::min(buffer.size(), answer_cap - answer.size());
    const auto got = ::recv(socket.get(), buffer.data(), want, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0 && write_failure != 0 && answer.empty()) {
      return fail(Kind::Request, os_text(write_failure));
    }
    if (got < 0) return fail(Kind::Response, os_text(errno));
    if (got == 0) break;
    const std::size_t from = answer.size();
    answer.append(buffer.data(), static_cast<std::size_t>(got));
    for (std::size_t at = from; at < answer.size() && !line_end; ++at) {
      const char c = answer[at];
      if (!first_visible && c != ' ' && c != '\t' && c != '\r' && c != '\n') first_visible = at;
      if (first_visible && c == '\n') line_end = at;
    }
  }
  // Whatever follows the line is not part of the answer.
  if (line_end) answer.resize(*line_end + 1);
  if (!kelvo_support::text::valid_utf8(answer)) {
    return fail(Kind::Response, "stream did not contain valid UTF-8");
  }
  return answer;
}

std::expected<boost::json::value, ControlClientError> request(
    const std::filesystem::path& socket_path, boost::json::value request_value,
    std::chrono::milliseconds limit, std::size_t answer_cap, int cancel_fd) {
  if (auto* object = request_value.if_object())
    (*object)["schemaVersion"] = "kelvo.agent-control/1";
  auto text = boost::json::serialize(request_value) + "\n";
  auto answer = request_line(socket_path, text, limit, answer_cap, cancel_fd);
  if (!answer) return std::unexpected(answer.error());
  const std::string_view trimmed = kelvo_support::text::trim_ascii_space(*answer);
  boost::system::error_code error;
  auto value = boost::json::parse(trimmed, error);
  if (error) return fail(Kind::NotJson, error.message());
  return value;
}

namespace {

const boost::json::value* member_of(const boost::json::value& answer, std::string_view key) {
  const auto* object = answer.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

bool answered_ok(const boost::json::value& answer) {
  const auto* status = member_of(answer, "status");
  return status != nullptr && *status == "ok";
}

}  // namespace

std::optional<std::string> refusal(std::string_view verb, const boost::json::value& answer) {
  if (answered_ok(answer)) return std::nullopt;
  std::string text = "the daemon refused " + std::string(verb);
  bool named = false;
  for (const std::string_view key : {"code", "cause"}) {
    const auto* part = member_of(answer, key);
    if (part == nullptr || !part->is_string()) continue;
    text += ": " + std::string(part->get_string());
    named = true;
  }
  if (!named) text += " without saying why";
  return text;
}

std::optional<std::string> lacking_record(const std::filesystem::path& socket_path,
                                          std::string_view verb, const boost::json::value& answer,
                                          std::initializer_list<std::string_view> record) {
  const std::string daemon = "the daemon at " + socket_path.string();
  if (!answered_ok(answer)) {
    auto refused = refusal(verb, answer);
    return daemon + refused->substr(std::string_view("the daemon").size());
  }
  std::string missing;
  for (const std::string_view key : record) {
    if (member_of(answer, key) != nullptr) continue;
    missing += (missing.empty() ? "\"" : " and \"") + std::string(key) + "\"";
  }
  if (missing.empty()) return std::nullopt;
  return daemon + " answered " + std::string(verb) + " without " + missing +
         ", which this command prints";
}

std::expected<boost::json::value, std::string> ask_daemon(const std::filesystem::path& socket_path,
                                                          boost::json::value request_value,
                                                          std::chrono::milliseconds limit,
                                                          std::size_t answer_cap) {
  auto answer = request(socket_path, std::move(request_value), limit, answer_cap);
  if (answer) return std::move(*answer);
  if (answer.error().kind != Kind::Unreachable) return std::unexpected(answer.error().message());
  return std::unexpected("the daemon control socket is unreachable: " + answer.error().detail +
                         " (at " + socket_path.string() +
                         "; start the daemon with `lumaveste-agent run`, or set "
                         "KELVO_AGENT_CONTROL_SOCKET_PATH to the socket it serves)");
}

}  // namespace kelvo_agent::control_client
