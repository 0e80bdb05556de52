#pragma once

#include <cstdint>

namespace kelvo_wasm {

// Values are the binary encodings, so a decoded byte maps straight onto a type.
enum class ValType : std::uint8_t {
  I32 = 0x7F,
  I64 = 0x7E,
  F32 = 0x7D,
  F64 = 0x7C,
  V128 = 0x7B,
  FuncRef = 0x70,
  ExternRef = 0x6F,
};

constexpr bool is_valtype_byte(std::uint8_t byte) {
  return (byte >= 0x7B && byte <= 0x7F) || byte == 0x70 || byte == 0x6F;
}

constexpr bool is_reftype(ValType type) {
  return type == ValType::FuncRef || type == ValType::ExternRef;
}

// Operand-stack slots of 64 bits a value of this type takes in the interpreter's frames.
constexpr std::uint32_t slot_count(ValType type) { return type == ValType::V128 ? 2 : 1; }

enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

struct Limits {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool has_max = false;
};

struct TableType {
  ValType element = ValType::FuncRef;
  Limits limits;
};

struct MemoryType {
  Limits limits;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool is_mutable = false;
};

inline constexpr std::uint32_t kMaxMemoryPages = 65536;
inline constexpr std::uint32_t kPageSize = 65536;

}  // namespace kelvo_wasm
