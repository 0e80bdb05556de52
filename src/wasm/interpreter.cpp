// The interpreter: direct-threaded code (each word a handler address or an immediate), values
// unboxed in 64-bit slots, and guest calls that never recurse on the host stack. Values grow
// upwards from the bottom of the guest stack and call records downwards from its top; the
// guest stack is exhausted when they meet.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "wasm/code.hpp"
#include "wasm/fuel.hpp"
#include "wasm/numerics.hpp"
#include "wasm/runtime.hpp"
#include "wasm/simd.hpp"

// Labels as values are a GNU extension, which is the point of this file.
#pragma GCC diagnostic ignored "-Wpedantic"

namespace kelvo_wasm {
namespace {

using numerics::in_range;
using numerics::quiet;
using numerics::saturate;
using numerics::wasm_max;
using numerics::wasm_min;
using u64 = std::uint64_t;

inline std::uint32_t u32(u64 v) { return static_cast<std::uint32_t>(v); }
inline std::int32_t s32(u64 v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
inline std::int64_t s64(u64 v) { return static_cast<std::int64_t>(v); }
inline float f32(u64 v) { return std::bit_cast<float>(u32(v)); }
inline double f64(u64 v) { return std::bit_cast<double>(v); }
inline u64 w(std::uint32_t v) { return v; }
inline u64 w(std::int32_t v) { return static_cast<std::uint32_t>(v); }
inline u64 w(std::uint64_t v) { return v; }
inline u64 w(std::int64_t v) { return static_cast<u64>(v); }
inline u64 w(bool v) { return v ? 1 : 0; }
inline u64 w(float v) { return std::bit_cast<std::uint32_t>(v); }
inline u64 w(double v) { return std::bit_cast<u64>(v); }

// Moves the top `keep` values down over `drop` values below them.
inline u64* shift_down(u64* sp, u64 keep, u64 drop) {
  u64* dst = sp - keep - drop;
  const u64* src = sp - keep;
  for (u64 i = 0; i < keep; ++i) dst[i] = src[i];
  return sp - drop;
}

}  // namespace

class Interpreter {
 public:
  // With a null store, only hands out the handler table.
  static std::optional<Trap> execute(Store* store, FuncInst* entry, const void* const** table);
};

std::optional<Trap> Interpreter::execute(Store* store, FuncInst* entry, const void* const** table) {
#define KELVO_WASM_LABEL(name) &&L_##name,
  static const void* const kHandlers[] = {KELVO_WASM_ALL_OPS(KELVO_WASM_LABEL)};
#undef KELVO_WASM_LABEL
  if (store == nullptr) {
    *table = kHandlers;
    return std::nullopt;
  }

  const u64 halt_code =
      reinterpret_cast<std::uintptr_t>(kHandlers[static_cast<int>(code::Op::Halt)]);
  u64* const stack = store->stack_.get();
  u64* const stack_end = stack + store->stack_slots_;
  const std::atomic<u64>& epoch = store->engine_->epoch_counter();
  const u64 deadline = store->epoch_deadline_;
  const bool trap_on_grow = store->limits_.trap_on_grow_failure;
  const Deadline clock{&epoch, deadline};

  const std::int64_t fuel_start = static_cast<std::int64_t>(
      std::min<u64>(store->fuel_, static_cast<u64>(std::numeric_limits<std::int64_t>::max())));
  const u64 fuel_excess = store->fuel_ - static_cast<u64>(fuel_start);
  std::int64_t fuel = fuel_start;

  const u64* pc = &halt_code;
  u64* sp = stack + entry->param_count;
  u64* fp = stack;
  u64* frames = stack_end;  // call records: return pc, caller's frame, caller's instance
  Instance* inst = nullptr;
  std::uint8_t* mem_base = nullptr;
  u64 mem_size = 0;
  FuncInst* callee = entry;
  Trap trap = Trap::Unreachable;

#define NEXT() goto* reinterpret_cast<const void*>(*pc++)
#define TRAP(t)  \
  do {           \
    trap = (t);  \
    goto L_trap; \
  } while (0)
#define RELOAD_MEMORY()                              \
  do {                                               \
    MemoryInst* m0 = inst ? inst->memory0 : nullptr; \
    mem_base = m0 ? m0->data.data() : nullptr;       \
    mem_size = m0 ? m0->data.size() : 0;             \
  } while (0)

  goto do_call;

L_Unreachable:
  TRAP(Trap::Unreachable);
L_Unsupported:
  TRAP(Trap::Unsupported);
L_Halt:
  store->fuel_ = fuel_left(fuel_excess, fuel);
  return std::nullopt;
// Runs other than a function's first and a loop's are charged without a check; the next
// check (a function entry, a loop header or a return) catches what they overdrew.
L_Fuel:
  fuel -= static_cast<std::int64_t>(pc[0]);
  ++pc;
  NEXT();
L_Check:
  if (epoch.load(std::memory_order_relaxed) >= deadline) [[unlikely]]
    TRAP(Trap::EpochInterrupt);
  fuel -= static_cast<std::int64_t>(pc[0]);
  if (fuel < 0) [[unlikely]] {
    fuel += static_cast<std::int64_t>(pc[0]);
    TRAP(Trap::OutOfFuel);
  }
  ++pc;
  NEXT();
L_Br:
  pc = reinterpret_cast<const u64*>(pc[0]);
  NEXT();
L_BrDrop:
  sp = shift_down(sp, pc[1], pc[2]);
  pc = reinterpret_cast<const u64*>(pc[0]);
  NEXT();
L_BrIf:
  if (u32(*--sp) != 0) {
    pc = reinterpret_cast<const u64*>(pc[0]);
  } else {
    ++pc;
  }
  NEXT();
L_BrIfDrop:
  if (u32(*--sp) != 0) {
    sp = shift_down(sp, pc[1], pc[2]);
    pc = reinterpret_cast<const u64*>(pc[0]);
  } else {
    pc += 3;
  }
  NEXT();
L_BrUnless:
  if (u32(*--sp) == 0) {
    pc = reinterpret_cast<const u64*>(pc[0]);
  } else {
    ++pc;
  }
  NEXT();
L_BrTable : {
  const u64 count = pc[0];
  u64 i = u32(*--sp);
  if (i > count) i = count;
  const u64* target = pc + 2 + 2 * i;
  if (target[1] != 0) sp = shift_down(sp, pc[1], target[1]);
  pc = reinterpret_cast<const u64*>(target[0]);
  NEXT();
}
L_Return : {
  if (fuel < 0) [[unlikely]]
    TRAP(Trap::OutOfFuel);
  const u64 n = pc[0];
  const u64* src = sp - n;
  for (u64 i = 0; i < n; ++i) fp[i] = src[i];
  sp = fp + n;
  pc = reinterpret_cast<const u64*>(frames[0]);
  fp = reinterpret_cast<u64*>(frames[1]);
  inst = reinterpret_cast<Instance*>(frames[2]);
  frames += 3;
  RELOAD_MEMORY();
  NEXT();
}
L_Call:
  callee = inst->funcs[pc[0]];
  ++pc;
  goto do_call;
L_CallIndirect : {
  const TableInst* t = inst->tables[pc[1]];
  const u64 i = u32(*--sp);
  if (i >= t->elements.size()) TRAP(Trap::UndefinedElement);
  const u64 ref = t->elements[i];
  if (ref == 0) TRAP(Trap::UninitializedElement);
  callee = reinterpret_cast<FuncInst*>(ref);
  if (callee->signature_id != inst->signature_ids[pc[0]]) TRAP(Trap::IndirectCallTypeMismatch);
  pc += 2;
  goto do_call;
}
do_call : {
  const std::uint32_t np = callee->param_count;
  if (callee->instance == nullptr) {
    // Host functions see their arguments in place and write results to a scratch area.
    u64 results[16];
    const std::uint32_t nr = callee->result_count;
    if (nr > 16) TRAP(Trap::HostFault);
    store->fuel_ = fuel_left(fuel_excess, fuel);
    if (auto t = (*callee->host)(std::span<const u64>(sp - np, np), std::span<u64>(results, nr))) {
      TRAP(*t);
    }
    sp -= np;
    for (std::uint32_t i = 0; i < nr; ++i) *sp++ = results[i];
    RELOAD_MEMORY();
    NEXT();
  }
  const CompiledFunction* cf = callee->compiled;
  u64* new_fp = sp - np;
  if (static_cast<u64>(frames - new_fp) < cf->frame_slots + 3) TRAP(Trap::StackExhausted);
  frames -= 3;
  frames[0] = reinterpret_cast<std::uintptr_t>(pc);
  frames[1] = reinterpret_cast<std::uintptr_t>(fp);
  frames[2] = reinterpret_cast<std::uintptr_t>(inst);
  fp = new_fp;
  sp = fp + cf->local_count;
  for (u64* local = fp + np; local < sp; ++local) *local = 0;
  if (inst != callee->instance) {
    inst = callee->instance;
    RELOAD_MEMORY();
  }
  pc = cf->code.data();
  NEXT();
}
L_Drop:
  --sp;
  NEXT();
L_Select : {
  const u64 c = u32(sp[-1]);
  sp -= 2;
  if (c == 0) sp[-1] = sp[0];
  NEXT();
}
L_LocalGet:
  *sp++ = fp[pc[0]];
  ++pc;
  NEXT();
L_LocalSet:
  fp[pc[0]] = *--sp;
  ++pc;
  NEXT();
L_LocalTee:
  fp[pc[0]] = sp[-1];
  ++pc;
  NEXT();
L_GlobalGet:
  *sp++ = inst->globals[pc[0]]->value[0];
  ++pc;
  NEXT();
L_GlobalSet:
  inst->globals[pc[0]]->value[0] = *--sp;
  ++pc;
  NEXT();
L_TableGet : {
  const TableInst* t = inst->tables[pc[0]];
  const u64 i = u32(sp[-1]);
  if (i >= t->elements.size()) TRAP(Trap::TableOutOfBounds);
  sp[-1] = t->elements[i];
  ++pc;
  NEXT();
}
L_TableSet : {
  TableInst* t = inst->tables[pc[0]];
  const u64 i = u32(sp[-2]);
  if (i >= t->elements.size()) TRAP(Trap::TableOutOfBounds);
  t->elements[i] = sp[-1];
  sp -= 2;
  ++pc;
  NEXT();
}
L_TableSize:
  *sp++ = inst->tables[pc[0]]->elements.size();
  ++pc;
  NEXT();
L_TableGrow : {
  TableInst* t = inst->tables[pc[0]];
  const auto old = store->grow_table(*t, u32(sp[-1]), sp[-2]);
  if (!old) TRAP(old.error());
  --sp;
  sp[-1] = *old ? **old : 0xFFFFFFFFu;
  ++pc;
  NEXT();
}
L_TableFill : {
  TableInst* t = inst->tables[pc[0]];
  const u64 i = u32(sp[-3]);
  const u64 value = sp[-2];
  const u64 n = u32(sp[-1]);
  sp -= 3;
  if (i + n > t->elements.size()) TRAP(Trap::TableOutOfBounds);
  if (!bulk::fill(t->elements.data() + i, value, n, clock)) TRAP(Trap::EpochInterrupt);
  ++pc;
  NEXT();
}
L_TableCopy : {
  TableInst* dst = inst->tables[pc[0]];
  const TableInst* src = inst->tables[pc[1]];
  const u64 d = u32(sp[-3]);
  const u64 s = u32(sp[-2]);
  const u64 n = u32(sp[-1]);
  sp -= 3;
  if (s + n > src->elements.size() || d + n > dst->elements.size()) {
    TRAP(Trap::TableOutOfBounds);
  }
  if (!bulk::move(dst->elements.data() + d, src->elements.data() + s, n, clock)) {
    TRAP(Trap::EpochInterrupt);
  }
  pc += 2;
  NEXT();
}
L_TableInit : {
  const std::vector<u64>& seg = inst->elem_segments[pc[0]];
  TableInst* t = inst->tables[pc[1]];
  const u64 d = u32(sp[-3]);
  const u64 s = u32(sp[-2]);
  const u64 n = u32(sp[-1]);
  sp -= 3;
  if (s + n > seg.size() || d + n > t->elements.size()) TRAP(Trap::TableOutOfBounds);
  if (!bulk::move(t->elements.data() + d, seg.data() + s, n, clock)) TRAP(Trap::EpochInterrupt);
  pc += 2;
  NEXT();
}
L_ElemDrop:
  inst->elem_segments[pc[0]].clear();
  inst->elem_segments[pc[0]].shrink_to_fit();
  ++pc;
  NEXT();
L_MemorySize:
  *sp++ = inst->memory0->pages;
  NEXT();
L_MemoryGrow : {
  bool limited = false;
  const auto old = store->grow_memory(*inst->memory0, u32(sp[-1]), limited);
  if (!old && limited && trap_on_grow) TRAP(Trap::GrowthLimitExceeded);
  sp[-1] = old ? *old : 0xFFFFFFFFu;
  RELOAD_MEMORY();
  NEXT();
}
L_MemoryInit : {
  const std::span<const std::uint8_t> seg = inst->data_segments[pc[0]];
  const u64 d = u32(sp[-3]);
  const u64 s = u32(sp[-2]);
  const u64 n = u32(sp[-1]);
  sp -= 3;
  if (s + n > seg.size() || d + n > mem_size) TRAP(Trap::MemoryOutOfBounds);
  if (!bulk::move(mem_base + d, seg.data() + s, n, clock)) TRAP(Trap::EpochInterrupt);
  ++pc;
  NEXT();
}
L_DataDrop:
  inst->data_segments[pc[0]] = {};
  ++pc;
  NEXT();
L_MemoryCopy : {
  const u64 d = u32(sp[-3]);
  const u64 s = u32(sp[-2]);
  const u64 n = u32(sp[-1]);
  sp -= 3;
  if (s + n > mem_size || d + n > mem_size) TRAP(Trap::MemoryOutOfBounds);
  if (!bulk::move(mem_base + d, mem_base + s, n, clock)) TRAP(Trap::EpochInterrupt);
  NEXT();
}
L_MemoryFill : {
  const u64 d = u32(sp[-3]);
  const auto value = static_cast<std::uint8_t>(sp[-2]);
  const u64 n = u32(sp[-1]);
  sp -= 3;
  if (d + n > mem_size) TRAP(Trap::MemoryOutOfBounds);
  if (!bulk::fill(mem_base + d, value, n, clock)) TRAP(Trap::EpochInterrupt);
  NEXT();
}
L_Const:
  *sp++ = pc[0];
  ++pc;
  NEXT();
L_RefIsNull:
  sp[-1] = sp[-1] == 0 ? 1 : 0;
  NEXT();
L_RefFunc:
  *sp++ = reinterpret_cast<std::uintptr_t>(inst->funcs[pc[0]]);
  ++pc;
  NEXT();

L_DropV128:
  sp -= 2;
  NEXT();
L_SelectV128 : {
  const u64 c = u32(sp[-1]);
  sp -= 3;  // the second value now lies at sp[0], sp[1]
  if (c == 0) {
    sp[-2] = sp[0];
    sp[-1] = sp[1];
  }
  NEXT();
}
L_LocalGetV128:
  sp[0] = fp[pc[0]];
  sp[1] = fp[pc[0] + 1];
  sp += 2;
  ++pc;
  NEXT();
L_LocalSetV128:
  sp -= 2;
  fp[pc[0]] = sp[0];
  fp[pc[0] + 1] = sp[1];
  ++pc;
  NEXT();
L_LocalTeeV128:
  fp[pc[0]] = sp[-2];
  fp[pc[0] + 1] = sp[-1];
  ++pc;
  NEXT();
L_GlobalGetV128 : {
  const GlobalInst* g = inst->globals[pc[0]];
  sp[0] = g->value[0];
  sp[1] = g->value[1];
  sp += 2;
  ++pc;
  NEXT();
}
L_GlobalSetV128 : {
  GlobalInst* g = inst->globals[pc[0]];
  sp -= 2;
  g->value = {sp[0], sp[1]};
  ++pc;
  NEXT();
}
L_SimdConst:
  sp[0] = pc[0];
  sp[1] = pc[1];
  sp += 2;
  pc += 2;
  NEXT();
L_SimdPure : {
  const auto fn = reinterpret_cast<simd::PureFn>(static_cast<std::uintptr_t>(pc[0]));
  sp -= pc[1];
  fn(sp, pc + 4);
  sp += pc[2];
  pc += 4 + pc[3];
  NEXT();
}
L_SimdMemory : {
  const auto fn = reinterpret_cast<simd::MemoryFn>(static_cast<std::uintptr_t>(pc[0]));
  sp -= pc[3];
  if (!fn(sp, mem_base, mem_size, pc[1], pc[2])) [[unlikely]]
    TRAP(Trap::MemoryOutOfBounds);
  sp += pc[4];
  pc += 5;
  NEXT();
}

L_LocalGet2:
  sp[0] = fp[pc[0]];
  sp[1] = fp[pc[1]];
  sp += 2;
  pc += 2;
  NEXT();
L_I32LoadLocal : {
  const u64 ea = u64{u32(fp[pc[0]])} + pc[1];
  if (ea + 4 > mem_size) [[unlikely]]
    TRAP(Trap::MemoryOutOfBounds);
  std::uint32_t v;
  std::memcpy(&v, mem_base + ea, 4);
  *sp++ = v;
  pc += 2;
  NEXT();
}
L_I32AddImm:
  sp[-1] = w(static_cast<std::uint32_t>(u32(sp[-1]) + u32(pc[0])));
  ++pc;
  NEXT();
L_LocalGetAddImm:
  *sp++ = w(static_cast<std::uint32_t>(u32(fp[pc[0]]) + u32(pc[1])));
  pc += 2;
  NEXT();
L_I32AndImm:
  sp[-1] = w(static_cast<std::uint32_t>(u32(sp[-1]) & u32(pc[0])));
  ++pc;
  NEXT();
L_I32ShlImm:
  sp[-1] = w(static_cast<std::uint32_t>(u32(sp[-1]) << (pc[0] & 31)));
  ++pc;
  NEXT();
L_I32ShrUImm:
  sp[-1] = w(static_cast<std::uint32_t>(u32(sp[-1]) >> (pc[0] & 31)));
  ++pc;
  NEXT();
#define BR_IF_CMP(name, RD, op)                 \
  L_##name : {                                  \
    const auto b = RD(sp[-1]);                  \
    const auto a = RD(sp[-2]);                  \
    sp -= 2;                                    \
    if (a op b) {                               \
      pc = reinterpret_cast<const u64*>(pc[0]); \
    } else {                                    \
      ++pc;                                     \
    }                                           \
    NEXT();                                     \
  }
  BR_IF_CMP(BrIfI32Eq, u32, ==)
  BR_IF_CMP(BrIfI32Ne, u32, !=)
  BR_IF_CMP(BrIfI32LtS, s32, <)
  BR_IF_CMP(BrIfI32LtU, u32, <)
  BR_IF_CMP(BrIfI32GtS, s32, >)
  BR_IF_CMP(BrIfI32GtU, u32, >)
  BR_IF_CMP(BrIfI32LeS, s32, <=)
  BR_IF_CMP(BrIfI32LeU, u32, <=)
  BR_IF_CMP(BrIfI32GeS, s32, >=)
  BR_IF_CMP(BrIfI32GeU, u32, >=)
#undef BR_IF_CMP

#define LOAD(name, T, expr)                     \
  L_##name : {                                  \
    const u64 ea = u64{u32(sp[-1])} + pc[0];    \
    if (ea + sizeof(T) > mem_size) [[unlikely]] \
      TRAP(Trap::MemoryOutOfBounds);            \
    T v;                                        \
    std::memcpy(&v, mem_base + ea, sizeof(T));  \
    sp[-1] = (expr);                            \
    ++pc;                                       \
    NEXT();                                     \
  }
#define STORE(name, T)                          \
  L_##name : {                                  \
    const u64 ea = u64{u32(sp[-2])} + pc[0];    \
    if (ea + sizeof(T) > mem_size) [[unlikely]] \
      TRAP(Trap::MemoryOutOfBounds);            \
    const T v = static_cast<T>(sp[-1]);         \
    std::memcpy(mem_base + ea, &v, sizeof(T));  \
    sp -= 2;                                    \
    ++pc;                                       \
    NEXT();                                     \
  }
  LOAD(I32Load, std::uint32_t, v)
  LOAD(I64Load, u64, v)
  LOAD(F32Load, std::uint32_t, v)
  LOAD(F64Load, u64, v)
  LOAD(I32Load8S, std::int8_t, w(std::int32_t{v}))
  LOAD(I32Load8U, std::uint8_t, v)
  LOAD(I32Load16S, std::int16_t, w(std::int32_t{v}))
  LOAD(I32Load16U, std::uint16_t, v)
  LOAD(I64Load8S, std::int8_t, w(std::int64_t{v}))
  LOAD(I64Load8U, std::uint8_t, v)
  LOAD(I64Load16S, std::int16_t, w(std::int64_t{v}))
  LOAD(I64Load16U, std::uint16_t, v)
  LOAD(I64Load32S, std::int32_t, w(std::int64_t{v}))
  LOAD(I64Load32U, std::uint32_t, v)
  STORE(I32Store, std::uint32_t)
  STORE(I64Store, u64)
  STORE(F32Store, std::uint32_t)
  STORE(F64Store, u64)
  STORE(I32Store8, std::uint8_t)
  STORE(I32Store16, std::uint16_t)
  STORE(I64Store8, std::uint8_t)
  STORE(I64Store16, std::uint16_t)
  STORE(I64Store32, std::uint32_t)
