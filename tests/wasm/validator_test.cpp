#include "wasm/validator.hpp"

#include <gtest/gtest.h>

#include <string>

#include "module_builder.hpp"
#include "wasm/decoder.hpp"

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

constexpr std::uint8_t I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, V128 = 0x7B, FUNCREF = 0x70,
                       EXTERNREF = 0x6F;

// "decoded", "valid", or the name of the first error.
std::string verdict(const Bytes& bytes, Features features = Features::wasm2()) {
  const auto module = decode(bytes);
  if (!module) return "malformed " + std::string(debug_name(module.error().error));
  const auto info = Validator(features).validate(*module, bytes);
  return info ? "valid" : std::string(debug_name(info.error().error));
}

struct Case {
  const char* what;
  Bytes bytes;
  const char* expected;
};

void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(verdict(c.bytes), c.expected) << c.what;
}

TEST(Validator, TypesInstructionsWithTheOperandAndControlStacks) {
  const Bytes none = functype({}, {});
  const Bytes to_i32 = functype({}, {I32});
  const Bytes i32_to_i32 = functype({I32}, {I32});
  expect_all({
      {"sum", one_function(i32_to_i32, {0x20, 0x00, 0x41, 0x01, 0x6A, 0x0B}), "valid"},
      {"missing result", one_function(to_i32, {0x0B}), "TypeMismatch"},
      {"extra value", one_function(none, {0x41, 0x01, 0x0B}), "TypeMismatch"},
      {"wrong operand", one_function(to_i32, {0x42, 0x00, 0x41, 0x00, 0x6A, 0x0B}), "TypeMismatch"},
      {"polymorphic after unreachable", one_function(to_i32, {0x00, 0x6A, 0x0B}), "valid"},
      {"known operand still checked", one_function(to_i32, {0x00, 0x42, 0x00, 0x6A, 0x0B}),
       "TypeMismatch"},
      {"underflow across block", one_function(to_i32, {0x41, 0x00, 0x02, 0x7F, 0x0B, 0x6A, 0x0B}),
       "TypeMismatch"},
      {"block can't see outer operand",
       one_function(to_i32, {0x41, 0x00, 0x02, 0x7F, 0x1A, 0x41, 0x00, 0x0B, 0x0B}),
       "TypeMismatch"},
      {"br to block result", one_function(to_i32, {0x02, 0x7F, 0x41, 0x01, 0x0C, 0x00, 0x0B, 0x0B}),
       "valid"},
      {"br_if to a loop carries its parameters",
       one_function(to_i32, {0x03, 0x7F, 0x41, 0x00, 0x0D, 0x00, 0x41, 0x01, 0x0B, 0x0B}), "valid"},
      {"br_if to a block carries its results",
       one_function(to_i32, {0x02, 0x7F, 0x41, 0x00, 0x0D, 0x00, 0x41, 0x01, 0x0B, 0x0B}),
       "TypeMismatch"},
      {"unknown label", one_function(none, {0x0C, 0x01, 0x0B}), "UnknownLabel"},
      {"br_table arity mismatch",
       one_function(none,
                    {0x02, 0x7F, 0x41, 0x00, 0x41, 0x00, 0x0E, 0x01, 0x00, 0x01, 0x0B, 0x1A, 0x0B}),
       "TypeMismatch"},
      {"br_table on polymorphic stack",
       one_function(to_i32, {0x02, 0x7F, 0x00, 0x0E, 0x01, 0x00, 0x01, 0x0B, 0x0B}), "valid"},
      {"if without else must keep types",
       one_function(to_i32, {0x41, 0x01, 0x04, 0x7F, 0x41, 0x02, 0x0B, 0x0B}), "TypeMismatch"},
      {"if with else",
       one_function(to_i32, {0x41, 0x01, 0x04, 0x7F, 0x41, 0x02, 0x05, 0x41, 0x03, 0x0B, 0x0B}),
       "valid"},
      {"else outside if", one_function(none, {0x02, 0x40, 0x05, 0x0B, 0x0B}), "ElseWithoutIf"},
      {"select of numbers", one_function(to_i32, {0x41, 0x01, 0x41, 0x02, 0x41, 0x00, 0x1B, 0x0B}),
       "valid"},
      {"untyped select of references",
       one_function(none, {0xD0, 0x70, 0xD0, 0x70, 0x41, 0x00, 0x1B, 0x1A, 0x0B}), "TypeMismatch"},
      {"typed select of references",
       one_function(none, {0xD0, 0x70, 0xD0, 0x70, 0x41, 0x00, 0x1C, 0x01, 0x70, 0x1A, 0x0B}),
       "valid"},
      {"typed select with two types",
       one_function(none, {0x41, 0x01, 0x41, 0x01, 0x41, 0x00, 0x1C, 0x02, 0x7F, 0x7F, 0x1A, 0x0B}),
       "InvalidResultArity"},
      {"unknown local", one_function(i32_to_i32, {0x20, 0x01, 0x0B}), "UnknownLocal"},
      {"local of the last of many runs",
       one_function(
           functype({}, {I64}), {0x20, 0x96, 0x01, 0x0B},
           Bytes{0x0B} + Bytes{0x10, I32,  0x10, I64,  0x10, I32,  0x10, I64,  0x10, I32,  0x10,
                               I64,  0x10, I32,  0x10, I64,  0x10, I32,  0x10, I64,  0x10, I64}),
       "valid"},
      {"local type found past many runs",
       one_function(
           functype({}, {I32}), {0x20, 0x96, 0x01, 0x0B},
           Bytes{0x0B} + Bytes{0x10, I32,  0x10, I64,  0x10, I32,  0x10, I64,  0x10, I32,  0x10,
                               I64,  0x10, I32,  0x10, I64,  0x10, I32,  0x10, I64,  0x10, I64}),
       "TypeMismatch"},
      {"last of four billion locals",
       one_function(functype({}, {F32}), Bytes{0x20} + u32(0xFFFFFFFD) + Bytes{0x0B},
                    Bytes{0x02} + u32(0x7FFFFFFF) + Bytes{I32} + u32(0x7FFFFFFF) + Bytes{F32}),
       "valid"},
      {"alignment above natural", one_function(none, {0x41, 0x00, 0x28, 0x03, 0x00, 0x1A, 0x0B}),
       "InvalidAlignment"},
      {"natural alignment", one_function(none, {0x41, 0x00, 0x28, 0x02, 0x00, 0x1A, 0x0B}),
       "valid"},
      {"lane index", one_function(none, {0xFD, 0x0C, 0, 0, 0, 0, 0,    0,    0,    0,    0,   0,
                                         0,    0,    0, 0, 0, 0, 0xFD, 0x1D, 0x02, 0x1A, 0x0B}),
       "InvalidLaneIndex"},
      {"shuffle lane",
       one_function(none, {0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0x20, 0x00,
                           0xFD, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0x1A, 0x0B},
                    Bytes{0x01, 0x01, V128}),
       "InvalidLaneIndex"},
      {"call_indirect unknown type", one_function(none, {0x41, 0x00, 0x11, 0x05, 0x00, 0x0B}),
       "UnknownType"},
      {"call_indirect unknown table", one_function(none, {0x41, 0x00, 0x11, 0x00, 0x01, 0x0B}),
       "UnknownTable"},
      {"immutable global",
       header() + section(1, vec({functype({}, {})})) + section(3, vec({{0x00}})) +
           section(6, vec({Bytes{I32, 0x00, 0x41, 0x00, 0x0B}})) +
           section(10, vec({body({0x00}, {0x41, 0x01, 0x24, 0x00, 0x0B})})),
       "GlobalIsImmutable"},
      {"data.drop without segments",
       header() + section(1, vec({none})) + section(3, vec({{0x00}})) + section(12, u32(0)) +
           section(10, vec({body({0x00}, {0xFC, 0x09, 0x00, 0x0B})})),
       "UnknownDataSegment"},
      {"memory op without memory",
       header() + section(1, vec({none})) + section(3, vec({{0x00}})) +
           section(10, vec({body({0x00}, {0x3F, 0x00, 0x1A, 0x0B})})),
       "UnknownMemory"},
  });
}

