#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_support {

// A 128-bit UUID held as its 16 bytes in text order.
class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes);

  // Accepts the hyphenated 8-4-4-4-12 form in either case, 32 digits without hyphens, the
  // hyphenated form in braces, and the hyphenated form behind a lowercase "urn:uuid:".
  // Version and variant are not checked.
  static std::optional<Uuid> parse(std::string_view text);

  // Random version-4 UUID with the RFC 4122 variant. Throws std::system_error only when the
  // kernel has no random source to give, since a predictable identifier is never acceptable.
  static Uuid generate_v4();

  // Lowercase hyphenated, 36 characters.
  std::string to_string() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  int version() const;
  bool is_rfc4122_variant() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kelvo_support
