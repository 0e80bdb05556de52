// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/http_head.hpp"
#include "agent/base/wake.hpp"
#include "agent/control/control.hpp"
#include "agent/seal/sealed_access.hpp"
#include "agent/sealed_webdav/sealed_webdav_connection.hpp"
#include "support/blocking_pool.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::sealed_webdav {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using sealed_access::CatalogEntry;
using sealed_access::SealedAnswer;
constexpr auto kMethodTupled = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t kPropfindBodyMax = 4096;
constexpr std::size_t kListingMax = 4194304;
constexpr std::uint64_t kFileMax = 16777216;

constexpr std::string_view kOpening =
    R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
constexpr std::string_view kRootResponse =
    "<D:response><D:href>/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
    "</D:resourcetype><D:displayname>Sealed files</D:displayname></D:prop><D:status>HTTP/1.1 "
    "200 OK</D:status></D:propstat></D:response>";
constexpr std::string_view kClosing = "</D:multistatus>";

Task<bool> answer_with(Connection& connection, int status, std::string_view allow) {
  Headers headers;
  if (!allow.empty()) headers.emplace_back("Allow", std::string(allow));
  co_return co_await write_response(connection, status, headers, std::string_view(), false);
}

Task<bool> answer_full(Connection& connection, int status) {
  co_return co_await answer_with(connection, status, kFullAllow);
}

Task<bool> answer_bare(Connection& connection, int status) {
  co_return co_await answer_with(connection, status, std::string_view());
}

std::string xml_escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

bool declares_markup(const std::vector<std::uint8_t>& body) {
  const std::string lowered = kelvo_support::text::ascii_lower(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  return lowered.find("<!doctype") != std::string::npos ||
         lowered.find("<!entity") != std::string::npos;
}

Task<void> reply_ready(sealed_access::ReplyReceiver& receiver) {
  kelvo_agent::Wake wake;
  // Kept when the answer is there before the wait begins.
  receiver.on_ready(wake.waker());
  co_await wake.wait();
}

Task<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(kMethodTupled);
}

// Whichever comes first: the daemon's answer, any byte from the client, or the time limit. Only
// the first gives an answer. The step drops the receiver as it ends, so a late answer finds the
// channel closed.
Task<std::optional<SealedAnswer>> wait_result(sealed_access::ReplyReceiver& receiver,
                                              Connection& connection) {
  if (connection.has_buffered()) co_return std::nullopt;
  auto raced = co_await (reply_ready(receiver) || connection.any_byte() ||
                         pause(connection.limits().answer_wait));
  if (raced.index() != 0) co_return std::nullopt;
  co_return receiver.take();
}

}  // namespace

std::string encoded_name(std::string_view name) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (kept) {
      encoded.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded.push_back('%');
    encoded.push_back(kDigits[byte >> 4]);
    encoded.push_back(kDigits[byte & 0x0F]);
  }
  return encoded;
}

std::string prop_response(const CatalogEntry* entry) {
  if (entry == nullptr) return std::string(kRootResponse);
  return "<D:response><D:href>/" + encoded_name(entry->name) +
         "</D:href><D:propstat><D:prop><D:resourcetype/><D:displayname>" +
         xml_escaped(entry->name) + "</D:displayname><D:getcontentlength>" +
         std::to_string(entry->size_bytes) + "</D:getcontentlength><D:getetag>\"" +
         entry->file_id.to_string() +
         "\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
         "</D:response>";
}

Task<bool> options_step(Exchange& exchange) {
  const bool may_write = exchange.control.sealed_access().allowed_at(
      exchange.control, exchange.token_id, true, exchange.generation);
  const Headers headers = {{"DAV", "1"},
                           {"Allow", std::string(may_write ? kFullAllow : kReadOnlyAllow)}};
  co_return co_await write_response(exchange.connection, 200, headers, std::string_view(), false);
}

Task<bool> propfind_step(Exchange& exchange) {
  auto& connection = exchange.connection;
  const auto& head = exchange.head;
  if (head.content_length > kPropfindBodyMax) co_return co_await answer_full(connection, 400);
  if (head.depth && *head.depth != "0" && *head.depth != "1") {
    co_return co_await answer_full(connection, 400);
  }
  if (head.expect_continue && head.content_length != 0) {
    if (connection.stopping()) co_return co_await answer_full(connection, 503);
    const bool continued = co_await connection.write(http::kContinueAnswer);
    if (!continued) co_return false;
  }
  std::vector<std::uint8_t> body;
  const bool arrived = co_await connection.read_exact(static_cast<std::size_t>(head.content_length),
                                                      connection.limits().body, body);
  // A body the stop cut is answered as a door that cannot take the request now.
  if (!arrived && connection.stopping()) co_return co_await answer_full(connection, 503);
  if (!arrived) co_return true;
  if (declares_markup(body)) co_return co_await answer_full(connection, 400);
  auto entries = exchange.control.sealed_access().catalog_entries(exchange.pool_id);
  if (!entries) co_return co_await answer_bare(connection, 503);
  std::string listing(kOpening);
  if (const auto* name = std::get_if<std::string>(&exchange.resource)) {
    const auto found =
        std::ranges::find_if(*entries, [&](const auto& e) { return e.name == *name; });
    if (found == entries->end()) co_return co_await answer_full(connection, 404);
    listing += prop_response(&*found);
  } else {
    listing += prop_response(nullptr);
    if (head.depth != "0") {
      for (const auto& entry : *entries) {
        listing += prop_response(&entry);
        if (listing.size() > kListingMax) break;
      }
    }
  }
  listing += kClosing;
  if (listing.size() > kListingMax) co_return co_await answer_full(connection, 507);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(listing.data()),
                                            listing.size());
  co_return co_await write_authorized_body(exchange, 207, "application/xml; charset=utf-8", bytes);
}

