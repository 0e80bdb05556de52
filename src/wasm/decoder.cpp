#include "wasm/decoder.hpp"

#include <array>
#include <limits>

#include "wasm/instructions.hpp"
#include "wasm/reader.hpp"

namespace kelvo_wasm {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{0x00, 0x61, 0x73, 0x6D};
constexpr std::array<std::uint8_t, 4> kVersion{0x01, 0x00, 0x00, 0x00};

enum SectionId : std::uint8_t {
  kCustom = 0,
  kType = 1,
  kImport = 2,
  kFunction = 3,
  kTable = 4,
  kMemory = 5,
  kGlobal = 6,
  kExport = 7,
  kStart = 8,
  kElement = 9,
  kCode = 10,
  kData = 11,
  kDataCount = 12,
};

// Position of each section id in the required order; the data count sits between element and
// code sections.
constexpr std::array<std::uint8_t, 13> kOrder{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
// Bodies and other entries decoded between two looks at the deadline.
constexpr std::uint32_t kBodiesPerDeadlineCheck = 256;
constexpr std::uint32_t kEntriesPerDeadlineCheck = 4096;

ConstKind const_kind_of(std::uint32_t op) {
  switch (op) {
    case 0x41:
      return ConstKind::I32Const;
    case 0x42:
      return ConstKind::I64Const;
    case 0x43:
      return ConstKind::F32Const;
    case 0x44:
      return ConstKind::F64Const;
    case kPrefixFD + 12:
      return ConstKind::V128Const;
    case 0xD0:
      return ConstKind::RefNull;
    case 0xD2:
      return ConstKind::RefFunc;
    case 0x23:
      return ConstKind::GlobalGet;
    default:
      return ConstKind::NonConstant;
  }
}

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, const DecodeOptions& options)
      : bytes_(bytes), options_(options) {}

  std::expected<Module, DecodeFailure> run() {
    if (bytes_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(DecodeFailure{DecodeError::ModuleTooLarge, 0});
    }
    Reader r(bytes_, 0, bytes_.size());
    if (!header(r)) return std::unexpected(r.failure());

    std::uint8_t last_order = 0;
    std::optional<std::uint32_t> function_count;
    while (!r.at_end()) {
      const std::size_t section_start = r.pos();
      std::uint8_t id = 0;
      std::uint32_t size = 0;
      if (!r.byte(id)) break;
      if (id > kDataCount) {
        r.fail(DecodeError::MalformedSectionId, section_start);
        break;
      }
      if (!r.u32(size)) break;
      if (size > r.remaining()) {
        r.fail(DecodeError::LengthOutOfBounds, section_start);
        break;
      }
      if (id != kCustom) {
        if (kOrder[id] <= last_order) {
          r.fail(DecodeError::SectionOutOfOrder, section_start);
          break;
        }
        last_order = kOrder[id];
      }
      if (options_.deadline.passed()) {
        r.fail(DecodeError::DeadlineReached, section_start);
        break;
      }
      const std::size_t end = r.pos() + size;
      Reader s(bytes_, r.pos(), end, DecodeError::UnexpectedEndOfFunction);
      section(id, s, function_count);
      if (s.failed()) return std::unexpected(s.failure());
      if (!s.at_end())
        return std::unexpected(DecodeFailure{DecodeError::SectionSizeMismatch, s.pos()});
      r.skip(size);
    }
    if (r.failed()) return std::unexpected(r.failure());

    const std::size_t end = bytes_.size();
    const std::size_t defined = function_count.value_or(0);
    if (defined != module_.codes.size()) {
      return std::unexpected(DecodeFailure{DecodeError::FunctionAndCodeCountMismatch, end});
    }
    if (module_.data_count && *module_.data_count != module_.datas.size()) {
      return std::unexpected(DecodeFailure{DecodeError::DataCountMismatch, end});
    }
    if (uses_data_index_ && !module_.data_count) {
      return std::unexpected(DecodeFailure{DecodeError::DataCountRequired, data_index_at_});
    }
    return std::move(module_);
  }

 private:
  bool header(Reader& r) {
    for (const auto& [expected, error] : {std::pair{kMagic, DecodeError::MagicHeaderNotDetected},
                                          std::pair{kVersion, DecodeError::UnknownBinaryVersion}}) {
      const std::size_t at = r.pos();
      for (std::uint8_t want : expected) {
        std::uint8_t b = 0;
        if (!r.byte(b)) return false;
        if (b != want) return r.fail(error, at);
      }
    }
    return true;
  }

