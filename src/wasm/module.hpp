#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wasm/types.hpp"

namespace kelvo_wasm {

// A place in the module's bytes. The module keeps no copy of names, code or data: it refers to
// the bytes it was decoded from, which the owner keeps alive and unchanged.
struct ByteRange {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct FuncType {
  std::uint32_t first = 0;  // into Module::type_pool: parameters, then results
  std::uint32_t param_count = 0;
  std::uint32_t result_count = 0;
};

// What a constant expression's first instruction is; the validator decides whether the whole
// expression is constant and of the right type.
enum class ConstKind : std::uint8_t {
  I32Const,
  I64Const,
  F32Const,
  F64Const,
  V128Const,
  RefNull,
  RefFunc,
  GlobalGet,
  NonConstant,  // an instruction that is not allowed in a constant expression
  Empty,        // "end" alone
};

struct ConstExpr {
  ConstKind kind = ConstKind::Empty;
  ValType ref_type = ValType::FuncRef;  // of ref.null
  std::uint32_t instruction_count = 0;  // not counting the final "end"
  std::uint32_t index = 0;              // of ref.func and global.get
  std::uint64_t bits[2] = {0, 0};       // constants' bit patterns, low half first
  ByteRange range;                      // the instructions and the final "end"
};

// A compact element item: one decoded constant expression of an element segment.
struct ElemItem {
  ConstKind kind = ConstKind::RefFunc;
  ValType ref_type = ValType::FuncRef;
  std::uint16_t instruction_count = 1;  // saturates; only 1 is valid
  std::uint32_t index = 0;
};

enum class SegmentMode : std::uint8_t { Active, Passive, Declarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::Active;
  ValType type = ValType::FuncRef;
  std::uint32_t table = 0;
  ConstExpr offset;
  std::uint32_t first_item = 0;  // into Module::elem_items
  std::uint32_t item_count = 0;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::Active;
  std::uint32_t memory = 0;
  ConstExpr offset;
  ByteRange bytes;
};

struct Import {
  ByteRange module_name;
  ByteRange field_name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;  // into the index space of its kind
};

struct Export {
  ByteRange name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

struct Global {
  GlobalType type;
  ConstExpr init;  // unused for imports
};

struct LocalRun {
  std::uint32_t count = 0;
  ValType type = ValType::I32;
};

// A defined function's body. Locals stay run-length encoded: a body may declare billions.
struct Code {
  ByteRange body;                     // the whole entry: locals and instructions
  ByteRange instructions;             // the expression, final "end" included
  std::uint32_t first_local_run = 0;  // into Module::local_runs
  std::uint32_t local_run_count = 0;
  std::uint64_t local_count = 0;  // declared locals, parameters excluded
};

struct CustomSection {
  ByteRange name;
  ByteRange content;
};

// A decoded module. Index spaces hold imports first, then definitions.
struct Module {
  std::vector<FuncType> types;
  std::vector<ValType> type_pool;

  std::vector<Import> imports;
  std::vector<std::uint32_t> functions;  // type index of each function
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<Global> globals;
  std::uint32_t imported_functions = 0;
  std::uint32_t imported_tables = 0;
  std::uint32_t imported_memories = 0;
  std::uint32_t imported_globals = 0;

  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<ElemItem> elem_items;
  std::optional<std::uint32_t> data_count;
  std::vector<Code> codes;  // one per defined function
  std::vector<LocalRun> local_runs;
  std::vector<DataSegment> datas;
  std::vector<CustomSection> customs;

  std::span<const ValType> params(const FuncType& type) const {
    return std::span(type_pool).subspan(type.first, type.param_count);
  }
  std::span<const ValType> results(const FuncType& type) const {
    return std::span(type_pool).subspan(type.first + type.param_count, type.result_count);
  }
  const FuncType& function_type(std::uint32_t function) const { return types[functions[function]]; }
};

// The bytes of a range, as text (names are checked UTF-8) or as bytes.
inline std::string_view text_of(std::span<const std::uint8_t> bytes, ByteRange range) {
  return {reinterpret_cast<const char*>(bytes.data()) + range.offset, range.size};
}
inline std::span<const std::uint8_t> bytes_of(std::span<const std::uint8_t> bytes,
                                              ByteRange range) {
  return bytes.subspan(range.offset, range.size);
}

}  // namespace kelvo_wasm
