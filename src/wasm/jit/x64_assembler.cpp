#include "wasm/jit/x64_assembler.hpp"

namespace kelvo_wasm::x64 {
namespace {

bool fits8(std::int64_t v) { return v >= -128 && v <= 127; }

}  // namespace

void Assembler::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Assembler::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Assembler::rex(bool w, unsigned reg, unsigned index, unsigned base, bool force) {
  const unsigned bits =
      (w ? 8u : 0u) | ((reg >> 3) & 1u) << 2 | ((index >> 3) & 1u) << 1 | ((base >> 3) & 1u);
  if (bits != 0 || force) byte(static_cast<std::uint8_t>(0x40 | bits));
}

void Assembler::rex_mem(bool w, unsigned reg, const Mem& m, bool force) {
  rex(w, reg, m.index == kNoGp ? 0 : m.index, m.base, force);
}

void Assembler::modrm_mem(unsigned reg, const Mem& m) {
  const unsigned base = m.base & 7u;
  const bool sib = m.index != kNoGp || base == 4;
  unsigned mod = 2;
  if (m.disp == 0 && base != 5) {
    mod = 0;
  } else if (fits8(m.disp)) {
    mod = 1;
  }
  byte(static_cast<std::uint8_t>(mod << 6 | (reg & 7u) << 3 | (sib ? 4u : base)));
  if (sib) {
    const unsigned index = m.index == kNoGp ? 4u : (m.index & 7u);
    byte(static_cast<std::uint8_t>((m.scale & 3u) << 6 | index << 3 | base));
  }
  if (mod == 1) {
    byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(m.disp)));
  } else if (mod == 2) {
    u32(static_cast<std::uint32_t>(m.disp));
  }
}

void Assembler::rel32(Label& target) {
  if (target.bound()) {
    const std::int64_t rel = target.position - static_cast<std::int64_t>(buf_.size() + 4);
    u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(rel)));
    return;
  }
  target.uses.push_back(buf_.size());
  u32(0);
}

void Assembler::bind(Label& label) {
  label.position = static_cast<std::int64_t>(buf_.size());
  for (std::size_t use : label.uses) {
    const auto rel = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(label.position - static_cast<std::int64_t>(use + 4)));
    for (int i = 0; i < 4; ++i)
      buf_[use + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rel >> (8 * i));
  }
  label.uses.clear();
  for (const auto& [use, base] : label.table_uses) {
    patch32(use, static_cast<std::uint32_t>(
                     static_cast<std::int32_t>(label.position - static_cast<std::int64_t>(base))));
  }
  label.table_uses.clear();
}

void Assembler::patch32(std::size_t position, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    buf_[position + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::size_t Assembler::alu_imm32(Alu op, bool w, Gp dst, std::int32_t imm) {
  rex(w, 0, 0, dst);
  byte(0x81);
  modrm_reg(static_cast<unsigned>(op), dst);
  const std::size_t position = buf_.size();
  u32(static_cast<std::uint32_t>(imm));
  return position;
}

void Assembler::table_entry(Label& target, std::size_t base) {
  if (target.bound()) {
    u32(static_cast<std::uint32_t>(
        static_cast<std::int32_t>(target.position - static_cast<std::int64_t>(base))));
    return;
  }
  target.table_uses.emplace_back(buf_.size(), base);
  u32(0);
}

void Assembler::lea_rip(Gp dst, Label& target) {
  rex(true, dst, 0, 0);
  byte(0x8D);
  byte(static_cast<std::uint8_t>((dst & 7u) << 3 | 5u));
  rel32(target);
}

void Assembler::jmp(const Mem& target) {
  rex_mem(false, 0, target);
  byte(0xFF);
  modrm_mem(4, target);
}

void Assembler::movsx(Width from, bool w, Gp dst, Gp src) {
  if (from == Width::B4) {
    rex(true, dst, 0, src);
    byte(0x63);
  } else {
    rex(w, dst, 0, src, from == Width::B1 && src >= 4 && src <= 7);
    byte(0x0F);
    byte(from == Width::B1 ? 0xBE : 0xBF);
  }
  modrm_reg(dst, src);
}

void Assembler::bit_test(std::uint8_t op, bool w, Gp dst, std::uint8_t bit) {
  rex(w, 0, 0, dst);
  byte(0x0F);
  byte(0xBA);
  modrm_reg(op, dst);
  byte(bit);
}

void Assembler::alu(Alu op, bool w, Gp dst, Gp src) {
  rex(w, src, 0, dst);
  byte(static_cast<std::uint8_t>(static_cast<unsigned>(op) * 8 + 1));
  modrm_reg(src, dst);
}

void Assembler::alu(Alu op, bool w, Gp dst, std::int32_t imm) {
  rex(w, 0, 0, dst);
  if (fits8(imm)) {
    byte(0x83);
    modrm_reg(static_cast<unsigned>(op), dst);
    byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(imm)));
  } else {
    byte(0x81);
    modrm_reg(static_cast<unsigned>(op), dst);
    u32(static_cast<std::uint32_t>(imm));
  }
}

