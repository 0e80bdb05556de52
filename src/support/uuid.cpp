#include "support/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace kelvo_support {
namespace {

constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kPlainLength = 32;
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

// Reads 32 hex digits, skipping hyphens only where the hyphenated form has them.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = digit_value(text[i]);
    if (value < 0) return std::nullopt;
    auto& byte = bytes[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
    ++nibble;
  }
  return Uuid(bytes);
}

}  // namespace

Uuid::Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == kPlainLength) return read_digits(text, false);
  if (text.size() == kHyphenatedLength) return read_digits(text, true);
  if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}') {
    return read_digits(text.substr(1, kHyphenatedLength), true);
  }
  if (text.size() == kUrnPrefix.size() + kHyphenatedLength && text.starts_with(kUrnPrefix)) {
    return read_digits(text.substr(kUrnPrefix.size()), true);
  }
  return std::nullopt;
}

Uuid Uuid::generate_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(kHyphenatedLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

int Uuid::version() const { return bytes_[6] >> 4; }

bool Uuid::is_rfc4122_variant() const { return (bytes_[8] & 0xc0) == 0x80; }

}  // namespace kelvo_support
