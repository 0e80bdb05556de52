#include "wasm/jit/translator.hpp"

#include <cpuid.h>

#include <algorithm>
#include <optional>
#include <span>

#include "wasm/instructions.hpp"
#include "wasm/jit/helpers.hpp"
#include "wasm/local_slots.hpp"
#include "wasm/reader.hpp"
#include "wasm/simd.hpp"

namespace kelvo_wasm::native {
namespace {

using namespace x64;

constexpr Gp kScratch = r11;
constexpr Xmm kScratchXmm = xmm15;
constexpr Gp kPinnableGp[] = {rbx, rsi, rdi, r8, r9};
constexpr std::uint8_t kTempGp[] = {r10, rax, rdx, rcx, rbx, rsi, rdi, r8, r9};
constexpr Xmm kPinnableXmm[] = {xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14};
constexpr std::uint8_t kTempXmm[] = {xmm0, xmm1, xmm2,  xmm3,  xmm4,  xmm5,  xmm6, xmm7,
                                     xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14};
// Locals beyond this index are never pinned; their uses are not even counted.
constexpr std::uint32_t kMaxCountedLocals = 4096;
// Entries that clear more locals than this, and branches that carry more values, look at the
// epoch first (see Translator::run and Translator::copy_to).
constexpr std::uint32_t kEpochCheckedLocals = 64;

constexpr int kFree = -1;
constexpr int kReserved = -2;  // pinned local, or never allocatable

bool is_float(ValType t) { return t == ValType::F32 || t == ValType::F64; }
// Whether integer operations on the type use 64-bit registers (references are addresses).
bool is_wide(ValType t) { return t != ValType::I32 && t != ValType::F32; }
std::int32_t slot_offset(std::uint64_t slot) { return static_cast<std::int32_t>(slot * 8); }

bool fits_imm32(std::uint64_t bits, bool wide) {
  if (!wide) return true;
  const auto v = static_cast<std::int64_t>(bits);
  return v >= INT32_MIN && v <= INT32_MAX;
}

enum class Kind : std::uint8_t { Mem, Reg, Const, Local, Cond };

struct Entry {
  Kind kind = Kind::Mem;
  ValType type = ValType::I32;
  std::uint8_t reg = 0;
  Cond cond = kEqual;
  std::uint32_t local = 0;
  std::uint32_t slot = 0;
  std::uint64_t bits = 0;
};

enum class CtrlKind : std::uint8_t { Function, Block, Loop, If, Else };

struct Ctrl {
  CtrlKind kind = CtrlKind::Block;
  bool dead_from_start = false;
  bool unreachable = false;
  bool joined = false;       // some branch reaches the end label
  std::uint32_t height = 0;  // operand entries below the parameters
  std::uint32_t base_slot = 0;
  std::vector<ValType> params;
  std::vector<ValType> results;
  Label label;  // a loop's header, otherwise the end
  Label else_label;
  bool has_else_label = false;
};

struct Pin {
  std::uint32_t local;
  bool xmm;
  std::uint8_t reg;
};

struct ReturnCheck {
  Label retry;
  Label stub;
};

struct FuelSite {
  Label retry;
  Label stub;
  std::size_t patch = 0;
  std::uint64_t cost = 0;
};

struct Operand {
  enum { R, M, I } kind = R;
  Gp reg = rax;
  Mem mem;
  std::int32_t imm = 0;
};

class Translator {
 public:
  Translator(Assembler& a, ModuleLabels& labels, const CompiledModule& compiled,
             std::uint32_t index, const ContextLayout& layout, const CpuFeatures& cpu,
             bool metering)
      : a_(a),
        labels_(labels),
        m_(compiled.module),
        bytes_(compiled.bytes),
        fn_(compiled.functions[index]),
        code_(compiled.module.codes[index]),
        locals_(compiled.module, compiled.module.types[fn_.type_index], code_),
        layout_(layout),
        cpu_(cpu),
        metering_(metering),
        table_(opcode_table()),
        index_(index) {}

  std::optional<CompileError> run();

 private:
  // ---- locals ----
  ValType local_type(std::uint32_t local) const { return locals_[local].type; }
  std::uint32_t local_slot(std::uint32_t local) const {
    return static_cast<std::uint32_t>(locals_[local].slot);
  }
  const Pin* pin_of(std::uint32_t local) const {
    if (local >= pin_index_.size() || pin_index_[local] < 0) return nullptr;
    return &pins_[static_cast<std::size_t>(pin_index_[local])];
  }
  void choose_pins();
  void save_pins(bool all);
  void restore_pins(bool all);

  // ---- registers ----
  int& owner(bool xmm, std::uint8_t reg) { return xmm ? xmm_owner_[reg] : gp_owner_[reg]; }
  std::uint8_t alloc(bool xmm);
  Gp alloc_gp() { return static_cast<Gp>(alloc(false)); }
  Xmm alloc_xmm() { return static_cast<Xmm>(alloc(true)); }
  void lock(const Entry& e);
  void unlock_all() { locked_gp_ = locked_xmm_ = 0; }
  bool entry_is_xmm(const Entry& e) const { return is_float(e.type); }

  // ---- the operand stack ----
  std::uint32_t next_slot() const {
    return stack_.empty() ? operand_base_ : stack_.back().slot + slot_count(stack_.back().type);
  }
  void push(Entry e);
  void push_reg(ValType type, std::uint8_t reg);
  void push_mem(ValType type) { push(Entry{Kind::Mem, type}); }
  void push_const(ValType type, std::uint64_t bits);
  void push_cond(Cond c) {
    Entry e{Kind::Cond, ValType::I32};
    e.cond = c;
    push(e);
  }
  void drop_top(std::size_t n = 1);
  Entry& top(std::size_t depth = 0) { return stack_[stack_.size() - 1 - depth]; }

  void store_entry(const Entry& e, std::uint32_t slot);  // writes its value, keeps its kind
  void spill(Entry& e);
  void spill_all();
  void materialize_cond();

  // The value in a register of the class: a pinned local's own (read-only), or one the entry
  // owns (loaded into it if need be).
  std::uint8_t reg_of(Entry& e, bool xmm);
  std::uint8_t owned_reg(Entry& e, bool xmm);
  Gp gp_of(Entry& e) { return static_cast<Gp>(reg_of(e, false)); }
  Gp owned_gp(Entry& e) { return static_cast<Gp>(owned_reg(e, false)); }
  Xmm xmm_of(Entry& e) { return static_cast<Xmm>(reg_of(e, true)); }
  Xmm owned_xmm(Entry& e) { return static_cast<Xmm>(owned_reg(e, true)); }
  Operand operand(Entry& e, bool allow_imm);
  void load_gp(Gp dst, const Entry& e);
  void load_xmm(Xmm dst, const Entry& e);
  Mem mem_of(const Entry& e) const;  // Mem or unpinned Local entries only
  Cond condition_of(Entry& e);       // sets flags for "e is non-zero"

  // ---- emission helpers ----
  void alu(Alu op, bool w, Gp dst, const Operand& src);
  void sse_op(std::uint8_t op, bool dbl, Xmm dst, Entry& src);
  void trap_if(Cond c, Trap trap) { a_.jcc(c, labels_.traps[static_cast<int>(trap)]); }
  void start_run(bool check);
  void check_fuel_before_return();
  void close_run();
  void count() { ++run_cost_; }
  void call_helper(Helper fn, std::uint32_t top_slot, std::uint64_t imm);
  void helper_op(Helper fn, std::uint32_t operands, std::uint64_t imm,
                 std::initializer_list<ValType> results);
  void emit_return();
  void copy_to(const Ctrl& c, std::size_t keep);
  std::size_t keep_count(const Ctrl& c) const {
    return c.kind == CtrlKind::Loop ? c.params.size() : c.results.size();
  }

  // The next instruction, when it is local.set or local.tee of a local pinned to a register of
  // the given class and no value under the top `operands` refers to that local: it is consumed,
  // and the caller computes straight into the local's register.
  struct PinnedSet {
    std::uint32_t local;
    bool tee;
    std::uint8_t reg;
  };
  std::optional<PinnedSet> take_pinned_set(std::size_t operands, bool xmm);
  void finish_pinned_set(const PinnedSet& set);

  // ---- instructions ----
  bool instruction(std::uint32_t op, const OpInfo& info, const Immediates& imm, Reader& r);
  void block_types(const Immediates& imm, std::vector<ValType>& params,
                   std::vector<ValType>& results) const;
  void enter_block(CtrlKind kind, const Immediates& imm);
  void else_();
  void end();
  void reset_to(const Ctrl& c, const std::vector<ValType>& types);
  void br(std::uint32_t depth);
  void br_if(std::uint32_t depth);
  void br_table(const Immediates& imm, Reader& r);
  void call_direct(std::uint32_t function);
  void call_indirect(std::uint32_t type_index, std::uint32_t table);
  void call_through_rax(std::uint32_t arg_slot);
  void local_get(std::uint32_t local);
  void push_local(std::uint32_t local);
  void local_set(std::uint32_t local, bool tee);
  void global_get(std::uint32_t global);
  void global_set(std::uint32_t global);
  void select();
  void load(std::uint32_t op, std::uint32_t offset);
  void store(std::uint32_t op, std::uint32_t offset);
  Mem linear_address(Entry& addr, std::uint32_t offset);
  bool numeric(std::uint32_t op);
  void int_compare(bool w, Cond c);
  void int_binary(Alu op, bool w, bool commutative);
  void int_mul(bool w);
  void int_div(bool w, bool is_signed, bool remainder);
  void int_shift(Shift op, bool w);
  void int_unary_bits(std::uint32_t op, bool w);
  void int_eqz(bool w);
  void float_binary(std::uint8_t sse_opcode, bool dbl);
  void float_min_max(bool dbl, bool is_min);
  void float_compare(bool dbl, std::uint32_t which);
  void float_round(bool dbl, std::uint8_t mode, std::uint32_t op);
  void float_sign(bool dbl, std::uint32_t which);
  void convert(std::uint32_t op);
  bool vector(std::uint32_t sub, const OpInfo& info, const Immediates& imm, const Reader& r);

  Assembler& a_;
  ModuleLabels& labels_;
  const Module& m_;
  std::span<const std::uint8_t> bytes_;
  const CompiledFunction& fn_;
  const Code& code_;
  LocalSlots locals_;
  const ContextLayout& layout_;
  const CpuFeatures& cpu_;
  bool metering_;
  const std::array<OpInfo, kOpcodeCount>& table_;
  std::uint32_t index_;