  void section(std::uint8_t id, Reader& s, std::optional<std::uint32_t>& function_count) {
    switch (id) {
      case kCustom:
        custom_section(s);
        break;
      case kType:
        type_section(s);
        break;
      case kImport:
        import_section(s);
        break;
      case kFunction:
        function_section(s, function_count);
        break;
      case kTable:
        table_section(s);
        break;
      case kMemory:
        memory_section(s);
        break;
      case kGlobal:
        global_section(s);
        break;
      case kExport:
        export_section(s);
        break;
      case kStart: {
        std::uint32_t index = 0;
        if (s.u32(index)) module_.start = index;
        break;
      }
      case kElement:
        element_section(s);
        break;
      case kDataCount: {
        std::uint32_t count = 0;
        if (s.u32(count)) module_.data_count = count;
        break;
      }
      case kCode:
        code_section(s, function_count);
        break;
      case kData:
        data_section(s);
        break;
      default:
        break;
    }
  }

  bool name(Reader& s, ByteRange& out) {
    std::uint32_t length = 0;
    const std::size_t at = s.pos();
    if (!s.u32(length)) return false;
    if (length > s.remaining()) return s.fail(DecodeError::LengthOutOfBounds, at);
    out = {static_cast<std::uint32_t>(s.pos()), length};
    if (!is_valid_utf8(bytes_of(bytes_, out))) return s.fail(DecodeError::MalformedUtf8, at);
    return s.skip(length);
  }

  bool valtype(Reader& s, ValType& out) {
    std::uint8_t b = 0;
    if (!s.byte(b)) return false;
    if (!is_valtype_byte(b)) return s.fail(DecodeError::MalformedValueType, s.pos() - 1);
    out = static_cast<ValType>(b);
    return true;
  }

  bool reftype(Reader& s, ValType& out) {
    std::uint8_t b = 0;
    if (!s.byte(b)) return false;
    if (b != 0x70 && b != 0x6F) return s.fail(DecodeError::MalformedReferenceType, s.pos() - 1);
    out = static_cast<ValType>(b);
    return true;
  }

  bool limits(Reader& s, Limits& out) {
    std::uint8_t flags = 0;
    if (!s.byte(flags)) return false;
    if (flags > 1) return s.fail(DecodeError::MalformedLimits, s.pos() - 1);
    out.has_max = flags == 1;
    return s.u32(out.min) && (!out.has_max || s.u32(out.max));
  }

  bool table_type(Reader& s, TableType& out) {
    return reftype(s, out.element) && limits(s, out.limits);
  }

  bool global_type(Reader& s, GlobalType& out) {
    if (!valtype(s, out.type)) return false;
    std::uint8_t mut = 0;
    if (!s.byte(mut)) return false;
    if (mut > 1) return s.fail(DecodeError::MalformedMutability, s.pos() - 1);
    out.is_mutable = mut == 1;
    return true;
  }

  void custom_section(Reader& s) {
    CustomSection custom;
    if (!name(s, custom.name)) return;
    custom.content = {static_cast<std::uint32_t>(s.pos()),
                      static_cast<std::uint32_t>(s.remaining())};
    s.skip(s.remaining());
    if (options_.keep_custom_sections) module_.customs.push_back(custom);
  }

