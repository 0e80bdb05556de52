#include "agent/host/loopback_http.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>
#include <vector>

#include "support/text.hpp"

namespace kelvo_agent::loopback_http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kReadChunk = 65536;

std::unexpected<LoopbackError> fail(LoopbackFault fault, std::string_view detail = {}) {
  return std::unexpected(LoopbackError{fault, {}, detail});
}
std::unexpected<LoopbackError> fail_io(const boost::system::error_code& error) {
  return std::unexpected(LoopbackError{LoopbackFault::Io, error, {}});
}

asio::awaitable<boost::system::error_code> write_all(tcp::socket& stream, std::string_view bytes) {
  boost::system::error_code error;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return error;
}

// The last transfer coding is the one the body is framed with.
bool head_says_chunked(std::string_view head) {
  for (const auto line : kelvo_support::text::lines(head)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!kelvo_support::text::ascii_iequal(kelvo_support::text::trim(line.substr(0, colon)),
                                           "transfer-encoding")) {
      continue;
    }
    auto value = line.substr(colon + 1);
    const auto comma = value.rfind(',');
    if (comma != std::string_view::npos) value = value.substr(comma + 1);
    if (kelvo_support::text::ascii_iequal(kelvo_support::text::trim(value), "chunked")) return true;
  }
  return false;
}

std::expected<Answer, LoopbackError> parse_answer(std::string& answer) {
  const std::size_t end_of_head = answer.find("\r\n\r\n");
  if (answer.size() < 4 || end_of_head == std::string::npos) {
    return fail(LoopbackFault::NoHeaderTerminator);
  }
  const std::string_view head = std::string_view(answer).substr(0, end_of_head);
  if (!kelvo_support::text::valid_utf8(head)) return fail(LoopbackFault::HeadNotUtf8);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = head.find_first_not_of(kSpace);
  const std::size_t after_first = head.find_first_of(kSpace, first);
  const std::size_t second = head.find_first_not_of(kSpace, after_first);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return fail(LoopbackFault::NoStatus);
  }
  const std::string_view word = head.substr(second, head.find_first_of(kSpace, second) - second);
  const auto status = kelvo_support::text::parse_unsigned_reason(word, UINT16_MAX);
  if (!status) return fail(LoopbackFault::BadStatus, status.error());
  if (head_says_chunked(head)) {
    auto body = decode_chunked(std::string_view(answer).substr(end_of_head + 4));
    if (!body) return fail(body.error());
    if (!*body) return fail(LoopbackFault::ChunkedIncomplete);
    return Answer{static_cast<std::uint16_t>(*status), std::move(**body)};
  }
  return Answer{static_cast<std::uint16_t>(*status), answer.substr(end_of_head + 4)};
}

// A chunked answer is whole at its last chunk, whether or not the peer closes after it.
bool chunked_answer_complete(const std::string& answer) {
  // Every complete chunked body ends with an empty line; nothing else is worth decoding.
  if (!answer.ends_with("\r\n\r\n")) return false;
  const std::size_t end_of_head = answer.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return false;
  const std::string_view head = std::string_view(answer).substr(0, end_of_head);
  if (!kelvo_support::text::valid_utf8(head) || !head_says_chunked(head)) return false;
  auto body = decode_chunked(std::string_view(answer).substr(end_of_head + 4));
  return body && *body;
}

}  // namespace

std::string LoopbackError::message() const {
  switch (fault) {
    case LoopbackFault::Io:
      return io.message();
    case LoopbackFault::TooLarge:
      return "the loopback http response exceeds the bounded limit";
    case LoopbackFault::NoHeaderTerminator:
      return "the loopback http response has no header terminator";
    case LoopbackFault::HeadNotUtf8:
      return "the loopback http response head is not valid UTF-8";
    case LoopbackFault::NoStatus:
      return "the loopback http response has no status";
    case LoopbackFault::BadStatus:
      return std::string(detail);
    case LoopbackFault::ChunkedMalformed:
      return "the loopback http response has a malformed chunked body";
    case LoopbackFault::ChunkedIncomplete:
      return "the loopback http response ended inside its chunked body";
    case LoopbackFault::TimeLimitReached:
      return "the loopback http exchange reached its time limit";
  }
  return {};
}

asio::awaitable<std::expected<Answer, LoopbackError>> http_request_on_stream(
    tcp::socket& stream, std::string_view head, std::optional<std::string_view> body) {
  if (auto error = co_await write_all(stream, head)) co_return fail_io(error);
  if (body) {
    if (auto error = co_await write_all(stream, *body)) co_return fail_io(error);
  }
  std::vector<char> chunk(kReadChunk, '\0');
  std::string answer;
  for (;;) {
    boost::system::error_code error;
    const std::size_t n = co_await stream.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    answer.append(chunk.data(), n);
    if (answer.size() > kAnswerLimit) co_return fail(LoopbackFault::TooLarge);
    if (error == asio::error::eof) break;
    if (error) co_return fail_io(error);
    if (chunked_answer_complete(answer)) break;
  }
  co_return parse_answer(answer);
}

std::expected<std::optional<std::string>, LoopbackFault> decode_chunked(std::string_view bytes) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) {
      // A size line longer than any sane one is not waited for.
      if (bytes.size() - at > 1024) return std::unexpected(LoopbackFault::ChunkedMalformed);
      return std::nullopt;
    }
    std::string_view size_text = bytes.substr(at, line_end - at);
    if (const auto semicolon = size_text.find(';'); semicolon != std::string_view::npos) {
      size_text = size_text.substr(0, semicolon);
    }
    size_text = kelvo_support::text::trim(size_text);
    if (size_text.empty() || size_text.size() > 8) {
      return std::unexpected(LoopbackFault::ChunkedMalformed);
    }
    std::size_t size = 0;
    for (const char l : kelvo_support::text::ascii_lower(size_text)) {
      int digit = 0;
      if (l >= '0' && l <= '9') {
        digit = l - '0';
      } else if (l >= 'a' && l <= 'f') {
        digit = l - 'a' + 10;
      } else {
        return std::unexpected(LoopbackFault::ChunkedMalformed);
      }
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    at = line_end + 2;
    if (size == 0) {
      // Trailer lines up to the final empty line.
      for (;;) {
        const std::size_t end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == at) return std::optional<std::string>(std::move(body));
        at = end + 2;
      }
    }
    if (size > kAnswerLimit || bytes.size() - at < size + 2) {
      if (size > kAnswerLimit) return std::unexpected(LoopbackFault::ChunkedMalformed);
      return std::nullopt;
    }
    if (bytes.substr(at + size, 2) != "\r\n")
      return std::unexpected(LoopbackFault::ChunkedMalformed);
    body.append(bytes.substr(at, size));
    at += size + 2;
  }
}

asio::awaitable<std::expected<Answer, LoopbackError>> loopback_request_within(
    std::string_view head, std::optional<std::string_view> body, std::uint16_t port,
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket stream(executor);
  asio::steady_timer timer(executor, limit);

  auto exchange = [&]() -> asio::awaitable<std::expected<Answer, LoopbackError>> {
    boost::system::error_code error;
    co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return fail_io(error);
    co_return co_await http_request_on_stream(stream, head, body);
  };
  auto outcome = co_await (exchange() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return fail(LoopbackFault::TimeLimitReached);
  co_return std::move(std::get<0>(outcome));
}

}  // namespace kelvo_agent::loopback_http
