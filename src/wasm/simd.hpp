#pragma once

// The 128-bit vector instructions, written once for every executor (the interpreter, and any
// native backend that calls them). A v128 is two consecutive 64-bit slots, the low eight bytes
// first (lane 0 in the lowest bytes); scalars keep their one-slot form (i32 zero-extended, f32
// bits in the low 32 bits).
//
// One table, indexed by the 0xFD sub-opcode (0 .. 255), tells for each instruction how to run it,
// so an executor handles them all generically.

#include <cstdint>

namespace kelvo_wasm::simd {

// `top` points at the first slot of the first operand; operands lie consecutively (a v128 in
// two slots, a scalar in one) and the result is written from `top` on. `imm` points at the
// instruction's immediate words: a lane index in one word, or v128.const's value and
// i8x16.shuffle's 16 lane bytes in two words (byte i of the 16 in little-endian order).
using PureFn = void (*)(std::uint64_t* top, const std::uint64_t* imm);

// Loads and stores. `top` points at the address operand's slot, followed by the v128 operand
// where there is one; a result is written at `top`. `offset` is the memarg offset and `lane`
// the lane immediate (0 where there is none). Returns false, having written nothing, when the
// access falls outside the `memory_size` bytes at `memory`; the caller then traps.
using MemoryFn = bool (*)(std::uint64_t* top, std::uint8_t* memory, std::uint64_t memory_size,
                          std::uint64_t offset, std::uint64_t lane);

enum class Kind : std::uint8_t {
  Unassigned,  // no instruction has this sub-opcode
  Const,       // v128.const: the result is the two immediate words (`pure` also writes them)
  Pure,
  Memory,
};

struct Operation {
  Kind kind = Kind::Unassigned;
  std::uint8_t operand_slots = 0;
  std::uint8_t result_slots = 0;
  std::uint8_t immediate_words = 0;  // what `imm` of a PureFn must hold: 0, 1 or 2 words
  PureFn pure = nullptr;             // Const and Pure
  MemoryFn memory = nullptr;         // Memory
};

inline constexpr std::uint32_t kSubOpcodeCount = 256;

// The operation of a 0xFD sub-opcode; Kind::Unassigned beyond the table.
const Operation& operation(std::uint32_t sub_opcode);

}  // namespace kelvo_wasm::simd
