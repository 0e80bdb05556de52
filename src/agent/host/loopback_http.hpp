#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// A hand-written HTTP/1.1 exchange with a local engine on 127.0.0.1, read to the peer's close.
namespace kelvo_agent::loopback_http {

inline constexpr std::size_t kAnswerLimit = 4'194'304;

struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

enum class LoopbackFault {
  Io,
  TooLarge,
  NoHeaderTerminator,
  HeadNotUtf8,
  NoStatus,
  BadStatus,
  ChunkedMalformed,
  ChunkedIncomplete,
  TimeLimitReached,  // only from loopback_request_within, distinct from the errors
};

struct LoopbackError {
  LoopbackFault fault;
  std::error_code io;       // for Io
  std::string_view detail;  // the number's parse error, for BadStatus

  std::string message() const;
};

// Writes the caller's head and body as they are and reads the whole answer until the peer
// closes, at most 4 MiB. Only "Transfer-Encoding" is read of the answer's head: engines answer
// long bodies chunked, and the chunk framing must not reach the JSON parser.
boost::asio::awaitable<std::expected<Answer, LoopbackError>> http_request_on_stream(
    boost::asio::ip::tcp::socket& stream, std::string_view head,
    std::optional<std::string_view> body);

// Connects to 127.0.0.1:port and runs the exchange, both within `limit`.
boost::asio::awaitable<std::expected<Answer, LoopbackError>> loopback_request_within(
    std::string_view head, std::optional<std::string_view> body, std::uint16_t port,
    std::chrono::milliseconds limit);

// The body of a "Transfer-Encoding: chunked" answer: none while more bytes are needed.
std::expected<std::optional<std::string>, LoopbackFault> decode_chunked(std::string_view bytes);

}  // namespace kelvo_agent::loopback_http
