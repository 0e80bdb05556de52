#include "support/json_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_support::json {
namespace {

enum class Colour { Red, DarkBlue };
constexpr auto json_words(Colour) {
  return std::array{Word<Colour>{"red", Colour::Red}, Word<Colour>{"darkBlue", Colour::DarkBlue}};
}

struct Inner {
  std::uint32_t count = 0;
  std::optional<std::string> note;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto json_record() {
    return record<Inner>("Inner", UnknownKeys::Refuse, required("count", &Inner::count),
                         optional("note", &Inner::note, WhenNone::Null));
  }
};

struct Outer {
  std::string schema_version;
  std::uint64_t sequence = 0;
  std::int32_t delta = 0;
  Colour colour = Colour::Red;
  std::optional<Colour> accent;
  bool enabled = false;
  std::uint16_t retries = 3;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  friend bool operator==(const Outer&, const Outer&) = default;
  static constexpr auto json_record() {
    return record<Outer>("Outer", UnknownKeys::Ignore,                            //
                         required("schemaVersion", &Outer::schema_version),         //
                         required("sequence", &Outer::sequence),                    //
                         required("delta", &Outer::delta),                          //
                         required("colour", &Outer::colour),                        //
                         optional("accent", &Outer::accent, WhenNone::Omit),        //
                         defaulted("enabled", &Outer::enabled),                     //
                         defaulted_to("retries", &Outer::retries, std::uint16_t{3}, //
                                      WhenDefault::OmitDefault),                    //
                         defaulted("items", &Outer::items, WhenDefault::OmitEmpty), //
                         optional("extra", &Outer::extra, WhenNone::Omit));
  }
};

constexpr std::string_view kFull =
    R"({"schemaVersion":"kelvo.contracts/1","sequence":18446744073709551615,"delta":-5,)"
    R"("colour":"darkBlue","accent":"red","enabled":true,"retries":7,)"
    R"("items":[{"count":1,"note":null},{"count":2,"note":"two"}],"extra":{"count":0,"note":"x"}})";

constexpr std::string_view kMinimal =
    R"({"schemaVersion":"s","sequence":0,"delta":0,"colour":"red","enabled":false})";

TEST(JsonRecord, WritesInDeclarationOrderAndReadsBackEqual) {
  for (std::string_view text : {kFull, kMinimal}) {
    auto parsed = read<Outer>(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(write(*parsed), text);
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.has_value());
    auto buffered = read<Outer>(doc->root());
    ASSERT_TRUE(buffered.has_value());
    EXPECT_EQ(*buffered, *parsed);
  }
  auto minimal = read<Outer>(kMinimal);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->retries, 3);
  EXPECT_FALSE(minimal->accent.has_value());
  EXPECT_TRUE(minimal->items.empty());
}

TEST(JsonRecord, KeyOrderAndWhitespaceDoNotMatter) {
  auto shuffled = read<Outer>(R"(
    { "extra" : {"note":"x","count":0}, "items":[{"note":null,"count":1},{"count":2,"note":"two"}],
      "retries":7, "enabled":true, "accent":"red", "colour":"darkBlue", "delta":-5,
      "sequence":18446744073709551615, "schemaVersion":"kelvo.contracts/1" }
  )");
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error().to_string();
  EXPECT_EQ(write(*shuffled), kFull);
}

