#include "support/text.hpp"

#include <array>
#include <utility>

namespace kelvo_agent::text {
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

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) {
    if (!continuation(static_cast<unsigned char>(byte))) ++count;
  }
  return count;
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

std::string_view trim_white_space(std::string_view utf8) {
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

}  // namespace kelvo_agent::text