Task<bool> get_or_head_step(Exchange& exchange) {
  auto& connection = exchange.connection;
  auto& access = exchange.control.sealed_access();
  const auto& name = std::get<std::string>(exchange.resource);
  auto found = access.find_name(exchange.pool_id, name);
  if (!found) co_return co_await answer_bare(connection, 503);
  if (!*found) co_return co_await answer_bare(connection, 404);
  const CatalogEntry entry = **found;
  if (entry.size_bytes > kFileMax) co_return co_await answer_full(connection, 413);
  if (exchange.head.method == "HEAD") {
    if (!access.allowed_at(exchange.control, exchange.token_id, false, exchange.generation)) {
      co_return co_await answer_bare(connection, 403);
    }
    const Headers headers = {{"Content-Type", "application/octet-stream"},
                             {"Content-Length", std::to_string(entry.size_bytes)}};
    co_return co_await write_response(connection, 200, headers, std::string_view(), true);
  }
  auto [sender, receiver] = sealed_access::make_reply_channel();
  sealed_access::SealedRequest request{sealed_access::GetOperation{entry.file_id}, exchange.pool_id,
                                       exchange.token_id, exchange.generation, std::move(sender)};
  if (exchange.control.submit_sealed_webdav(std::move(request))) {
    co_return co_await answer_full(connection, 503);
  }
  auto answer = co_await wait_result(receiver, connection);
  auto* result = answer ? std::get_if<sealed_access::SealedResult>(&*answer) : nullptr;
  auto* plaintext = result ? std::get_if<sealed_access::Plaintext>(result) : nullptr;
  if (plaintext != nullptr) {
    if (plaintext->size() != entry.size_bytes) co_return co_await answer_full(connection, 503);
    if (!access.allowed_at(exchange.control, exchange.token_id, false, exchange.generation)) {
      co_return co_await answer_full(connection, 403);
    }
    const auto bytes = plaintext->span();
    co_return co_await write_authorized_body(exchange, 200, "application/octet-stream", bytes);
  }
  const auto* code = answer ? std::get_if<std::string>(&*answer) : nullptr;
  if (code != nullptr && *code == "storage_access_revoked") {
    co_return co_await answer_full(connection, 403);
  }
  co_return co_await answer_full(connection, 503);
}

Task<bool> put_step(Exchange& exchange) {
  auto& connection = exchange.connection;
  auto& access = exchange.control.sealed_access();
  const auto& head = exchange.head;
  const auto& name = std::get<std::string>(exchange.resource);
  if (head.content_length == 0) co_return co_await answer_full(connection, 411);
  if (head.content_length > kFileMax) co_return co_await answer_full(connection, 413);
  auto found = access.find_name(exchange.pool_id, name);
  if (!found || *found) co_return co_await answer_full(connection, 409);
  if (head.expect_continue) {
    if (connection.stopping()) co_return co_await answer_full(connection, 503);
    const bool continued = co_await connection.write(http::kContinueAnswer);
    if (!continued) co_return false;
  }
  std::vector<std::uint8_t> body;
  const bool arrived = co_await connection.read_exact(static_cast<std::size_t>(head.content_length),
                                                      connection.limits().body, body);
  if (!arrived) {
    kelvo_support::wipe_bytes(body);
    // Nothing is stored from a body the stop cut.
    if (connection.stopping()) co_return co_await answer_full(connection, 503);
    co_return true;
  }
  kelvo_support::SecretBytes content(std::move(body));
  if (!access.allowed_at(exchange.control, exchange.token_id, true, exchange.generation)) {
    co_return co_await answer_full(connection, 403);
  }
  auto [sender, receiver] = sealed_access::make_reply_channel();
  sealed_access::SealedRequest request{sealed_access::PutOperation{name, std::move(content)},
                                       exchange.pool_id, exchange.token_id, exchange.generation,
                                       std::move(sender)};
  if (exchange.control.submit_sealed_webdav(std::move(request))) {
    co_return co_await answer_full(connection, 503);
  }
  auto answer = co_await wait_result(receiver, connection);
  auto* result = answer ? std::get_if<sealed_access::SealedResult>(&*answer) : nullptr;
  const auto* stored = result ? std::get_if<CatalogEntry>(result) : nullptr;
  if (stored != nullptr) {
    auto recording = kelvo_support::blocking_pool::run_or_here(
        exchange.connection.files(), [&access, stored] { access.record_stored(*stored); });
    co_await std::move(recording);
    const Headers headers = {{"Location", "/" + encoded_name(stored->name)},
                             {"ETag", "\"" + stored->file_id.to_string() + "\""}};
    co_return co_await write_response(connection, 201, headers, std::string_view(), false);
  }
  const auto* code = answer ? std::get_if<std::string>(&*answer) : nullptr;
  if (code != nullptr && *code == "storage_file_exists") {
    co_return co_await answer_full(connection, 409);
  }
  if (code != nullptr && *code == "storage_access_revoked") {
    co_return co_await answer_full(connection, 403);
  }
  co_return co_await answer_full(connection, 503);
}

}  // namespace kelvo_agent::sealed_webdav
