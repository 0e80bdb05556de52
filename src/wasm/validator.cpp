#include "wasm/validator.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "wasm/instructions.hpp"
#include "wasm/reader.hpp"

namespace kelvo_wasm {
namespace {

using enum ValidationError;

constexpr ValType kUnknown = kNoType;

// Storage for one-value block types, so every block signature can point at its types.
constexpr ValType kValTypes[] = {ValType::I32,  ValType::I64,     ValType::F32,      ValType::F64,
                                 ValType::V128, ValType::FuncRef, ValType::ExternRef};

const ValType* single(ValType type) {
  for (const ValType& t : kValTypes) {
    if (t == type) return &t;
  }
  return nullptr;
}

struct BlockSig {
  const ValType* params = nullptr;
  std::uint32_t param_count = 0;
  const ValType* results = nullptr;
  std::uint32_t result_count = 0;

  std::span<const ValType> ins() const { return {params, param_count}; }
  std::span<const ValType> outs() const { return {results, result_count}; }
};

enum class FrameKind : std::uint8_t { Function, Block, Loop, If, Else };

struct Frame {
  FrameKind kind;
  bool unreachable;
  std::uint32_t height;
  BlockSig sig;

  std::span<const ValType> label_types() const {
    return kind == FrameKind::Loop ? sig.ins() : sig.outs();
  }
};

class ModuleValidator {
 public:
  ModuleValidator(const Module& module, std::span<const std::uint8_t> bytes, Features features,
                  Deadline deadline)
      : m_(module),
        bytes_(bytes),
        features_(features),
        deadline_(deadline),
        table_(opcode_table()) {}

  std::expected<ValidationInfo, ValidationFailure> run() {
    if (!types() || !imports_and_definitions() || !declared_references() || !globals() ||
        !elements() || !datas() || !start() || !exports()) {
      return std::unexpected(*failure_);
    }
    ValidationInfo info;
    // Reserved, not resized: pages are touched function by function, between deadline checks.
    info.functions.reserve(m_.codes.size());
    for (std::size_t i = 0; i < m_.codes.size(); ++i) {
      const std::uint32_t index = m_.imported_functions + static_cast<std::uint32_t>(i);
      if (deadline_.passed()) {
        fail(ValidationError::DeadlineReached, m_.codes[i].body.offset);
        return std::unexpected(*failure_);
      }
      if (!function(index, m_.codes[i], info.functions.emplace_back())) {
        failure_->function = index;
        return std::unexpected(*failure_);
      }
    }
    return info;
  }

 private:
  // ---- module-level rules ----

  bool fail(ValidationError error, std::size_t offset = 0) {
    if (!failure_) failure_ = ValidationFailure{error, offset};
    return false;
  }

  bool has(Feature f) const { return features_.has(f); }

  bool value_type_allowed(ValType t) const {
    if (t == ValType::V128) return has(Feature::Simd);
    if (is_reftype(t)) return has(Feature::ReferenceTypes);
    return true;
  }

  bool check_limits(const Limits& limits, std::uint64_t bound) {
    if (limits.min > bound || (limits.has_max && limits.max > bound)) {
      return fail(MemorySizeTooLarge);
    }
    if (limits.has_max && limits.min > limits.max) return fail(LimitsMinAboveMax);
    return true;
  }

  bool types() {
    for (const FuncType& type : m_.types) {
      for (ValType t : m_.params(type)) {
        if (!value_type_allowed(t)) return fail(FeatureDisabled);
      }
      for (ValType t : m_.results(type)) {
        if (!value_type_allowed(t)) return fail(FeatureDisabled);
      }
      if (type.result_count > 1 && !has(Feature::MultiValue)) return fail(FeatureDisabled);
    }
    return true;
  }

  bool imports_and_definitions() {
    for (std::uint32_t type : m_.functions) {
      if (type >= m_.types.size()) return fail(UnknownType);
    }
    for (const TableType& table : m_.tables) {
      if (!check_limits(table.limits, 0xFFFFFFFFu)) return false;
      if (table.element == ValType::ExternRef && !has(Feature::ReferenceTypes)) {
        return fail(FeatureDisabled);
      }
    }
    if (m_.tables.size() > 1 && !has(Feature::ReferenceTypes)) return fail(MultipleTables);
    for (const MemoryType& memory : m_.memories) {
      if (!check_limits(memory.limits, kMaxMemoryPages)) return false;
    }
    if (m_.memories.size() > 1) return fail(MultipleMemories);
    for (const Global& global : m_.globals) {
      if (!value_type_allowed(global.type.type)) return fail(FeatureDisabled);
    }
    return true;
  }

