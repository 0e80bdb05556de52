#pragma once

// The internal code shared by the compiler and the interpreter. Each instruction is one word
// holding its handler's address, followed by its immediates. Operations numbered from a wasm
// opcode (loads and stores, numeric, saturating truncation) keep that opcode's order so that
// the compiler maps them by offset. Slot operands count 64-bit slots: a v128 takes two, and the
// vector instructions call the shared functions of simd.hpp.

#include <cstdint>

namespace kelvo_wasm::code {

// clang-format off
#define KELVO_WASM_CONTROL_OPS(X)                                                \
  X(Unreachable)                                                                 \
  X(Unsupported)                                                                 \
  X(Halt)                                                                        \
  X(Fuel)         /* cost */                                                     \
  X(Check)        /* cost: fuel and epoch, at function entry and loop headers */ \
  X(Br)           /* target */                                                   \
  X(BrDrop)       /* target, keep, drop */                                       \
  X(BrIf)         /* target */                                                   \
  X(BrIfDrop)     /* target, keep, drop */                                       \
  X(BrUnless)     /* target */                                                   \
  X(BrTable)      /* count, keep, then count + 1 pairs of target and drop */     \
  X(Return)       /* result count */                                             \
  X(Call)         /* function index */                                           \
  X(CallIndirect) /* type index, table index */                                  \
  X(Drop)                                                                        \
  X(Select)                                                                      \
  X(LocalGet) /* slot */                                                         \
  X(LocalSet)                                                                    \
  X(LocalTee)                                                                    \
  X(GlobalGet) /* index */                                                       \
  X(GlobalSet)                                                                   \
  X(TableGet) /* table */                                                        \
  X(TableSet)                                                                    \
  X(TableSize)                                                                   \
  X(TableGrow)                                                                   \
  X(TableFill)                                                                   \
  X(TableCopy) /* destination, source */                                         \
  X(TableInit) /* element segment, table */                                      \
  X(ElemDrop)                                                                    \
  X(MemorySize)                                                                  \
  X(MemoryGrow)                                                                  \
  X(MemoryInit) /* data segment */                                               \
  X(DataDrop)                                                                    \
  X(MemoryCopy)                                                                  \
  X(MemoryFill)                                                                  \
  X(Const) /* bits */                                                            \
  X(RefIsNull)                                                                   \
  X(RefFunc) /* function index */                                                \
  X(DropV128)                                                                    \
  X(SelectV128)                                                                  \
  X(LocalGetV128) /* slot of the low half */                                     \
  X(LocalSetV128)                                                                \
  X(LocalTeeV128)                                                                \
  X(GlobalGetV128) /* index */                                                   \
  X(GlobalSetV128)                                                               \
  X(SimdConst)  /* low, high */                                                  \
  X(SimdPure)   /* function, operand slots, result slots, n, then n immediates */ \
  X(SimdMemory) /* function, offset, lane, operand slots, result slots */        \
  X(LocalGet2)    /* slot, slot: two local.get */                                \
  X(I32LoadLocal) /* slot, offset: local.get, i32.load */                        \
  X(I32AddImm)    /* constant: i32.const, i32.add (or i32.sub, negated) */       \
  X(LocalGetAddImm) /* slot, constant: local.get, i32.const, i32.add */          \
  X(I32AndImm)                                                                   \
  X(I32ShlImm)                                                                   \
  X(I32ShrUImm)                                                                  \
  X(BrIfI32Eq)    /* target: an i32 comparison, br_if */                         \
  X(BrIfI32Ne)                                                                   \
  X(BrIfI32LtS)                                                                  \
  X(BrIfI32LtU)                                                                  \
  X(BrIfI32GtS)                                                                  \
  X(BrIfI32GtU)                                                                  \
  X(BrIfI32LeS)                                                                  \
  X(BrIfI32LeU)                                                                  \
  X(BrIfI32GeS)                                                                  \
  X(BrIfI32GeU)
// clang-format on

// clang-format off
// 0x28 .. 0x3E, each with an offset immediate.
#define KELVO_WASM_MEMORY_OPS(X)                                                                   \
  X(I32Load) X(I64Load) X(F32Load) X(F64Load) X(I32Load8S) X(I32Load8U) X(I32Load16S)              \
  X(I32Load16U) X(I64Load8S) X(I64Load8U) X(I64Load16S) X(I64Load16U) X(I64Load32S)                \
  X(I64Load32U) X(I32Store) X(I64Store) X(F32Store) X(F64Store) X(I32Store8) X(I32Store16)         \
  X(I64Store8) X(I64Store16) X(I64Store32)

// 0x45 .. 0xC4.
#define KELVO_WASM_NUMERIC_OPS(X)                                                                  \
  X(I32Eqz) X(I32Eq) X(I32Ne) X(I32LtS) X(I32LtU) X(I32GtS) X(I32GtU) X(I32LeS) X(I32LeU)          \
  X(I32GeS) X(I32GeU) X(I64Eqz) X(I64Eq) X(I64Ne) X(I64LtS) X(I64LtU) X(I64GtS) X(I64GtU)          \
  X(I64LeS) X(I64LeU) X(I64GeS) X(I64GeU) X(F32Eq) X(F32Ne) X(F32Lt) X(F32Gt) X(F32Le) X(F32Ge)    \
  X(F64Eq) X(F64Ne) X(F64Lt) X(F64Gt) X(F64Le) X(F64Ge) X(I32Clz) X(I32Ctz) X(I32Popcnt)           \
  X(I32Add) X(I32Sub) X(I32Mul) X(I32DivS) X(I32DivU) X(I32RemS) X(I32RemU) X(I32And) X(I32Or)     \
  X(I32Xor) X(I32Shl) X(I32ShrS) X(I32ShrU) X(I32Rotl) X(I32Rotr) X(I64Clz) X(I64Ctz)              \
  X(I64Popcnt) X(I64Add) X(I64Sub) X(I64Mul) X(I64DivS) X(I64DivU) X(I64RemS) X(I64RemU)           \
  X(I64And) X(I64Or) X(I64Xor) X(I64Shl) X(I64ShrS) X(I64ShrU) X(I64Rotl) X(I64Rotr) X(F32Abs)     \
  X(F32Neg) X(F32Ceil) X(F32Floor) X(F32Trunc) X(F32Nearest) X(F32Sqrt) X(F32Add) X(F32Sub)        \
  X(F32Mul) X(F32Div) X(F32Min) X(F32Max) X(F32Copysign) X(F64Abs) X(F64Neg) X(F64Ceil)            \
  X(F64Floor) X(F64Trunc) X(F64Nearest) X(F64Sqrt) X(F64Add) X(F64Sub) X(F64Mul) X(F64Div)         \
  X(F64Min) X(F64Max) X(F64Copysign) X(I32WrapI64) X(I32TruncF32S) X(I32TruncF32U)                 \
  X(I32TruncF64S) X(I32TruncF64U) X(I64ExtendI32S) X(I64ExtendI32U) X(I64TruncF32S)                \
  X(I64TruncF32U) X(I64TruncF64S) X(I64TruncF64U) X(F32ConvertI32S) X(F32ConvertI32U)              \
  X(F32ConvertI64S) X(F32ConvertI64U) X(F32DemoteF64) X(F64ConvertI32S) X(F64ConvertI32U)          \
  X(F64ConvertI64S) X(F64ConvertI64U) X(F64PromoteF32) X(I32ReinterpretF32)                        \
  X(I64ReinterpretF64) X(F32ReinterpretI32) X(F64ReinterpretI64) X(I32Extend8S) X(I32Extend16S)    \
  X(I64Extend8S) X(I64Extend16S) X(I64Extend32S)

// 0xFC 0 .. 7.
#define KELVO_WASM_SATURATING_OPS(X)                                                               \
  X(I32TruncSatF32S) X(I32TruncSatF32U) X(I32TruncSatF64S) X(I32TruncSatF64U)                      \
  X(I64TruncSatF32S) X(I64TruncSatF32U) X(I64TruncSatF64S) X(I64TruncSatF64U)

#define KELVO_WASM_ALL_OPS(X) \
  KELVO_WASM_CONTROL_OPS(X) KELVO_WASM_MEMORY_OPS(X) KELVO_WASM_NUMERIC_OPS(X) \
  KELVO_WASM_SATURATING_OPS(X)
// clang-format on

enum class Op : std::uint16_t {
#define KELVO_WASM_ENUM(name) name,
  KELVO_WASM_ALL_OPS(KELVO_WASM_ENUM)
#undef KELVO_WASM_ENUM
      Count
};

inline constexpr std::uint32_t kOpCount = static_cast<std::uint32_t>(Op::Count);

// The handler address of each operation, from the interpreter.
const void* const* handler_table();

inline std::uint64_t handler_word(Op op) {
  return reinterpret_cast<std::uintptr_t>(handler_table()[static_cast<std::uint32_t>(op)]);
}

}  // namespace kelvo_wasm::code
