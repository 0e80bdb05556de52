#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "agent/base/http_head.hpp"
#include "agent/theater/viewer_gateway.hpp"
#include "support/text.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

constexpr std::string_view kLeaseCookie = "lumaveste_theater_lease";

bool header_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// No controls but TAB, C1 included.
bool header_value_clean(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The gateway's narrower request line: HTTP/1.1 only, and a plain path.
bool request_line_allowed(const http::HttpHead& parsed) {
  const std::string_view target = parsed.target;
  if (parsed.version != 11 || !kelvo_support::text::valid_utf8(target)) return false;
  return target.starts_with('/') && target.find_first_of("?#%\\") == std::string_view::npos;
}

// "+" and decimal digits, no overflow.
std::optional<std::uint64_t> plus_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

HeadScan scan_head(std::string_view buffered) {
  const HeadScan refused{HeadProgress::Refused, {}, 0};
  const auto step = http::parse_head(buffered, false, kHeadLimit);
  if (std::holds_alternative<http::HeadPending>(step)) return {};
  const auto* parsed = std::get_if<http::HttpHead>(&step);
  if (parsed == nullptr || !request_line_allowed(*parsed) || parsed->transfer_encoding) {
    return refused;
  }
  HeadScan scan;
  scan.head.method = parsed->method;
  scan.head.target = parsed->target;
  scan.head.content_length = parsed->content_length;
  // Any other expectation is let pass: the answer does not depend on it.
  scan.head.expect_continue = parsed->expect == http::Expectation::Continue;
  for (const auto& [name, value] : parsed->fields) {
    if (!std::ranges::all_of(name, header_name_char) || !header_value_clean(value)) return refused;
    std::string lowered = kelvo_support::text::ascii_lower(name);
    if (!scan.head.headers.emplace(std::move(lowered), value).second) return refused;
  }
  scan.progress = HeadProgress::Complete;
  scan.consumed = parsed->consumed;
  return scan;
}

std::expected<BindAddress, std::string> preview_bind(std::string_view text) {
  const auto invalid = std::unexpected(std::string("theater_gateway_bind_invalid"));
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  const std::string address(text.substr(0, colon));
  std::array<std::uint8_t, 4> octets{};
  if (::inet_pton(AF_INET, address.c_str(), octets.data()) != 1) return invalid;
  const auto port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size()) {
    return invalid;
  }
  const bool allowed = octets[0] == 127 || octets[0] == 10 ||
                       (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
                       (octets[0] == 192 && octets[1] == 168);
  if (!allowed) return invalid;
  return BindAddress{address, port};
}

std::string response_head(int status, std::string_view content_type, std::size_t body_length,
                          std::string_view extra_lines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::reason_phrase(static_cast<unsigned>(status))) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Content-Length: " + std::to_string(body_length) + "\r\n";
  head +=
      "Connection: close\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Cross-Origin-Resource-Policy: same-origin\r\n";
  head += extra_lines;
  head += "\r\n";
  return head;
}

std::string refusal_body(std::string_view code) {
  return R"({"code":")" + std::string(code) +
         R"(","schemaVersion":"kelvo.theater-gateway/1","status":"refused"})";
}

ByteRange byte_range(const std::string* header, std::uint64_t total) {
  const ByteRange unsatisfiable{};
  if (header == nullptr) {
    return total > 0 ? ByteRange{ByteRange::Kind::Whole, 0, total - 1} : unsatisfiable;
  }
  std::string_view text = *header;
  if (!text.starts_with("bytes=")) return unsatisfiable;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return unsatisfiable;
  const auto first_text = text.substr(0, dash);
  const auto last_text = text.substr(dash + 1);
  if (!first_text.empty()) {
    const auto first = plus_number(first_text);
    if (!first) return unsatisfiable;
    std::uint64_t last = total == 0 ? 0 : total - 1;
    if (!last_text.empty()) {
      const auto given = plus_number(last_text);
      if (!given) return unsatisfiable;
      last = std::min(*given, last);
    }
    if (total > 0 && *first < total && last >= *first) {
      return {ByteRange::Kind::Part, *first, last};
    }
    return unsatisfiable;
  }
  const auto suffix = plus_number(last_text);
  if (!suffix || total == 0 || *suffix == 0) return unsatisfiable;
  return {ByteRange::Kind::Part, total > *suffix ? total - *suffix : 0, total - 1};
}

std::optional<std::string> lease_cookie(const std::string* cookie_header) {
  if (cookie_header == nullptr) return std::nullopt;
  std::optional<std::string> found;
  std::string_view rest = *cookie_header;
  for (;;) {
    const auto semicolon = rest.find(';');
    const auto piece = trim_whitespace(rest.substr(0, semicolon));
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (piece.substr(0, equals) == kLeaseCookie) {
      const auto value = piece.substr(equals + 1);
      const bool well_formed = value.size() == 43 && std::ranges::all_of(value, [](char c) {
                                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                        (c >= '0' && c <= '9') || c == '-' || c == '_';
                               });
      if (found || !well_formed) return std::nullopt;
      found = std::string(value);
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return found;
}

}  // namespace kelvo_agent::theater_gateway