  std::uint32_t param_slots_ = 0;
  std::uint32_t operand_base_ = 0;  // slot of the first operand-stack value
  std::uint64_t frame_slots_ = 0;   // the most slots the frame reaches
  std::vector<Pin> pins_;
  std::vector<int> pin_index_;

  std::vector<Entry> stack_;
  std::vector<Ctrl> ctrls_;
  int gp_owner_[16];
  int xmm_owner_[16];
  std::uint32_t locked_gp_ = 0;
  std::uint32_t locked_xmm_ = 0;

  Reader* reader_ = nullptr;
  std::vector<FuelSite> fuel_sites_;
  std::vector<ReturnCheck> return_checks_;
  std::optional<std::size_t> open_run_;
  std::uint64_t run_cost_ = 0;
};

// ---- locals ----

void Translator::choose_pins() {
  const std::uint64_t locals = std::min<std::uint64_t>(fn_.local_count, kMaxCountedLocals);
  std::vector<std::uint64_t> uses(locals, 0);
  Reader r(bytes_, code_.instructions.offset, code_.instructions.offset + code_.instructions.size);
  std::vector<bool> is_loop;
  std::uint32_t loop_depth = 0;
  Immediates imm;
  while (!r.at_end()) {
    std::uint32_t op = 0;
    if (!read_opcode(r, op) || !read_immediates(r, table_[op].imm, imm)) break;
    switch (op) {
      case 0x02:
      case 0x04:
        is_loop.push_back(false);
        break;
      case 0x03:
        is_loop.push_back(true);
        ++loop_depth;
        break;
      case 0x0B:
        if (!is_loop.empty()) {
          if (is_loop.back()) --loop_depth;
          is_loop.pop_back();
        }
        break;
      case 0x20:
      case 0x21:
      case 0x22:
        if (imm.index < locals)
          uses[imm.index] += std::uint64_t{1} << std::min(3 * loop_depth, 30u);
        break;
      default:
        break;
    }
  }
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < locals; ++i) {
    if (uses[i] >= 2 && local_type(i) != ValType::V128) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return uses[x] > uses[y]; });
  std::size_t gp_used = 0;
  std::size_t xmm_used = 0;
  pin_index_.assign(locals, -1);
  for (std::uint32_t local : order) {
    const bool xmm = is_float(local_type(local));
    if (xmm && xmm_used < std::size(kPinnableXmm)) {
      pin_index_[local] = static_cast<int>(pins_.size());
      pins_.push_back({local, true, kPinnableXmm[xmm_used++]});
    } else if (!xmm && gp_used < std::size(kPinnableGp)) {
      pin_index_[local] = static_cast<int>(pins_.size());
      pins_.push_back({local, false, kPinnableGp[gp_used++]});
    }
  }
  for (const Pin& p : pins_) owner(p.xmm, p.reg) = kReserved;
}

// Pinned locals live in registers; calls clobber those, so they go to their slots around calls.
// Helpers keep rbx (callee-saved in the C ABI); guest calls keep nothing.
void Translator::save_pins(bool all) {
  for (const Pin& p : pins_) {
    if (!all && !p.xmm && p.reg == rbx) continue;
    const Mem home = at(r13, slot_offset(local_slot(p.local)));
    if (p.xmm) {
      a_.sse_store(local_type(p.local) == ValType::F64 ? 0xF2 : 0xF3, 0x11, home,
                   static_cast<Xmm>(p.reg));
    } else {
      a_.store(Width::B8, home, static_cast<Gp>(p.reg));
    }
  }
}

void Translator::restore_pins(bool all) {
  for (const Pin& p : pins_) {
    if (!all && !p.xmm && p.reg == rbx) continue;
    const Mem home = at(r13, slot_offset(local_slot(p.local)));
    if (p.xmm) {
      a_.sse(local_type(p.local) == ValType::F64 ? 0xF2 : 0xF3, 0x10, static_cast<Xmm>(p.reg),
             home);
    } else {
      a_.load(Width::B8, false, true, static_cast<Gp>(p.reg), home);
    }
  }
}

// ---- registers ----

std::uint8_t Translator::alloc(bool xmm) {
  std::uint32_t& locked = xmm ? locked_xmm_ : locked_gp_;
  const std::span<const std::uint8_t> order =
      xmm ? std::span<const std::uint8_t>(kTempXmm) : std::span<const std::uint8_t>(kTempGp);
  for (std::uint8_t r : order) {
    if (owner(xmm, r) == kFree && (locked >> r & 1u) == 0) {
      locked |= 1u << r;
      return r;
    }
  }
  for (Entry& e : stack_) {
    if (e.kind == Kind::Reg && is_float(e.type) == xmm && (locked >> e.reg & 1u) == 0) {
      const std::uint8_t r = e.reg;
      spill(e);
      locked |= 1u << r;
      return r;
    }
  }
  // Every instruction locks at most a few registers, far fewer than there are.
  __builtin_trap();
}

void Translator::lock(const Entry& e) {
  if (e.kind != Kind::Reg) return;
  if (is_float(e.type)) {
    locked_xmm_ |= 1u << e.reg;
  } else {
    locked_gp_ |= 1u << e.reg;
  }
}

// ---- the operand stack ----

void Translator::push(Entry e) {
  e.slot = next_slot();
  frame_slots_ = std::max<std::uint64_t>(frame_slots_, e.slot + slot_count(e.type));
  if (e.kind == Kind::Reg) owner(is_float(e.type), e.reg) = static_cast<int>(stack_.size());
  stack_.push_back(e);
}

void Translator::push_reg(ValType type, std::uint8_t reg) {
  Entry e{Kind::Reg, type};
  e.reg = reg;
  push(e);
}

void Translator::push_const(ValType type, std::uint64_t bits) {
  Entry e{Kind::Const, type};
  e.bits = bits;
  push(e);
}

void Translator::drop_top(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = stack_.back();
    if (e.kind == Kind::Reg) owner(is_float(e.type), e.reg) = kFree;
    stack_.pop_back();
  }
}

Mem Translator::mem_of(const Entry& e) const {
  if (e.kind == Kind::Local) return at(r13, slot_offset(local_slot(e.local)));
  return at(r13, slot_offset(e.slot));
}

void Translator::store_entry(const Entry& e, std::uint32_t slot) {
  const Mem dst = at(r13, slot_offset(slot));
  const std::uint32_t words = slot_count(e.type);
  switch (e.kind) {
    case Kind::Mem:
    case Kind::Local: {
      const Pin* p = e.kind == Kind::Local ? pin_of(e.local) : nullptr;
      if (p != nullptr) {
        if (p->xmm) {
          a_.movq_to_gp(local_type(e.local) == ValType::F64, kScratch, static_cast<Xmm>(p->reg));
          a_.store(Width::B8, dst, kScratch);
        } else {
          a_.store(Width::B8, dst, static_cast<Gp>(p->reg));
        }
        return;
      }
      const Mem src = mem_of(e);
      if (src.disp == dst.disp) return;
      for (std::uint32_t w = 0; w < words; ++w) {
        a_.load(Width::B8, false, true, kScratch,
                at(r13, src.disp + static_cast<std::int32_t>(8 * w)));
        a_.store(Width::B8, at(r13, dst.disp + static_cast<std::int32_t>(8 * w)), kScratch);
      }
      return;
    }
    case Kind::Reg:
      if (is_float(e.type)) {
        a_.movq_to_gp(e.type == ValType::F64, kScratch, static_cast<Xmm>(e.reg));
        a_.store(Width::B8, dst, kScratch);
      } else {
        a_.store(Width::B8, dst, static_cast<Gp>(e.reg));
      }
      return;
    case Kind::Const:
      if (fits_imm32(e.bits, true)) {
        a_.store_imm(Width::B8, dst, static_cast<std::int32_t>(e.bits));
      } else {
        a_.mov_imm(kScratch, e.bits);
        a_.store(Width::B8, dst, kScratch);
      }
      return;
    case Kind::Cond:
      a_.setcc(e.cond, kScratch);
      a_.movzx8(kScratch, kScratch);
      a_.store(Width::B8, dst, kScratch);
      return;
  }
}

void Translator::spill(Entry& e) {
  if (e.kind == Kind::Mem) return;
  store_entry(e, e.slot);
  if (e.kind == Kind::Reg) owner(is_float(e.type), e.reg) = kFree;
  e.kind = Kind::Mem;
}

void Translator::spill_all() {
  for (Entry& e : stack_) spill(e);
}

void Translator::materialize_cond() {
  Entry& e = top();
  const Gp r = alloc_gp();
  a_.setcc(e.cond, r);
  a_.movzx8(r, r);
  e.kind = Kind::Reg;
  e.reg = r;
  gp_owner_[r] = static_cast<int>(stack_.size() - 1);
}

void Translator::load_gp(Gp dst, const Entry& e) {
  switch (e.kind) {
    case Kind::Reg:
      if (e.reg != dst) a_.mov(true, dst, static_cast<Gp>(e.reg));
      return;
    case Kind::Const:
      a_.mov_imm(dst, e.bits);
      return;
    case Kind::Cond:
      a_.setcc(e.cond, dst);
      a_.movzx8(dst, dst);
      return;
    case Kind::Local:
      if (const Pin* p = pin_of(e.local)) {
        if (p->xmm) {
          a_.movq_to_gp(local_type(e.local) == ValType::F64, dst, static_cast<Xmm>(p->reg));
        } else if (p->reg != dst) {
          a_.mov(true, dst, static_cast<Gp>(p->reg));
        }
        return;
      }
      [[fallthrough]];
    case Kind::Mem:
      a_.load(is_wide(e.type) ? Width::B8 : Width::B4, false, false, dst, mem_of(e));
      return;
  }
}

void Translator::load_xmm(Xmm dst, const Entry& e) {
  const bool dbl = e.type == ValType::F64;
  switch (e.kind) {
    case Kind::Reg:
      if (e.reg != dst) a_.sse(0, 0x28, dst, static_cast<Xmm>(e.reg));
      return;
    case Kind::Const:
      if (e.bits == 0) {
        a_.sse(0, 0x57, dst, dst);
      } else {
        a_.mov_imm(kScratch, e.bits);
        a_.movq_to_xmm(dbl, dst, kScratch);
      }
      return;
    case Kind::Cond:
      return;  // never a float
    case Kind::Local:
      if (const Pin* p = pin_of(e.local)) {
        if (p->reg != dst) a_.sse(0, 0x28, dst, static_cast<Xmm>(p->reg));
        return;
      }
      [[fallthrough]];
    case Kind::Mem:
      a_.sse(dbl ? 0xF2 : 0xF3, 0x10, dst, mem_of(e));
      return;
  }
}

