#include "wasm/decoder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "module_builder.hpp"
#include "wasm/reader.hpp"

namespace kelvo_wasm {
namespace {

using testing::body;
using testing::operator+;
using testing::Bytes;
using testing::functype;
using testing::header;
using testing::one_function;
using testing::section;
using testing::str;
using testing::u32;
using testing::vec;

std::optional<DecodeError> decode_error(const Bytes& bytes) {
  const auto module = decode(bytes);
  if (module) return std::nullopt;
  return module.error().error;
}

std::string show(const std::optional<DecodeError>& error) {
  return error ? std::string(debug_name(*error)) : "decoded";
}

enum class Leb { U32, S32, S33, S64 };

struct LebCase {
  Leb kind;
  Bytes bytes;
  std::int64_t value;  // when no error
  std::optional<DecodeError> error;
};

TEST(Leb128, EnforcesLengthAndUnusedBitsOfTheLastByte) {
  using enum DecodeError;
  const std::vector<LebCase> cases = {
      {Leb::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, {}},
      {Leb::U32, {0x80, 0x80, 0x80, 0x80, 0x00}, 0, {}},  // padded, within five bytes
      {Leb::U32, {0x80, 0x80, 0x80, 0x80, 0x10}, 0, IntegerTooLarge},
      {Leb::U32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, IntegerRepresentationTooLong},
      {Leb::U32, {0x80, 0x80}, 0, UnexpectedEnd},
      {Leb::S32, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}, std::numeric_limits<std::int32_t>::max(), {}},
      {Leb::S32, {0x80, 0x80, 0x80, 0x80, 0x78}, std::numeric_limits<std::int32_t>::min(), {}},
      {Leb::S32, {0x7F}, -1, {}},
      {Leb::S32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0, IntegerTooLarge},  // sign bits disagree
      {Leb::S32, {0x80, 0x80, 0x80, 0x80, 0x70}, 0, IntegerTooLarge},
      {Leb::S32, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, IntegerRepresentationTooLong},
      {Leb::S33, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, {}},
      {Leb::S33, {0x80, 0x80, 0x80, 0x80, 0x70}, -(std::int64_t{1} << 32), {}},
      {Leb::S33, {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 0, IntegerTooLarge},
      {Leb::S64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -1, {}},
      {Leb::S64,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F},
       std::numeric_limits<std::int64_t>::min(),
       {}},
      {Leb::S64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, IntegerTooLarge},
      {Leb::S64,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       0,
       IntegerRepresentationTooLong},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LebCase& c = cases[i];
    Reader reader(c.bytes, 0, c.bytes.size());
    std::int64_t value = 0;
    bool ok = false;
    switch (c.kind) {
      case Leb::U32: {
        std::uint32_t v = 0;
        ok = reader.u32(v);
        value = v;
        break;
      }
      case Leb::S32: {
        std::int32_t v = 0;
        ok = reader.s32(v);
        value = v;
        break;
      }
      case Leb::S33:
        ok = reader.s33(value);
        break;
      case Leb::S64:
        ok = reader.s64(value);
        break;
    }
    if (c.error) {
      ASSERT_FALSE(ok) << "case " << i;
      EXPECT_EQ(reader.failure().error, *c.error) << "case " << i;
    } else {
      ASSERT_TRUE(ok) << "case " << i << ": " << debug_name(reader.failure().error);
      EXPECT_EQ(value, c.value) << "case " << i;
      EXPECT_TRUE(reader.at_end()) << "case " << i;
    }
  }
}

TEST(Decoder, ChecksHeaderSectionIdsOrderAndSizes) {
  using enum DecodeError;
  const Bytes type = section(1, vec({functype({}, {})}));
  const Bytes func = section(3, vec({{0x00}}));
  const Bytes code = section(10, vec({body({0x00}, {0x0B})}));
  const Bytes custom = section(0, str("note") + Bytes{1, 2, 3});
  const struct {
    Bytes bytes;
    std::optional<DecodeError> error;
  } cases[] = {
      {{}, UnexpectedEnd},
      {{0x00, 0x61, 0x73}, UnexpectedEnd},
      {{0x00, 0x61, 0x73, 0x6E, 0x01, 0x00, 0x00, 0x00}, MagicHeaderNotDetected},
      {{0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00}, UnknownBinaryVersion},
      {header(), {}},
      {header() + custom + type + custom + func + custom + code + custom, {}},
      {header() + section(13, {}), MalformedSectionId},
      {header() + func + type, SectionOutOfOrder},
      {header() + type + type, SectionOutOfOrder},
      {header() + type + func + code + section(12, u32(0)), SectionOutOfOrder},
      {header() + type + func + section(12, u32(0)) + code, {}},
      {header() + section(1, vec({functype({}, {})}) + Bytes{0x00}), SectionSizeMismatch},
      {header() + Bytes{0x01, 0x05, 0x01, 0x60}, LengthOutOfBounds},
      {header() + section(1, Bytes{0x01, 0x60, 0x01, 0x7F}), UnexpectedEndOfFunction},
      {header() + section(1, vec({Bytes{0x61, 0x00, 0x00}})), MalformedFunctionType},
      {header() + section(1, vec({functype({0x7A}, {})})), MalformedValueType},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(show(decode_error(cases[i].bytes)), show(cases[i].error)) << "case " << i;
  }
}

TEST(Decoder, RefusesCountsTheRemainingBytesCannotHoldBeforeReserving) {
  // Counts near 2^32 in every vectored section: each must be refused, not reserved.
  for (std::uint8_t id : std::initializer_list<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11}) {
    const Bytes bytes = header() + section(id, u32(0xFFFFFFFF) + Bytes{0x00});
    EXPECT_EQ(show(decode_error(bytes)), show(DecodeError::LengthOutOfBounds)) << int{id};
  }
  const Bytes huge_br_table =
      one_function(functype({}, {}), Bytes{0x0E} + u32(0xFFFFFFF0) + Bytes{0x00, 0x0B});
  EXPECT_EQ(show(decode_error(huge_br_table)), show(DecodeError::LengthOutOfBounds));
}