TEST(JsonRecord, RefusalsNameWhatFailed) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message_part;
  };
  const std::string head = R"("schemaVersion":"s","sequence":0,"delta":0,"colour":"red")";
  const Case cases[] = {
      {"[]", ErrorKind::Type, "expected struct Outer"},
      {"{" + head + R"(,"delta":0})", ErrorKind::DuplicateKey, "delta"},
      {"{" + head + R"(,"colour":"red"})", ErrorKind::DuplicateKey, "colour"},
      {R"({"sequence":0,"delta":0,"colour":"red"})", ErrorKind::MissingKey, "schemaVersion"},
      {R"({"schemaVersion":"s","colour":"red"})", ErrorKind::MissingKey, "sequence"},
      {R"({"schemaVersion":null,"sequence":0,"delta":0,"colour":"red"})", ErrorKind::Type,
       "schemaVersion: expected a string, found null"},
      {"{" + head + R"(,"enabled":null})", ErrorKind::Type, "enabled"},
      {"{" + head + R"(,"items":null})", ErrorKind::Type, "items"},
      {R"({"schemaVersion":"s","sequence":0,"delta":0,"colour":"Red"})", ErrorKind::UnknownWord,
       R"(colour: unknown word "Red", expected one of "red", "darkBlue")"},
      {R"({"schemaVersion":"s","sequence":0,"delta":0,"colour":1})", ErrorKind::Type, "colour"},
      {"{" + head + R"(,"items":[{"count":1},{"count":2,"size":3}]})", ErrorKind::UnknownKey,
       "items[1]: unknown field `size`, expected one of `count`, `note`"},
      {"{" + head + R"(,"items":[{"count":1},{"count":-1}]})", ErrorKind::Type,
       "items[1].count: expected an unsigned 32-bit integer, found -1"},
      {"{" + head + R"(,"extra":{"note":"x"}})", ErrorKind::MissingKey,
       "extra: missing field `count`"},
  };
  for (const auto& c : cases) {
    auto result = read<Outer>(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().to_string();
    EXPECT_NE(result.error().to_string().find(c.message_part), std::string::npos)
        << result.error().to_string();
    EXPECT_TRUE(result.error().position.has_value());
  }
}

TEST(JsonRecord, UnknownKeysFollowEachRecordsPolicy) {
  const std::string head = R"("schemaVersion":"s","sequence":0,"delta":0,"colour":"red")";
  // Ignored keys may repeat and hold any well-formed value, however deep it nests.
  const std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  EXPECT_TRUE(read<Outer>("{" + head + R"(,"x":1,"x":{"y":[null]},"z":)" + deep + "}"));
  const std::string too_deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto refused = read<Outer>("{" + head + R"(,"z":)" + too_deep + "}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::TooDeep);
  EXPECT_FALSE(read<Inner>(R"({"count":1,"other":2})").has_value());
}

TEST(JsonRecord, IntegerFormsAreCheckedOnTheLexeme) {
  struct Widths {
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    static constexpr auto json_record() {
      return record<Widths>("Widths", UnknownKeys::Refuse, defaulted("u8", &Widths::u8),
                            defaulted("u32", &Widths::u32), defaulted("u64", &Widths::u64),
                            defaulted("i64", &Widths::i64));
    }
  };
  const std::pair<std::string, bool> cases[] = {
      {R"({"u32":4294967295})", true},
      {R"({"u32":4294967296})", false},
      {R"({"u32":-1})", false},
      {R"({"u32":-0})", false},
      {R"({"u32":1.0})", false},
      {R"({"u32":1e3})", false},
      {R"({"u32":"1"})", false},
      {R"({"u8":255})", true},
      {R"({"u8":256})", false},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"i64":-1.5})", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(read<Widths>(text).has_value(), ok) << text;
  }
}

TEST(JsonRecord, EnumerationWordAlsoReadsAsOneKeyObject) {
  const std::pair<std::string, bool> cases[] = {
      {R"("darkBlue")", true},
      {R"({"darkBlue":null})", true},
      {R"({"darkBlue":1})", false},
      {R"({"darkBlue":null,"red":null})", false},
      {R"({"purple":null})", false},
      {R"("darkblue")", false},
  };
  for (const auto& [text, ok] : cases) {
    auto colour = read<Colour>(text);
    EXPECT_EQ(colour.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(*colour, Colour::DarkBlue);
    }
  }
  EXPECT_EQ(write(Colour::DarkBlue), R"("darkBlue")");
}