std::uint8_t Translator::reg_of(Entry& e, bool xmm) {
  if (e.kind == Kind::Local) {
    const Pin* p = pin_of(e.local);
    if (p != nullptr && p->xmm == xmm) return p->reg;
  }
  return owned_reg(e, xmm);
}

std::uint8_t Translator::owned_reg(Entry& e, bool xmm) {
  if (e.kind == Kind::Reg) {
    lock(e);
    return e.reg;
  }
  const std::uint8_t r = alloc(xmm);
  if (xmm) {
    load_xmm(static_cast<Xmm>(r), e);
  } else {
    load_gp(static_cast<Gp>(r), e);
  }
  e.kind = Kind::Reg;
  e.reg = r;
  owner(xmm, r) = static_cast<int>(&e - stack_.data());
  return r;
}

Operand Translator::operand(Entry& e, bool allow_imm) {
  Operand o;
  switch (e.kind) {
    case Kind::Reg:
      lock(e);
      o.reg = static_cast<Gp>(e.reg);
      return o;
    case Kind::Const:
      if (allow_imm && fits_imm32(e.bits, is_wide(e.type))) {
        o.kind = Operand::I;
        o.imm = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.bits));
        if (is_wide(e.type)) o.imm = static_cast<std::int32_t>(e.bits);
        return o;
      }
      break;
    case Kind::Local:
      if (const Pin* p = pin_of(e.local)) {
        if (!p->xmm) {
          o.reg = static_cast<Gp>(p->reg);
          return o;
        }
        break;
      }
      o.kind = Operand::M;
      o.mem = mem_of(e);
      return o;
    case Kind::Mem:
      o.kind = Operand::M;
      o.mem = mem_of(e);
      return o;
    case Kind::Cond:
      break;
  }
  o.reg = gp_of(e);
  return o;
}

Cond Translator::condition_of(Entry& e) {
  if (e.kind == Kind::Cond) return e.cond;
  const Operand o = operand(e, false);
  if (o.kind == Operand::M) {
    a_.alu(Alu::Cmp, false, o.mem, 0);
  } else {
    a_.test(false, o.reg, o.reg);
  }
  return kNotEqual;
}

// ---- emission helpers ----

void Translator::alu(Alu op, bool w, Gp dst, const Operand& src) {
  switch (src.kind) {
    case Operand::R:
      a_.alu(op, w, dst, src.reg);
      return;
    case Operand::M:
      a_.alu(op, w, dst, src.mem);
      return;
    case Operand::I:
      a_.alu(op, w, dst, src.imm);
      return;
  }
}

void Translator::sse_op(std::uint8_t op, bool dbl, Xmm dst, Entry& src) {
  const std::uint8_t prefix = dbl ? 0xF2 : 0xF3;
  if (src.kind == Kind::Mem || (src.kind == Kind::Local && pin_of(src.local) == nullptr)) {
    a_.sse(prefix, op, dst, mem_of(src));
  } else if (src.kind == Kind::Const) {
    load_xmm(kScratchXmm, src);
    a_.sse(prefix, op, dst, kScratchXmm);
  } else {
    a_.sse(prefix, op, dst, xmm_of(src));
  }
}

// A straight-line run pays for all its instructions up front. At a function's entry and a loop's
// header, when the fuel in hand does not cover the run, the out-of-line path takes the next slice
// (checking the epoch) and tries again; other runs only subtract, and the next check (an entry,
// a loop header or a return) catches what they overdrew, as the interpreter does.
void Translator::start_run(bool check) {
  close_run();
  if (!metering_) return;
  fuel_sites_.emplace_back();
  FuelSite& site = fuel_sites_.back();
  a_.bind(site.retry);
  site.patch = a_.alu_imm32(Alu::Sub, true, r14, 0);
  if (check) a_.jcc(kLess, site.stub);
  open_run_ = fuel_sites_.size() - 1;
  run_cost_ = 0;
}

void Translator::close_run() {
  if (!open_run_) return;
  FuelSite& site = fuel_sites_[*open_run_];
  site.cost = run_cost_;
  a_.patch32(site.patch, static_cast<std::uint32_t>(run_cost_));
  open_run_.reset();
}

void Translator::call_helper(Helper fn, std::uint32_t top_slot, std::uint64_t imm) {
  a_.mov(true, rdi, rbp);
  a_.mov(true, rsi, r12);
  a_.lea(true, rdx, at(r13, slot_offset(top_slot)));
  a_.mov_imm(rcx, imm);
  a_.store_imm(Width::B4, at(rbp, kRunInHost), 1);
  a_.mov_imm(rax, reinterpret_cast<std::uintptr_t>(fn));
  a_.call(rax);
  a_.store_imm(Width::B4, at(rbp, kRunInHost), 0);
  a_.test(false, rax, rax);
  a_.jcc(kNotEqual, labels_.trap_from_eax);
}

void Translator::helper_op(Helper fn, std::uint32_t operands, std::uint64_t imm,
                           std::initializer_list<ValType> results) {
  spill_all();
  const std::uint32_t top_slot =
      operands == 0 ? next_slot() : stack_[stack_.size() - operands].slot;
  save_pins(false);
  call_helper(fn, top_slot, imm);
  restore_pins(false);
  drop_top(operands);
  for (ValType t : results) push_mem(t);
}

void Translator::emit_return() {
  const FuncType& type = m_.types[fn_.type_index];
  const std::size_t n = type.result_count;
  // A result read from a local must be read before another result overwrites that local.
  for (std::size_t i = 0; i < n; ++i) {
    Entry& e = stack_[stack_.size() - n + i];
    if (e.kind == Kind::Local && pin_of(e.local) == nullptr) spill(e);
  }
  std::uint32_t slot = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = stack_[stack_.size() - n + i];
    store_entry(e, slot);
    slot += slot_count(e.type);
  }
  check_fuel_before_return();
  a_.alu(Alu::Add, true, rsp, 8);
  a_.ret();
}

// A call does not return on an overdraft: the fuel in hand must not be below zero.
void Translator::check_fuel_before_return() {
  if (!metering_) return;
  return_checks_.emplace_back();
  ReturnCheck& check = return_checks_.back();
  a_.bind(check.retry);
  a_.test(true, r14, r14);
  a_.jcc(kSign, check.stub);
}

void Translator::copy_to(const Ctrl& c, std::size_t keep) {
  // A branch that carries many values moves them all for the one unit its br costs; in a loop
  // that is time without a check, so such branches look at the epoch (r11 is free here, and no
  // value waits in the flags).
  if (metering_ && keep > kEpochCheckedLocals) {
    a_.load(Width::B8, false, true, kScratch, at(rbp, kRunEpoch));
    a_.load(Width::B8, false, true, kScratch, at(kScratch));
    a_.alu(Alu::Cmp, true, kScratch, at(rbp, kRunDeadline));
    trap_if(kAboveEqual, Trap::EpochInterrupt);
  }
  std::uint32_t slot = c.base_slot;
  for (std::size_t i = 0; i < keep; ++i) {
    const Entry& e = stack_[stack_.size() - keep + i];
    store_entry(e, slot);
    slot += slot_count(e.type);
  }
}

// ---- control ----

void Translator::block_types(const Immediates& imm, std::vector<ValType>& params,
                             std::vector<ValType>& results) const {
  params.clear();
  results.clear();
  switch (imm.block) {
    case BlockKind::Empty:
      break;
    case BlockKind::Value:
      results.push_back(imm.value_type);
      break;
    case BlockKind::Index: {
      const FuncType& t = m_.types[imm.index];
      for (ValType p : m_.params(t)) params.push_back(p);
      for (ValType r : m_.results(t)) results.push_back(r);
      break;
    }
  }
}

void Translator::reset_to(const Ctrl& c, const std::vector<ValType>& types) {
  drop_top(stack_.size() - c.height);
  for (ValType t : types) push_mem(t);
}

void Translator::enter_block(CtrlKind kind, const Immediates& imm) {
  Ctrl c;
  c.kind = kind;
  block_types(imm, c.params, c.results);
  if (ctrls_.back().unreachable) {
    c.dead_from_start = c.unreachable = true;
    ctrls_.push_back(std::move(c));
    return;
  }
  std::optional<Cond> branch;
  bool never = false;
  if (kind == CtrlKind::If) {
    count();
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) spill(stack_[i]);
    Entry& cond = top();
    if (cond.kind == Kind::Const) {
      never = static_cast<std::uint32_t>(cond.bits) == 0;
    } else {
      branch = condition_of(cond);
    }
    drop_top();
  } else {
    spill_all();
  }
  c.height = static_cast<std::uint32_t>(stack_.size() - c.params.size());
  c.base_slot = c.height == 0 ? operand_base_
                              : stack_[c.height - 1].slot + slot_count(stack_[c.height - 1].type);
  ctrls_.push_back(std::move(c));
  Ctrl& added = ctrls_.back();
  if (kind == CtrlKind::If) {
    added.has_else_label = true;
    if (branch) {
      a_.jcc(negate(*branch), added.else_label);
    } else if (never) {
      a_.jmp(added.else_label);
    }
    start_run(false);
  } else if (kind == CtrlKind::Loop) {
    a_.bind(added.label);
    start_run(true);
  }
}

void Translator::else_() {
  Ctrl& c = ctrls_.back();
  if (c.dead_from_start) return;
  if (!c.unreachable) {
    spill_all();
    a_.jmp(c.label);
    c.joined = true;
  }
  a_.bind(c.else_label);
  c.has_else_label = false;
  c.kind = CtrlKind::Else;
  c.unreachable = false;
  reset_to(c, c.params);
  start_run(false);
}

void Translator::end() {
  Ctrl c = std::move(ctrls_.back());
  ctrls_.pop_back();
  if (c.dead_from_start) return;
  if (c.kind == CtrlKind::Function) {
    if (!c.unreachable) emit_return();
    return;
  }
  const bool joined = c.joined || c.has_else_label;
  if (!c.unreachable) spill_all();
  if (c.has_else_label) a_.bind(c.else_label);
  if (c.kind != CtrlKind::Loop) a_.bind(c.label);
  reset_to(c, c.results);
  if (joined) start_run(false);
}

void Translator::br(std::uint32_t depth) {
  count();
  if (depth == ctrls_.size() - 1) {
    emit_return();
  } else {
    Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
    copy_to(c, keep_count(c));
    a_.jmp(c.label);
    if (c.kind != CtrlKind::Loop) c.joined = true;
  }
  ctrls_.back().unreachable = true;
}

