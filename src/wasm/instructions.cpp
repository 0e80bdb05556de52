#include "wasm/instructions.hpp"

#include <initializer_list>

#include "wasm/features.hpp"

namespace kelvo_wasm {
namespace {

using enum ValType;
constexpr ValType N = kNoType;

constexpr std::uint8_t feat(Feature f) {
  return static_cast<std::uint8_t>(1 + static_cast<int>(f));
}

using Table = std::array<OpInfo, kOpcodeCount>;

struct Builder {
  Table t{};
  std::uint8_t feature = 0;

  constexpr OpInfo& op(std::uint32_t code, Imm imm, std::initializer_list<ValType> params,
                       ValType result) {
    OpInfo& info = t[code];
    info.imm = imm;
    info.typing = Typing::Fixed;
    info.feature = feature;
    info.param_count = static_cast<std::uint8_t>(params.size());
    std::size_t i = 0;
    for (ValType p : params) info.params[i++] = p;
    info.result = result;
    return info;
  }
  constexpr OpInfo& special(std::uint32_t code, Imm imm) {
    OpInfo& info = op(code, imm, {}, N);
    info.typing = Typing::Special;
    return info;
  }
  constexpr void range(std::uint32_t first, std::uint32_t last,
                       std::initializer_list<ValType> params, ValType result) {
    for (std::uint32_t code = first; code <= last; ++code) op(code, Imm::None, params, result);
  }
  constexpr void list(std::initializer_list<std::uint32_t> codes,
                      std::initializer_list<ValType> params, ValType result) {
    for (std::uint32_t code : codes) op(code, Imm::None, params, result);
  }
  constexpr void mem(std::uint32_t code, std::uint8_t align, std::initializer_list<ValType> params,
                     ValType result) {
    op(code, Imm::MemArg, params, result).align = align;
  }
};

constexpr Table build() {
  Builder b;

  // Control, parametric and variable instructions.
  b.special(0x00, Imm::None);    // unreachable
  b.op(0x01, Imm::None, {}, N);  // nop
  b.special(0x02, Imm::BlockType);
  b.special(0x03, Imm::BlockType);
  b.special(0x04, Imm::BlockType);
  b.special(0x05, Imm::None);  // else
  b.special(0x0B, Imm::None);  // end
  b.special(0x0C, Imm::Label);
  b.special(0x0D, Imm::Label);
  b.special(0x0E, Imm::BrTable);
  b.special(0x0F, Imm::None);  // return
  b.special(0x10, Imm::Func);
  b.special(0x11, Imm::CallIndirect);
  b.special(0x1A, Imm::None);  // drop
  b.special(0x1B, Imm::None);  // select
  b.special(0x20, Imm::Local);
  b.special(0x21, Imm::Local);
  b.special(0x22, Imm::Local);
  b.special(0x23, Imm::Global).constant = true;
  b.special(0x24, Imm::Global);

  // Memory.
  b.mem(0x28, 2, {I32}, I32);
  b.mem(0x29, 3, {I32}, I64);
  b.mem(0x2A, 2, {I32}, F32);
  b.mem(0x2B, 3, {I32}, F64);
  b.mem(0x2C, 0, {I32}, I32);
  b.mem(0x2D, 0, {I32}, I32);
  b.mem(0x2E, 1, {I32}, I32);
  b.mem(0x2F, 1, {I32}, I32);
  b.mem(0x30, 0, {I32}, I64);
  b.mem(0x31, 0, {I32}, I64);
  b.mem(0x32, 1, {I32}, I64);
  b.mem(0x33, 1, {I32}, I64);
  b.mem(0x34, 2, {I32}, I64);
  b.mem(0x35, 2, {I32}, I64);
  b.mem(0x36, 2, {I32, I32}, N);
  b.mem(0x37, 3, {I32, I64}, N);
  b.mem(0x38, 2, {I32, F32}, N);
  b.mem(0x39, 3, {I32, F64}, N);
  b.mem(0x3A, 0, {I32, I32}, N);
  b.mem(0x3B, 1, {I32, I32}, N);
  b.mem(0x3C, 0, {I32, I64}, N);
  b.mem(0x3D, 1, {I32, I64}, N);
  b.mem(0x3E, 2, {I32, I64}, N);
  b.special(0x3F, Imm::ZeroByte);  // memory.size
  b.special(0x40, Imm::ZeroByte);  // memory.grow

  // Numeric.
  b.op(0x41, Imm::I32, {}, I32).constant = true;
  b.op(0x42, Imm::I64, {}, I64).constant = true;
  b.op(0x43, Imm::F32, {}, F32).constant = true;
  b.op(0x44, Imm::F64, {}, F64).constant = true;
  b.op(0x45, Imm::None, {I32}, I32);
  b.range(0x46, 0x4F, {I32, I32}, I32);
  b.op(0x50, Imm::None, {I64}, I32);
  b.range(0x51, 0x5A, {I64, I64}, I32);
  b.range(0x5B, 0x60, {F32, F32}, I32);
  b.range(0x61, 0x66, {F64, F64}, I32);
  b.range(0x67, 0x69, {I32}, I32);
  b.range(0x6A, 0x78, {I32, I32}, I32);
  b.range(0x79, 0x7B, {I64}, I64);
  b.range(0x7C, 0x8A, {I64, I64}, I64);
  b.range(0x8B, 0x91, {F32}, F32);
  b.range(0x92, 0x98, {F32, F32}, F32);
  b.range(0x99, 0x9F, {F64}, F64);
  b.range(0xA0, 0xA6, {F64, F64}, F64);
  b.op(0xA7, Imm::None, {I64}, I32);
  b.range(0xA8, 0xA9, {F32}, I32);
  b.range(0xAA, 0xAB, {F64}, I32);
  b.range(0xAC, 0xAD, {I32}, I64);
  b.range(0xAE, 0xAF, {F32}, I64);
  b.range(0xB0, 0xB1, {F64}, I64);
  b.range(0xB2, 0xB3, {I32}, F32);
  b.range(0xB4, 0xB5, {I64}, F32);
  b.op(0xB6, Imm::None, {F64}, F32);
  b.range(0xB7, 0xB8, {I32}, F64);
  b.range(0xB9, 0xBA, {I64}, F64);
  b.op(0xBB, Imm::None, {F32}, F64);
  b.op(0xBC, Imm::None, {F32}, I32);
  b.op(0xBD, Imm::None, {F64}, I64);
  b.op(0xBE, Imm::None, {I32}, F32);
  b.op(0xBF, Imm::None, {I64}, F64);

  b.feature = feat(Feature::SignExtension);
  b.range(0xC0, 0xC1, {I32}, I32);
  b.range(0xC2, 0xC4, {I64}, I64);

  b.feature = feat(Feature::ReferenceTypes);
  b.special(0x1C, Imm::SelectTypes);
  b.special(0x25, Imm::Table);  // table.get
  b.special(0x26, Imm::Table);  // table.set
  b.special(0xD0, Imm::RefType).constant = true;
  b.special(0xD1, Imm::None);  // ref.is_null
  b.special(0xD2, Imm::Func).constant = true;
  b.special(kPrefixFC + 15, Imm::Table);  // table.grow
  b.special(kPrefixFC + 16, Imm::Table);  // table.size
  b.special(kPrefixFC + 17, Imm::Table);  // table.fill

  b.feature = feat(Feature::SaturatingFloatToInt);
  b.range(kPrefixFC + 0, kPrefixFC + 1, {F32}, I32);
  b.range(kPrefixFC + 2, kPrefixFC + 3, {F64}, I32);
  b.range(kPrefixFC + 4, kPrefixFC + 5, {F32}, I64);
  b.range(kPrefixFC + 6, kPrefixFC + 7, {F64}, I64);

  b.feature = feat(Feature::BulkMemory);
  b.special(kPrefixFC + 8, Imm::DataZero);     // memory.init
  b.special(kPrefixFC + 9, Imm::Data);         // data.drop
  b.special(kPrefixFC + 10, Imm::ZeroZero);    // memory.copy
  b.special(kPrefixFC + 11, Imm::ZeroByte);    // memory.fill
  b.special(kPrefixFC + 12, Imm::ElemTable);   // table.init
  b.special(kPrefixFC + 13, Imm::Elem);        // elem.drop
  b.special(kPrefixFC + 14, Imm::TableTable);  // table.copy

  b.feature = feat(Feature::Simd);
  constexpr std::uint32_t V = kPrefixFD;
  b.mem(V + 0, 4, {I32}, V128);
  for (std::uint32_t code = 1; code <= 6; ++code) b.mem(V + code, 3, {I32}, V128);
  b.mem(V + 7, 0, {I32}, V128);
  b.mem(V + 8, 1, {I32}, V128);
  b.mem(V + 9, 2, {I32}, V128);
  b.mem(V + 10, 3, {I32}, V128);
  b.mem(V + 11, 4, {I32, V128}, N);
  b.op(V + 12, Imm::V128, {}, V128).constant = true;
  b.op(V + 13, Imm::Shuffle, {V128, V128}, V128);
  b.op(V + 14, Imm::None, {V128, V128}, V128);  // swizzle
  b.list({V + 15, V + 16, V + 17}, {I32}, V128);
  b.op(V + 18, Imm::None, {I64}, V128);
  b.op(V + 19, Imm::None, {F32}, V128);
  b.op(V + 20, Imm::None, {F64}, V128);
  // Extract and replace lane: lane count and scalar type per lane shape.
  struct LaneShape {
    std::uint32_t extract;  // first extract opcode; replace follows the extract(s)
    bool has_signed_pair;   // i8x16 and i16x8 have _s and _u extracts
    std::uint8_t lanes;
    ValType scalar;
  };
  for (const LaneShape& shape :
       {LaneShape{V + 21, true, 16, I32}, LaneShape{V + 24, true, 8, I32},
        LaneShape{V + 27, false, 4, I32}, LaneShape{V + 29, false, 2, I64},
        LaneShape{V + 31, false, 4, F32}, LaneShape{V + 33, false, 2, F64}}) {
    std::uint32_t code = shape.extract;
    b.op(code++, Imm::Lane, {V128}, shape.scalar).lanes = shape.lanes;
    if (shape.has_signed_pair) b.op(code++, Imm::Lane, {V128}, shape.scalar).lanes = shape.lanes;
    b.op(code, Imm::Lane, {V128, shape.scalar}, V128).lanes = shape.lanes;
  }
  b.range(V + 35, V + 76, {V128, V128}, V128);  // comparisons
  b.op(V + 77, Imm::None, {V128}, V128);        // not
  b.range(V + 78, V + 81, {V128, V128}, V128);
  b.op(V + 82, Imm::None, {V128, V128, V128}, V128);  // bitselect
  b.op(V + 83, Imm::None, {V128}, I32);               // any_true
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint8_t align = static_cast<std::uint8_t>(i);
    const std::uint8_t lanes = static_cast<std::uint8_t>(16 >> i);
    OpInfo& load = b.op(V + 84 + i, Imm::MemArgLane, {I32, V128}, V128);
    load.align = align;
    load.lanes = lanes;
    OpInfo& store = b.op(V + 88 + i, Imm::MemArgLane, {I32, V128}, N);
    store.align = align;
    store.lanes = lanes;
  }
  b.mem(V + 92, 2, {I32}, V128);           // load32_zero
  b.mem(V + 93, 3, {I32}, V128);           // load64_zero
  b.list({V + 94, V + 95}, {V128}, V128);  // demote, promote