void Assembler::alu(Alu op, bool w, Gp dst, const Mem& src) {
  rex_mem(w, dst, src);
  byte(static_cast<std::uint8_t>(static_cast<unsigned>(op) * 8 + 3));
  modrm_mem(dst, src);
}

void Assembler::alu(Alu op, bool w, const Mem& dst, Gp src) {
  rex_mem(w, src, dst);
  byte(static_cast<std::uint8_t>(static_cast<unsigned>(op) * 8 + 1));
  modrm_mem(src, dst);
}

void Assembler::alu(Alu op, bool w, const Mem& dst, std::int32_t imm) {
  rex_mem(w, 0, dst);
  if (fits8(imm)) {
    byte(0x83);
    modrm_mem(static_cast<unsigned>(op), dst);
    byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(imm)));
  } else {
    byte(0x81);
    modrm_mem(static_cast<unsigned>(op), dst);
    u32(static_cast<std::uint32_t>(imm));
  }
}

void Assembler::test(bool w, Gp a, Gp b) {
  rex(w, b, 0, a);
  byte(0x85);
  modrm_reg(b, a);
}

void Assembler::shift(Shift op, bool w, Gp dst, std::uint8_t count) {
  rex(w, 0, 0, dst);
  byte(0xC1);
  modrm_reg(static_cast<unsigned>(op), dst);
  byte(count);
}

void Assembler::shift_cl(Shift op, bool w, Gp dst) {
  rex(w, 0, 0, dst);
  byte(0xD3);
  modrm_reg(static_cast<unsigned>(op), dst);
}

void Assembler::group3(Group3 op, bool w, Gp operand) {
  rex(w, 0, 0, operand);
  byte(0xF7);
  modrm_reg(static_cast<unsigned>(op), operand);
}

void Assembler::imul(bool w, Gp dst, Gp src) {
  rex(w, dst, 0, src);
  byte(0x0F);
  byte(0xAF);
  modrm_reg(dst, src);
}

void Assembler::imul(bool w, Gp dst, const Mem& src) {
  rex_mem(w, dst, src);
  byte(0x0F);
  byte(0xAF);
  modrm_mem(dst, src);
}

void Assembler::imul(bool w, Gp dst, Gp src, std::int32_t imm) {
  rex(w, dst, 0, src);
  if (fits8(imm)) {
    byte(0x6B);
    modrm_reg(dst, src);
    byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(imm)));
  } else {
    byte(0x69);
    modrm_reg(dst, src);
    u32(static_cast<std::uint32_t>(imm));
  }
}

void Assembler::cdq() { byte(0x99); }

void Assembler::cqo() {
  byte(0x48);
  byte(0x99);
}