void Translator::br_if(std::uint32_t depth) {
  count();
  const bool to_function = depth == ctrls_.size() - 1;
  Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
  const std::size_t keep = to_function ? m_.types[fn_.type_index].result_count : keep_count(c);
  const std::size_t below = stack_.size() - 1 - keep;  // entries under the kept values
  const bool in_place = !to_function && below == c.height;
  // Whatever the taken path needs written is written on both paths, so the two agree.
  for (std::size_t i = below; i + 1 < stack_.size(); ++i) {
    Entry& e = stack_[i];
    if (in_place || (e.kind == Kind::Local && pin_of(e.local) == nullptr)) spill(e);
  }
  Entry& cond = top();
  Cond cc = kNotEqual;
  if (cond.kind == Kind::Const) {
    a_.mov_imm(kScratch, cond.bits);
    a_.test(false, kScratch, kScratch);
  } else {
    cc = condition_of(cond);
  }
  // The condition is consumed before the copies, which only store.
  const Entry taken_cond = cond;
  stack_.pop_back();
  if (taken_cond.kind == Kind::Reg) owner(false, taken_cond.reg) = kFree;
  if (in_place) {
    a_.jcc(cc, c.label);
  } else {
    Label skip;
    a_.jcc(negate(cc), skip);
    if (to_function) {
      std::uint32_t slot = 0;
      for (std::size_t i = 0; i < keep; ++i) {
        const Entry& e = stack_[stack_.size() - keep + i];
        store_entry(e, slot);
        slot += slot_count(e.type);
      }
      check_fuel_before_return();
      a_.alu(Alu::Add, true, rsp, 8);
      a_.ret();
    } else {
      copy_to(c, keep);
      a_.jmp(c.label);
    }
    a_.bind(skip);
  }
  if (!to_function && c.kind != CtrlKind::Loop) c.joined = true;
}

void Translator::br_table(const Immediates& imm, Reader& r) {
  count();
  const std::uint32_t count = imm.index;
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) spill(stack_[i]);
  const Gp t = owned_gp(top());
  drop_top();
  // Targets that need values moved, or a return, go through a stub per depth.
  std::vector<std::uint32_t> depths(count + 1);
  std::vector<std::uint32_t> stub_depths;
  Reader reader(bytes_, imm.targets_pos, r.pos());
  for (std::uint32_t i = 0; i <= count; ++i) {
    std::uint32_t depth = imm.index2;
    if (i < count) reader.u32(depth);
    depths[i] = depth;
    const bool to_function = depth == ctrls_.size() - 1;
    const Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
    const std::size_t keep = to_function ? m_.types[fn_.type_index].result_count : keep_count(c);
    const bool moves = to_function || (keep != 0 && stack_.size() - keep != c.height);
    if (moves && std::find(stub_depths.begin(), stub_depths.end(), depth) == stub_depths.end()) {
      stub_depths.push_back(depth);
    }
  }
  std::vector<Label> stubs(stub_depths.size());
  Label table;
  a_.alu(Alu::Cmp, false, t, static_cast<std::int32_t>(count));
  a_.mov_imm(kScratch, count);
  a_.cmov(kAboveEqual, false, t, kScratch);
  a_.lea_rip(kScratch, table);
  a_.load(Width::B4, true, true, t, Mem{kScratch, t, 2, 0});
  a_.alu(Alu::Add, true, t, kScratch);
  a_.jmp(t);
  a_.bind(table);
  const std::size_t base = a_.size();
  for (std::uint32_t depth : depths) {
    const auto stub = std::find(stub_depths.begin(), stub_depths.end(), depth);
    if (stub != stub_depths.end()) {
      a_.table_entry(stubs[static_cast<std::size_t>(stub - stub_depths.begin())], base);
      continue;
    }
    Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
    a_.table_entry(c.label, base);
    if (c.kind != CtrlKind::Loop) c.joined = true;
  }
  for (std::size_t k = 0; k < stub_depths.size(); ++k) {
    a_.bind(stubs[k]);
    if (stub_depths[k] == ctrls_.size() - 1) {
      emit_return();
      continue;
    }
    Ctrl& c = ctrls_[ctrls_.size() - 1 - stub_depths[k]];
    copy_to(c, keep_count(c));
    a_.jmp(c.label);
    if (c.kind != CtrlKind::Loop) c.joined = true;
  }
  ctrls_.back().unreachable = true;
}

// ---- calls ----

void Translator::call_direct(std::uint32_t function) {
  count();
  const FuncType& type = m_.function_type(function);
  spill_all();
  const std::uint32_t arg_slot =
      type.param_count == 0 ? next_slot() : stack_[stack_.size() - type.param_count].slot;
  save_pins(true);
  if (function < m_.imported_functions) {
    a_.load(Width::B8, false, true, rax,
            at(r12, static_cast<std::int32_t>(8 * (layout_.funcs + function))));
    call_through_rax(arg_slot);
  } else {
    if (arg_slot != 0) a_.alu(Alu::Add, true, r13, slot_offset(arg_slot));
    const std::uint32_t callee = function - m_.imported_functions;
    const auto at = static_cast<std::uint32_t>(a_.call_rel32());
    if (labels_.entries[callee] == ModuleLabels::kUnbound) {
      labels_.pending_calls.emplace_back(at, callee);
    } else {
      a_.patch32(at, labels_.entries[callee] - (at + 4));
    }
    if (arg_slot != 0) a_.alu(Alu::Sub, true, r13, slot_offset(arg_slot));
  }
  restore_pins(true);
  drop_top(type.param_count);
  for (ValType t : m_.results(type)) push_mem(t);
}

void Translator::call_indirect(std::uint32_t type_index, std::uint32_t table) {
  count();
  const FuncType& type = m_.types[type_index];
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) spill(stack_[i]);
  load_gp(kScratch, top());
  drop_top();
  const std::uint32_t arg_slot =
      type.param_count == 0 ? next_slot() : stack_[stack_.size() - type.param_count].slot;
  save_pins(true);
  const FuncInstLayout& f = func_inst_layout();
  a_.load(Width::B8, false, true, rdx,
          at(r12, static_cast<std::int32_t>(8 * (layout_.tables + table))));
  a_.alu(Alu::Cmp, true, kScratch, at(rdx, kTableViewSize));
  trap_if(kAboveEqual, Trap::UndefinedElement);
  a_.load(Width::B8, false, true, rdx, at(rdx, kTableViewData));
  a_.load(Width::B8, false, true, rax, Mem{rdx, kScratch, 3, 0});
  a_.test(true, rax, rax);
  trap_if(kEqual, Trap::UninitializedElement);
  a_.load(Width::B4, false, false, rdx,
          at(r12, static_cast<std::int32_t>(8 * (layout_.signatures + type_index))));
  a_.alu(Alu::Cmp, false, rdx, at(rax, f.signature_id));
  trap_if(kNotEqual, Trap::IndirectCallTypeMismatch);
  call_through_rax(arg_slot);
  restore_pins(true);
  drop_top(type.param_count);
  for (ValType t : m_.results(type)) push_mem(t);
}

// rax holds the callee's FuncInst: machine code of any instance, or a host function.
void Translator::call_through_rax(std::uint32_t arg_slot) {
  const FuncInstLayout& f = func_inst_layout();
  Label host;
  Label done;
  a_.load(Width::B8, false, true, rcx, at(rax, f.native_entry));
  a_.test(true, rcx, rcx);
  a_.jcc(kEqual, host);
  a_.push(r12);
  a_.push(r15);
  a_.load(Width::B8, false, true, r12, at(rax, f.native_context));
  a_.load(Width::B8, false, true, r15,
          at(r12, static_cast<std::int32_t>(8 * ContextLayout::kMemoryBase)));
  if (arg_slot != 0) a_.alu(Alu::Add, true, r13, slot_offset(arg_slot));
  a_.call(rcx);
  if (arg_slot != 0) a_.alu(Alu::Sub, true, r13, slot_offset(arg_slot));
  a_.pop(r15);
  a_.pop(r12);
  a_.jmp(done);
  a_.bind(host);
  a_.mov(true, rcx, rax);
  a_.mov(true, rdi, rbp);
  a_.mov(true, rsi, r12);
  a_.lea(true, rdx, at(r13, slot_offset(arg_slot)));
  a_.store_imm(Width::B4, at(rbp, kRunInHost), 1);
  a_.mov_imm(rax, reinterpret_cast<std::uintptr_t>(&call_host));
  a_.call(rax);
  a_.store_imm(Width::B4, at(rbp, kRunInHost), 0);
  a_.test(false, rax, rax);
  a_.jcc(kNotEqual, labels_.trap_from_eax);
  a_.bind(done);
}

// ---- variables ----

void Translator::local_get(std::uint32_t local) {
  count();
  push_local(local);
}

void Translator::push_local(std::uint32_t local) {
  Entry e{Kind::Local, local_type(local)};
  e.local = local;
  push(e);
}

void Translator::local_set(std::uint32_t local, bool tee) {
  count();
  Entry& value = top();
  const bool same = value.kind == Kind::Local && value.local == local;
  for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
    Entry& e = stack_[i];
    if (e.kind == Kind::Local && e.local == local) spill(e);
  }
  if (!same) {
    if (const Pin* p = pin_of(local)) {
      if (p->xmm) {
        load_xmm(static_cast<Xmm>(p->reg), value);
      } else {
        load_gp(static_cast<Gp>(p->reg), value);
      }
    } else {
      store_entry(value, local_slot(local));
    }
  }
  drop_top();
  if (tee) push_local(local);
}

void Translator::global_get(std::uint32_t global) {
  count();
  const ValType type = m_.globals[global].type.type;
  a_.load(Width::B8, false, true, kScratch,
          at(r12, static_cast<std::int32_t>(8 * (layout_.globals + global))));
  if (type == ValType::V128) {
    const Gp t = alloc_gp();
    const std::uint32_t slot = next_slot();
    for (std::int32_t w = 0; w < 2; ++w) {
      a_.load(Width::B8, false, true, t, at(kScratch, 8 * w));
      a_.store(Width::B8, at(r13, slot_offset(slot) + 8 * w), t);
    }
    push_mem(type);
  } else if (is_float(type)) {
    const Xmm x = alloc_xmm();
    a_.sse(type == ValType::F64 ? 0xF2 : 0xF3, 0x10, x, at(kScratch));
    push_reg(type, x);
  } else {
    const Gp g = alloc_gp();
    a_.load(is_wide(type) ? Width::B8 : Width::B4, false, false, g, at(kScratch));
    push_reg(type, g);
  }
}

