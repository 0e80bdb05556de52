#pragma once

// The operations machine code leaves to C++: each has the Helper shape (see native.hpp).

#include <cstdint>

#include "wasm/jit/native.hpp"

namespace kelvo_wasm::native {

// Numeric operations without a short machine sequence, by flat opcode in `imm`: the trapping
// and saturating truncations, unsigned 64-bit conversions to float, and (on processors without
// the instructions) popcnt and float rounding. In place on their one operand.
std::uint32_t numeric_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                             std::uint64_t imm);

// memory.size, memory.grow, memory.fill, memory.copy, memory.init (data index in the high
// half of `imm`), data.drop; the flat opcode is the low half.
std::uint32_t memory_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                            std::uint64_t imm);

// table.get, table.set, table.size, table.grow, table.fill, elem.drop: the flat opcode in the
// low half of `imm`, the table or element index in the high half.
std::uint32_t table_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                           std::uint64_t imm);
// table.copy (destination in the low half, source in the high half) and table.init (element
// index low, table high).
std::uint32_t table_copy_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                                std::uint64_t imm);
std::uint32_t table_init_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                                std::uint64_t imm);

// The 128-bit loads and stores: the 0xFD sub-opcode in the low byte of `imm`, the lane in the
// next, the memarg offset from bit 16 on.
std::uint32_t vector_memory_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                                   std::uint64_t imm);

}  // namespace kelvo_wasm::native