void Assembler::bitcount(std::uint8_t opcode, bool f3_prefix, bool w, Gp dst, Gp src) {
  if (f3_prefix) byte(0xF3);
  rex(w, dst, 0, src);
  byte(0x0F);
  byte(opcode);
  modrm_reg(dst, src);
}

void Assembler::mov(bool w, Gp dst, Gp src) {
  rex(w, src, 0, dst);
  byte(0x89);
  modrm_reg(src, dst);
}

void Assembler::mov_imm(Gp dst, std::uint64_t imm) {
  if (imm <= 0xFFFFFFFFu) {
    rex(false, 0, 0, dst);
    byte(static_cast<std::uint8_t>(0xB8 + (dst & 7)));
    u32(static_cast<std::uint32_t>(imm));
  } else if (static_cast<std::int64_t>(imm) >= INT32_MIN && static_cast<std::int64_t>(imm) < 0) {
    rex(true, 0, 0, dst);
    byte(0xC7);
    modrm_reg(0, dst);
    u32(static_cast<std::uint32_t>(imm));
  } else {
    rex(true, 0, 0, dst);
    byte(static_cast<std::uint8_t>(0xB8 + (dst & 7)));
    u64(imm);
  }
}

std::size_t Assembler::mov_imm32(Gp dst, std::uint32_t imm) {
  rex(false, 0, 0, dst);
  byte(static_cast<std::uint8_t>(0xB8 + (dst & 7)));
  const std::size_t position = buf_.size();
  u32(imm);
  return position;
}

void Assembler::load(Width width, bool sign, bool w, Gp dst, const Mem& src) {
  switch (width) {
    case Width::B8:
      rex_mem(true, dst, src);
      byte(0x8B);
      break;
    case Width::B4:
      if (sign && w) {
        rex_mem(true, dst, src);
        byte(0x63);
      } else {
        rex_mem(false, dst, src);
        byte(0x8B);
      }
      break;
    case Width::B2:
      rex_mem(sign && w, dst, src);
      byte(0x0F);
      byte(sign ? 0xBF : 0xB7);
      break;
    case Width::B1:
      rex_mem(sign && w, dst, src);
      byte(0x0F);
      byte(sign ? 0xBE : 0xB6);
      break;
  }
  modrm_mem(dst, src);
}

void Assembler::store(Width width, const Mem& dst, Gp src) {
  switch (width) {
    case Width::B8:
      rex_mem(true, src, dst);
      byte(0x89);
      break;
    case Width::B4:
      rex_mem(false, src, dst);
      byte(0x89);
      break;
    case Width::B2:
      byte(0x66);
      rex_mem(false, src, dst);
      byte(0x89);
      break;
    case Width::B1:
      rex_mem(false, src, dst, src >= 4 && src <= 7);
      byte(0x88);
      break;
  }
  modrm_mem(src, dst);
}

void Assembler::store_imm(Width width, const Mem& dst, std::int32_t imm) {
  switch (width) {
    case Width::B8:
    case Width::B4:
      rex_mem(width == Width::B8, 0, dst);
      byte(0xC7);
      modrm_mem(0, dst);
      u32(static_cast<std::uint32_t>(imm));
      break;
    case Width::B2:
      byte(0x66);
      rex_mem(false, 0, dst);
      byte(0xC7);
      modrm_mem(0, dst);
      byte(static_cast<std::uint8_t>(imm));
      byte(static_cast<std::uint8_t>(imm >> 8));
      break;
    case Width::B1:
      rex_mem(false, 0, dst);
      byte(0xC6);
      modrm_mem(0, dst);
      byte(static_cast<std::uint8_t>(imm));
      break;
  }
}

void Assembler::lea(bool w, Gp dst, const Mem& src) {
  rex_mem(w, dst, src);
  byte(0x8D);
  modrm_mem(dst, src);
}

void Assembler::setcc(Cond c, Gp dst) {
  rex(false, 0, 0, dst, dst >= 4 && dst <= 7);
  byte(0x0F);
  byte(static_cast<std::uint8_t>(0x90 + c));
  modrm_reg(0, dst);
}