#undef LOAD
#undef STORE

#define UN(name, RD, expr)     \
  L_##name : {                 \
    const auto a = RD(sp[-1]); \
    sp[-1] = w(expr);          \
    NEXT();                    \
  }
#define BIN(name, RD, expr)    \
  L_##name : {                 \
    const auto b = RD(sp[-1]); \
    const auto a = RD(sp[-2]); \
    --sp;                      \
    sp[-1] = w(expr);          \
    NEXT();                    \
  }
#define ID(x) (x)
  // Division and remainder trap before they compute.
#define DIV(name, RD, T, expr, overflow_check)   \
  L_##name : {                                   \
    const auto b = RD(sp[-1]);                   \
    const auto a = RD(sp[-2]);                   \
    if (b == 0) TRAP(Trap::IntegerDivideByZero); \
    overflow_check;                              \
    --sp;                                        \
    sp[-1] = w(static_cast<T>(expr));            \
    NEXT();                                      \
  }
#define TRUNC(name, RD, I)                            \
  L_##name : {                                        \
    const auto a = RD(sp[-1]);                        \
    if (std::isnan(a)) TRAP(Trap::InvalidConversion); \
    if (!in_range<I>(a)) TRAP(Trap::IntegerOverflow); \
    sp[-1] = w(static_cast<I>(a));                    \
    NEXT();                                           \
  }

  UN(I32Eqz, u32, a == 0)
  BIN(I32Eq, u32, a == b)
  BIN(I32Ne, u32, a != b)
  BIN(I32LtS, s32, a < b)
  BIN(I32LtU, u32, a < b)
  BIN(I32GtS, s32, a > b)
  BIN(I32GtU, u32, a > b)
  BIN(I32LeS, s32, a <= b)
  BIN(I32LeU, u32, a <= b)
  BIN(I32GeS, s32, a >= b)
  BIN(I32GeU, u32, a >= b)
  UN(I64Eqz, ID, a == 0)
  BIN(I64Eq, ID, a == b)
  BIN(I64Ne, ID, a != b)
  BIN(I64LtS, s64, a < b)
  BIN(I64LtU, ID, a < b)
  BIN(I64GtS, s64, a > b)
  BIN(I64GtU, ID, a > b)
  BIN(I64LeS, s64, a <= b)
  BIN(I64LeU, ID, a <= b)
  BIN(I64GeS, s64, a >= b)
  BIN(I64GeU, ID, a >= b)
  BIN(F32Eq, f32, a == b)
  BIN(F32Ne, f32, a != b)
  BIN(F32Lt, f32, a < b)
  BIN(F32Gt, f32, a > b)
  BIN(F32Le, f32, a <= b)
  BIN(F32Ge, f32, a >= b)
  BIN(F64Eq, f64, a == b)
  BIN(F64Ne, f64, a != b)
  BIN(F64Lt, f64, a < b)
  BIN(F64Gt, f64, a > b)
  BIN(F64Le, f64, a <= b)
  BIN(F64Ge, f64, a >= b)
  UN(I32Clz, u32, static_cast<std::uint32_t>(std::countl_zero(a)))
  UN(I32Ctz, u32, static_cast<std::uint32_t>(std::countr_zero(a)))
  UN(I32Popcnt, u32, static_cast<std::uint32_t>(std::popcount(a)))
  BIN(I32Add, u32, static_cast<std::uint32_t>(a + b))
  BIN(I32Sub, u32, static_cast<std::uint32_t>(a - b))
  BIN(I32Mul, u32, static_cast<std::uint32_t>(a * b))
  DIV(I32DivS, s32, std::int32_t, a / b,
      if (a == std::numeric_limits<std::int32_t>::min() && b == -1) TRAP(Trap::IntegerOverflow))
  DIV(I32DivU, u32, std::uint32_t, a / b, (void)0)
  DIV(I32RemS, s32, std::int32_t, b == -1 ? 0 : a % b, (void)0)
  DIV(I32RemU, u32, std::uint32_t, a % b, (void)0)
  BIN(I32And, u32, static_cast<std::uint32_t>(a & b))
  BIN(I32Or, u32, static_cast<std::uint32_t>(a | b))
  BIN(I32Xor, u32, static_cast<std::uint32_t>(a ^ b))
  BIN(I32Shl, u32, static_cast<std::uint32_t>(a << (b & 31)))
  BIN(I32ShrS, u32, static_cast<std::int32_t>(static_cast<std::int32_t>(a) >> (b & 31)))
  BIN(I32ShrU, u32, static_cast<std::uint32_t>(a >> (b & 31)))
  BIN(I32Rotl, u32, std::rotl(a, static_cast<int>(b & 31)))
  BIN(I32Rotr, u32, std::rotr(a, static_cast<int>(b & 31)))
  UN(I64Clz, ID, static_cast<u64>(std::countl_zero(a)))
  UN(I64Ctz, ID, static_cast<u64>(std::countr_zero(a)))
  UN(I64Popcnt, ID, static_cast<u64>(std::popcount(a)))
  BIN(I64Add, ID, a + b)
  BIN(I64Sub, ID, a - b)
  BIN(I64Mul, ID, a * b)
  DIV(I64DivS, s64, std::int64_t, a / b,
      if (a == std::numeric_limits<std::int64_t>::min() && b == -1) TRAP(Trap::IntegerOverflow))
  DIV(I64DivU, ID, u64, a / b, (void)0)
  DIV(I64RemS, s64, std::int64_t, b == -1 ? 0 : a % b, (void)0)
  DIV(I64RemU, ID, u64, a % b, (void)0)
  BIN(I64And, ID, a & b)
  BIN(I64Or, ID, a | b)
  BIN(I64Xor, ID, a ^ b)
  BIN(I64Shl, ID, a << (b & 63))
  BIN(I64ShrS, ID, static_cast<std::int64_t>(static_cast<std::int64_t>(a) >> (b & 63)))
  BIN(I64ShrU, ID, a >> (b & 63))
  BIN(I64Rotl, ID, std::rotl(a, static_cast<int>(b & 63)))
  BIN(I64Rotr, ID, std::rotr(a, static_cast<int>(b & 63)))
  UN(F32Abs, u32, static_cast<std::uint32_t>(a & 0x7FFFFFFFu))
  UN(F32Neg, u32, static_cast<std::uint32_t>(a ^ 0x80000000u))
  UN(F32Ceil, f32, quiet(std::ceil(a)))
  UN(F32Floor, f32, quiet(std::floor(a)))
  UN(F32Trunc, f32, quiet(std::trunc(a)))
  UN(F32Nearest, f32, quiet(std::nearbyint(a)))
  UN(F32Sqrt, f32, std::sqrt(a))
  BIN(F32Add, f32, a + b)
  BIN(F32Sub, f32, a - b)
  BIN(F32Mul, f32, a * b)
  BIN(F32Div, f32, a / b)
  BIN(F32Min, f32, wasm_min(a, b))
  BIN(F32Max, f32, wasm_max(a, b))
  BIN(F32Copysign, u32, static_cast<std::uint32_t>((a & 0x7FFFFFFFu) | (b & 0x80000000u)))
  UN(F64Abs, ID, a & u64{0x7FFFFFFFFFFFFFFF})
  UN(F64Neg, ID, a ^ u64{0x8000000000000000})
  UN(F64Ceil, f64, quiet(std::ceil(a)))
  UN(F64Floor, f64, quiet(std::floor(a)))
  UN(F64Trunc, f64, quiet(std::trunc(a)))
  UN(F64Nearest, f64, quiet(std::nearbyint(a)))
  UN(F64Sqrt, f64, std::sqrt(a))
  BIN(F64Add, f64, a + b)
  BIN(F64Sub, f64, a - b)
  BIN(F64Mul, f64, a * b)
  BIN(F64Div, f64, a / b)
  BIN(F64Min, f64, wasm_min(a, b))
  BIN(F64Max, f64, wasm_max(a, b))
  BIN(F64Copysign, ID, (a & u64{0x7FFFFFFFFFFFFFFF}) | (b & u64{0x8000000000000000}))
  UN(I32WrapI64, u32, a)
  TRUNC(I32TruncF32S, f32, std::int32_t)
  TRUNC(I32TruncF32U, f32, std::uint32_t)
  TRUNC(I32TruncF64S, f64, std::int32_t)
  TRUNC(I32TruncF64U, f64, std::uint32_t)
  UN(I64ExtendI32S, s32, std::int64_t{a})
  UN(I64ExtendI32U, u32, u64{a})
  TRUNC(I64TruncF32S, f32, std::int64_t)
  TRUNC(I64TruncF32U, f32, u64)
  TRUNC(I64TruncF64S, f64, std::int64_t)
  TRUNC(I64TruncF64U, f64, u64)
  UN(F32ConvertI32S, s32, static_cast<float>(a))
  UN(F32ConvertI32U, u32, static_cast<float>(a))
  UN(F32ConvertI64S, s64, static_cast<float>(a))
  UN(F32ConvertI64U, ID, static_cast<float>(a))
  UN(F32DemoteF64, f64, static_cast<float>(a))
  UN(F64ConvertI32S, s32, static_cast<double>(a))
  UN(F64ConvertI32U, u32, static_cast<double>(a))
  UN(F64ConvertI64S, s64, static_cast<double>(a))
  UN(F64ConvertI64U, ID, static_cast<double>(a))
  UN(F64PromoteF32, f32, static_cast<double>(a))
