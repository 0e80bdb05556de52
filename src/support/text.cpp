#include "support/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <utility>

namespace kelvo_support::text {
namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Characters that would hide or reorder text on a terminal: controls, format characters and
// separators other than the plain space.
bool printable(char32_t c) {
  constexpr std::array<std::pair<char32_t, char32_t>, 12> kHidden{{
      {0x00, 0x1F},
      {0x7F, 0x9F},
      {0xAD, 0xAD},
      {0x600, 0x605},
      {0x61C, 0x61C},
      {0x180E, 0x180E},
      {0x200B, 0x200F},
      {0x2028, 0x202E},
      {0x2060, 0x206F},
      {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},
      {0xE0000, 0xE007F},
  }};
  for (const auto& [low, high] : kHidden) {
    if (c >= low && c <= high) return false;
  }
  return true;
}

std::string hex(char32_t value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xFU]);
    value >>= 4;
  } while (value != 0);
  return digits;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80U) return 1;
  if (lead >= 0xC2U && lead <= 0xDFU) return 2;
  if (lead >= 0xE0U && lead <= 0xEFU) return 3;
  if (lead >= 0xF0U && lead <= 0xF4U) return 4;
  return 0;
}

}  // namespace

std::optional<char32_t> decode_next(std::string_view bytes, std::size_t& offset) {
  if (offset >= bytes.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[offset]);
  const std::size_t length = sequence_length(lead);
  if (length == 0 || offset + length > bytes.size()) return std::nullopt;
  if (length == 1) {
    ++offset;
    return char32_t{lead};
  }
  char32_t value = lead & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[offset + i]);
    if (!continuation(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3FU);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  constexpr std::array<char32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  offset += length;
  return value;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (!decode_next(bytes, offset)) return false;
  }
  return true;
}

bool is_lowercase(std::string_view utf8) {
  // The built-in C.UTF-8 locale carries the Unicode case tables whatever the process locale;
  // without it only ASCII capitals are known.
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const std::size_t start = offset;
    const auto scalar = decode_next(utf8, offset);
    if (!scalar) {
      offset = start + 1;
      continue;
    }
    const auto wide = static_cast<wint_t>(*scalar);
    const wint_t lower = unicode != locale_t{}                  ? ::towlower_l(wide, unicode)
                         : (*scalar >= U'A' && *scalar <= U'Z') ? wide + 32
                                                                : wide;
    if (lower != wide) return false;
  }
  return true;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) {
    if (!continuation(static_cast<unsigned char>(byte))) ++count;
  }
  return count;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    const std::size_t start = at;
    if (!decode_next(text, at)) at = start + 1;
  }
  return std::string(text.substr(0, at));
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    if (decode_next(bytes, at)) {
      out.append(bytes.substr(start, at - start));
      continue;
    }
    out += "\uFFFD";
    // A truncated but well-begun sequence counts as one replacement.
    std::size_t skip = 1;
    if (static_cast<unsigned char>(bytes[start]) >= 0xC2U) {
      while (start + skip < bytes.size() && skip < 4 &&
             continuation(static_cast<unsigned char>(bytes[start + skip]))) {
        ++skip;
      }
    }
    at = start + skip;
  }
  return out;
}

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    const std::size_t start = offset;
    const std::optional<char32_t> c = decode_next(utf8, offset);
    if (!c) {
      out += "\\x{" + hex(static_cast<unsigned char>(utf8[start])) + "}";
      offset = start + 1;
      continue;
    }
    switch (*c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (printable(*c)) {
          out.append(utf8.substr(start, offset - start));
        } else {
          out += "\\u{" + hex(*c) + "}";
        }
    }
  }
  out += '"';
  return out;
}

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    const std::optional<char32_t> c = decode_next(utf8, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && continuation(static_cast<unsigned char>(utf8[lead]))) --lead;
    std::size_t next = lead;
    const std::optional<char32_t> c = decode_next(utf8, next);
    if (!c || next != end || !is_white_space(*c)) break;
    end = lead;
  }
  return utf8.substr(begin, end - begin);
}

std::vector<std::string_view> comma_list(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, std::string_view> parse_unsigned_reason(std::string_view text,
                                                                     std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected("invalid digit found in string");
  }
  const auto value = parse_unsigned(text, max);
  if (!value) return std::unexpected("number too large to fit in target type");
  return *value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  } else if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto magnitude = parse_unsigned(text, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  if (negative) {
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes,
                                          file_access::Links links) {
  auto text = file_access::read_file(path, {.max_bytes = max_bytes, .links = links});
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

}  // namespace kelvo_support::text