  // Integer lanes.
  b.list({V + 96, V + 97, V + 98}, {V128}, V128);
  b.list({V + 99, V + 100}, {V128}, I32);
  b.list({V + 101, V + 102}, {V128, V128}, V128);
  b.list({V + 103, V + 104, V + 105, V + 106}, {V128}, V128);  // f32x4 rounding
  b.list({V + 107, V + 108, V + 109}, {V128, I32}, V128);
  b.list({V + 110, V + 111, V + 112, V + 113, V + 114, V + 115}, {V128, V128}, V128);
  b.list({V + 116, V + 117}, {V128}, V128);  // f64x2 ceil, floor
  b.list({V + 118, V + 119, V + 120, V + 121}, {V128, V128}, V128);
  b.op(V + 122, Imm::None, {V128}, V128);  // f64x2.trunc
  b.op(V + 123, Imm::None, {V128, V128}, V128);
  b.list({V + 124, V + 125, V + 126, V + 127}, {V128}, V128);  // extadd_pairwise
  b.list({V + 128, V + 129}, {V128}, V128);
  b.op(V + 130, Imm::None, {V128, V128}, V128);
  b.list({V + 131, V + 132}, {V128}, I32);
  b.list({V + 133, V + 134}, {V128, V128}, V128);
  b.list({V + 135, V + 136, V + 137, V + 138}, {V128}, V128);
  b.list({V + 139, V + 140, V + 141}, {V128, I32}, V128);
  b.list({V + 142, V + 143, V + 144, V + 145, V + 146, V + 147}, {V128, V128}, V128);
  b.op(V + 148, Imm::None, {V128}, V128);  // f64x2.nearest
  b.list({V + 149, V + 150, V + 151, V + 152, V + 153}, {V128, V128}, V128);
  b.list({V + 155, V + 156, V + 157, V + 158, V + 159}, {V128, V128}, V128);
  b.list({V + 160, V + 161}, {V128}, V128);
  b.list({V + 163, V + 164}, {V128}, I32);
  b.list({V + 167, V + 168, V + 169, V + 170}, {V128}, V128);
  b.list({V + 171, V + 172, V + 173}, {V128, I32}, V128);
  b.list({V + 174, V + 177, V + 181, V + 182, V + 183, V + 184, V + 185, V + 186}, {V128, V128},
         V128);
  b.list({V + 188, V + 189, V + 190, V + 191}, {V128, V128}, V128);
  b.list({V + 192, V + 193}, {V128}, V128);
  b.list({V + 195, V + 196}, {V128}, I32);
  b.list({V + 199, V + 200, V + 201, V + 202}, {V128}, V128);
  b.list({V + 203, V + 204, V + 205}, {V128, I32}, V128);
  b.list({V + 206, V + 209, V + 213}, {V128, V128}, V128);
  b.range(V + 214, V + 223, {V128, V128}, V128);  // i64x2 comparisons, extmul

