// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <tuple>

#include "agent/apps/apps.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/base/http_head.hpp"
#include "agent/control/control.hpp"
#include "agent/seal/sealed_access.hpp"
#include "agent/sealed_webdav/sealed_webdav_connection.hpp"
#include "support/base64.hpp"
#include "support/blocking_pool.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::sealed_webdav {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kHandleTupled = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadMaxBytes = 8192;
constexpr std::size_t kTargetMaxBytes = 1024;
constexpr std::size_t kTokenMaxBytes = 256;

using kelvo_support::text::ascii_lower;

// The door's own rules over a head the doors' parser took; the first failing field decides.
std::optional<int> door_rules(std::string_view text, const http::HttpHead& parsed, Head& head) {
  if (!kelvo_support::text::valid_utf8(text)) return 400;
  if (parsed.version != 10 && parsed.version != 11) return 400;
  head.method = parsed.method;
  head.target = parsed.target;
  for (const auto& field : parsed.fields) {
    const auto name = ascii_lower(field.name);
    const std::string_view value = field.value;
    if (name == "depth") {
      if (head.depth) return 400;
      head.depth = std::string(value);
    } else if (name == "authorization") {
      if (head.authorization) return 400;
      head.authorization = std::string(value);
    } else if (name == "expect" && !kelvo_support::text::ascii_iequal(value, "100-continue")) {
      return 417;
    }
  }
  // An HTTP/1.0 client's "100-continue" is not one it waits on.
  head.expect_continue = parsed.expect == http::Expectation::Continue;
  head.content_length = parsed.content_length.value_or(0);
  if (parsed.transfer_encoding) return 501;
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Resource> resource_of(std::string_view target) {
  if (target.empty() || target.size() > kTargetMaxBytes || target.front() != '/') {
    return std::nullopt;
  }
  if (target.find_first_of("#?\\") != std::string_view::npos) return std::nullopt;
  if (target == "/") return Resource(Root{});
  const auto encoded = target.substr(1);
  if (encoded.find('/') != std::string_view::npos) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char byte = encoded[i];
    if (byte == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = hex_digit(encoded[i + 1]);
      const int low = hex_digit(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      byte = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (byte == '\0' || byte == '/' || byte == '\\') return std::nullopt;
    name.push_back(byte);
  }
  if (!kelvo_support::text::valid_utf8(name) || !sealed_access::safe_name(name)) {
    return std::nullopt;
  }
  return Resource(std::move(name));
}

constexpr std::string_view kFixedLines =
    "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";

std::optional<kelvo_support::Uuid> pool_of(control::ControlState& control) {
  const auto identity = control.snapshot().identity;
  const auto* object = identity.if_object();
  const auto* pool = object != nullptr ? object->if_contains("poolId") : nullptr;
  if (pool == nullptr || !pool->is_string()) return std::nullopt;
  return kelvo_support::Uuid::parse(pool->get_string());
}

Task<bool> answer_plain(Connection& connection, int status, const Headers& headers) {
  co_return co_await write_response(connection, status, headers, std::string_view(), false);
}

Task<bool> answer_plain(Connection& connection, int status) {
  const Headers none;
  co_return co_await write_response(connection, status, none, std::string_view(), false);
}

}  // namespace

Task<bool> Connection::fill(std::chrono::steady_clock::time_point deadline, bool ends_at_stop) {
  begin_ = 0;
  end_ = 0;
  asio::steady_timer timer(socket_.get_executor(), deadline);
  std::tuple<boost::system::error_code, std::size_t> read;
  if (ends_at_stop && stop_) {
    if (stopping()) co_return false;
    auto raced = co_await (socket_.async_read_some(asio::buffer(buffer_), kHandleTupled) ||
                           timer.async_wait(kHandleTupled) || kelvo_agent::stop_notified(*stop_));
    if (raced.index() != 0) co_return false;
    read = std::get<0>(raced);
  } else {
    auto raced = co_await (socket_.async_read_some(asio::buffer(buffer_), kHandleTupled) ||
                           timer.async_wait(kHandleTupled));
    if (raced.index() != 0) co_return false;
    read = std::get<0>(raced);
  }
  const auto [error, count] = read;
  if (error || count == 0) co_return false;
  end_ = count;
  co_return true;
}

Task<std::optional<char>> Connection::read_byte(std::chrono::milliseconds limit) {
  if (!has_buffered()) {
    const bool filled = co_await fill(std::chrono::steady_clock::now() + limit, false);
    if (!filled) co_return std::nullopt;
  }
  co_return buffer_[begin_++];
}

Task<bool> Connection::read_exact(std::size_t count, std::chrono::milliseconds limit,
                                  std::vector<std::uint8_t>& into) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  into.reserve(count);
  while (into.size() < count) {
    if (!has_buffered()) {
      const bool filled = co_await fill(deadline, true);
      if (!filled) co_return false;
    }
    const auto take = std::min(end_ - begin_, count - into.size());
    into.insert(into.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + take));
    begin_ += take;
  }
  co_return true;
}

Task<void> Connection::any_byte() {
  if (has_buffered()) co_return;
  char byte = 0;
  co_await socket_.async_read_some(asio::buffer(&byte, 1), kHandleTupled);
}

Task<bool> Connection::write(std::string_view bytes) {
  auto [error, count] = co_await asio::async_write(socket_, asio::buffer(bytes), kHandleTupled);
  (void)count;
  co_return !error;
}

