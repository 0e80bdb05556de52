#include "agent/base/http_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>

#include "support/text.hpp"

namespace kelvo_agent::http {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view kLineEnd = "\r\n";

bool same_name(std::string_view name, std::string_view lower) {
  return kelvo_support::text::ascii_iequal(name, lower);
}

std::string_view trimmed(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// Decimal digits alone, within 64 bits: no sign, no space, no list, no second value.
std::optional<std::uint64_t> length_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

// The whole lines received so far, checked for what Beast would let through (it unfolds folded
// lines and takes a repeated Content-Length of one value) and with Content-Length set aside, read
// by the one rule every door holds its clients to.
struct Screened {
  std::string lines;
  std::optional<std::uint64_t> content_length;
  bool transfer_encoding = false;
  bool faulty = false;
};

Screened screen(std::string_view whole) {
  Screened out;
  bool first = true;
  std::size_t at = 0;
  while (at < whole.size()) {
    const auto end = whole.find(kLineEnd, at);
    const auto line = whole.substr(at, end - at);
    at = end + kLineEnd.size();
    if (!first && !line.empty()) {
      if (line.front() == ' ' || line.front() == '\t') {
        out.faulty = true;
        return out;
      }
      const auto colon = line.find(':');
      const auto name = line.substr(0, colon);
      if (colon != std::string_view::npos && same_name(name, "content-length")) {
        const bool again = out.content_length.has_value();
        out.content_length = length_value(trimmed(line.substr(colon + 1)));
        if (again || !out.content_length) {
          out.faulty = true;
          return out;
        }
        continue;
      }
      if (colon != std::string_view::npos && same_name(name, "transfer-encoding")) {
        out.transfer_encoding = true;
      }
    }
    first = false;
    out.lines.append(line);
    out.lines.append(kLineEnd);
  }
  if (out.content_length && out.transfer_encoding) out.faulty = true;
  return out;
}

// "100-continue" in any letter case, as the only expectation there is.
Expectation expectation_of(const HttpHead& head) {
  auto expect = Expectation::None;
  for (const auto& one : head.fields) {
    if (!same_name(one.name, "expect")) continue;
    if (!same_name(one.value, "100-continue")) return Expectation::Unmet;
    if (head.version >= 11) expect = Expectation::Continue;
  }
  return expect;
}

HeadFault fault_of(const boost::system::error_code& error) {
  if (error == beast_http::error::bad_method || error == beast_http::error::bad_target ||
      error == beast_http::error::bad_version) {
    return HeadFault::RequestLine;
  }
  if (error == beast_http::error::header_limit) return HeadFault::Oversized;
  return HeadFault::Fields;
}

}  // namespace

const std::string* HttpHead::field(std::string_view lower) const {
  const std::string* found = nullptr;
  for (const auto& one : fields) {
    if (same_name(one.name, lower)) found = &one.value;
  }
  return found;
}

std::size_t HttpHead::count(std::string_view lower) const {
  std::size_t seen = 0;
  for (const auto& one : fields) {
    if (same_name(one.name, lower)) ++seen;
  }
  return seen;
}

HeadStep parse_head(std::string_view bytes, bool ended, std::size_t limit) {
  const auto window = bytes.substr(0, limit);
  const auto blank = window.find("\r\n\r\n");
  std::string_view whole;
  if (blank != std::string_view::npos) {
    whole = window.substr(0, blank + 4);
  } else if (const auto last = window.rfind(kLineEnd); last != std::string_view::npos) {
    whole = window.substr(0, last + kLineEnd.size());
  }
  const auto screened = screen(whole);
  if (screened.faulty) return HeadFault::Fields;
  if (!screened.lines.empty()) {
    beast_http::request_parser<beast_http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limit));
    parser.eager(false);
    boost::system::error_code error;
    parser.put(boost::asio::buffer(screened.lines), error);
    if (error && error != beast_http::error::need_more) return fault_of(error);
    if (parser.is_header_done()) {
      const auto& request = parser.get();
      HttpHead head;
      head.method = std::string(request.method_string());
      head.target = std::string(request.target());
      head.version = request.version();
      for (const auto& one : request) {
        head.fields.push_back(HeadField{std::string(one.name_string()), std::string(one.value())});
      }
      head.content_length = screened.content_length;
      head.transfer_encoding = screened.transfer_encoding;
      head.expect = expectation_of(head);
      head.consumed = blank + 4;
      return head;
    }
    if (blank != std::string_view::npos) return HeadFault::Fields;
  }
  if (bytes.size() >= limit) return HeadFault::Oversized;
  if (ended) return HeadFault::Cut;
  return HeadPending{};
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return {};
  }
}

}  // namespace kelvo_agent::http