  // C.refs: functions that ref.func may name, being referred to outside function bodies.
  bool declared_references() {
    declared_.assign(m_.functions.size(), 0);
    auto declare = [&](ConstKind kind, std::uint32_t index) {
      if (kind == ConstKind::RefFunc && index < declared_.size()) declared_[index] = 1;
    };
    for (const Global& global : m_.globals) declare(global.init.kind, global.init.index);
    for (const ElemItem& item : m_.elem_items) declare(item.kind, item.index);
    for (const Export& ex : m_.exports) {
      if (ex.kind == ExternKind::Func) declare(ConstKind::RefFunc, ex.index);
    }
    return true;
  }

  // Constant expressions see only imported globals.
  bool constant(ConstKind kind, std::uint32_t count, ValType ref_type, std::uint32_t index,
                ValType expected, std::size_t offset) {
    if (kind == ConstKind::NonConstant) return fail(ConstantExpressionRequired, offset);
    if (count != 1) return fail(TypeMismatch, offset);
    ValType actual = kUnknown;
    switch (kind) {
      case ConstKind::I32Const:
        actual = ValType::I32;
        break;
      case ConstKind::I64Const:
        actual = ValType::I64;
        break;
      case ConstKind::F32Const:
        actual = ValType::F32;
        break;
      case ConstKind::F64Const:
        actual = ValType::F64;
        break;
      case ConstKind::V128Const:
        if (!has(Feature::Simd)) return fail(FeatureDisabled, offset);
        actual = ValType::V128;
        break;
      case ConstKind::RefNull:
        if (!has(Feature::ReferenceTypes)) return fail(FeatureDisabled, offset);
        actual = ref_type;
        break;
      case ConstKind::RefFunc:
        if (!has(Feature::ReferenceTypes)) return fail(FeatureDisabled, offset);
        if (index >= m_.functions.size()) return fail(UnknownFunction, offset);
        actual = ValType::FuncRef;
        break;
      case ConstKind::GlobalGet:
        if (index >= m_.imported_globals) return fail(UnknownGlobal, offset);
        if (m_.globals[index].type.is_mutable) return fail(ConstantExpressionRequired, offset);
        actual = m_.globals[index].type.type;
        break;
      case ConstKind::NonConstant:
      case ConstKind::Empty:
        return fail(TypeMismatch, offset);
    }
    return actual == expected || fail(TypeMismatch, offset);
  }

  bool constant(const ConstExpr& expr, ValType expected) {
    return constant(expr.kind, expr.instruction_count, expr.ref_type, expr.index, expected,
                    expr.range.offset);
  }

  bool globals() {
    for (std::size_t i = m_.imported_globals; i < m_.globals.size(); ++i) {
      if (!constant(m_.globals[i].init, m_.globals[i].type.type)) return false;
    }
    return true;
  }

  bool elements() {
    for (const ElemSegment& seg : m_.elems) {
      if (seg.mode != SegmentMode::Active && !has(Feature::BulkMemory)) {
        return fail(FeatureDisabled, seg.offset.range.offset);
      }
      if (!value_type_allowed(seg.type) && seg.type != ValType::FuncRef) {
        return fail(FeatureDisabled);
      }
      if (seg.mode == SegmentMode::Active) {
        if (seg.table >= m_.tables.size()) return fail(UnknownTable, seg.offset.range.offset);
        if (!constant(seg.offset, ValType::I32)) return false;
        if (m_.tables[seg.table].element != seg.type) {
          return fail(TypeMismatch, seg.offset.range.offset);
        }
      }
      for (std::uint32_t k = 0; k < seg.item_count; ++k) {
        const ElemItem& item = m_.elem_items[seg.first_item + k];
        if (item.kind == ConstKind::RefFunc && item.instruction_count == 1) {
          if (item.index >= m_.functions.size()) return fail(UnknownFunction);
          if (seg.type != ValType::FuncRef) return fail(TypeMismatch);
          continue;
        }
        if (!constant(item.kind, item.instruction_count, item.ref_type, item.index, seg.type, 0)) {
          return false;
        }
      }
    }
    return true;
  }

