#include "support/time.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>

namespace kelvo_support {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kMaxFractionDigits = 9;

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 in the proleptic Gregorian calendar, counted in 400-year eras that
// start on 1 March so the leap day falls at the end of each shifted year.
constexpr std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

constexpr CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t shifted = days + 719'468;
  const std::int64_t era = floor_div(shifted, 146'097);
  const std::int64_t day_of_era = shifted - era * 146'097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-719'528).year == 0);

constexpr bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr int days_in_month(std::int64_t year, int month) {
  constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` ASCII digits at `pos`; -1 when any is missing or not a digit.
int read_number(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool char_at(std::string_view text, std::size_t pos, char expected) {
  return pos < text.size() && text[pos] == expected;
}

void append_padded(std::string& out, std::int64_t value, int width) {
  std::array<char, 24> digits{};
  std::size_t count = 0;
  const bool negative = value < 0;
  // Work on the magnitude digit by digit so that no negation can overflow.
  do {
    const std::int64_t digit = value % 10;
    digits[count++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
    value /= 10;
  } while (value != 0);
  if (negative) out.push_back('-');
  for (auto pad = static_cast<std::size_t>(width); count < pad; --pad) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

}  // namespace

std::optional<Timestamp> Timestamp::parse_rfc3339(std::string_view text) {
  // Fixed part: YYYY-MM-DD?hh:mm:ss with the separator at index 10.
  const int year = read_number(text, 0, 4);
  const int month = read_number(text, 5, 2);
  const int day = read_number(text, 8, 2);
  const int hour = read_number(text, 11, 2);
  const int minute = read_number(text, 14, 2);
  const int second = read_number(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  if (!char_at(text, 4, '-') || !char_at(text, 7, '-') || !char_at(text, 13, ':') ||
      !char_at(text, 16, ':')) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (char_at(text, pos, '.')) {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      if (digits < kMaxFractionDigits) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < kMaxFractionDigits; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    const int offset_hours = read_number(text, pos + 1, 2);
    const int offset_mins = read_number(text, pos + 4, 2);
    if (offset_hours < 0 || offset_mins < 0 || !char_at(text, pos + 3, ':')) return std::nullopt;
    if (offset_hours > 23 || offset_mins > 59) return std::nullopt;
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t local_seconds =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  Timestamp result;
  result.seconds_ = local_seconds - std::int64_t{offset_minutes} * 60;
  result.nanos_ = nanos;
  result.offset_minutes_ = offset_minutes;
  return result;
}

Timestamp Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos, int offset_minutes) {
  Timestamp result;
  result.seconds_ = seconds + nanos / kNanosPerSecond;
  result.nanos_ = nanos % kNanosPerSecond;
  result.offset_minutes_ = offset_minutes;
  return result;
}

Timestamp Timestamp::from_epoch_millis(std::int64_t millis) {
  return from_unix(floor_div(millis, 1000),
                   static_cast<std::uint32_t>(floor_mod(millis, 1000)) * 1'000'000);
}

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return from_unix(floor_div(since_epoch, kNanosPerSecond),
                   static_cast<std::uint32_t>(floor_mod(since_epoch, kNanosPerSecond)));
}

std::string Timestamp::to_rfc3339() const {
  const std::int64_t local = seconds_ + std::int64_t{offset_minutes_} * 60;
  const CivilDate date = civil_from_days(floor_div(local, kSecondsPerDay));
  const std::int64_t second_of_day = floor_mod(local, kSecondsPerDay);

  std::string out;
  out.reserve(35);
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back('T');
  append_padded(out, second_of_day / 3600, 2);
  out.push_back(':');
  append_padded(out, second_of_day / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, second_of_day % 60, 2);
  if (nanos_ != 0) {
    std::string fraction;
    append_padded(fraction, nanos_, 9);
    while (fraction.back() == '0') fraction.pop_back();
    out.push_back('.');
    out += fraction;
  }
  if (offset_minutes_ == 0) {
    out.push_back('Z');
  } else {
    const int magnitude = offset_minutes_ < 0 ? -offset_minutes_ : offset_minutes_;
    out.push_back(offset_minutes_ < 0 ? '-' : '+');
    append_padded(out, magnitude / 60, 2);
    out.push_back(':');
    append_padded(out, magnitude % 60, 2);
  }
  return out;
}

std::int64_t Timestamp::epoch_millis() const {
  return seconds_ * 1000 + static_cast<std::int64_t>(nanos_ / 1'000'000);
}

Timestamp Timestamp::to_utc() const {
  Timestamp result = *this;
  result.offset_minutes_ = 0;
  return result;
}

bool operator==(const Timestamp& a, const Timestamp& b) {
  return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
}

std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
  if (const auto by_seconds = a.seconds_ <=> b.seconds_; by_seconds != 0) return by_seconds;
  return a.nanos_ <=> b.nanos_;
}

std::int64_t epoch_millis_now() { return Timestamp::now().epoch_millis(); }

std::int64_t saturating_nanos_between(const Timestamp& later, const Timestamp& earlier) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t seconds = later.unix_seconds() - earlier.unix_seconds();
  const std::int64_t nanos =
      static_cast<std::int64_t>(later.nanos()) - static_cast<std::int64_t>(earlier.nanos());
  constexpr auto kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (seconds > kLimit) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return seconds * kNanosPerSecond + nanos;
}

}  // namespace kelvo_support