  // Float lanes and conversions.
  b.list({V + 224, V + 225, V + 227}, {V128}, V128);
  b.range(V + 228, V + 235, {V128, V128}, V128);
  b.list({V + 236, V + 237, V + 239}, {V128}, V128);
  b.range(V + 240, V + 247, {V128, V128}, V128);
  b.range(V + 248, V + 255, {V128}, V128);

  return b.t;
}

constexpr Table kTable = build();

}  // namespace

const std::array<OpInfo, kOpcodeCount>& opcode_table() { return kTable; }

bool read_immediates(Reader& reader, Imm imm, Immediates& out) {
  std::uint8_t b = 0;
  switch (imm) {
    case Imm::Illegal:
      return reader.fail(DecodeError::IllegalOpcode);
    case Imm::None:
      return true;
    case Imm::BlockType: {
      if (!reader.peek(b)) return reader.fail(DecodeError::UnexpectedEndOfFunction);
      if (b == 0x40) {
        out.block = BlockKind::Empty;
        return reader.skip(1);
      }
      if (is_valtype_byte(b)) {
        out.block = BlockKind::Value;
        out.value_type = static_cast<ValType>(b);
        return reader.skip(1);
      }
      const std::size_t at = reader.pos();
      std::int64_t index = 0;
      if (!reader.s33(index)) return false;
      if (index < 0) return reader.fail(DecodeError::MalformedBlockType, at);
      out.block = BlockKind::Index;
      out.index = static_cast<std::uint32_t>(index);
      return true;
    }
    case Imm::Label:
    case Imm::Func:
    case Imm::Local:
    case Imm::Global:
    case Imm::Table:
    case Imm::Data:
    case Imm::Elem:
      return reader.u32(out.index);
    case Imm::BrTable: {
      if (!reader.count(out.index)) return false;
      out.targets_pos = reader.pos();
      std::uint32_t label = 0;
      for (std::uint32_t i = 0; i < out.index; ++i) {
        if (!reader.u32(label)) return false;
      }
      return reader.u32(out.index2);  // the default label
    }
    case Imm::CallIndirect:
    case Imm::ElemTable:
    case Imm::TableTable:
    case Imm::MemArg:
      return reader.u32(out.index) && reader.u32(out.index2);
    case Imm::MemArgLane:
      return reader.u32(out.index) && reader.u32(out.index2) && reader.byte(out.lane);
    case Imm::ZeroByte:
      if (!reader.byte(b)) return false;
      return b == 0 || reader.fail(DecodeError::ZeroByteExpected, reader.pos() - 1);
    case Imm::ZeroZero:
      for (int i = 0; i < 2; ++i) {
        if (!reader.byte(b)) return false;
        if (b != 0) return reader.fail(DecodeError::ZeroByteExpected, reader.pos() - 1);
      }
      return true;
    case Imm::DataZero:
      if (!reader.u32(out.index) || !reader.byte(b)) return false;
      return b == 0 || reader.fail(DecodeError::ZeroByteExpected, reader.pos() - 1);
    case Imm::I32: {
      std::int32_t value = 0;
      if (!reader.s32(value)) return false;
      out.bits[0] = static_cast<std::uint32_t>(value);
      return true;
    }
    case Imm::I64: {
      std::int64_t value = 0;
      if (!reader.s64(value)) return false;
      out.bits[0] = static_cast<std::uint64_t>(value);
      return true;
    }
    case Imm::F32:
      return reader.fixed(4, out.bits[0]);
    case Imm::F64:
      return reader.fixed(8, out.bits[0]);
    case Imm::RefType:
      if (!reader.byte(b)) return false;
      if (b != 0x70 && b != 0x6F) {
        return reader.fail(DecodeError::MalformedReferenceType, reader.pos() - 1);
      }
      out.value_type = static_cast<ValType>(b);
      return true;
    case Imm::SelectTypes:
      if (!reader.count(out.index)) return false;
      out.value_type = kNoType;
      for (std::uint32_t i = 0; i < out.index; ++i) {
        if (!reader.byte(b)) return false;
        if (!is_valtype_byte(b)) {
          return reader.fail(DecodeError::MalformedValueType, reader.pos() - 1);
        }
        if (i == 0) out.value_type = static_cast<ValType>(b);
      }
      return true;
    case Imm::V128:
      return reader.fixed(8, out.bits[0]) && reader.fixed(8, out.bits[1]);
    case Imm::Shuffle:
      out.lanes_ok = true;
      for (int i = 0; i < 16; ++i) {
        if (!reader.byte(b)) return false;
        if (b >= 32) out.lanes_ok = false;
      }
      return true;
    case Imm::Lane:
      return reader.byte(out.lane);
  }
  return reader.fail(DecodeError::IllegalOpcode);
}

bool is_valid_utf8(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const std::uint8_t c = text[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t cont = text[i + k];
      if ((cont & 0xC0) != 0x80) return false;
      code = (code << 6) | (cont & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace kelvo_wasm
