#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_support {

// An RFC 3339 time that keeps the offset it was read with; comparisons compare instants.
// Dates are proleptic Gregorian and meant for the years 0000 to 9999.
class Timestamp {
 public:
  Timestamp() = default;  // 1970-01-01T00:00:00Z

  // Lenient reader: YYYY-MM-DD, any single character as separator, hh:mm:ss, an optional "."
  // with at least one digit (digits past the ninth are ignored), then Z, z, +hh:mm or -hh:mm.
  // The date, time and offset must be valid; a leap second (ss = 60) is refused.
  static std::optional<Timestamp> parse_rfc3339(std::string_view text);

  // nanos past a whole second carry into seconds; offset_minutes must lie within ±23:59.
  static Timestamp from_unix(std::int64_t seconds, std::uint32_t nanos = 0, int offset_minutes = 0);
  static Timestamp from_epoch_millis(std::int64_t millis);  // UTC
  static Timestamp now();                                   // system clock, UTC

  // YYYY-MM-DDThh:mm:ss in the kept offset, a fraction only when not zero (trailing zeros
  // dropped), then "Z" for offset 0 or +hh:mm / -hh:mm.
  std::string to_rfc3339() const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  int offset_minutes() const { return offset_minutes_; }
  std::int64_t epoch_millis() const;  // floor of the instant in milliseconds
  Timestamp to_utc() const;

  friend bool operator==(const Timestamp& a, const Timestamp& b);
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b);

 private:
  std::int64_t seconds_ = 0;  // the instant, UTC
  std::uint32_t nanos_ = 0;   // always below one second
  int offset_minutes_ = 0;
};

std::int64_t epoch_millis_now();

// later - earlier in nanoseconds, held at the ends of the range.
std::int64_t saturating_nanos_between(const Timestamp& later, const Timestamp& earlier);

}  // namespace kelvo_support