L_I32ReinterpretF32:
L_I64ReinterpretF64:
L_F32ReinterpretI32:
L_F64ReinterpretI64:
  NEXT();
  UN(I32Extend8S, u32, std::int32_t{static_cast<std::int8_t>(a)})
  UN(I32Extend16S, u32, std::int32_t{static_cast<std::int16_t>(a)})
  UN(I64Extend8S, ID, std::int64_t{static_cast<std::int8_t>(a)})
  UN(I64Extend16S, ID, std::int64_t{static_cast<std::int16_t>(a)})
  UN(I64Extend32S, ID, std::int64_t{static_cast<std::int32_t>(a)})
  UN(I32TruncSatF32S, f32, saturate<std::int32_t>(a))
  UN(I32TruncSatF32U, f32, saturate<std::uint32_t>(a))
  UN(I32TruncSatF64S, f64, saturate<std::int32_t>(a))
  UN(I32TruncSatF64U, f64, saturate<std::uint32_t>(a))
  UN(I64TruncSatF32S, f32, saturate<std::int64_t>(a))
  UN(I64TruncSatF32U, f32, saturate<u64>(a))
  UN(I64TruncSatF64S, f64, saturate<std::int64_t>(a))
  UN(I64TruncSatF64U, f64, saturate<u64>(a))
