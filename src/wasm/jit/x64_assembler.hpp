#pragma once

// A small x86-64 encoder: the instructions the native backend emits, with labels and 32-bit
// relative fixups. Nothing here knows WebAssembly.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvo_wasm::x64 {

enum Gp : std::uint8_t {
  rax,
  rcx,
  rdx,
  rbx,
  rsp,
  rbp,
  rsi,
  rdi,
  r8,
  r9,
  r10,
  r11,
  r12,
  r13,
  r14,
  r15,
  kNoGp = 0xFF,
};

enum Xmm : std::uint8_t {
  xmm0,
  xmm1,
  xmm2,
  xmm3,
  xmm4,
  xmm5,
  xmm6,
  xmm7,
  xmm8,
  xmm9,
  xmm10,
  xmm11,
  xmm12,
  xmm13,
  xmm14,
  xmm15,
};

enum Cond : std::uint8_t {
  kOverflow,
  kNoOverflow,
  kBelow,
  kAboveEqual,
  kEqual,
  kNotEqual,
  kBelowEqual,
  kAbove,
  kSign,
  kNoSign,
  kParity,
  kNoParity,
  kLess,
  kGreaterEqual,
  kLessEqual,
  kGreater,
};

constexpr Cond negate(Cond c) { return static_cast<Cond>(c ^ 1); }

// The condition that holds for (b, a) when `c` holds for (a, b).
constexpr Cond swap_operands(Cond c) {
  switch (c) {
    case kBelow:
      return kAbove;
    case kAbove:
      return kBelow;
    case kBelowEqual:
      return kAboveEqual;
    case kAboveEqual:
      return kBelowEqual;
    case kLess:
      return kGreater;
    case kGreater:
      return kLess;
    case kLessEqual:
      return kGreaterEqual;
    case kGreaterEqual:
      return kLessEqual;
    default:
      return c;
  }
}

// [base + index * scale + disp]; `rip` addresses relative to the next instruction.
struct Mem {
  Gp base = kNoGp;
  Gp index = kNoGp;
  std::uint8_t scale = 0;  // log2
  std::int32_t disp = 0;
};

inline Mem at(Gp base, std::int32_t disp = 0) { return Mem{base, kNoGp, 0, disp}; }
inline Mem at(Gp base, Gp index, std::int32_t disp = 0) { return Mem{base, index, 0, disp}; }

enum class Alu : std::uint8_t { Add = 0, Or = 1, And = 4, Sub = 5, Xor = 6, Cmp = 7 };
enum class Shift : std::uint8_t { Rol = 0, Ror = 1, Shl = 4, Shr = 5, Sar = 7 };
enum class Group3 : std::uint8_t { Not = 2, Neg = 3, Mul = 4, Div = 6, Idiv = 7 };

// Operand widths of loads and stores, in bytes.
enum class Width : std::uint8_t { B1 = 1, B2 = 2, B4 = 4, B8 = 8 };

struct Label {
  std::int64_t position = -1;
  std::vector<std::size_t> uses;  // offsets of rel32 fields that point here
  // Jump-table entries: offset of a 32-bit field, and the position it is relative to.
  std::vector<std::pair<std::size_t, std::size_t>> table_uses;
  bool bound() const { return position >= 0; }
};