TEST(Validator, ChecksModuleLevelRules) {
  const Bytes none = functype({}, {});
  const Bytes type = section(1, vec({none, functype({I32}, {})}));
  const Bytes func = section(3, vec({{0x00}}));
  const Bytes code = section(10, vec({body({0x00}, {0x0B})}));
  const Bytes import_mut_global = section(2, vec({str("m") + str("g") + Bytes{0x03, I32, 0x01}}));
  const Bytes import_global = section(2, vec({str("m") + str("g") + Bytes{0x03, I32, 0x00}}));
  expect_all({
      {"start takes nothing", header() + type + func + section(8, u32(0)) + code, "valid"},
      {"start with a parameter",
       header() + type + section(3, vec({{0x01}})) + section(8, u32(0)) +
           section(10, vec({body({0x00}, {0x0B})})),
       "InvalidStartFunction"},
      {"unknown start", header() + type + func + section(8, u32(1)) + code, "UnknownFunction"},
      {"duplicate export",
       header() + type + func +
           section(7, vec({str("a") + Bytes{0x00, 0x00}, str("a") + Bytes{0x00, 0x00}})) + code,
       "DuplicateExportName"},
      {"export of unknown memory", header() + section(7, vec({str("m") + Bytes{0x02, 0x00}})),
       "UnknownMemory"},
      {"memory of 65536 pages", header() + section(5, vec({Bytes{0x01, 0x00} + u32(65536)})),
       "valid"},
      {"memory above 4 GiB", header() + section(5, vec({Bytes{0x00} + u32(65537)})),
       "MemorySizeTooLarge"},
      {"limits min above max", header() + section(4, vec({{FUNCREF, 0x01, 0x02, 0x01}})),
       "LimitsMinAboveMax"},
      {"two memories", header() + section(5, vec({{0x00, 0x01}, {0x00, 0x01}})),
       "MultipleMemories"},
      {"imported and defined memory",
       header() + section(2, vec({str("m") + str("mem") + Bytes{0x02, 0x00, 0x01}})) +
           section(5, vec({{0x00, 0x01}})),
       "MultipleMemories"},
      {"two tables", header() + section(4, vec({{FUNCREF, 0x00, 0x01}, {EXTERNREF, 0x00, 0x01}})),
       "valid"},
      {"global from imported global",
       header() + import_global + section(6, vec({Bytes{I32, 0x00, 0x23, 0x00, 0x0B}})), "valid"},
      {"global from mutable global",
       header() + import_mut_global + section(6, vec({Bytes{I32, 0x00, 0x23, 0x00, 0x0B}})),
       "ConstantExpressionRequired"},
      {"global from defined global",
       header() + section(6, vec({Bytes{I32, 0x00, 0x41, 0x00, 0x0B},
                                  Bytes{I32, 0x00, 0x23, 0x00, 0x0B}})),
       "UnknownGlobal"},
      {"global of the wrong type", header() + section(6, vec({Bytes{I64, 0x00, 0x41, 0x00, 0x0B}})),
       "TypeMismatch"},
      {"global with two constants",
       header() + section(6, vec({Bytes{I32, 0x00, 0x41, 0x00, 0x41, 0x00, 0x0B}})),
       "TypeMismatch"},
      {"global with no instruction", header() + section(6, vec({Bytes{I32, 0x00, 0x0B}})),
       "TypeMismatch"},
      {"extended constant expression",
       header() + section(6, vec({Bytes{I32, 0x00, 0x41, 0x01, 0x41, 0x02, 0x6A, 0x0B}})),
       "ConstantExpressionRequired"},
      {"externref segment into funcref table",
       header() + section(4, vec({{FUNCREF, 0x00, 0x01}})) +
           section(9, vec({Bytes{0x06, 0x00, 0x41, 0x00, 0x0B, EXTERNREF} + vec({})})),
       "TypeMismatch"},
      {"segment item of the wrong type",
       header() + section(9, vec({Bytes{0x05, FUNCREF} + vec({Bytes{0xD0, 0x6F, 0x0B}})})),
       "TypeMismatch"},
      {"segment into missing table",
       header() + type + func + section(9, vec({Bytes{0x00, 0x41, 0x00, 0x0B} + vec({{0x00}})})) +
           code,
       "UnknownTable"},
      {"data into missing memory",
       header() + section(11, vec({Bytes{0x00, 0x41, 0x00, 0x0B} + str("x")})), "UnknownMemory"},
      {"data into memory 1",
       header() + section(5, vec({{0x00, 0x01}})) +
           section(11, vec({Bytes{0x02, 0x01, 0x41, 0x00, 0x0B} + str("x")})),
       "UnknownMemory"},
      {"unknown function type", header() + type + section(3, vec({{0x02}})) + code, "UnknownType"},
  });
}