#undef UN
#undef BIN
#undef DIV
#undef TRUNC
#undef ID

L_trap:
  store->fuel_ = fuel_left(fuel_excess, fuel);
  return trap;
#undef NEXT
#undef TRAP
#undef RELOAD_MEMORY
}

namespace code {

const void* const* handler_table() {
  const void* const* table = nullptr;
  Interpreter::execute(nullptr, nullptr, &table);
  return table;
}

}  // namespace code

std::expected<std::vector<std::uint64_t>, Trap> Store::call(FuncInst* func,
                                                            std::span<const std::uint64_t> args) {
  std::vector<std::uint64_t> results(func->result_count);
  if (func->instance == nullptr) {
    if (auto trap = (*func->host)(args, results)) return std::unexpected(*trap);
    return results;
  }
  if (!stack_) {
    stack_slots_ = max_stack_bytes_ / sizeof(std::uint64_t);
    stack_ = std::make_unique<std::uint64_t[]>(stack_slots_);
  }
  if (args.size() + 3 > stack_slots_) return std::unexpected(Trap::StackExhausted);
  // One guest stack per store: a host function may not call back into guest code.
  if (running_) return std::unexpected(Trap::HostFault);
  if (func->native_entry != nullptr) {
    running_ = true;
    auto outcome = call_native(func, args);
    running_ = false;
    return outcome;
  }
  running_ = true;
  std::copy(args.begin(), args.end(), stack_.get());
  const auto trap = Interpreter::execute(this, func, nullptr);
  running_ = false;
  if (trap) return std::unexpected(*trap);
  std::copy_n(stack_.get(), results.size(), results.begin());
  return results;
}

}  // namespace kelvo_wasm
