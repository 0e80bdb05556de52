#include "agent/collections/web_origin.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "support/text.hpp"

namespace kelvo_agent::site_keys {
namespace {

struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};

constexpr std::array<Special, 6> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", -1}}};

const Special* special(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii_hex(text[i + 1]) && ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool forbidden_host(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool forbidden_domain(char c) { return forbidden_host(c) || c == '%'; }

// One IPv4 part: decimal, octal behind "0", hexadecimal behind "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // too large anyway
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, ascii_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < input.size() && ascii_hex(at(i))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      std::size_t seen = 0;
      while (i < input.size()) {
        std::optional<std::uint32_t> part;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (!ascii_digit(at(i))) return std::nullopt;
        while (ascii_digit(at(i))) {
          const auto digit = static_cast<std::uint32_t>(at(i) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i >= input.size()) return std::nullopt;
    } else if (i < input.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && address[end] == 0) ++end;
    if (end - k > best_length) {
      best_start = k;
      best_length = end - k;
    }
    k = end;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (k == best_start) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece_text;
    std::uint16_t v = address[k];
    do {
      piece_text.insert(piece_text.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece_text;
    if (k != 7) out += ":";
  }
  return out + "]";
}

// The host of a special URL as serialized, or none when it is not a valid host.
std::optional<std::string> special_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  if (!kelvo_support::text::valid_utf8(domain)) return std::nullopt;
  // Non-ASCII domains are written in punycode, which never equals the text that was given;
  // they are kept as given so the caller sees a serialization that differs.
  const bool ascii =
      std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) domain = kelvo_support::text::ascii_lower(domain);
  if (domain.empty() || std::ranges::any_of(domain, forbidden_domain)) return std::nullopt;
  if (ascii && ends_in_number(domain)) return ipv4(domain);
  return ascii ? domain : "xn--" + domain;
}

// The path after dot segments are resolved, "\" counting as "/" in special URLs.
std::string resolve_path(std::string_view rest, bool is_special) {
  std::vector<std::string> segments;
  std::string text(rest);
  if (is_special) std::ranges::replace(text, '\\', '/');
  if (text.empty() || text.front() != '/') text.insert(text.begin(), '/');
  auto lower = [](const std::string& s) { return kelvo_support::text::ascii_lower(s); };
  const auto parts = split(std::string_view(text).substr(1), '/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string part = lower(std::string(parts[k]));
    const bool last = k + 1 == parts.size();
    if (part == ".." || part == ".%2e" || part == "%2e." || part == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (part == "." || part == "%2e") {
      if (last) segments.emplace_back();
    } else {
      segments.emplace_back(parts[k]);
    }
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view given) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
  std::string text;
  for (char c : given) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.erase(0, 1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();

  ParsedUrl url;
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t k = 0; k < colon; ++k) {
    const char c = text[k];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme = kelvo_support::text::ascii_lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  const Special* known = special(url.scheme);

  auto split_tail = [&](std::string_view tail) {
    // Fragment first: a "?" after "#" belongs to the fragment.
    const auto hash = tail.find('#');
    if (hash != std::string_view::npos) {
      url.has_fragment = true;
      tail = tail.substr(0, hash);
    }
    const auto question = tail.find('?');
    if (question != std::string_view::npos) {
      url.has_query = true;
      tail = tail.substr(0, question);
    }
    return tail;
  };

  if (known == nullptr && !rest.starts_with("//")) {
    url.path = std::string(split_tail(rest));
    url.origin = "null";
    return url;
  }
  if (known != nullptr) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }
  const std::string_view stops = known != nullptr ? "/\\?#" : "/?#";
  const auto end = rest.find_first_of(stops);
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail =
      end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const auto split_at = credentials.find(':');
    url.username = std::string(credentials.substr(0, split_at));
    if (split_at != std::string_view::npos)
      url.password = std::string(credentials.substr(split_at + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host_text = authority.substr(0, k);
      port_text = authority.substr(k + 1);
      break;
    }
  }
  std::optional<std::uint32_t> port;
  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (!ascii_digit(c)) return std::nullopt;
      value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
    }
    if (value > 65535) return std::nullopt;
    if (known == nullptr || static_cast<int>(value) != known->default_port) port = value;
  }

  std::string host;
  if (known != nullptr && url.scheme != "file") {
    auto parsed = special_host(host_text);
    if (!parsed) return std::nullopt;
    host = std::move(*parsed);
  } else {
    if (host_text.starts_with('[')) {
      if (!host_text.ends_with(']')) return std::nullopt;
      auto parsed = ipv6(host_text.substr(1, host_text.size() - 2));
      if (!parsed) return std::nullopt;
      host = std::move(*parsed);
    } else {
      if (std::ranges::any_of(host_text, forbidden_host)) return std::nullopt;
      host = std::string(host_text);
    }
  }

  const std::string_view path = split_tail(tail);
  url.path = known != nullptr ? resolve_path(path, true) : std::string(path);
  const bool tuple = known != nullptr && url.scheme != "file";
  url.origin =
      tuple ? url.scheme + "://" + host + (port ? ":" + std::to_string(*port) : "") : "null";
  return url;
}

}  // namespace kelvo_agent::site_keys