void Translator::global_set(std::uint32_t global) {
  count();
  Entry& value = top();
  if (value.type == ValType::V128) {
    spill(value);
    const Gp t = alloc_gp();
    a_.load(Width::B8, false, true, kScratch,
            at(r12, static_cast<std::int32_t>(8 * (layout_.globals + global))));
    for (std::int32_t w = 0; w < 2; ++w) {
      a_.load(Width::B8, false, true, t, at(r13, slot_offset(value.slot) + 8 * w));
      a_.store(Width::B8, at(kScratch, 8 * w), t);
    }
    drop_top();
    return;
  }
  Gp g;
  if (is_float(value.type)) {
    const Xmm x = xmm_of(value);
    g = alloc_gp();
    a_.movq_to_gp(value.type == ValType::F64, g, x);
  } else {
    g = gp_of(value);
  }
  a_.load(Width::B8, false, true, kScratch,
          at(r12, static_cast<std::int32_t>(8 * (layout_.globals + global))));
  a_.store(Width::B8, at(kScratch), g);
  drop_top();
}

void Translator::select() {
  count();
  Entry& a = top(2);
  const ValType type = a.type;
  if (type == ValType::V128) {
    spill_all();
    const Gp t = alloc_gp();
    const Entry& b = top(1);
    Label keep;
    a_.alu(Alu::Cmp, false, at(r13, slot_offset(top().slot)), 0);
    a_.jcc(kNotEqual, keep);
    for (std::int32_t w = 0; w < 2; ++w) {
      a_.load(Width::B8, false, true, t, at(r13, slot_offset(b.slot) + 8 * w));
      a_.store(Width::B8, at(r13, slot_offset(a.slot) + 8 * w), t);
    }
    a_.bind(keep);
    drop_top(3);
    push_mem(type);
    return;
  }
  if (is_float(type)) {
    const Xmm dst = owned_xmm(a);
    const Xmm other = xmm_of(top(1));
    const Cond cc = condition_of(top());
    Label keep;
    a_.jcc(cc, keep);
    a_.sse(0, 0x28, dst, other);
    a_.bind(keep);
    drop_top(3);
    push_reg(type, dst);
    return;
  }
  const Gp dst = owned_gp(a);
  const Gp other = gp_of(top(1));
  const Cond cc = condition_of(top());
  a_.cmov(negate(cc), is_wide(type), dst, other);
  drop_top(3);
  push_reg(type, dst);
}

// ---- memory ----

// The operand of an access to linear memory. Addresses are zero-extended 32-bit values and
// offsets 32-bit, so the access lies within the memory's reservation, whose unopened part
// faults.
Mem Translator::linear_address(Entry& addr, std::uint32_t offset) {
  if (addr.kind == Kind::Const) {
    const std::uint64_t ea = static_cast<std::uint32_t>(addr.bits) + std::uint64_t{offset};
    if (ea <= INT32_MAX) return at(r15, static_cast<std::int32_t>(ea));
  }
  const Gp base = gp_of(addr);
  if (offset <= INT32_MAX) return Mem{r15, base, 0, static_cast<std::int32_t>(offset)};
  a_.mov_imm(kScratch, offset);
  a_.alu(Alu::Add, true, kScratch, base);
  return Mem{r15, kScratch, 0, 0};
}

void Translator::load(std::uint32_t op, std::uint32_t offset) {
  count();
  Entry& addr = top();
  struct Form {
    ValType type;
    Width width;
    bool sign;
  };
  static constexpr Form kForms[] = {
      {ValType::I32, Width::B4, false}, {ValType::I64, Width::B8, false},
      {ValType::F32, Width::B4, false}, {ValType::F64, Width::B8, false},
      {ValType::I32, Width::B1, true},  {ValType::I32, Width::B1, false},
      {ValType::I32, Width::B2, true},  {ValType::I32, Width::B2, false},
      {ValType::I64, Width::B1, true},  {ValType::I64, Width::B1, false},
      {ValType::I64, Width::B2, true},  {ValType::I64, Width::B2, false},
      {ValType::I64, Width::B4, true},  {ValType::I64, Width::B4, false},
  };
  const Form& form = kForms[op - 0x28];
  const Mem m = linear_address(addr, offset);
  if (is_float(form.type)) {
    const Xmm x = alloc_xmm();
    a_.sse(form.type == ValType::F64 ? 0xF2 : 0xF3, 0x10, x, m);
    drop_top();
    push_reg(form.type, x);
    return;
  }
  if (const auto set = take_pinned_set(1, false)) {
    a_.load(form.width, form.sign, form.type == ValType::I64, static_cast<Gp>(set->reg), m);
    drop_top();
    finish_pinned_set(*set);
    return;
  }
  const Gp dst = addr.kind == Kind::Reg ? static_cast<Gp>(addr.reg) : alloc_gp();
  a_.load(form.width, form.sign, form.type == ValType::I64, dst, m);
  drop_top();
  push_reg(form.type, dst);
}

void Translator::store(std::uint32_t op, std::uint32_t offset) {
  count();
  static constexpr Width kWidths[] = {Width::B4, Width::B8, Width::B4, Width::B8, Width::B1,
                                      Width::B2, Width::B1, Width::B2, Width::B4};
  const Width width = kWidths[op - 0x36];
  Entry& value = top();
  Entry& addr = top(1);
  if (is_float(value.type) && value.kind != Kind::Const) {
    const Xmm x = xmm_of(value);
    const Mem m = linear_address(addr, offset);
    a_.sse_store(value.type == ValType::F64 ? 0xF2 : 0xF3, 0x11, m, x);
    drop_top(2);
    return;
  }
  const bool wide_value = width == Width::B8;
  if (value.kind == Kind::Const && fits_imm32(value.bits, wide_value)) {
    const Mem m = linear_address(addr, offset);
    a_.store_imm(width, m, static_cast<std::int32_t>(value.bits));
    drop_top(2);
    return;
  }
  const Gp v = gp_of(value);
  const Mem m = linear_address(addr, offset);
  a_.store(width, m, v);
  drop_top(2);
}

std::optional<Translator::PinnedSet> Translator::take_pinned_set(std::size_t operands, bool xmm) {
  Reader ahead = *reader_;
  std::uint32_t op = 0;
  Immediates imm;
  if (!read_opcode(ahead, op) || (op != 0x21 && op != 0x22)) return std::nullopt;
  if (!read_immediates(ahead, table_[op].imm, imm)) return std::nullopt;
  const Pin* p = pin_of(imm.index);
  if (p == nullptr || p->xmm != xmm) return std::nullopt;
  for (std::size_t i = 0; i + operands < stack_.size(); ++i) {
    if (stack_[i].kind == Kind::Local && stack_[i].local == imm.index) return std::nullopt;
  }
  *reader_ = ahead;
  return PinnedSet{imm.index, op == 0x22, p->reg};
}

void Translator::finish_pinned_set(const PinnedSet& set) {
  count();
  if (set.tee) push_local(set.local);
}

// ---- numeric ----

void Translator::int_compare(bool w, Cond c) {
  Entry& b = top();
  Entry& a = top(1);
  if (a.kind == Kind::Const && b.kind != Kind::Const) {
    const Gp rb = gp_of(b);
    const Operand oa = operand(a, true);
    alu(Alu::Cmp, w, rb, oa);
    c = swap_operands(c);
  } else {
    const Gp ra = gp_of(a);
    const Operand ob = operand(top(), true);
    alu(Alu::Cmp, w, ra, ob);
  }
  drop_top(2);
  push_cond(c);
}

void Translator::int_eqz(bool w) {
  Entry& e = top();
  if (e.kind == Kind::Cond) {
    e.cond = negate(e.cond);
    return;
  }
  const Operand o = operand(e, false);
  if (o.kind == Operand::M) {
    a_.alu(Alu::Cmp, w, o.mem, 0);
  } else {
    a_.test(w, o.reg, o.reg);
  }
  drop_top();
  push_cond(kEqual);
}

void Translator::int_binary(Alu op, bool w, bool commutative) {
  const ValType type = top().type;
  if (const auto set = take_pinned_set(2, false)) {
    Entry& a = top(1);
    Entry& b = top();
    const auto is_target = [&](const Entry& e) {
      return e.kind == Kind::Local && e.local == set->local;
    };
    const auto target = static_cast<Gp>(set->reg);
    if (is_target(a)) {
      alu(op, w, target, operand(b, true));
    } else if (commutative && is_target(b)) {
      alu(op, w, target, operand(a, true));
    } else if (is_target(b)) {
      // x = a - x: the old x is read after the new one would be written; go through a temp.
      const Gp dst = owned_gp(a);
      alu(op, w, dst, operand(b, true));
      a_.mov(true, target, dst);
    } else if (op == Alu::Add && !w &&
               (b.kind == Kind::Const || b.kind == Kind::Reg ||
                (b.kind == Kind::Local && pin_of(b.local) != nullptr && !pin_of(b.local)->xmm))) {
      const Gp ra = gp_of(a);
      if (b.kind == Kind::Const) {
        a_.lea(false, target,
               at(ra, static_cast<std::int32_t>(static_cast<std::uint32_t>(b.bits))));
      } else {
        a_.lea(false, target, at(ra, gp_of(b)));
      }
    } else {
      load_gp(target, a);
      alu(op, w, target, operand(b, true));
    }
    drop_top(2);
    finish_pinned_set(*set);
    return;
  }
  std::size_t dst_at = stack_.size() - 2;
  std::size_t src_at = stack_.size() - 1;
  if (commutative && stack_[dst_at].kind != Kind::Reg && stack_[src_at].kind == Kind::Reg) {
    std::swap(dst_at, src_at);
  }
  const Gp dst = owned_gp(stack_[dst_at]);
  const Operand src = operand(stack_[src_at], true);
  alu(op, w, dst, src);
  drop_top(2);
  push_reg(type, dst);
}

void Translator::int_mul(bool w) {
  const ValType type = top().type;
  std::size_t dst_at = stack_.size() - 2;
  std::size_t src_at = stack_.size() - 1;
  if (stack_[dst_at].kind != Kind::Reg && stack_[src_at].kind == Kind::Reg)
    std::swap(dst_at, src_at);
  const Gp dst = owned_gp(stack_[dst_at]);
  const Operand src = operand(stack_[src_at], true);
  switch (src.kind) {
    case Operand::R:
      a_.imul(w, dst, src.reg);
      break;
    case Operand::M:
      a_.imul(w, dst, src.mem);
      break;
    case Operand::I:
      a_.imul(w, dst, dst, src.imm);
      break;
  }
  drop_top(2);
  push_reg(type, dst);
}

