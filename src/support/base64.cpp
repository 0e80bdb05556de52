#include "support/base64.hpp"

#include <array>
#include <cstddef>

namespace kelvo_support::base64 {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

void encode_into(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad,
                 std::string& out) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(group >> 18) & 0x3f]);
    out.push_back(alphabet[(group >> 12) & 0x3f]);
    out.push_back(alphabet[(group >> 6) & 0x3f]);
    out.push_back(alphabet[group & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(alphabet[(group >> 18) & 0x3f]);
  out.push_back(alphabet[(group >> 12) & 0x3f]);
  if (rest == 2) out.push_back(alphabet[(group >> 6) & 0x3f]);
  if (pad) out.append(3 - rest, '=');
}

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_into(bytes, alphabet, pad, out);
  return out;
}

// Decodes text without padding; a final group of 2 or 3 characters must have zero spare bits.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text,
                                                         const DecodeTable& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (char c : text) {
    const std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    if ((group & 0x0f) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    if ((group & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace

std::string encode_standard(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandardAlphabet, true);
}

void append_standard(std::span<const std::uint8_t> bytes, std::string& out) {
  encode_into(bytes, kStandardAlphabet, true, out);
}

std::string encode_url(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlAlphabet, false);
}

std::optional<std::vector<std::uint8_t>> decode_standard(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // Any "=" left over is either a third pad or one in the middle; the table refuses both.
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardTable);
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
  return decode_unpadded(text, kUrlTable);
}

bool is_url_char(char c) { return kUrlTable[static_cast<unsigned char>(c)] >= 0; }

}  // namespace kelvo_support::base64