TEST(Validator, AllowsRefFuncOnlyForDeclaredFunctions) {
  const Bytes type = section(1, vec({functype({}, {})}));
  const Bytes funcs = section(3, vec({{0x00}, {0x00}}));
  const Bytes code =
      section(10, vec({body({0x00}, {0xD2, 0x01, 0x1A, 0x0B}), body({0x00}, {0x0B})}));
  expect_all({
      {"undeclared", header() + type + funcs + code, "UndeclaredFunctionReference"},
      {"declared by an export",
       header() + type + funcs + section(7, vec({str("f") + Bytes{0x00, 0x01}})) + code, "valid"},
      {"declared by a declarative segment",
       header() + type + funcs + section(9, vec({Bytes{0x03, 0x00} + vec({{0x01}})})) + code,
       "valid"},
      {"declared by a global",
       header() + type + funcs + section(6, vec({Bytes{FUNCREF, 0x00, 0xD2, 0x01, 0x0B}})) + code,
       "valid"},
      {"another function declared",
       header() + type + funcs + section(7, vec({str("f") + Bytes{0x00, 0x00}})) + code,
       "UndeclaredFunctionReference"},
  });
}

TEST(Validator, GatesEachProposalOfTheFeatureSet) {
  const Bytes none = functype({}, {});
  const struct {
    const char* what;
    Feature feature;
    Bytes bytes;
  } cases[] = {
      {"i32.extend8_s", Feature::SignExtension, one_function(none, {0x41, 0x00, 0xC0, 0x1A, 0x0B})},
      {"i32.trunc_sat_f32_s", Feature::SaturatingFloatToInt,
       one_function(none, {0x43, 0, 0, 0, 0, 0xFC, 0x00, 0x1A, 0x0B})},
      {"two results", Feature::MultiValue,
       one_function(functype({}, {I32, I32}), {0x41, 0x00, 0x41, 0x00, 0x0B})},
      {"block type index", Feature::MultiValue, one_function(none, {0x02, 0x00, 0x0B, 0x0B})},
      {"ref.null", Feature::ReferenceTypes, one_function(none, {0xD0, 0x70, 0x1A, 0x0B})},
      {"externref local", Feature::ReferenceTypes,
       one_function(none, {0x0B}, Bytes{0x01, 0x01, EXTERNREF})},
      {"memory.fill", Feature::BulkMemory,
       one_function(none, {0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0xFC, 0x0B, 0x00, 0x0B})},
      {"v128.const", Feature::Simd, one_function(none, {0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0,    0,
                                                        0,    0,    0, 0, 0, 0, 0, 0, 0x1A, 0x0B})},
      {"v128 parameter", Feature::Simd, one_function(functype({V128}, {}), {0x0B})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.bytes), "valid") << c.what;
    EXPECT_EQ(verdict(c.bytes, Features::wasm2().without(c.feature)), "FeatureDisabled") << c.what;
  }
  EXPECT_EQ(verdict(one_function(none, {0x41, 0x00, 0x1A, 0x0B}), Features::mvp()), "valid");
}