void Translator::int_div(bool w, bool is_signed, bool remainder) {
  const ValType type = top().type;
  Entry& b = top();
  const std::uint64_t mask = w ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  if (!is_signed && b.kind == Kind::Const) {
    const std::uint64_t divisor = b.bits & mask;
    if (divisor != 0 && (divisor & (divisor - 1)) == 0 &&
        (!remainder || divisor - 1 <= INT32_MAX)) {
      drop_top();
      const Gp dst = owned_gp(top());
      if (remainder) {
        a_.alu(Alu::And, w, dst, static_cast<std::int32_t>(divisor - 1));
      } else {
        a_.shift(Shift::Shr, w, dst, static_cast<std::uint8_t>(std::countr_zero(divisor)));
      }
      drop_top();
      push_reg(type, dst);
      return;
    }
  }
  const std::size_t a_at = stack_.size() - 2;
  for (Gp r : {rax, rdx}) {
    const int o = gp_owner_[r];
    if (o >= 0 && static_cast<std::size_t>(o) < a_at) spill(stack_[static_cast<std::size_t>(o)]);
  }
  const bool checked = b.kind != Kind::Const || (b.bits & mask) == 0 || (b.bits & mask) == mask;
  load_gp(kScratch, top());
  load_gp(rax, top(1));
  drop_top(2);
  Label done;
  Label normal;
  if (checked) {
    a_.test(w, kScratch, kScratch);
    trap_if(kEqual, Trap::IntegerDivideByZero);
    if (is_signed) {
      a_.alu(Alu::Cmp, w, kScratch, -1);
      a_.jcc(kNotEqual, normal);
      if (remainder) {
        a_.zero(rdx);
      } else {
        a_.group3(Group3::Neg, w, rax);
        trap_if(kOverflow, Trap::IntegerOverflow);
      }
      a_.jmp(done);
    }
  }
  a_.bind(normal);
  if (is_signed) {
    if (w) {
      a_.cqo();
    } else {
      a_.cdq();
    }
    a_.group3(Group3::Idiv, w, kScratch);
  } else {
    a_.zero(rdx);
    a_.group3(Group3::Div, w, kScratch);
  }
  a_.bind(done);
  push_reg(type, remainder ? rdx : rax);
}

void Translator::int_shift(Shift op, bool w) {
  const ValType type = top().type;
  Entry& count_entry = top();
  if (count_entry.kind == Kind::Const) {
    const auto bits = static_cast<std::uint8_t>(count_entry.bits & (w ? 63 : 31));
    drop_top();
    const Gp dst = owned_gp(top());
    if (bits != 0) a_.shift(op, w, dst, bits);
    drop_top();
    push_reg(type, dst);
    return;
  }
  const int o = gp_owner_[rcx];
  if (o >= 0 && static_cast<std::size_t>(o) != stack_.size() - 1) {
    spill(stack_[static_cast<std::size_t>(o)]);
  }
  load_gp(rcx, top());
  locked_gp_ |= 1u << rcx;
  const Gp dst = owned_gp(top(1));
  a_.shift_cl(op, w, dst);
  drop_top(2);
  push_reg(type, dst);
}

void Translator::int_unary_bits(std::uint32_t op, bool w) {
  const ValType type = top().type;
  const std::uint32_t kind = w ? op - 0x79 : op - 0x67;  // 0 clz, 1 ctz, 2 popcnt
  if (kind == 2 && !cpu_.popcnt) {
    helper_op(&numeric_helper, 1, op, {type});
    return;
  }
  const Gp dst = owned_gp(top());
  const std::uint8_t bits = w ? 64 : 32;
  switch (kind) {
    case 0:
      if (cpu_.lzcnt) {
        a_.bitcount(0xBD, true, w, dst, dst);
      } else {
        a_.bitcount(0xBD, false, w, dst, dst);  // bsr: the top bit's index, ZF when zero
        a_.mov_imm(kScratch, 2u * bits - 1);
        a_.cmov(kEqual, w, dst, kScratch);
        a_.alu(Alu::Xor, w, dst, bits - 1);
      }
      break;
    case 1:
      if (cpu_.tzcnt) {
        a_.bitcount(0xBC, true, w, dst, dst);
      } else {
        a_.bitcount(0xBC, false, w, dst, dst);  // bsf
        a_.mov_imm(kScratch, bits);
        a_.cmov(kEqual, w, dst, kScratch);
      }
      break;
    default:
      a_.bitcount(0xB8, true, w, dst, dst);
      break;
  }
  drop_top();
  push_reg(type, dst);
}

void Translator::float_binary(std::uint8_t sse_opcode, bool dbl) {
  const ValType type = top().type;
  if (const auto set = take_pinned_set(2, true)) {
    Entry& a = top(1);
    const auto target = static_cast<Xmm>(set->reg);
    const bool b_is_target = top().kind == Kind::Local && top().local == set->local;
    if (a.kind == Kind::Local && a.local == set->local) {
      sse_op(sse_opcode, dbl, target, top());
      drop_top(2);
      finish_pinned_set(*set);
      return;
    }
    if (!b_is_target) {
      load_xmm(target, a);
      sse_op(sse_opcode, dbl, target, top());
      drop_top(2);
      finish_pinned_set(*set);
      return;
    }
    // x = a op x: compute in a temp, then move.
    const Xmm dst = owned_xmm(a);
    sse_op(sse_opcode, dbl, dst, top());
    a_.sse(0, 0x28, target, dst);
    drop_top(2);
    finish_pinned_set(*set);
    return;
  }
  const Xmm dst = owned_xmm(top(1));
  sse_op(sse_opcode, dbl, dst, top());
  drop_top(2);
  push_reg(type, dst);
}

// min and max as WebAssembly defines them: NaN if either is NaN, and -0 below +0.
void Translator::float_min_max(bool dbl, bool is_min) {
  const ValType type = top().type;
  const Xmm dst = owned_xmm(top(1));
  const Xmm other = xmm_of(top());
  const std::uint8_t compare_prefix = dbl ? 0x66 : 0;
  const std::uint8_t prefix = dbl ? 0xF2 : 0xF3;
  Label nan;
  Label ordered_unequal;
  Label done;
  a_.sse(compare_prefix, 0x2E, dst, other);  // ucomis
  a_.jcc(kParity, nan);
  a_.jcc(kNotEqual, ordered_unequal);
  a_.sse(compare_prefix, is_min ? 0x56 : 0x54, dst, other);  // orps / andps merge the signs
  a_.jmp(done);
  a_.bind(nan);
  a_.sse(prefix, 0x58, dst, other);  // adds: a quiet NaN
  a_.jmp(done);
  a_.bind(ordered_unequal);
  a_.sse(prefix, is_min ? 0x5D : 0x5F, dst, other);
  a_.bind(done);
  drop_top(2);
  push_reg(type, dst);
}

void Translator::float_compare(bool dbl, std::uint32_t which) {
  // which: 0 eq, 1 ne, 2 lt, 3 gt, 4 le, 5 ge
  const std::uint8_t prefix = dbl ? 0x66 : 0;
  const bool swapped = which == 2 || which == 4;
  const Xmm left = xmm_of(swapped ? top() : top(1));
  Entry& right_entry = swapped ? top(1) : top();
  if (right_entry.kind == Kind::Mem ||
      (right_entry.kind == Kind::Local && pin_of(right_entry.local) == nullptr)) {
    a_.sse(prefix, 0x2E, left, mem_of(right_entry));
  } else {
    a_.sse(prefix, 0x2E, left, xmm_of(right_entry));
  }
  drop_top(2);
  if (which >= 2) {
    push_cond(which <= 3 ? kAbove : kAboveEqual);
    return;
  }
  const Gp r = alloc_gp();
  a_.setcc(which == 0 ? kEqual : kNotEqual, r);
  a_.setcc(which == 0 ? kNoParity : kParity, kScratch);
  a_.movzx8(r, r);
  a_.movzx8(kScratch, kScratch);
  a_.alu(which == 0 ? Alu::And : Alu::Or, false, r, kScratch);
  push_reg(ValType::I32, r);
}

void Translator::float_round(bool dbl, std::uint8_t mode, std::uint32_t op) {
  const ValType type = top().type;
  if (!cpu_.sse41) {
    helper_op(&numeric_helper, 1, op, {type});
    return;
  }
  const Xmm dst = owned_xmm(top());
  a_.round(dbl, dst, dst, static_cast<std::uint8_t>(mode | 8));
  drop_top();
  push_reg(type, dst);
}

void Translator::float_sign(bool dbl, std::uint32_t which) {
  // which: 0 abs, 1 neg, 2 copysign
  const ValType type = top().type;
  const Xmm dst = owned_xmm(top(which == 2 ? 1 : 0));
  if (which == 2) {
    const Xmm sign_source = xmm_of(top());
    const Gp t = alloc_gp();
    a_.movq_to_gp(dbl, t, sign_source);
    a_.movq_to_gp(dbl, kScratch, dst);
    if (dbl) {
      a_.bit_test(6, true, kScratch, 63);
      a_.shift(Shift::Shr, true, t, 63);
      a_.shift(Shift::Shl, true, t, 63);
    } else {
      a_.alu(Alu::And, false, kScratch, 0x7FFFFFFF);
      a_.alu(Alu::And, false, t, INT32_MIN);
    }
    a_.alu(Alu::Or, dbl, kScratch, t);
  } else {
    a_.movq_to_gp(dbl, kScratch, dst);
    if (dbl) {
      a_.bit_test(which == 0 ? 6 : 7, true, kScratch, 63);
    } else if (which == 0) {
      a_.alu(Alu::And, false, kScratch, 0x7FFFFFFF);
    } else {
      a_.alu(Alu::Xor, false, kScratch, INT32_MIN);
    }
  }
  a_.movq_to_xmm(dbl, dst, kScratch);
  drop_top(which == 2 ? 2 : 1);
  push_reg(type, dst);
}