class Assembler {
 public:
  std::size_t size() const { return buf_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  // Hands the code over, leaving the assembler empty.
  std::vector<std::uint8_t> take_bytes() { return std::move(buf_); }
  // Address space only: pages of the buffer are touched as code is written.
  void reserve(std::size_t bytes) { buf_.reserve(bytes); }
  // Binding patches the uses so far; later uses are encoded directly.
  void bind(Label& label);
  std::size_t bound_position(const Label& label) const {
    return static_cast<std::size_t>(label.position);
  }

  // Integer ALU, 32- or 64-bit (w).
  void alu(Alu op, bool w, Gp dst, Gp src);
  void alu(Alu op, bool w, Gp dst, std::int32_t imm);
  void alu(Alu op, bool w, Gp dst, const Mem& src);
  void alu(Alu op, bool w, const Mem& dst, Gp src);
  void alu(Alu op, bool w, const Mem& dst, std::int32_t imm);
  // Always the 32-bit immediate form; returns where the immediate is, for patch32.
  std::size_t alu_imm32(Alu op, bool w, Gp dst, std::int32_t imm);
  void patch32(std::size_t position, std::uint32_t value);
  void test(bool w, Gp a, Gp b);
  void shift(Shift op, bool w, Gp dst, std::uint8_t count);
  void shift_cl(Shift op, bool w, Gp dst);
  void group3(Group3 op, bool w, Gp operand);
  void imul(bool w, Gp dst, Gp src);
  void imul(bool w, Gp dst, const Mem& src);
  void imul(bool w, Gp dst, Gp src, std::int32_t imm);
  void cdq();
  void cqo();
  // lzcnt, tzcnt and popcnt (F3 0F BD / BC / B8) and the older bsr, bsf (0F BD / BC).
  void bitcount(std::uint8_t opcode, bool f3_prefix, bool w, Gp dst, Gp src);

  void mov(bool w, Gp dst, Gp src);
  void mov_imm(Gp dst, std::uint64_t imm);  // a short form for the value; flags untouched
  void zero(Gp dst) { alu(Alu::Xor, false, dst, dst); }
  // mov r32, imm32 whose immediate is patched later; returns where it is.
  std::size_t mov_imm32(Gp dst, std::uint32_t imm);
  void load(Width width, bool sign, bool w, Gp dst, const Mem& src);
  void store(Width width, const Mem& dst, Gp src);
  void store_imm(Width width, const Mem& dst, std::int32_t imm);
  void lea(bool w, Gp dst, const Mem& src);
  void setcc(Cond c, Gp dst);  // low byte only
  void movzx8(Gp dst, Gp src);
  void movsx(Width from, bool w, Gp dst, Gp src);  // from B1, B2 or B4 (movsxd)
  // bt family with an immediate bit: 4 bt, 5 bts, 6 btr, 7 btc.
  void bit_test(std::uint8_t op, bool w, Gp dst, std::uint8_t bit);
  void cmov(Cond c, bool w, Gp dst, Gp src);
  void push(Gp reg);
  void pop(Gp reg);

  void jcc(Cond c, Label& target);
  void jmp(Label& target);
  void call(Label& target);
  // A call whose target the caller patches (patch32) relative to the returned position + 4.
  std::size_t call_rel32();
  void call(Gp target);
  void jmp(Gp target);
  void jmp(const Mem& target);
  void lea_rip(Gp dst, Label& target);
  // A 32-bit jump-table entry: the target's position minus `base`.
  void table_entry(Label& target, std::size_t base);
  void ret();
  void ud2();
  void rep_stosq();

  // SSE with an optional mandatory prefix (0x66, 0xF2, 0xF3 or 0) and a 0F-map opcode.
  void sse(std::uint8_t prefix, std::uint8_t opcode, Xmm dst, Xmm src);
  void sse(std::uint8_t prefix, std::uint8_t opcode, Xmm dst, const Mem& src);
  void sse_store(std::uint8_t prefix, std::uint8_t opcode, const Mem& dst, Xmm src);
  void movq_to_xmm(bool w, Xmm dst, Gp src);  // movd / movq
  void movq_to_gp(bool w, Gp dst, Xmm src);
  void cvt_int_to_float(bool is_double, bool w, Xmm dst, Gp src);   // cvtsi2ss / cvtsi2sd
  void round(bool is_double, Xmm dst, Xmm src, std::uint8_t mode);  // SSE4.1

 private:
  void byte(std::uint8_t b) { buf_.push_back(b); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void rex(bool w, unsigned reg, unsigned index, unsigned base, bool force = false);
  void rex_mem(bool w, unsigned reg, const Mem& m, bool force = false);
  void modrm_reg(unsigned reg, unsigned rm) {
    byte(static_cast<std::uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
  }
  void modrm_mem(unsigned reg, const Mem& m);
  void rel32(Label& target);

  std::vector<std::uint8_t> buf_;
};

}  // namespace kelvo_wasm::x64
