#include "support/json_value.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace kelvo_support::json {
namespace {

struct Stamp {
  Uuid id;
  Timestamp at;
  std::uint64_t size = 0;
  std::vector<std::string> tags;
  friend bool operator==(const Stamp&, const Stamp&) = default;
  static constexpr auto json_record() {
    return record<Stamp>("Stamp", UnknownKeys::Refuse, required("id", &Stamp::id),
                         required("at", &Stamp::at), required("size", &Stamp::size),
                         defaulted("tags", &Stamp::tags));
  }
};

TEST(JsonValue, UuidsAndTimesReadLenientlyAndWriteCanonically) {
  auto stamp = read<Stamp>(
      R"({"id":"{0F0E0D0C-0B0A-4908-8706-050403020100}","at":"2026-03-01t00:00:00.500+02:00",)"
      R"("size":18446744073709551615})");
  ASSERT_TRUE(stamp.has_value()) << stamp.error().to_string();
  EXPECT_EQ(stamp->id.to_string(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(stamp->at, Timestamp::parse_rfc3339("2026-02-28T22:00:00.5Z"));
  EXPECT_EQ(write(*stamp),
            R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100","at":"2026-03-01T00:00:00.5+02:00",)"
            R"("size":18446744073709551615,"tags":[]})");
  for (const char* bad : {R"({"id":"0f0e0d0c","at":"2026-03-01T00:00:00Z","size":0})",
                          R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100","at":"2026-02-30T00:00:00Z","size":0})"}) {
    auto refused = read<Stamp>(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidValue);
  }
}

TEST(JsonValue, ReadsFromAValueTreeLikeFromText) {
  const std::string text =
      R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100","at":"2026-01-02T03:04:05Z","size":7,"tags":["a","b"]})";
  auto from_text = read<Stamp>(text);
  ASSERT_TRUE(from_text.has_value());
  auto from_tree = read_value<Stamp>(boost::json::parse(text));
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().to_string();
  EXPECT_EQ(*from_tree, *from_text);

  // A fraction survives the tree and is still refused by an integer form.
  auto fraction = read_value<Stamp>(boost::json::parse(
      R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100","at":"2026-01-02T03:04:05Z","size":7.0})"));
  ASSERT_FALSE(fraction.has_value());
  EXPECT_EQ(fraction.error().path, "size");
  EXPECT_FALSE(fraction.error().position.has_value());
}

TEST(JsonValue, ValueTreesKeepOrderAndSortedWriterSortsEveryLevel) {
  Stamp stamp;
  stamp.size = 3;
  stamp.tags = {"z\n", "a/"};
  const boost::json::value tree = to_value(stamp);
  EXPECT_EQ(write_value(tree), write(stamp));
  const auto nested = boost::json::parse(R"({"b":{"d":1,"c":[{"y":null,"x":"\u0001"}]},"a":-1})");
  EXPECT_EQ(write_sorted(nested), R"({"a":-1,"b":{"c":[{"x":"\u0001","y":null}],"d":1}})");
  EXPECT_EQ(write_sorted_record(stamp),
            R"({"at":"1970-01-01T00:00:00Z","id":"00000000-0000-0000-0000-000000000000",)"
            R"("size":3,"tags":["z\n","a/"]})");
}

}  // namespace
}  // namespace kelvo_support::json