void Translator::convert(std::uint32_t op) {
  Entry& e = top();
  const auto retype = [&](ValType to) {
    if (e.kind == Kind::Local || e.kind == Kind::Cond) spill(e);
    if (e.kind == Kind::Reg) {
      const Entry moved = e;
      drop_top();
      if (is_float(moved.type) == is_float(to)) {
        push_reg(to, moved.reg);
      } else if (is_float(to)) {
        const Xmm x = alloc_xmm();
        a_.movq_to_xmm(to == ValType::F64, x, static_cast<Gp>(moved.reg));
        push_reg(to, x);
      } else {
        const Gp g = alloc_gp();
        a_.movq_to_gp(moved.type == ValType::F64, g, static_cast<Xmm>(moved.reg));
        push_reg(to, g);
      }
      return;
    }
    e.type = to;
  };
  const auto int_to_float = [&](ValType to, bool source_wide) {
    const Gp src = gp_of(e);
    const Xmm x = alloc_xmm();
    a_.sse(0, 0x57, x, x);  // no false dependency on x's old value
    a_.cvt_int_to_float(to == ValType::F64, source_wide, x, src);
    drop_top();
    push_reg(to, x);
  };
  switch (op) {
    case 0xA7: {  // i32.wrap_i64
      const Gp dst = owned_gp(e);
      a_.mov(false, dst, dst);
      drop_top();
      push_reg(ValType::I32, dst);
      return;
    }
    case 0xAC: {  // i64.extend_i32_s
      const Gp dst = owned_gp(e);
      a_.movsx(Width::B4, true, dst, dst);
      drop_top();
      push_reg(ValType::I64, dst);
      return;
    }
    case 0xAD:  // i64.extend_i32_u: the slot already holds the zero-extended value
      retype(ValType::I64);
      return;
    case 0xB2:
      int_to_float(ValType::F32, false);
      return;
    case 0xB3:
    case 0xB4:
      int_to_float(ValType::F32, true);
      return;
    case 0xB7:
      int_to_float(ValType::F64, false);
      return;
    case 0xB8:
    case 0xB9:
      int_to_float(ValType::F64, true);
      return;
    case 0xB6:
    case 0xBB: {  // f32.demote_f64, f64.promote_f32
      const Xmm dst = owned_xmm(e);
      a_.sse(op == 0xB6 ? 0xF2 : 0xF3, 0x5A, dst, dst);
      drop_top();
      push_reg(op == 0xB6 ? ValType::F32 : ValType::F64, dst);
      return;
    }
    case 0xBC:
      retype(ValType::I32);
      return;
    case 0xBD:
      retype(ValType::I64);
      return;
    case 0xBE:
      retype(ValType::F32);
      return;
    case 0xBF:
      retype(ValType::F64);
      return;
    case 0xC0:
    case 0xC1:
    case 0xC2:
    case 0xC3:
    case 0xC4: {  // sign extensions
      static constexpr Width kFrom[] = {Width::B1, Width::B2, Width::B1, Width::B2, Width::B4};
      const bool w = op >= 0xC2;
      const Gp dst = owned_gp(e);
      a_.movsx(kFrom[op - 0xC0], w, dst, dst);
      drop_top();
      push_reg(w ? ValType::I64 : ValType::I32, dst);
      return;
    }
    default:
      break;
  }
  // Truncations, saturating truncations and unsigned 64-bit conversions to float.
  const OpInfo& info = table_[op];
  helper_op(&numeric_helper, 1, op, {info.result});
}

bool Translator::numeric(std::uint32_t op) {
  switch (op) {
    case 0x45:
      int_eqz(false);
      return true;
    case 0x50:
      int_eqz(true);
      return true;
    default:
      break;
  }
  static constexpr Cond kIntConds[] = {kEqual, kNotEqual,  kLess,       kBelow,        kGreater,
                                       kAbove, kLessEqual, kBelowEqual, kGreaterEqual, kAboveEqual};
  if (op >= 0x46 && op <= 0x4F) {
    int_compare(false, kIntConds[op - 0x46]);
    return true;
  }
  if (op >= 0x51 && op <= 0x5A) {
    int_compare(true, kIntConds[op - 0x51]);
    return true;
  }
  if (op >= 0x5B && op <= 0x60) {
    float_compare(false, op - 0x5B);
    return true;
  }
  if (op >= 0x61 && op <= 0x66) {
    float_compare(true, op - 0x61);
    return true;
  }
  const bool w = (op >= 0x79 && op <= 0x8A);
  switch (op) {
    case 0x67:
    case 0x68:
    case 0x69:
    case 0x79:
    case 0x7A:
    case 0x7B:
      int_unary_bits(op, w);
      return true;
    case 0x6A:
    case 0x7C:
      int_binary(Alu::Add, w, true);
      return true;
    case 0x6B:
    case 0x7D:
      int_binary(Alu::Sub, w, false);
      return true;
    case 0x6C:
    case 0x7E:
      int_mul(w);
      return true;
    case 0x6D:
    case 0x7F:
      int_div(w, true, false);
      return true;
    case 0x6E:
    case 0x80:
      int_div(w, false, false);
      return true;
    case 0x6F:
    case 0x81:
      int_div(w, true, true);
      return true;
    case 0x70:
    case 0x82:
      int_div(w, false, true);
      return true;
    case 0x71:
    case 0x83:
      int_binary(Alu::And, w, true);
      return true;
    case 0x72:
    case 0x84:
      int_binary(Alu::Or, w, true);
      return true;
    case 0x73:
    case 0x85:
      int_binary(Alu::Xor, w, true);
      return true;
    case 0x74:
    case 0x86:
      int_shift(Shift::Shl, w);
      return true;
    case 0x75:
    case 0x87:
      int_shift(Shift::Sar, w);
      return true;
    case 0x76:
    case 0x88:
      int_shift(Shift::Shr, w);
      return true;
    case 0x77:
    case 0x89:
      int_shift(Shift::Rol, w);
      return true;
    case 0x78:
    case 0x8A:
      int_shift(Shift::Ror, w);
      return true;
    default:
      break;
  }
  if (op >= 0x8B && op <= 0xA6) {
    const bool dbl = op >= 0x99;
    switch (dbl ? op - 0x99 : op - 0x8B) {
      case 0:
        float_sign(dbl, 0);
        return true;
      case 1:
        float_sign(dbl, 1);
        return true;
      case 2:
        float_round(dbl, 2, op);
        return true;
      case 3:
        float_round(dbl, 1, op);
        return true;
      case 4:
        float_round(dbl, 3, op);
        return true;
      case 5:
        float_round(dbl, 0, op);
        return true;
      case 6: {
        const ValType type = top().type;
        const Xmm dst = owned_xmm(top());
        a_.sse(dbl ? 0xF2 : 0xF3, 0x51, dst, dst);
        drop_top();
        push_reg(type, dst);
        return true;
      }
      case 7:
        float_binary(0x58, dbl);
        return true;
      case 8:
        float_binary(0x5C, dbl);
        return true;
      case 9:
        float_binary(0x59, dbl);
        return true;
      case 10:
        float_binary(0x5E, dbl);
        return true;
      case 11:
        float_min_max(dbl, true);
        return true;
      case 12:
        float_min_max(dbl, false);
        return true;
      case 13:
        float_sign(dbl, 2);
        return true;
      default:
        return false;
    }
  }
  if ((op >= 0xA7 && op <= 0xC4) || (op >= kPrefixFC && op <= kPrefixFC + 7)) {
    convert(op);
    return true;
  }
  return false;
}

// ---- 128-bit vectors ----

// Vector values stay in their slots; each instruction calls its lane function there.
bool Translator::vector(std::uint32_t sub, const OpInfo& info, const Immediates& imm,
                        const Reader& r) {
  const simd::Operation& operation = simd::operation(sub);
  switch (operation.kind) {
    case simd::Kind::Unassigned:
      return false;
    case simd::Kind::Const: {
      count();
      const std::uint32_t slot = next_slot();
      for (std::int32_t w = 0; w < 2; ++w) {
        const std::uint64_t bits = imm.bits[w];
        const Mem dst = at(r13, slot_offset(slot) + 8 * w);
        if (fits_imm32(bits, true)) {
          a_.store_imm(Width::B8, dst, static_cast<std::int32_t>(bits));
        } else {
          a_.mov_imm(kScratch, bits);
          a_.store(Width::B8, dst, kScratch);
        }
      }
      push_mem(ValType::V128);
      return true;
    }
    case simd::Kind::Memory: {
      count();
      const std::uint64_t lane = info.imm == Imm::MemArgLane ? imm.lane : 0;
      std::initializer_list<ValType> none = {};
      std::initializer_list<ValType> one = {ValType::V128};
      helper_op(&vector_memory_helper, info.param_count,
                sub | lane << 8 | std::uint64_t{imm.index2} << 16,
                info.result == kNoType ? none : one);
      return true;
    }
    case simd::Kind::Pure:
      break;
  }
  count();
  spill_all();
  const std::uint32_t top_slot = next_slot() - operation.operand_slots;
  save_pins(false);
  // The immediate words go on the native stack, which stays 16-byte aligned.
  std::uint64_t words[2] = {0, 0};
  if (info.imm == Imm::Lane) {
    words[0] = imm.lane;
  } else if (info.imm == Imm::Shuffle) {
    // The immediates keep no lane bytes; they are the 16 bytes just read.
    const std::span<const std::uint8_t> lanes = bytes_.subspan(r.pos() - 16, 16);
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t i = 0; i < 8; ++i)
        words[half] |= std::uint64_t{lanes[8 * half + i]} << (8 * i);
    }
  }
  a_.alu(Alu::Sub, true, rsp, 16);
  for (std::int32_t w = 0; w < operation.immediate_words; ++w) {
    a_.mov_imm(kScratch, words[w]);
    a_.store(Width::B8, at(rsp, 8 * w), kScratch);
  }
  a_.lea(true, rdi, at(r13, slot_offset(top_slot)));
  a_.mov(true, rsi, rsp);
  a_.mov_imm(rax, reinterpret_cast<std::uintptr_t>(operation.pure));
  a_.call(rax);
  a_.alu(Alu::Add, true, rsp, 16);
  restore_pins(false);
  drop_top(info.param_count);
  if (info.result != kNoType) push_mem(info.result);
  return true;
}

// ---- the body ----