void Assembler::movzx8(Gp dst, Gp src) {
  rex(false, dst, 0, src, src >= 4 && src <= 7);
  byte(0x0F);
  byte(0xB6);
  modrm_reg(dst, src);
}

void Assembler::cmov(Cond c, bool w, Gp dst, Gp src) {
  rex(w, dst, 0, src);
  byte(0x0F);
  byte(static_cast<std::uint8_t>(0x40 + c));
  modrm_reg(dst, src);
}

void Assembler::push(Gp reg) {
  rex(false, 0, 0, reg);
  byte(static_cast<std::uint8_t>(0x50 + (reg & 7)));
}

void Assembler::pop(Gp reg) {
  rex(false, 0, 0, reg);
  byte(static_cast<std::uint8_t>(0x58 + (reg & 7)));
}

void Assembler::jcc(Cond c, Label& target) {
  byte(0x0F);
  byte(static_cast<std::uint8_t>(0x80 + c));
  rel32(target);
}

void Assembler::jmp(Label& target) {
  byte(0xE9);
  rel32(target);
}

void Assembler::call(Label& target) {
  byte(0xE8);
  rel32(target);
}

std::size_t Assembler::call_rel32() {
  byte(0xE8);
  const std::size_t at = buf_.size();
  u32(0);
  return at;
}

void Assembler::call(Gp target) {
  rex(false, 0, 0, target);
  byte(0xFF);
  modrm_reg(2, target);
}

void Assembler::jmp(Gp target) {
  rex(false, 0, 0, target);
  byte(0xFF);
  modrm_reg(4, target);
}

void Assembler::ret() { byte(0xC3); }

void Assembler::ud2() {
  byte(0x0F);
  byte(0x0B);
}

void Assembler::rep_stosq() {
  byte(0xF3);
  byte(0x48);
  byte(0xAB);
}

void Assembler::sse(std::uint8_t prefix, std::uint8_t opcode, Xmm dst, Xmm src) {
  if (prefix != 0) byte(prefix);
  rex(false, dst, 0, src);
  byte(0x0F);
  byte(opcode);
  modrm_reg(dst, src);
}

void Assembler::sse(std::uint8_t prefix, std::uint8_t opcode, Xmm dst, const Mem& src) {
  if (prefix != 0) byte(prefix);
  rex_mem(false, dst, src);
  byte(0x0F);
  byte(opcode);
  modrm_mem(dst, src);
}

void Assembler::sse_store(std::uint8_t prefix, std::uint8_t opcode, const Mem& dst, Xmm src) {
  if (prefix != 0) byte(prefix);
  rex_mem(false, src, dst);
  byte(0x0F);
  byte(opcode);
  modrm_mem(src, dst);
}

void Assembler::movq_to_xmm(bool w, Xmm dst, Gp src) {
  byte(0x66);
  rex(w, dst, 0, src);
  byte(0x0F);
  byte(0x6E);
  modrm_reg(dst, src);
}

void Assembler::movq_to_gp(bool w, Gp dst, Xmm src) {
  byte(0x66);
  rex(w, src, 0, dst);
  byte(0x0F);
  byte(0x7E);
  modrm_reg(src, dst);
}

void Assembler::cvt_int_to_float(bool is_double, bool w, Xmm dst, Gp src) {
  byte(is_double ? 0xF2 : 0xF3);
  rex(w, dst, 0, src);
  byte(0x0F);
  byte(0x2A);
  modrm_reg(dst, src);
}

void Assembler::round(bool is_double, Xmm dst, Xmm src, std::uint8_t mode) {
  byte(0x66);
  rex(false, dst, 0, src);
  byte(0x0F);
  byte(0x3A);
  byte(is_double ? 0x0B : 0x0A);
  modrm_reg(dst, src);
  byte(mode);
}

}  // namespace kelvo_wasm::x64
