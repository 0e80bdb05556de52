#include "support/time.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kelvo_support {
namespace {

struct ReadCase {
  std::string_view text;
  std::int64_t unix_seconds;
  std::uint32_t nanos;
  int offset_minutes;
  std::string_view written;
};

TEST(Timestamp, ReadsValidTextAndKeepsTheOffset) {
  for (const ReadCase& c : {
           ReadCase{"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
           ReadCase{"2026-02-28T22:00:00Z", 1772316000, 0, 0, "2026-02-28T22:00:00Z"},
           // Midnight at +02:00 is 22:00 of the previous day in UTC.
           ReadCase{"2026-03-01T00:00:00+02:00", 1772316000, 0, 120, "2026-03-01T00:00:00+02:00"},
           // A negative offset that crosses into the next year in UTC.
           ReadCase{"2025-12-31T20:00:00-05:00", 1767229200, 0, -300, "2025-12-31T20:00:00-05:00"},
           ReadCase{"2026-02-28t22:00:00z", 1772316000, 0, 0, "2026-02-28T22:00:00Z"},
           ReadCase{"2026-02-28 22:00:00Z", 1772316000, 0, 0, "2026-02-28T22:00:00Z"},
           ReadCase{"2026-02-28_22:00:00Z", 1772316000, 0, 0, "2026-02-28T22:00:00Z"},
           ReadCase{"2026-02-28T22:00:00-00:00", 1772316000, 0, 0, "2026-02-28T22:00:00Z"},
           ReadCase{"2026-02-28T22:00:00+23:59", 1772316000 - 1439 * 60, 0, 1439,
                    "2026-02-28T22:00:00+23:59"},
           ReadCase{"2024-02-29T12:34:56Z", 1709210096, 0, 0, "2024-02-29T12:34:56Z"},
           ReadCase{"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
           ReadCase{"2026-02-28T22:00:00.5Z", 1772316000, 500'000'000, 0, "2026-02-28T22:00:00.5Z"},
           ReadCase{"2026-02-28T22:00:00.120Z", 1772316000, 120'000'000, 0,
                    "2026-02-28T22:00:00.12Z"},
           ReadCase{"2026-02-28T22:00:00.000000000Z", 1772316000, 0, 0, "2026-02-28T22:00:00Z"},
           // Digits past the ninth are ignored, not rounded.
           ReadCase{"2026-02-28T22:00:00.1234567899999Z", 1772316000, 123'456'789, 0,
                    "2026-02-28T22:00:00.123456789Z"},
           ReadCase{"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
           ReadCase{"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
           ReadCase{"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0,
                    "9999-12-31T23:59:59.999999999Z"},
       }) {
    const auto time = Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(time.has_value()) << c.text;
    EXPECT_EQ(time->unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(time->nanos(), c.nanos) << c.text;
    EXPECT_EQ(time->offset_minutes(), c.offset_minutes) << c.text;
    EXPECT_EQ(time->to_rfc3339(), c.written) << c.text;
  }
}

TEST(Timestamp, RefusesInvalidText) {
  for (std::string_view text : {
           "",
           "2026-02-28",
           "2026-02-28T22:00:00",        // no offset
           "2026-02-28T22:00Z",          // no seconds
           "2026-02-28TT22:00:00Z",      // two separators
           "2026-02-28T22:00:00.Z",      // full stop without a digit
           "2026-02-28T22:00:00,5Z",     // comma fraction
           "2026-02-28T22:00:00+0200",   // offset without colon
           "2026-02-28T22:00:00+02",     // short offset
           "2026-02-28T22:00:00+24:00",  // offset hours
           "2026-02-28T22:00:00-00:60",  // offset minutes
           "2026-02-28T22:00:00ZZ",      // trailing character
           "2026-02-28T22:00:00Z ",      // trailing space
           " 2026-02-28T22:00:00Z",
           "2026-02-28T24:00:00Z",
           "2026-02-28T23:60:00Z",
           "2026-12-31T23:59:60Z",  // leap second
           "2026-00-10T00:00:00Z",
           "2026-13-10T00:00:00Z",
           "2026-01-00T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2023-02-29T00:00:00Z",
           "1900-02-29T00:00:00Z",
           "2026-2-28T22:00:00Z",
           "20260-02-28T22:00:00Z",
           "2026/02/28T22:00:00Z",
           "2026-02-28T22-00-00Z",
           "+026-02-28T22:00:00Z",
           "2026-02-28T2 :00:00Z",
           "2026-02-28T22:00:00UTC",
       }) {
    EXPECT_FALSE(Timestamp::parse_rfc3339(text).has_value()) << text;
  }
}

TEST(Timestamp, ComparesInstantsAcrossOffsets) {
  const auto east = *Timestamp::parse_rfc3339("2026-03-01T00:00:00+02:00");
  const auto utc = *Timestamp::parse_rfc3339("2026-02-28T22:00:00Z");
  const auto later = *Timestamp::parse_rfc3339("2026-02-28T22:00:00.000000001Z");
  const auto west = *Timestamp::parse_rfc3339("2026-02-28T17:00:00-05:00");
  EXPECT_EQ(east, utc);
  EXPECT_EQ(west, utc);
  EXPECT_NE(east.to_rfc3339(), utc.to_rfc3339());
  EXPECT_LT(east, later);
  EXPECT_GT(later, west);
  EXPECT_EQ(east.to_utc().to_rfc3339(), "2026-02-28T22:00:00Z");
  EXPECT_EQ(east.to_utc().offset_minutes(), 0);
}

TEST(Timestamp, WriterOutputReadsBackToTheSameFields) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    int offset_minutes;
    std::string_view written;
  };
  for (const Case& c : {
           Case{0, 1, 0, "1970-01-01T00:00:00.000000001Z"},
           Case{0, 100'000'000, 0, "1970-01-01T00:00:00.1Z"},
           Case{0, 120, 0, "1970-01-01T00:00:00.00000012Z"},
           Case{-1, 0, 0, "1969-12-31T23:59:59Z"},
           Case{0, 0, -1, "1969-12-31T23:59:00-00:01"},
           Case{0, 0, 330, "1970-01-01T05:30:00+05:30"},
           Case{0, 0, -(23 * 60 + 59), "1969-12-31T00:01:00-23:59"},
           Case{951'868'799, 0, 0, "2000-02-29T23:59:59Z"},
           Case{-62167219200, 0, 0, "0000-01-01T00:00:00Z"},
       }) {
    const Timestamp time = Timestamp::from_unix(c.seconds, c.nanos, c.offset_minutes);
    EXPECT_EQ(time.to_rfc3339(), c.written);
    const auto back = Timestamp::parse_rfc3339(time.to_rfc3339());
    ASSERT_TRUE(back.has_value()) << c.written;
    EXPECT_EQ(back->unix_seconds(), c.seconds) << c.written;
    EXPECT_EQ(back->nanos(), c.nanos) << c.written;
    EXPECT_EQ(back->offset_minutes(), c.offset_minutes) << c.written;
  }
}

// Walks the supported years with a naive calendar and checks that the day count and the date
// agree in both directions, in full over the first two 400-year eras, today's and the last.
TEST(Timestamp, DayCountAgreesWithANaiveCalendar) {
  constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t day_number = -719'528;  // 0000-01-01
  char text[64];
  for (int year = 0; year <= 9999; ++year) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const bool checked = year < 800 || (year >= 1900 && year < 2300) || year >= 9600;
    for (int month = 1; month <= 12; ++month) {
      const int last = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
      if (!checked) {
        day_number += last;
        continue;
      }
      for (int day = 1; day <= last; ++day, ++day_number) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT12:00:00Z", year, month, day);
        const std::int64_t seconds = day_number * 86'400 + 12 * 3600;
        const auto read = Timestamp::parse_rfc3339(text);
        ASSERT_TRUE(read.has_value()) << text;
        ASSERT_EQ(read->unix_seconds(), seconds) << text;
        ASSERT_EQ(Timestamp::from_unix(seconds).to_rfc3339(), text);
      }
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT12:00:00Z", year, month, last + 1);
      ASSERT_FALSE(Timestamp::parse_rfc3339(text).has_value()) << text;
    }
  }
}

TEST(Timestamp, DefaultIsTheEpoch) { EXPECT_EQ(Timestamp().to_rfc3339(), "1970-01-01T00:00:00Z"); }

TEST(Timestamp, EpochMillisFloorsBeforeTheEpoch) {
  struct Case {
    std::int64_t millis;
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string_view written;
  };
  for (const Case& c : {
           Case{0, 0, 0, "1970-01-01T00:00:00Z"},
           Case{1'500, 1, 500'000'000, "1970-01-01T00:00:01.5Z"},
           Case{-1, -1, 999'000'000, "1969-12-31T23:59:59.999Z"},
           Case{-1'000, -1, 0, "1969-12-31T23:59:59Z"},
           Case{-1'001, -2, 999'000'000, "1969-12-31T23:59:58.999Z"},
       }) {
    const Timestamp time = Timestamp::from_epoch_millis(c.millis);
    EXPECT_EQ(time.unix_seconds(), c.seconds) << c.millis;
    EXPECT_EQ(time.nanos(), c.nanos) << c.millis;
    EXPECT_EQ(time.to_rfc3339(), c.written) << c.millis;
    EXPECT_EQ(time.epoch_millis(), c.millis);
  }
  // Sub-millisecond parts are dropped towards the past.
  EXPECT_EQ(Timestamp::from_unix(-1, 999'999'999).epoch_millis(), -1);
  EXPECT_EQ(Timestamp::from_unix(0, 999'999).epoch_millis(), 0);
}

TEST(Timestamp, FromUnixCarriesWholeSecondsOutOfNanos) {
  const Timestamp time = Timestamp::from_unix(10, 2'500'000'000u);
  EXPECT_EQ(time.unix_seconds(), 12);
  EXPECT_EQ(time.nanos(), 500'000'000u);
}

TEST(Timestamp, NowFollowsTheSystemClock) {
  const std::int64_t before = epoch_millis_now();
  const Timestamp now = Timestamp::now();
  const std::int64_t after = epoch_millis_now();
  EXPECT_LE(before, now.epoch_millis());
  EXPECT_LE(now.epoch_millis(), after);
  EXPECT_EQ(now.offset_minutes(), 0);
}

}  // namespace
}  // namespace kelvo_support