TEST(Decoder, MatchesFunctionCodeAndDataCounts) {
  using enum DecodeError;
  const Bytes type = section(1, vec({functype({}, {})}));
  const Bytes func = section(3, vec({{0x00}}));
  const Bytes mem = section(5, vec({{0x00, 0x01}}));
  const Bytes drop_body = section(10, vec({body({0x00}, {0xFC, 0x09, 0x00, 0x0B})}));
  const Bytes data = section(11, vec({Bytes{0x01, 0x00}}));
  const struct {
    Bytes bytes;
    std::optional<DecodeError> error;
  } cases[] = {
      {header() + type + func, FunctionAndCodeCountMismatch},
      {header() + type + section(10, vec({body({0x00}, {0x0B})})), FunctionAndCodeCountMismatch},
      {header() + type + func + mem + section(12, u32(2)) + drop_body + data, DataCountMismatch},
      {header() + type + func + mem + section(12, u32(1)) + drop_body, DataCountMismatch},
      {header() + type + func + mem + drop_body + data, DataCountRequired},
      {header() + type + func + mem + section(12, u32(1)) + drop_body + data, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(show(decode_error(cases[i].bytes)), show(cases[i].error)) << "case " << i;
  }
}

TEST(Decoder, KeepsLocalsRunLengthEncodedAndBoundsTheirSum) {
  const Bytes most = u32(1) + u32(0xFFFFFFFF) + Bytes{0x7F};
  const auto module = decode(one_function(functype({}, {}), {0x0B}, most));
  ASSERT_TRUE(module.has_value());
  EXPECT_EQ(module->codes.at(0).local_count, 0xFFFFFFFFu);
  EXPECT_EQ(module->local_runs.size(), 1u);

  const Bytes too_many = u32(2) + u32(0xFFFFFFFF) + Bytes{0x7F} + u32(1) + Bytes{0x7E};
  EXPECT_EQ(show(decode_error(one_function(functype({}, {}), {0x0B}, too_many))),
            show(DecodeError::TooManyLocals));
}

TEST(Decoder, RequiresStrictUtf8InNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xE2\x82", false},
      {"\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    const Bytes custom = header() + section(0, str(c.name));
    const Bytes exported =
        header() + section(1, vec({functype({}, {})})) + section(3, vec({{0x00}})) +
        section(7, vec({str(c.name) + Bytes{0, 0}})) + section(10, vec({body({0x00}, {0x0B})}));
    for (const Bytes& bytes : {custom, exported}) {
      EXPECT_EQ(show(decode_error(bytes)),
                show(c.valid ? std::nullopt : std::optional(DecodeError::MalformedUtf8)))
          << c.name;
    }
  }
}

TEST(Decoder, DecodesEveryElementAndDataSegmentForm) {
  const Bytes offset = {0x41, 0x00, 0x0B};
  const Bytes ref_func = {0xD2, 0x00, 0x0B};
  const Bytes elems = vec({
      Bytes{0x00} + offset + vec({{0x00}}),
      Bytes{0x01, 0x00} + vec({{0x00}}),
      Bytes{0x02, 0x00} + offset + Bytes{0x00} + vec({{0x00}}),
      Bytes{0x03, 0x00} + vec({{0x00}}),
      Bytes{0x04} + offset + vec({ref_func}),
      Bytes{0x05, 0x6F} + vec({Bytes{0xD0, 0x6F, 0x0B}}),
      Bytes{0x06, 0x00} + offset + Bytes{0x70} + vec({ref_func, Bytes{0xD0, 0x70, 0x0B}}),
      Bytes{0x07, 0x70} + vec({ref_func}),
  });
  const Bytes datas = vec({Bytes{0x00} + offset + str("ab"), Bytes{0x01} + str("c"),
                           Bytes{0x02, 0x00} + offset + str("")});
  const Bytes bytes = header() + section(1, vec({functype({}, {})})) + section(3, vec({{0x00}})) +
                      section(4, vec({{0x70, 0x00, 0x01}})) + section(5, vec({{0x00, 0x01}})) +
                      section(9, elems) + section(12, u32(3)) +
                      section(10, vec({body({0x00}, {0x0B})})) + section(11, datas);
  const auto module = decode(bytes);
  ASSERT_TRUE(module.has_value()) << debug_name(module.error().error);

  using enum SegmentMode;
  const SegmentMode modes[] = {Active, Passive, Active, Declarative,
                               Active, Passive, Active, Declarative};
  const ValType types[] = {ValType::FuncRef, ValType::FuncRef, ValType::FuncRef,
                           ValType::FuncRef, ValType::FuncRef, ValType::ExternRef,
                           ValType::FuncRef, ValType::FuncRef};
  ASSERT_EQ(module->elems.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(module->elems[i].mode, modes[i]) << i;
    EXPECT_EQ(module->elems[i].type, types[i]) << i;
  }
  EXPECT_EQ(module->elems[6].item_count, 2u);
  EXPECT_EQ(module->elem_items[module->elems[6].first_item + 1].kind, ConstKind::RefNull);
  ASSERT_EQ(module->datas.size(), 3u);
  EXPECT_EQ(module->datas[1].mode, Passive);
  EXPECT_EQ(text_of(bytes, module->datas[0].bytes), "ab");
  EXPECT_EQ(module->datas[2].memory, 0u);

  for (const Bytes& bad : {section(9, vec({Bytes{0x08}})), section(9, vec({Bytes{0x01, 0x01}}))}) {
    EXPECT_FALSE(decode(header() + bad).has_value());
  }
  EXPECT_EQ(show(decode_error(header() + section(5, vec({{0x00, 0x01}})) +
                              section(11, vec({Bytes{0x03, 0x00}})))),
            show(DecodeError::MalformedDataSegment));
}

TEST(Decoder, RefersToBodiesAndCustomSectionsWithoutCopying) {
  const Bytes code = {0x41, 0x07, 0x1A, 0x0B};
  const Bytes bytes = one_function(functype({}, {}), code) + section(0, str("meta") + Bytes{9});
  const auto kept = decode(bytes);
  ASSERT_TRUE(kept.has_value());
  const ByteRange range = kept->codes.at(0).instructions;
  EXPECT_EQ(Bytes(bytes.begin() + range.offset, bytes.begin() + range.offset + range.size), code);
  ASSERT_EQ(kept->customs.size(), 1u);
  EXPECT_EQ(text_of(bytes, kept->customs[0].name), "meta");
  EXPECT_EQ(kept->customs[0].content.size, 1u);

  const auto skipped = decode(bytes, DecodeOptions{.keep_custom_sections = false});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->customs.empty());
}