void Connection::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Connection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Task<std::variant<Head, int>> read_head(Connection& connection) {
  std::string text;
  text.reserve(512);
  while (true) {
    const auto byte = co_await connection.read_byte(connection.limits().head_byte);
    if (!byte) co_return 400;
    text.push_back(*byte);
    if (text.size() >= 4 && text.ends_with("\r\n\r\n")) break;
    if (text.size() >= kHeadMaxBytes) co_return 431;
  }
  auto step = http::parse_head(text, true, kHeadMaxBytes);
  if (const auto* fault = std::get_if<http::HeadFault>(&step)) {
    co_return *fault == http::HeadFault::Oversized ? 431 : 400;
  }
  Head head;
  if (auto refused = door_rules(text, std::get<http::HttpHead>(step), head)) co_return *refused;
  co_return head;
}

std::optional<std::string> credential(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const auto value = *header;
  if (value.starts_with("Bearer ")) {
    if (value.size() < 8 || value.size() > 7 + kTokenMaxBytes) return std::nullopt;
    return std::string(value.substr(7));
  }
  if (!value.starts_with("Basic ") || value.size() > 518) return std::nullopt;
  auto decoded = kelvo_support::base64::decode_standard(value.substr(6));
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  kelvo_support::wipe_bytes(*decoded);
  std::optional<std::string> token;
  const auto colon = text.find(':');
  if (kelvo_support::text::valid_utf8(text) && colon != std::string::npos) {
    const auto length = text.size() - colon - 1;
    if (length >= 1 && length <= kTokenMaxBytes) token = text.substr(colon + 1);
  }
  kelvo_support::wipe_string(text);
  return token;
}

Task<bool> write_response(Connection& connection, int status, const Headers& headers,
                          std::string_view body, bool head_only) {
  auto length = std::to_string(body.size());
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) != "content-length") continue;
    if (kelvo_support::text::parse_unsigned(value)) length = value;
    break;
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::reason_phrase(static_cast<unsigned>(status))) +
                     "\r\nContent-Length: " + length + "\r\n" + std::string(kFixedLines);
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) == "content-length") continue;
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  if (!head_only) head.append(body);
  const bool written = co_await connection.write(head);
  connection.shutdown_send();
  co_return written;
}

// Every chunk asks again, so a grant withdrawn mid-transfer stops it within one chunk.
Task<bool> write_authorized_body(Exchange& exchange, int status, std::string_view content_type,
                                 std::span<const std::uint8_t> body) {
  auto& access = exchange.control.sealed_access();
  if (!access.allowed_at(exchange.control, exchange.token_id, false, exchange.generation)) {
    co_return co_await answer_plain(exchange.connection, 403);
  }
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(http::reason_phrase(static_cast<unsigned>(status))) +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Type: " + std::string(content_type) + "\r\n" +
                           std::string(kFixedLines) + "\r\n";
  bool written = co_await exchange.connection.write(head);
  std::size_t sent = 0;
  while (written && sent < body.size()) {
    if (!access.allowed_at(exchange.control, exchange.token_id, false, exchange.generation)) {
      break;
    }
    const auto chunk = std::min(kReaderBytes, body.size() - sent);
    written = co_await exchange.connection.write(
        std::string_view(reinterpret_cast<const char*>(body.data() + sent), chunk));
    sent += chunk;
  }
  exchange.connection.shutdown_send();
  co_return written;
}

Task<bool> handle(Connection& connection, control::ControlState& control) {
  auto read = co_await read_head(connection);
  if (const auto* status = std::get_if<int>(&read)) {
    co_return co_await answer_plain(connection, *status);
  }
  auto& head = std::get<Head>(read);
  auto resource = resource_of(head.target);
  if (!resource) co_return co_await answer_plain(connection, 400);
  const Headers challenge = {{"WWW-Authenticate", R"(Basic realm="Sealed files")"}};
  auto token = credential(head.authorization);
  if (!token) co_return co_await answer_plain(connection, 401, challenge);
  // The pepper is read from its file: on the door's file pool.
  auto authenticating = kelvo_support::blocking_pool::run_or_here(
      connection.files(), [&control, &token] { return control.apps().authenticate(*token); });
  auto app = co_await std::move(authenticating);
  std::fill(token->begin(), token->end(), '\0');
  if (!app) co_return co_await answer_plain(connection, 401, challenge);
  auto& access = control.sealed_access();
  const auto generation = access.generation.load();
  if (!access.allowed_at(control, app->token_id, head.method == "PUT", generation)) {
    co_return co_await answer_plain(connection, 403);
  }
  const auto pool_id = pool_of(control);
  if (!pool_id) co_return co_await answer_plain(connection, 503);
  const bool root = std::holds_alternative<Root>(*resource);
  Exchange exchange{connection,    control,    std::move(head), std::move(*resource),
                    app->token_id, generation, *pool_id};
  const auto& method = exchange.head.method;
  const Headers full = {{"Allow", std::string(kFullAllow)}};
  if (method == "OPTIONS") co_return co_await options_step(exchange);
  if (method == "PROPFIND") co_return co_await propfind_step(exchange);
  if (method == "GET" || method == "HEAD") {
    const Headers collection = {{"Allow", std::string(kCollectionAllow)}};
    if (root) co_return co_await answer_plain(connection, 405, collection);
    co_return co_await get_or_head_step(exchange);
  }
  if (method == "PUT") {
    if (root) co_return co_await answer_plain(connection, 405);
    co_return co_await put_step(exchange);
  }
  co_return co_await answer_plain(connection, 405, full);
}

}  // namespace kelvo_agent::sealed_webdav