bool Translator::instruction(std::uint32_t op, const OpInfo& info, const Immediates& imm,
                             Reader& r) {
  switch (op) {
    case 0x00:
      count();
      a_.jmp(labels_.traps[static_cast<int>(Trap::Unreachable)]);
      ctrls_.back().unreachable = true;
      return true;
    case 0x01:
      return true;
    case 0x02:
      enter_block(CtrlKind::Block, imm);
      return true;
    case 0x03:
      enter_block(CtrlKind::Loop, imm);
      return true;
    case 0x04:
      enter_block(CtrlKind::If, imm);
      return true;
    case 0x05:
      else_();
      return true;
    case 0x0B:
      end();
      return true;
    case 0x0C:
      br(imm.index);
      return true;
    case 0x0D:
      br_if(imm.index);
      return true;
    case 0x0E:
      br_table(imm, r);
      return true;
    case 0x0F:
      count();
      emit_return();
      ctrls_.back().unreachable = true;
      return true;
    case 0x10:
      call_direct(imm.index);
      return true;
    case 0x11:
      call_indirect(imm.index, imm.index2);
      return true;
    case 0x1A:
      count();
      drop_top();
      return true;
    case 0x1B:
    case 0x1C:
      select();
      return true;
    case 0x20:
      local_get(imm.index);
      return true;
    case 0x21:
      local_set(imm.index, false);
      return true;
    case 0x22:
      local_set(imm.index, true);
      return true;
    case 0x23:
      global_get(imm.index);
      return true;
    case 0x24:
      global_set(imm.index);
      return true;
    case 0x25:
      count();
      helper_op(&table_helper, 1, op | std::uint64_t{imm.index} << 32,
                {m_.tables[imm.index].element});
      return true;
    case 0x26:
      count();
      helper_op(&table_helper, 2, op | std::uint64_t{imm.index} << 32, {});
      return true;
    case 0x3F:
      count();
      helper_op(&memory_helper, 0, op, {ValType::I32});
      return true;
    case 0x40:
      count();
      helper_op(&memory_helper, 1, op, {ValType::I32});
      return true;
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x44:
      count();
      push_const(op == 0x41   ? ValType::I32
                 : op == 0x42 ? ValType::I64
                 : op == 0x43 ? ValType::F32
                              : ValType::F64,
                 imm.bits[0]);
      return true;
    case 0xD0:
      count();
      push_const(imm.value_type, 0);
      return true;
    case 0xD1: {
      count();
      Entry& e = top();
      const Operand o = operand(e, false);
      if (o.kind == Operand::M) {
        a_.alu(Alu::Cmp, true, o.mem, 0);
      } else {
        a_.test(true, o.reg, o.reg);
      }
      drop_top();
      push_cond(kEqual);
      return true;
    }
    case 0xD2: {
      count();
      const Gp g = alloc_gp();
      a_.load(Width::B8, false, true, g,
              at(r12, static_cast<std::int32_t>(8 * (layout_.funcs + imm.index))));
      push_reg(ValType::FuncRef, g);
      return true;
    }
    case kPrefixFC + 8:
      count();
      helper_op(&memory_helper, 3, op | std::uint64_t{imm.index} << 32, {});
      return true;
    case kPrefixFC + 9:
      count();
      helper_op(&memory_helper, 0, op | std::uint64_t{imm.index} << 32, {});
      return true;
    case kPrefixFC + 10:
    case kPrefixFC + 11:
      count();
      helper_op(&memory_helper, 3, op, {});
      return true;
    case kPrefixFC + 12:
      count();
      helper_op(&table_init_helper, 3, imm.index | std::uint64_t{imm.index2} << 32, {});
      return true;
    case kPrefixFC + 13:
      count();
      helper_op(&table_helper, 0, op | std::uint64_t{imm.index} << 32, {});
      return true;
    case kPrefixFC + 14:
      count();
      helper_op(&table_copy_helper, 3, imm.index | std::uint64_t{imm.index2} << 32, {});
      return true;
    case kPrefixFC + 15:
      count();
      helper_op(&table_helper, 2, op | std::uint64_t{imm.index} << 32, {ValType::I32});
      return true;
    case kPrefixFC + 16:
      count();
      helper_op(&table_helper, 0, op | std::uint64_t{imm.index} << 32, {ValType::I32});
      return true;
    case kPrefixFC + 17:
      count();
      helper_op(&table_helper, 3, op | std::uint64_t{imm.index} << 32, {});
      return true;
    default:
      break;
  }
  if (op >= 0x28 && op <= 0x35) {
    load(op, imm.index2);
    return true;
  }
  if (op >= 0x36 && op <= 0x3E) {
    store(op, imm.index2);
    return true;
  }
  if (op >= kPrefixFD) return vector(op - kPrefixFD, info, imm, r);
  count();
  return numeric(op);
}

bool consumes_condition(std::uint32_t op) {
  switch (op) {
    case 0x04:  // if
    case 0x0D:  // br_if
    case 0x1A:  // drop
    case 0x1B:  // select
    case 0x1C:
    case 0x21:  // local.set
    case 0x22:  // local.tee
    case 0x45:  // i32.eqz
      return true;
    default:
      return false;
  }
}

std::optional<CompileError> Translator::run() {
  // Frames of up to 2^28 slots keep every offset within 32 bits; larger ones are refused.
  if (locals_.slots() > kMaxFrameSlots) return CompileError::TooLarge;
  param_slots_ = static_cast<std::uint32_t>(locals_.param_slots());
  operand_base_ = static_cast<std::uint32_t>(locals_.slots());
  frame_slots_ = operand_base_;
  std::fill(std::begin(gp_owner_), std::end(gp_owner_), kFree);
  std::fill(std::begin(xmm_owner_), std::end(xmm_owner_), kFree);
  for (Gp r : {rsp, rbp, r11, r12, r13, r14, r15}) gp_owner_[r] = kReserved;
  xmm_owner_[kScratchXmm] = kReserved;
  choose_pins();

  labels_.entries[index_] = static_cast<std::uint32_t>(a_.size());
  // Prologue: keep rsp 16-byte aligned for calls out, then check both stacks before touching
  // the frame.
  a_.alu(Alu::Sub, true, rsp, 8);
  a_.alu(Alu::Cmp, true, rsp, at(rbp, kRunNativeLimit));
  trap_if(kBelow, Trap::StackExhausted);
  const std::size_t frame_bytes = a_.mov_imm32(kScratch, 0);
  a_.alu(Alu::Add, true, kScratch, r13);
  a_.alu(Alu::Cmp, true, kScratch, at(rbp, kRunValueEnd));
  trap_if(kAbove, Trap::StackExhausted);
  const std::uint32_t declared = operand_base_ - param_slots_;
  // Clearing many locals costs far more than the fuel the call pays, and a loop of such calls
  // would take slice after slice of time without a check: these entries look at the epoch.
  if (metering_ && declared > kEpochCheckedLocals) {
    a_.load(Width::B8, false, true, rax, at(rbp, kRunEpoch));
    a_.load(Width::B8, false, true, rax, at(rax));
    a_.alu(Alu::Cmp, true, rax, at(rbp, kRunDeadline));
    trap_if(kAboveEqual, Trap::EpochInterrupt);
  }
  if (declared <= 16) {
    for (std::uint32_t k = 0; k < declared; ++k) {
      a_.store_imm(Width::B8, at(r13, slot_offset(param_slots_ + k)), 0);
    }
  } else {
    a_.lea(true, rdi, at(r13, slot_offset(param_slots_)));
    a_.mov_imm(rcx, declared);
    a_.zero(rax);
    a_.rep_stosq();
  }
  const std::uint32_t params = m_.types[fn_.type_index].param_count;
  for (const Pin& p : pins_) {
    if (p.local < params) continue;
    if (p.xmm) {
      a_.sse(0, 0x57, static_cast<Xmm>(p.reg), static_cast<Xmm>(p.reg));
    } else {
      a_.zero(static_cast<Gp>(p.reg));
    }
  }
  for (const Pin& p : pins_) {
    if (p.local >= params) continue;
    const Mem home = at(r13, slot_offset(local_slot(p.local)));
    if (p.xmm) {
      a_.sse(local_type(p.local) == ValType::F64 ? 0xF2 : 0xF3, 0x10, static_cast<Xmm>(p.reg),
             home);
    } else {
      a_.load(Width::B8, false, true, static_cast<Gp>(p.reg), home);
    }
  }

  Ctrl function;
  function.kind = CtrlKind::Function;
  const FuncType& type = m_.types[fn_.type_index];
  for (ValType t : m_.results(type)) function.results.push_back(t);
  function.base_slot = operand_base_;
  ctrls_.push_back(std::move(function));
  start_run(true);

  Reader r(bytes_, code_.instructions.offset, code_.instructions.offset + code_.instructions.size);
  reader_ = &r;
  Immediates imm;
  while (!ctrls_.empty()) {
    std::uint32_t op = 0;
    read_opcode(r, op);
    const OpInfo& info = table_[op];
    read_immediates(r, info.imm, imm);
    if (ctrls_.back().unreachable && !(op >= 0x02 && op <= 0x05) && op != 0x0B) continue;
    unlock_all();
    if (!stack_.empty() && stack_.back().kind == Kind::Cond && !consumes_condition(op)) {
      materialize_cond();
    }
    // A validated body holds no other instruction; should one appear, it traps when reached.
    if (!instruction(op, info, imm, r)) {
      a_.jmp(labels_.traps[static_cast<int>(Trap::Unsupported)]);
      ctrls_.back().unreachable = true;
    }
  }
  close_run();
  if (frame_slots_ > kMaxFrameSlots) return CompileError::TooLarge;
  a_.patch32(frame_bytes, static_cast<std::uint32_t>(frame_slots_ * 8));
  for (FuelSite& site : fuel_sites_) {
    a_.bind(site.stub);
    a_.alu(Alu::Add, true, r14, static_cast<std::int32_t>(site.cost));
    a_.mov_imm(kScratch, site.cost);
    a_.call(labels_.refill);
    a_.jmp(site.retry);
  }
  for (ReturnCheck& check : return_checks_) {
    a_.bind(check.stub);
    a_.mov_imm(kScratch, 0);
    a_.call(labels_.refill);
    a_.jmp(check.retry);
  }
  return std::nullopt;
}

}  // namespace

CpuFeatures CpuFeatures::detect() {
  CpuFeatures f;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    f.sse41 = (ecx >> 19 & 1u) != 0;
    f.popcnt = (ecx >> 23 & 1u) != 0;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) f.tzcnt = (ebx >> 3 & 1u) != 0;
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) f.lzcnt = (ecx >> 5 & 1u) != 0;
  return f;
}

std::optional<CompileError> translate_function(Assembler& a, ModuleLabels& labels,
                                               const CompiledModule& compiled, std::uint32_t index,
                                               const ContextLayout& layout, const CpuFeatures& cpu,
                                               bool metering) {
  Translator t(a, labels, compiled, index, layout, cpu, metering);
  return t.run();
}

}  // namespace kelvo_wasm::native