TEST(Decoder, RefusesLaterProposalsEncodings) {
  using enum DecodeError;
  const Bytes v = functype({}, {});
  const struct {
    const char* what;
    Bytes bytes;
    DecodeError error;
  } cases[] = {
      {"return_call", one_function(v, {0x12, 0x00, 0x0B}), IllegalOpcode},
      {"return_call_indirect", one_function(v, {0x13, 0x00, 0x00, 0x0B}), IllegalOpcode},
      {"call_ref", one_function(v, {0xD2, 0x00, 0x14, 0x00, 0x0B}), IllegalOpcode},
      {"return_call_ref", one_function(v, {0xD2, 0x00, 0x15, 0x00, 0x0B}), IllegalOpcode},
      {"ref.as_non_null", one_function(v, {0xD0, 0x70, 0xD4, 0x1A, 0x0B}), IllegalOpcode},
      {"br_on_null", one_function(v, {0xD0, 0x70, 0xD5, 0x00, 0x1A, 0x0B}), IllegalOpcode},
      {"try (exceptions)", one_function(v, {0x06, 0x40, 0x0B, 0x0B}), IllegalOpcode},
      {"atomic prefix", one_function(v, {0xFE, 0x03, 0x00, 0x0B}), IllegalOpcode},
      {"gc prefix", one_function(v, {0xFB, 0x01, 0x00, 0x0B}), IllegalOpcode},
      {"relaxed simd", one_function(v, {0xFD, 0x80, 0x02, 0x0B}), IllegalOpcode},
      {"typed reference local", one_function(v, {0x0B}, Bytes{0x01, 0x01, 0x63, 0x00}),
       MalformedValueType},
      {"memory.size of memory 1", one_function(v, {0x3F, 0x01, 0x1A, 0x0B}), ZeroByteExpected},
      {"memory.copy between memories",
       one_function(v, {0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0xFC, 0x0A, 0x00, 0x01, 0x0B}),
       ZeroByteExpected},
      {"64-bit memory", header() + section(5, vec({{0x04, 0x01}})), MalformedLimits},
      {"shared memory", header() + section(5, vec({{0x03, 0x01, 0x01}})), MalformedLimits},
      {"recursive type group", header() + section(1, vec({Bytes{0x4E, 0x01, 0x60, 0x00, 0x00}})),
       MalformedFunctionType},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(decode_error(c.bytes)), show(c.error)) << c.what;
  }
}

}  // namespace
}  // namespace kelvo_wasm