TEST(Validator, RefusesLaterProposalsThatDecode) {
  const Bytes none = functype({}, {});
  expect_all({
      // Multiple memories put the memory index in the alignment field's bit 6.
      {"load from memory 1", one_function(none, {0x41, 0x00, 0x28, 0x42, 0x01, 0x00, 0x1A, 0x0B}),
       "InvalidAlignment"},
      {"load from memory 0 in the new form",
       one_function(none, {0x41, 0x00, 0x28, 0x42, 0x00, 0x00, 0x1A, 0x0B}), "InvalidAlignment"},
  });
}

TEST(Validator, ReportsFrameSizesForTheCompileStep) {
  // (param i32) (local i64 i64): block (result i32) of three pushes, nested in a loop.
  const Bytes code = {0x03, 0x40, 0x02, 0x7F, 0x41, 0x01, 0x41, 0x02,
                      0x41, 0x03, 0x6A, 0x6A, 0x0B, 0x1A, 0x0B, 0x0B};
  const Bytes bytes = one_function(functype({I32}, {}), code, Bytes{0x01, 0x02, I64});
  const auto module = decode(bytes);
  ASSERT_TRUE(module.has_value());
  const auto info = Validator().validate(*module, bytes);
  ASSERT_TRUE(info.has_value()) << debug_name(info.error().error);
  ASSERT_EQ(info->functions.size(), 1u);
  EXPECT_EQ(info->functions[0].local_count, 3u);
  EXPECT_EQ(info->functions[0].max_stack_height, 3u);
  EXPECT_EQ(info->functions[0].max_control_depth, 3u);
}

TEST(Validator, ReportsTheFaultyFunctionAndOffset) {
  const Bytes bytes = header() + section(1, vec({functype({}, {})})) +
                      section(3, vec({{0x00}, {0x00}})) +
                      section(10, vec({body({0x00}, {0x0B}), body({0x00}, {0x01, 0x6A, 0x0B})}));
  const auto module = decode(bytes);
  ASSERT_TRUE(module.has_value());
  const auto info = Validator().validate(*module, bytes);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().function, 1u);
  EXPECT_EQ(bytes.at(info.error().offset), 0x6A);
  EXPECT_EQ(message(info.error().error), "type mismatch");
}

}  // namespace
}  // namespace kelvo_wasm