  bool datas() {
    if (m_.data_count && !has(Feature::BulkMemory)) return fail(FeatureDisabled);
    for (const DataSegment& seg : m_.datas) {
      if (seg.mode == SegmentMode::Passive) {
        if (!has(Feature::BulkMemory)) return fail(FeatureDisabled, seg.bytes.offset);
        continue;
      }
      if (seg.memory >= m_.memories.size()) return fail(UnknownMemory, seg.offset.range.offset);
      if (!constant(seg.offset, ValType::I32)) return false;
    }
    return true;
  }

  bool start() {
    if (!m_.start) return true;
    if (*m_.start >= m_.functions.size()) return fail(UnknownFunction);
    const FuncType& type = m_.function_type(*m_.start);
    return (type.param_count == 0 && type.result_count == 0) || fail(InvalidStartFunction);
  }

  bool exports() {
    std::vector<std::string_view> names;
    names.reserve(m_.exports.size());
    for (const Export& ex : m_.exports) {
      std::size_t space = 0;
      ValidationError unknown = UnknownFunction;
      switch (ex.kind) {
        case ExternKind::Func:
          space = m_.functions.size();
          break;
        case ExternKind::Table:
          space = m_.tables.size(), unknown = UnknownTable;
          break;
        case ExternKind::Memory:
          space = m_.memories.size(), unknown = UnknownMemory;
          break;
        case ExternKind::Global:
          space = m_.globals.size(), unknown = UnknownGlobal;
          break;
      }
      if (ex.index >= space) return fail(unknown, ex.name.offset);
      names.push_back(text_of(bytes_, ex.name));
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end() ||
           fail(DuplicateExportName);
  }

  // ---- function bodies ----

  bool fail_at(ValidationError error) { return fail(error, at_); }

  void push(ValType t) {
    vals_.push_back(t);
    if (vals_.size() > max_height_) max_height_ = vals_.size();
  }

  bool pop_any(ValType& actual) {
    const Frame& frame = ctrls_.back();
    if (vals_.size() == frame.height) {
      if (frame.unreachable) {
        actual = kUnknown;
        return true;
      }
      return fail_at(TypeMismatch);
    }
    actual = vals_.back();
    vals_.pop_back();
    return true;
  }

  bool pop(ValType expected) {
    ValType actual = kUnknown;
    if (!pop_any(actual)) return false;
    if (actual != expected && actual != kUnknown && expected != kUnknown) {
      return fail_at(TypeMismatch);
    }
    return true;
  }

  bool pop_all(std::span<const ValType> types) {
    for (std::size_t i = types.size(); i-- > 0;) {
      if (!pop(types[i])) return false;
    }
    return true;
  }

  void push_all(std::span<const ValType> types) {
    for (ValType t : types) push(t);
  }

  void push_ctrl(FrameKind kind, const BlockSig& sig) {
    ctrls_.push_back(Frame{kind, false, static_cast<std::uint32_t>(vals_.size()), sig});
    if (ctrls_.size() > max_depth_) max_depth_ = ctrls_.size();
    push_all(sig.ins());
  }

  bool pop_ctrl(Frame& frame) {
    frame = ctrls_.back();
    if (!pop_all(frame.sig.outs())) return false;
    if (vals_.size() != frame.height) return fail_at(TypeMismatch);
    ctrls_.pop_back();
    return true;
  }

  void set_unreachable() {
    vals_.resize(ctrls_.back().height);
    ctrls_.back().unreachable = true;
  }

  bool block_sig(const Immediates& imm, BlockSig& sig) {
    switch (imm.block) {
      case BlockKind::Empty:
        sig = BlockSig{};
        return true;
      case BlockKind::Value:
        if (!value_type_allowed(imm.value_type)) return fail_at(FeatureDisabled);
        sig = BlockSig{nullptr, 0, single(imm.value_type), 1};
        return true;
      case BlockKind::Index: {
        if (!has(Feature::MultiValue)) return fail_at(FeatureDisabled);
        if (imm.index >= m_.types.size()) return fail_at(UnknownType);
        const FuncType& type = m_.types[imm.index];
        sig = BlockSig{m_.type_pool.data() + type.first, type.param_count,
                       m_.type_pool.data() + type.first + type.param_count, type.result_count};
        return true;
      }
    }
    return fail_at(CodeMismatch);
  }

  bool label(std::uint32_t depth, std::span<const ValType>& types) {
    if (depth >= ctrls_.size()) return fail_at(UnknownLabel);
    types = ctrls_[ctrls_.size() - 1 - depth].label_types();
    return true;
  }

  bool local_type(std::uint32_t index, ValType& out) {
    if (index >= local_total_) return fail_at(UnknownLocal);
    if (local_ranges_.size() <= 8) {
      for (const auto& [end, type] : local_ranges_) {
        if (index < end) {
          out = type;
          return true;
        }
      }
    }
    const auto it = std::upper_bound(
        local_ranges_.begin(), local_ranges_.end(), std::uint64_t{index},
        [](std::uint64_t value, const auto& range) { return value < range.first; });
    out = it->second;
    return true;
  }

  void add_locals(std::uint64_t count, ValType type) {
    if (count == 0) return;
    if (!local_ranges_.empty() && local_ranges_.back().second == type) {
      local_ranges_.back().first += count;
    } else {
      local_ranges_.emplace_back(local_total_ + count, type);
    }
    local_total_ += count;
  }

  bool table_exists(std::uint32_t index) {
    return index < m_.tables.size() || fail_at(UnknownTable);
  }

  bool memory_exists() { return !m_.memories.empty() || fail_at(UnknownMemory); }

  bool function(std::uint32_t index, const Code& code, FunctionInfo& info) {
    const FuncType& type = m_.function_type(index);
    local_ranges_.clear();
    local_total_ = 0;
    for (ValType t : m_.params(type)) add_locals(1, t);
    for (std::uint32_t i = 0; i < code.local_run_count; ++i) {
      const LocalRun& run = m_.local_runs[code.first_local_run + i];
      if (!value_type_allowed(run.type)) return fail(FeatureDisabled, code.body.offset);
      add_locals(run.count, run.type);
    }
    vals_.clear();
    ctrls_.clear();
    max_height_ = 0;
    max_depth_ = 0;
    const ValType* results = m_.type_pool.data() + type.first + type.param_count;
    push_ctrl(FrameKind::Function, BlockSig{nullptr, 0, results, type.result_count});

    Reader r(bytes_, code.instructions.offset, code.instructions.offset + code.instructions.size);
    Immediates imm;
    while (!ctrls_.empty()) {
      at_ = r.pos();
      std::uint32_t op = 0;
      if (!read_opcode(r, op)) return fail_at(CodeMismatch);
      const OpInfo& op_info = table_[op];
      if (!read_immediates(r, op_info.imm, imm)) return fail_at(CodeMismatch);
      if (op_info.feature != 0 && !has(static_cast<Feature>(op_info.feature - 1))) {
        return fail_at(FeatureDisabled);
      }
      if (op_info.typing == Typing::Fixed) {
        if (!fixed(op_info, imm)) return false;
      } else if (!special(op, imm, r)) {
        return false;
      }
    }
    if (!r.at_end()) return fail_at(CodeMismatch);
    info.type_index = m_.functions[index];
    info.local_count = local_total_;
    info.max_stack_height = static_cast<std::uint32_t>(max_height_);
    info.max_control_depth = static_cast<std::uint32_t>(max_depth_);
    return true;
  }

  bool fixed(const OpInfo& op, const Immediates& imm) {
    switch (op.imm) {
      case Imm::MemArgLane:
        if (imm.lane >= op.lanes) return fail_at(InvalidLaneIndex);
        [[fallthrough]];
      case Imm::MemArg:
        if (!memory_exists()) return false;
        if (imm.index > op.align) return fail_at(InvalidAlignment);
        break;
      case Imm::Lane:
        if (imm.lane >= op.lanes) return fail_at(InvalidLaneIndex);
        break;
      case Imm::Shuffle:
        if (!imm.lanes_ok) return fail_at(InvalidLaneIndex);
        break;
      default:
        break;
    }
    for (std::size_t i = op.param_count; i-- > 0;) {
      if (!pop(op.params[i])) return false;
    }
    if (op.result != kNoType) push(op.result);
    return true;
  }

  bool call(const FuncType& type) {
    if (!pop_all(m_.params(type))) return false;
    push_all(m_.results(type));
    return true;
  }

  bool special(std::uint32_t op, const Immediates& imm, Reader& r) {
    std::span<const ValType> types;
    ValType t = kUnknown;
    switch (op) {
      case 0x00:  // unreachable
        set_unreachable();
        return true;
      case 0x02:    // block
      case 0x03:    // loop
      case 0x04: {  // if
        BlockSig sig;
        if (!block_sig(imm, sig)) return false;
        if (op == 0x04 && !pop(ValType::I32)) return false;
        if (!pop_all(sig.ins())) return false;
        const FrameKind kind =
            op == 0x02 ? FrameKind::Block : (op == 0x03 ? FrameKind::Loop : FrameKind::If);
        push_ctrl(kind, sig);
        return true;
      }
      case 0x05: {  // else
        if (ctrls_.back().kind != FrameKind::If) return fail_at(ElseWithoutIf);
        Frame frame{};
        if (!pop_ctrl(frame)) return false;
        push_ctrl(FrameKind::Else, frame.sig);
        return true;
      }
      case 0x0B: {  // end
        Frame frame{};
        if (!pop_ctrl(frame)) return false;
        if (frame.kind == FrameKind::If && !std::ranges::equal(frame.sig.ins(), frame.sig.outs())) {
          return fail_at(TypeMismatch);
        }
        push_all(frame.sig.outs());
        return true;
      }
      case 0x0C:  // br
        if (!label(imm.index, types) || !pop_all(types)) return false;
        set_unreachable();
        return true;
      case 0x0D:  // br_if
        if (!label(imm.index, types) || !pop(ValType::I32) || !pop_all(types)) return false;
        push_all(types);
        return true;
      case 0x0E:
        return br_table(imm, r);
      case 0x0F:  // return
        if (!pop_all(ctrls_.front().sig.outs())) return false;
        set_unreachable();
        return true;
      case 0x10:  // call
        if (imm.index >= m_.functions.size()) return fail_at(UnknownFunction);
        return call(m_.function_type(imm.index));
      case 0x11:  // call_indirect
        if (!table_exists(imm.index2)) return false;
        if (imm.index2 != 0 && !has(Feature::ReferenceTypes)) return fail_at(FeatureDisabled);
        if (m_.tables[imm.index2].element != ValType::FuncRef) return fail_at(TypeMismatch);
        if (imm.index >= m_.types.size()) return fail_at(UnknownType);
        return pop(ValType::I32) && call(m_.types[imm.index]);
      case 0x1A:  // drop
        return pop_any(t);
      case 0x1B: {  // select
        ValType first = kUnknown;
        ValType second = kUnknown;
        if (!pop(ValType::I32) || !pop_any(first) || !pop_any(second)) return false;
        const bool numeric_or_vector = [](ValType a, ValType b) {
          return (!is_reftype(a) && !is_reftype(b));
        }(first, second);
        if (!numeric_or_vector) return fail_at(TypeMismatch);
        if (first != second && first != kUnknown && second != kUnknown) {
          return fail_at(TypeMismatch);
        }
        push(first == kUnknown ? second : first);
        return true;
      }
      case 0x1C:  // select t
        if (imm.index != 1) return fail_at(InvalidResultArity);
        t = imm.value_type;
        if (!value_type_allowed(t)) return fail_at(FeatureDisabled);
        if (!pop(ValType::I32) || !pop(t) || !pop(t)) return false;
        push(t);
        return true;
      case 0x20:  // local.get
        if (!local_type(imm.index, t)) return false;
        push(t);
        return true;
      case 0x21:  // local.set
        return local_type(imm.index, t) && pop(t);
      case 0x22:  // local.tee
        if (!local_type(imm.index, t) || !pop(t)) return false;
        push(t);
        return true;
      case 0x23:  // global.get
        if (imm.index >= m_.globals.size()) return fail_at(UnknownGlobal);
        push(m_.globals[imm.index].type.type);
        return true;
      case 0x24:  // global.set
        if (imm.index >= m_.globals.size()) return fail_at(UnknownGlobal);
        if (!m_.globals[imm.index].type.is_mutable) return fail_at(GlobalIsImmutable);
        return pop(m_.globals[imm.index].type.type);
      case 0x25:  // table.get
        if (!table_exists(imm.index) || !pop(ValType::I32)) return false;
        push(m_.tables[imm.index].element);
        return true;
      case 0x26:  // table.set
        return table_exists(imm.index) && pop(m_.tables[imm.index].element) && pop(ValType::I32);
      case 0x3F:  // memory.size
        if (!memory_exists()) return false;
        push(ValType::I32);
        return true;
      case 0x40:  // memory.grow
        if (!memory_exists() || !pop(ValType::I32)) return false;
        push(ValType::I32);
        return true;
      case 0xD0:  // ref.null
        push(imm.value_type);
        return true;
      case 0xD1:  // ref.is_null
        if (!pop_any(t)) return false;
        if (t != kUnknown && !is_reftype(t)) return fail_at(TypeMismatch);
        push(ValType::I32);
        return true;
      case 0xD2:  // ref.func
        if (imm.index >= m_.functions.size()) return fail_at(UnknownFunction);
        if (!declared_[imm.index]) return fail_at(UndeclaredFunctionReference);
        push(ValType::FuncRef);
        return true;
      case kPrefixFC + 8:  // memory.init
        if (!memory_exists()) return false;
        if (!m_.data_count || imm.index >= *m_.data_count) return fail_at(UnknownDataSegment);
        return pop(ValType::I32) && pop(ValType::I32) && pop(ValType::I32);
      case kPrefixFC + 9:  // data.drop
        if (!m_.data_count || imm.index >= *m_.data_count) return fail_at(UnknownDataSegment);
        return true;
      case kPrefixFC + 10:  // memory.copy
      case kPrefixFC + 11:  // memory.fill
        if (!memory_exists()) return false;
        return pop(ValType::I32) && pop(ValType::I32) && pop(ValType::I32);
      case kPrefixFC + 12:  // table.init elem table
        if (!table_exists(imm.index2)) return false;
        if (imm.index >= m_.elems.size()) return fail_at(UnknownElemSegment);
        if (m_.elems[imm.index].type != m_.tables[imm.index2].element) {
          return fail_at(TypeMismatch);
        }
        return pop(ValType::I32) && pop(ValType::I32) && pop(ValType::I32);
      case kPrefixFC + 13:  // elem.drop
        return imm.index < m_.elems.size() || fail_at(UnknownElemSegment);
      case kPrefixFC + 14:  // table.copy destination source
        if (!table_exists(imm.index) || !table_exists(imm.index2)) return false;
        if (m_.tables[imm.index].element != m_.tables[imm.index2].element) {
          return fail_at(TypeMismatch);
        }
        return pop(ValType::I32) && pop(ValType::I32) && pop(ValType::I32);
      case kPrefixFC + 15:  // table.grow
        if (!table_exists(imm.index) || !pop(ValType::I32) || !pop(m_.tables[imm.index].element)) {
          return false;
        }
        push(ValType::I32);
        return true;
      case kPrefixFC + 16:  // table.size
        if (!table_exists(imm.index)) return false;
        push(ValType::I32);
        return true;
      case kPrefixFC + 17:  // table.fill
        return table_exists(imm.index) && pop(ValType::I32) && pop(m_.tables[imm.index].element) &&
               pop(ValType::I32);
      default:
        return fail_at(CodeMismatch);
    }
  }

  bool br_table(const Immediates& imm, Reader& r) {
    if (!pop(ValType::I32)) return false;
    std::span<const ValType> fallback;
    if (!label(imm.index2, fallback)) return false;
    const std::size_t arity = fallback.size();
    Reader targets(bytes_, imm.targets_pos, r.pos());
    for (std::uint32_t i = 0; i < imm.index; ++i) {
      std::uint32_t depth = 0;
      std::span<const ValType> types;
      if (!targets.u32(depth)) return fail_at(CodeMismatch);
      if (!label(depth, types)) return false;
      if (types.size() != arity) return fail_at(TypeMismatch);
      // Pop and push back what was popped, so that unknown operands stay unknown.
      scratch_.clear();
      for (std::size_t k = types.size(); k-- > 0;) {
        ValType actual = kUnknown;
        if (!pop_any(actual)) return false;
        if (actual != types[k] && actual != kUnknown) return fail_at(TypeMismatch);
        scratch_.push_back(actual);
      }
      for (std::size_t k = scratch_.size(); k-- > 0;) push(scratch_[k]);
    }
    if (!pop_all(fallback)) return false;
    set_unreachable();
    return true;
  }

  const Module& m_;
  std::span<const std::uint8_t> bytes_;
  Features features_;
  Deadline deadline_;
  const std::array<OpInfo, kOpcodeCount>& table_;
  std::optional<ValidationFailure> failure_;
  std::vector<std::uint8_t> declared_;

  // Per-function state, reused from one function to the next.
  std::vector<ValType> vals_;
  std::vector<Frame> ctrls_;
  std::vector<ValType> scratch_;
  std::vector<std::pair<std::uint64_t, ValType>> local_ranges_;  // (end index, type)
  std::uint64_t local_total_ = 0;
  std::size_t max_height_ = 0;
  std::size_t max_depth_ = 0;
  std::size_t at_ = 0;
};

}  // namespace

std::expected<ValidationInfo, ValidationFailure> Validator::validate(
    const Module& module, std::span<const std::uint8_t> bytes, Deadline deadline) const {
  return ModuleValidator(module, bytes, features_, deadline).run();
}

}  // namespace kelvo_wasm