TEST(JsonRecord, ReadsFromAParentDocumentKeepRepeatsVisible) {
  auto doc = Document::parse(R"({"phase":{"count":1,"count":1}})");
  ASSERT_TRUE(doc.has_value());
  auto inner = read<Inner>(doc->root().member(0).value());
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().kind, ErrorKind::DuplicateKey);
  doc->locate(inner.error());
  EXPECT_EQ(inner.error().position, (Position{1, 29}));
}

TEST(JsonRecord, MembersFlattenIntoAnOpenObject) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("state");
  w.string("ready");
  write_members(w, Inner{4, std::nullopt});
  w.end_object();
  EXPECT_EQ(out, R"({"state":"ready","count":4,"note":null})");
}

struct Kept {
  std::string schema_version;
  std::optional<std::uint32_t> count;
  OtherMembers others;
  friend bool operator==(const Kept&, const Kept&) = default;
  static constexpr auto json_record() {
    return record<Kept>("Kept", keep_others(&Kept::others),
                        required("schemaVersion", &Kept::schema_version),
                        optional("count", &Kept::count, WhenNone::Omit));
  }
};

TEST(JsonRecord, KeptMembersComeBackAfterTheDeclaredKeys) {
  auto kept = read<Kept>(
      R"({"b": [1, {"x": null}], "schemaVersion": "s", "a": 1.50, "count": 3, "c": "t\u00e9"})");
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->count, 3U);
  EXPECT_EQ(kept->others.find("b"), R"([1,{"x":null}])");
  EXPECT_EQ(kept->others.find("a"), "1.50");
  EXPECT_FALSE(kept->others.find("count").has_value());
  EXPECT_EQ(write(*kept),
            R"({"schemaVersion":"s","count":3,"b":[1,{"x":null}],"a":1.50,"c":"té"})");
  const std::string written = write(*kept);
  auto buffered = Document::parse(written);
  ASSERT_TRUE(buffered.has_value());
  auto again = read<Kept>(buffered->root());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *kept);

  // Read over a used value, the earlier members do not linger.
  Kept reused = *kept;
  auto doc = Document::parse(R"({"schemaVersion":"s","z":true})");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(Form<Kept>::read(doc->root(), reused).has_value());
  EXPECT_EQ(write(reused), R"({"schemaVersion":"s","z":true})");

  // A body built key by key.
  Kept built{"s", std::nullopt, {}};
  built.others.add("name", write(std::string("n")));
  EXPECT_EQ(write(built), R"({"schemaVersion":"s","name":"n"})");
}

TEST(JsonRecord, KeptMembersRefuseRepeatedDeclaredKeysAndBadDeclaredValues) {
  const std::pair<std::string_view, ErrorKind> refused[] = {
      {R"({"schemaVersion":"s","count":1,"count":1})", ErrorKind::DuplicateKey},
      {R"({"schemaVersion":"s","x":1,"count":1,"count":2})", ErrorKind::DuplicateKey},
      {R"({"schemaVersion":"s","count":4294967296,"x":1})", ErrorKind::Range},
      {R"({"x":1})", ErrorKind::MissingKey},
  };
  for (const auto& [text, kind] : refused) {
    auto kept = read<Kept>(text);
    ASSERT_FALSE(kept.has_value()) << text;
    EXPECT_EQ(kept.error().kind, kind) << kept.error().to_string();
  }
}

TEST(JsonRecord, RepeatedUndeclaredKeysReadAsIgnoredAndKeepTheirLastValue) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"schemaVersion":"s","x":1,"x":1})", R"({"schemaVersion":"s","x":1})"},
      {R"({"schemaVersion":"s","x":1,"y":2,"x":3})", R"({"schemaVersion":"s","y":2,"x":3})"},
      {R"({"x":[],"schemaVersion":"s","x":{},"x":"z","count":2})",
       R"({"schemaVersion":"s","count":2,"x":"z"})"},
  };
  for (const auto& [text, written] : cases) {
    auto kept = read<Kept>(text);
    ASSERT_TRUE(kept.has_value()) << text << ": " << kept.error().to_string();
    EXPECT_EQ(write(*kept), written) << text;
  }
}

}  // namespace
}  // namespace kelvo_support::json