  void type_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 3)) return;
    module_.types.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      std::uint8_t form = 0;
      if (!s.byte(form)) return;
      if (form != 0x60) {
        s.fail(DecodeError::MalformedFunctionType, s.pos() - 1);
        return;
      }
      FuncType type;
      type.first = static_cast<std::uint32_t>(module_.type_pool.size());
      for (std::uint32_t* n : {&type.param_count, &type.result_count}) {
        if (!s.count(*n)) return;
        for (std::uint32_t k = 0; k < *n; ++k) {
          ValType t{};
          if (!valtype(s, t)) return;
          module_.type_pool.push_back(t);
        }
      }
      module_.types.push_back(type);
    }
  }

  void import_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 4)) return;
    module_.imports.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      Import import;
      if (!name(s, import.module_name) || !name(s, import.field_name)) return;
      std::uint8_t kind = 0;
      if (!s.byte(kind)) return;
      switch (kind) {
        case 0: {
          std::uint32_t type = 0;
          if (!s.u32(type)) return;
          import.index = static_cast<std::uint32_t>(module_.functions.size());
          module_.functions.push_back(type);
          ++module_.imported_functions;
          break;
        }
        case 1: {
          TableType table;
          if (!table_type(s, table)) return;
          import.index = static_cast<std::uint32_t>(module_.tables.size());
          module_.tables.push_back(table);
          ++module_.imported_tables;
          break;
        }
        case 2: {
          MemoryType memory;
          if (!limits(s, memory.limits)) return;
          import.index = static_cast<std::uint32_t>(module_.memories.size());
          module_.memories.push_back(memory);
          ++module_.imported_memories;
          break;
        }
        case 3: {
          Global global;
          if (!global_type(s, global.type)) return;
          import.index = static_cast<std::uint32_t>(module_.globals.size());
          module_.globals.push_back(global);
          ++module_.imported_globals;
          break;
        }
        default:
          s.fail(DecodeError::MalformedImportKind, s.pos() - 1);
          return;
      }
      import.kind = static_cast<ExternKind>(kind);
      module_.imports.push_back(import);
    }
  }

  void function_section(Reader& s, std::optional<std::uint32_t>& function_count) {
    std::uint32_t count = 0;
    if (!s.count(count)) return;
    function_count = count;
    module_.functions.reserve(module_.functions.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      std::uint32_t type = 0;
      if (!s.u32(type)) return;
      module_.functions.push_back(type);
    }
  }

  void table_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 3)) return;
    module_.tables.reserve(module_.tables.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      TableType table;
      if (!table_type(s, table)) return;
      module_.tables.push_back(table);
    }
  }

  void memory_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 2)) return;
    module_.memories.reserve(module_.memories.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      MemoryType memory;
      if (!limits(s, memory.limits)) return;
      module_.memories.push_back(memory);
    }
  }

  void global_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 3)) return;
    module_.globals.reserve(module_.globals.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      Global global;
      if (!global_type(s, global.type) || !const_expr(s, global.init)) return;
      module_.globals.push_back(global);
    }
  }

  void export_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 3)) return;
    module_.exports.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      Export ex;
      std::uint8_t kind = 0;
      if (!name(s, ex.name) || !s.byte(kind)) return;
      if (kind > 3) {
        s.fail(DecodeError::MalformedExportKind, s.pos() - 1);
        return;
      }
      ex.kind = static_cast<ExternKind>(kind);
      if (!s.u32(ex.index)) return;
      module_.exports.push_back(ex);
    }
  }

  void element_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 3)) return;
    module_.elems.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      const std::size_t at = s.pos();
      std::uint32_t flags = 0;
      if (!s.u32(flags)) return;
      if (flags > 7) {
        s.fail(DecodeError::MalformedElementSegment, at);
        return;
      }
      ElemSegment seg;
      const bool passive_or_declarative = (flags & 1) != 0;
      const bool explicit_table = (flags & 2) != 0;
      const bool expressions = (flags & 4) != 0;
      if (passive_or_declarative) {
        seg.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
      } else {
        if (explicit_table && !s.u32(seg.table)) return;
        if (!const_expr(s, seg.offset)) return;
      }
      // Forms 0 and 4 fix the type; the others name it (an element kind or a reference type).
      if (passive_or_declarative || explicit_table) {
        if (expressions) {
          if (!reftype(s, seg.type)) return;
        } else {
          std::uint8_t kind = 0;
          if (!s.byte(kind)) return;
          if (kind != 0) {
            s.fail(DecodeError::MalformedElementKind, s.pos() - 1);
            return;
          }
        }
      }
      std::uint32_t items = 0;
      if (!s.count(items)) return;
      seg.first_item = static_cast<std::uint32_t>(module_.elem_items.size());
      seg.item_count = items;
      module_.elem_items.reserve(module_.elem_items.size() + items);
      for (std::uint32_t k = 0; k < items; ++k) {
        if (out_of_time(s, k)) return;
        ElemItem item;
        if (expressions) {
          ConstExpr expr;
          if (!const_expr(s, expr)) return;
          item.kind = expr.kind;
          item.ref_type = expr.ref_type;
          item.index = expr.index;
          item.instruction_count = static_cast<std::uint16_t>(
              expr.instruction_count > 0xFFFF ? 0xFFFF : expr.instruction_count);
        } else if (!s.u32(item.index)) {
          return;
        }
        module_.elem_items.push_back(item);
      }
      module_.elems.push_back(seg);
    }
  }

  // Every vector's decoding looks at the deadline now and then: a section of a large module
  // may hold millions of entries.
  bool out_of_time(Reader& s, std::uint32_t i) {
    if (i % kEntriesPerDeadlineCheck != 0 || !options_.deadline.passed()) return false;
    s.fail(DecodeError::DeadlineReached);
    return true;
  }

  void code_section(Reader& s, const std::optional<std::uint32_t>& function_count) {
    std::uint32_t count = 0;
    if (!s.count(count)) return;
    if (count != function_count.value_or(0)) {
      s.fail(DecodeError::FunctionAndCodeCountMismatch);
      return;
    }
    module_.codes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i % kBodiesPerDeadlineCheck == 0 && options_.deadline.passed()) {
        s.fail(DecodeError::DeadlineReached);
        return;
      }
      std::uint32_t size = 0;
      if (!s.u32(size)) return;
      if (size > s.remaining()) {
        s.fail(DecodeError::LengthOutOfBounds);
        return;
      }
      Code code;
      code.body = {static_cast<std::uint32_t>(s.pos()), size};
      Reader f(bytes_, s.pos(), s.pos() + size, DecodeError::UnexpectedEndOfFunction);
      if (!function_body(f, code)) {
        s.fail(f.failure().error, f.failure().offset);
        return;
      }
      module_.codes.push_back(code);
      s.skip(size);
    }
  }

  bool function_body(Reader& f, Code& code) {
    std::uint32_t runs = 0;
    if (!f.count(runs, 2)) return false;
    code.first_local_run = static_cast<std::uint32_t>(module_.local_runs.size());
    code.local_run_count = runs;
    for (std::uint32_t i = 0; i < runs; ++i) {
      LocalRun run;
      const std::size_t at = f.pos();
      if (!f.u32(run.count) || !valtype(f, run.type)) return false;
      code.local_count += run.count;
      if (code.local_count > std::numeric_limits<std::uint32_t>::max()) {
        return f.fail(DecodeError::TooManyLocals, at);
      }
      module_.local_runs.push_back(run);
    }
    const std::size_t start = f.pos();
    if (!expression(f, nullptr)) return false;
    if (!f.at_end()) return f.fail(DecodeError::SectionSizeMismatch);
    code.instructions = {static_cast<std::uint32_t>(start),
                         static_cast<std::uint32_t>(f.pos() - start)};
    return true;
  }

  // Reads instructions up to the "end" that closes the expression. For a constant expression,
  // `constant` receives what the validator needs to check it.
  bool expression(Reader& f, ConstExpr* constant) {
    const auto& table = opcode_table();
    Immediates imm;
    std::uint64_t depth = 0;
    const std::size_t start = f.pos();
    for (;;) {
      if (f.at_end()) return f.fail(DecodeError::EndOpcodeExpected);
      const std::size_t at = f.pos();
      std::uint32_t op = 0;
      if (!read_opcode(f, op)) return false;
      const OpInfo& info = table[op];
      if (info.imm == Imm::Illegal) return f.fail(DecodeError::IllegalOpcode, at);
      if (!read_immediates(f, info.imm, imm)) return false;
      switch (op) {
        case 0x02:
        case 0x03:
        case 0x04:
          ++depth;
          break;
        case 0x0B:
          if (depth == 0) {
            if (constant)
              constant->range = {static_cast<std::uint32_t>(start),
                                 static_cast<std::uint32_t>(f.pos() - start)};
            return true;
          }
          --depth;
          break;
        case kPrefixFC + 8:
        case kPrefixFC + 9:
          if (!uses_data_index_) data_index_at_ = at;
          uses_data_index_ = true;
          break;
        default:
          break;
      }
      if (constant) note_constant(*constant, op, imm);
    }
  }

  static void note_constant(ConstExpr& expr, std::uint32_t op, const Immediates& imm) {
    const ConstKind kind = const_kind_of(op);
    if (expr.instruction_count++ == 0) {
      expr.kind = kind;
      expr.ref_type = imm.value_type;
      expr.index = imm.index;
      expr.bits[0] = imm.bits[0];
      expr.bits[1] = imm.bits[1];
    } else if (kind == ConstKind::NonConstant) {
      expr.kind = ConstKind::NonConstant;
    }
  }

  bool const_expr(Reader& s, ConstExpr& out) {
    out = ConstExpr{};
    return expression(s, &out);
  }

  void data_section(Reader& s) {
    std::uint32_t count = 0;
    if (!s.count(count, 2)) return;
    module_.datas.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (out_of_time(s, i)) return;
      const std::size_t at = s.pos();
      std::uint32_t flags = 0;
      if (!s.u32(flags)) return;
      DataSegment seg;
      switch (flags) {
        case 0:
          if (!const_expr(s, seg.offset)) return;
          break;
        case 1:
          seg.mode = SegmentMode::Passive;
          break;
        case 2:
          if (!s.u32(seg.memory) || !const_expr(s, seg.offset)) return;
          break;
        default:
          s.fail(DecodeError::MalformedDataSegment, at);
          return;
      }
      std::uint32_t length = 0;
      const std::size_t length_at = s.pos();
      if (!s.u32(length)) return;
      if (length > s.remaining()) {
        s.fail(DecodeError::LengthOutOfBounds, length_at);
        return;
      }
      seg.bytes = {static_cast<std::uint32_t>(s.pos()), length};
      s.skip(length);
      module_.datas.push_back(seg);
    }
  }

  std::span<const std::uint8_t> bytes_;
  DecodeOptions options_;
  Module module_;
  bool uses_data_index_ = false;
  std::size_t data_index_at_ = 0;
};

}  // namespace

std::expected<Module, DecodeFailure> decode(std::span<const std::uint8_t> bytes,
                                            const DecodeOptions& options) {
  return Decoder(bytes, options).run();
}

}  // namespace kelvo_wasm
