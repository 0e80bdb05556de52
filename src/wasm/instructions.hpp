#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "wasm/reader.hpp"
#include "wasm/types.hpp"

namespace kelvo_wasm {

// Opcodes are numbered in one flat space: plain opcodes as themselves, the 0xFC group from
// kPrefixFC and the 0xFD (SIMD) group from kPrefixFD.
inline constexpr std::uint32_t kPrefixFC = 0x100;
inline constexpr std::uint32_t kPrefixFD = 0x200;
inline constexpr std::uint32_t kOpcodeCount = 0x300;

enum class Imm : std::uint8_t {
  Illegal,
  None,
  BlockType,
  Label,
  BrTable,
  Func,
  CallIndirect,  // type index, table index
  Local,
  Global,
  Table,
  MemArg,
  ZeroByte,
  I32,
  I64,
  F32,
  F64,
  RefType,
  SelectTypes,
  DataZero,  // memory.init: data index, zero byte
  Data,
  ZeroZero,   // memory.copy
  ElemTable,  // table.init: element index, table index
  Elem,
  TableTable,  // table.copy: destination, source
  V128,
  Shuffle,
  Lane,
  MemArgLane,
};

// How the validator types an instruction: a fixed signature, or its own case.
enum class Typing : std::uint8_t { Fixed, Special };

// 0 stands for "no type" in signatures and for the unknown type of the polymorphic stack.
inline constexpr ValType kNoType = static_cast<ValType>(0);

struct OpInfo {
  Imm imm = Imm::Illegal;
  Typing typing = Typing::Fixed;
  std::uint8_t feature = 0;  // 0: the 1.0 core; else 1 + Feature
  std::uint8_t align = 0;    // natural alignment (log2) of memory accesses
  std::uint8_t lanes = 0;    // lane count of lane immediates
  bool constant = false;     // allowed in constant expressions
  std::uint8_t param_count = 0;
  ValType params[3] = {kNoType, kNoType, kNoType};
  ValType result = kNoType;
};

const std::array<OpInfo, kOpcodeCount>& opcode_table();

enum class BlockKind : std::uint8_t { Empty, Value, Index };

// Immediates of one instruction. Reused from instruction to instruction; br_table targets are
// left in the bytes and re-read from `targets_pos` by whoever needs them.
struct Immediates {
  std::uint32_t index = 0;   // first index, block type index, memarg alignment, select count
  std::uint32_t index2 = 0;  // second index, memarg offset
  BlockKind block = BlockKind::Empty;
  ValType value_type = kNoType;  // block value type, ref.null type, first select type
  std::uint8_t lane = 0;
  std::uint64_t bits[2] = {0, 0};
  std::size_t targets_pos = 0;  // br_table: where the targets start; `index` holds their count
  bool lanes_ok = true;         // every shuffle lane < 32
};

// Reads an opcode into the flat space. Unknown opcodes yield an Illegal entry.
inline bool read_opcode(Reader& reader, std::uint32_t& op) {
  std::uint8_t b = 0;
  if (!reader.byte(b)) return false;
  if (b != 0xFC && b != 0xFD) {
    op = b;
    return true;
  }
  std::uint32_t sub = 0;
  if (!reader.u32(sub)) return false;
  // Sub-opcodes beyond the table map onto plain 0xFF, which is unassigned.
  const bool known = b == 0xFC ? sub < 0x12 : sub < 0x100;
  op = !known ? 0xFF : (b == 0xFC ? kPrefixFC : kPrefixFD) + sub;
  return true;
}

bool read_immediates(Reader& reader, Imm imm, Immediates& out);

}  // namespace kelvo_wasm
