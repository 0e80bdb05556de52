// Translation of validated bodies into the interpreter's code: one pass per body, with stack
// heights tracked statically so that every branch knows how many slots it keeps and drops.
// Heights, frames and local indices count 64-bit slots, a v128 taking two; the compiler keeps
// the width of each operand-stack value for the instructions whose width is not in their
// opcode (drop, select, locals, globals, blocks). Dead code after an unconditional branch is
// not emitted at all.
#include <algorithm>
#include <optional>

#include "wasm/code.hpp"
#include "wasm/instructions.hpp"
#include "wasm/jit/native.hpp"
#include "wasm/local_slots.hpp"
#include "wasm/reader.hpp"
#include "wasm/runtime.hpp"
#include "wasm/simd.hpp"

namespace kelvo_wasm {
namespace {

using code::Op;

enum class CtrlKind : std::uint8_t { Function, Block, Loop, If, Else };

// A block's type as its immediate gives it.
struct BlockSig {
  BlockKind kind = BlockKind::Empty;
  ValType value = kNoType;       // BlockKind::Value
  std::uint32_t type_index = 0;  // BlockKind::Index
};

struct Ctrl {
  CtrlKind kind = CtrlKind::Block;
  bool dead_from_start = false;
  bool unreachable = false;
  BlockSig sig;
  std::uint32_t height = 0;  // operand slots below the block's parameters
  std::uint32_t depth = 0;   // operand values below the block's parameters
  std::uint32_t params = 0;  // slots
  std::uint32_t results = 0;
  std::size_t start = 0;  // a loop's first word
  std::optional<std::size_t> else_fixup;
  std::vector<std::size_t> fixups;  // words that receive the end's position
};

class FunctionCompiler {
 public:
  FunctionCompiler(const CompiledModule& compiled, CompiledFunction& out)
      : m_(compiled.module), bytes_(compiled.bytes), out_(out), table_(opcode_table()) {}

  // Fills the function's code and its slot counts.
  void run(const Code& body) {
    const FuncType& type = m_.types[out_.type_index];
    locals_.emplace(m_, type, body);
    Reader r(bytes_, body.instructions.offset, body.instructions.offset + body.instructions.size);
    ctrls_.clear();
    Ctrl function;
    function.kind = CtrlKind::Function;
    function.sig = BlockSig{BlockKind::Index, kNoType, out_.type_index};
    function.results = out_.result_count;
    ctrls_.push_back(std::move(function));
    start_run(Op::Check);
    Immediates imm;
    while (!ctrls_.empty()) {
      std::uint32_t op = 0;
      read_opcode(r, op);
      const OpInfo& info = table_[op];
      read_immediates(r, info.imm, imm);
      if (ctrls_.back().unreachable && op != 0x02 && op != 0x03 && op != 0x04 && op != 0x05 &&
          op != 0x0B) {
        continue;
      }
      // A validated body holds no other instruction; should one appear, it traps when reached.
      if (!instruction(op, info, imm, r)) counted(Op::Unsupported);
    }
    close_run();
    for (std::size_t pos : targets_) {
      out_.code[pos] = reinterpret_cast<std::uintptr_t>(out_.code.data() + out_.code[pos]);
    }
    out_.frame_slots = out_.local_count + max_height_;
  }

 private:
  void emit(Op op) { out_.code.push_back(code::handler_word(op)); }
  void word(std::uint64_t value) { out_.code.push_back(value); }
  std::size_t placeholder() {
    targets_.push_back(out_.code.size());
    out_.code.push_back(0);
    return out_.code.size() - 1;
  }
  void target(std::size_t position) {
    targets_.push_back(out_.code.size());
    out_.code.push_back(position);
  }
  void counted(Op op) {
    prev_pos_ = last_pos_;
    prev_op_ = last_op_;
    last_pos_ = out_.code.size();
    last_op_ = op;
    emit(op);
    ++run_cost_;
  }

  // Fusing rewrites the previous instruction into one that also does the current one. Labels
  // forget the previous instruction, so a branch target never falls inside a fused pair.
  void forget_last() { last_op_ = prev_op_ = Op::Count; }
  void fuse(Op fused) {
    out_.code[last_pos_] = code::handler_word(fused);
    last_op_ = fused;
    ++run_cost_;
  }

  // A straight-line run starts with its fuel charge, patched once the run ends.
  void start_run(Op op) {
    forget_last();
    close_run();
    emit(op);
    run_pos_ = out_.code.size();
    word(0);
    run_cost_ = 0;
  }
  void close_run() {
    if (run_pos_) out_.code[*run_pos_] = run_cost_;
    run_pos_.reset();
  }

  void push(ValType type) {
    const auto width = static_cast<std::uint8_t>(slot_count(type));
    widths_.push_back(width);
    height_ += width;
    max_height_ = std::max<std::uint64_t>(max_height_, height_);
  }
  void push(std::span<const ValType> types) {
    for (ValType t : types) push(t);
  }
  // Pops one value and tells its width in slots.
  std::uint32_t pop() {
    const std::uint32_t width = widths_.back();
    widths_.pop_back();
    height_ -= width;
    return width;
  }
  void pop(std::uint32_t values) {
    for (std::uint32_t i = 0; i < values; ++i) pop();
  }

  std::span<const ValType> params(const BlockSig& sig) const {
    if (sig.kind != BlockKind::Index) return {};
    return m_.params(m_.types[sig.type_index]);
  }
  std::span<const ValType> results(const BlockSig& sig) const {
    switch (sig.kind) {
      case BlockKind::Empty:
        break;
      case BlockKind::Value:
        return {&sig.value, 1};
      case BlockKind::Index:
        return m_.results(m_.types[sig.type_index]);
    }
    return {};
  }

  Ctrl& label(std::uint32_t depth) { return ctrls_[ctrls_.size() - 1 - depth]; }
  static std::uint32_t arity(const Ctrl& c) {
    return c.kind == CtrlKind::Loop ? c.params : c.results;
  }
  void label_target(Ctrl& c) {
    if (c.kind == CtrlKind::Loop) {
      target(c.start);
    } else {
      c.fixups.push_back(placeholder());
    }
  }

  void branch(std::uint32_t depth, Op plain, Op with_drop) {
    Ctrl& c = label(depth);
    const std::uint32_t keep = arity(c);
    const std::uint32_t drop = height_ - c.height - keep;
    if (plain == Op::BrIf && drop == 0 && fuse_branch()) {
      label_target(c);
      return;
    }
    counted(drop == 0 ? plain : with_drop);
    label_target(c);
    if (drop != 0) {
      word(keep);
      word(drop);
    }
  }

  bool fuse_branch() {
    if (last_op_ == Op::I32Eqz) {
      fuse(Op::BrUnless);
      return true;
    }
    const auto last = static_cast<std::uint32_t>(last_op_);
    if (last < static_cast<std::uint32_t>(Op::I32Eq) ||
        last > static_cast<std::uint32_t>(Op::I32GeU)) {
      return false;
    }
    fuse(static_cast<Op>(static_cast<std::uint32_t>(Op::BrIfI32Eq) + last -
                         static_cast<std::uint32_t>(Op::I32Eq)));
    return true;
  }

  // An operator that takes its constant operand as an immediate.
  bool fuse_constant(Op op) {
    if (last_op_ != Op::Const) return false;
    std::uint64_t& constant = out_.code[last_pos_ + 1];
    switch (op) {
      case Op::I32Sub:
        constant = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(constant));
        [[fallthrough]];
      case Op::I32Add:
        if (prev_op_ == Op::LocalGet && prev_pos_ + 2 == last_pos_) {
          // local.get, i32.const, i32.add: the constant's handler word goes.
          out_.code.erase(out_.code.begin() + static_cast<std::ptrdiff_t>(last_pos_));
          last_pos_ = prev_pos_;
          prev_op_ = Op::Count;
          fuse(Op::LocalGetAddImm);
          return true;
        }
        fuse(Op::I32AddImm);
        return true;
      case Op::I32And:
        fuse(Op::I32AndImm);
        return true;
      case Op::I32Shl:
        fuse(Op::I32ShlImm);
        return true;
      case Op::I32ShrU:
        fuse(Op::I32ShrUImm);
        return true;
      default:
        return false;
    }
  }

  void enter_block(CtrlKind kind, const Immediates& imm) {
    Ctrl c;
    c.kind = kind;
    c.sig = BlockSig{imm.block, imm.value_type, imm.index};
    c.params = slot_count(params(c.sig));
    c.results = slot_count(results(c.sig));
    if (ctrls_.back().unreachable) {
      c.dead_from_start = c.unreachable = true;
      ctrls_.push_back(std::move(c));
      return;
    }
    if (kind == CtrlKind::If) {
      pop();
      counted(Op::BrUnless);
      c.else_fixup = placeholder();
    }
    c.height = height_ - c.params;
    c.depth = static_cast<std::uint32_t>(widths_.size() - params(c.sig).size());
    if (kind == CtrlKind::Loop) {
      c.start = out_.code.size();
      start_run(Op::Check);
    } else if (kind == CtrlKind::If) {
      start_run(Op::Fuel);
    }
    ctrls_.push_back(std::move(c));
  }

  void patch(std::size_t pos) { out_.code[pos] = out_.code.size(); }

  // The operand stack as a block leaves it: what lay below it, then `top`.
  void restore(const Ctrl& c, std::span<const ValType> top) {
    widths_.resize(c.depth);
    height_ = c.height;
    push(top);
  }

  void else_() {
    forget_last();
    Ctrl& c = ctrls_.back();
    if (c.dead_from_start) return;
    if (!c.unreachable) {
      emit(Op::Br);
      c.fixups.push_back(placeholder());
    }
    patch(*c.else_fixup);
    c.else_fixup.reset();
    c.kind = CtrlKind::Else;
    c.unreachable = false;
    restore(c, params(c.sig));
    start_run(Op::Fuel);
  }

  void end() {
    forget_last();
    Ctrl c = std::move(ctrls_.back());
    ctrls_.pop_back();
    if (c.dead_from_start) return;
    restore(c, results(c.sig));
    const bool joined = !c.fixups.empty() || c.else_fixup.has_value();
    if (c.else_fixup) patch(*c.else_fixup);
    for (std::size_t pos : c.fixups) patch(pos);
    if (c.kind == CtrlKind::Function) {
      emit(Op::Return);
      word(c.results);
    } else if (joined) {
      start_run(Op::Fuel);
    }
  }

  bool instruction(std::uint32_t op, const OpInfo& info, const Immediates& imm, Reader& r) {
    switch (op) {
      case 0x00:
        counted(Op::Unreachable);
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
        branch(imm.index, Op::Br, Op::BrDrop);
        ctrls_.back().unreachable = true;
        return true;
      case 0x0D:
        pop();
        branch(imm.index, Op::BrIf, Op::BrIfDrop);
        return true;
      case 0x0E:
        br_table(imm, r);
        ctrls_.back().unreachable = true;
        return true;
      case 0x0F:
        counted(Op::Return);
        word(ctrls_.front().results);
        ctrls_.back().unreachable = true;
        return true;
      case 0x10: {
        const FuncType& t = m_.function_type(imm.index);
        counted(Op::Call);
        word(imm.index);
        pop(t.param_count);
        push(m_.results(t));
        return true;
      }
      case 0x11: {
        const FuncType& t = m_.types[imm.index];
        counted(Op::CallIndirect);
        word(imm.index);
        word(imm.index2);
        pop(1 + t.param_count);
        push(m_.results(t));
        return true;
      }
      case 0x1A:
        counted(pop() == 2 ? Op::DropV128 : Op::Drop);
        return true;
      case 0x1B:
      case 0x1C:
        pop(2);  // the condition and the second value; the first takes the result's place
        counted(widths_.back() == 2 ? Op::SelectV128 : Op::Select);
        return true;
      case 0x20: {
        const LocalSlots::Local l = (*locals_)[imm.index];
        if (l.type == ValType::V128) {
          counted(Op::LocalGetV128);
        } else if (last_op_ == Op::LocalGet) {
          fuse(Op::LocalGet2);
        } else {
          counted(Op::LocalGet);
        }
        word(l.slot);
        push(l.type);
        return true;
      }
      case 0x21: {
        const LocalSlots::Local l = (*locals_)[imm.index];
        counted(l.type == ValType::V128 ? Op::LocalSetV128 : Op::LocalSet);
        word(l.slot);
        pop();
        return true;
      }
      case 0x22: {
        const LocalSlots::Local l = (*locals_)[imm.index];
        counted(l.type == ValType::V128 ? Op::LocalTeeV128 : Op::LocalTee);
        word(l.slot);
        return true;
      }
      case 0x23: {
        const ValType t = m_.globals[imm.index].type.type;
        counted(slot_count(t) == 2 ? Op::GlobalGetV128 : Op::GlobalGet);
        word(imm.index);
        push(t);
        return true;
      }
      case 0x24:
        counted(pop() == 2 ? Op::GlobalSetV128 : Op::GlobalSet);
        word(imm.index);
        return true;
      case 0x25:
        counted(Op::TableGet);
        word(imm.index);
        return true;
      case 0x26:
        counted(Op::TableSet);
        word(imm.index);
        pop(2);
        return true;
      case 0x3F:
        counted(Op::MemorySize);
        push(ValType::I32);
        return true;
      case 0x40:
        counted(Op::MemoryGrow);
        return true;
      case 0x41:
      case 0x42:
      case 0x43:
      case 0x44:
        counted(Op::Const);
        word(imm.bits[0]);
        push(info.result);
        return true;
      case 0xD0:
        counted(Op::Const);
        word(0);
        push(imm.value_type);
        return true;
      case 0xD1:
        counted(Op::RefIsNull);
        return true;
      case 0xD2:
        counted(Op::RefFunc);
        word(imm.index);
        push(ValType::FuncRef);
        return true;
      case kPrefixFC + 8:
        counted(Op::MemoryInit);
        word(imm.index);
        pop(3);
        return true;
      case kPrefixFC + 9:
        counted(Op::DataDrop);
        word(imm.index);
        return true;
      case kPrefixFC + 10:
        counted(Op::MemoryCopy);
        pop(3);
        return true;
      case kPrefixFC + 11:
        counted(Op::MemoryFill);
        pop(3);
        return true;
      case kPrefixFC + 12:
        counted(Op::TableInit);
        word(imm.index);
        word(imm.index2);
        pop(3);
        return true;
      case kPrefixFC + 13:
        counted(Op::ElemDrop);
        word(imm.index);
        return true;
      case kPrefixFC + 14:
        counted(Op::TableCopy);
        word(imm.index);
        word(imm.index2);
        pop(3);
        return true;
      case kPrefixFC + 15:
        counted(Op::TableGrow);
        word(imm.index);
        pop();
        return true;
      case kPrefixFC + 16:
        counted(Op::TableSize);
        word(imm.index);
        push(ValType::I32);
        return true;
      case kPrefixFC + 17:
        counted(Op::TableFill);
        word(imm.index);
        pop(3);
        return true;
      default:
        break;
    }
    Op mapped;
    if (op >= 0x28 && op <= 0x3E) {
      mapped = static_cast<Op>(static_cast<std::uint32_t>(Op::I32Load) + (op - 0x28));
    } else if (op >= 0x45 && op <= 0xC4) {
      mapped = static_cast<Op>(static_cast<std::uint32_t>(Op::I32Eqz) + (op - 0x45));
    } else if (op >= kPrefixFC && op <= kPrefixFC + 7) {
      mapped = static_cast<Op>(static_cast<std::uint32_t>(Op::I32TruncSatF32S) + (op - kPrefixFC));
    } else if (op >= kPrefixFD) {
      return vector_instruction(op - kPrefixFD, info, imm, r);
    } else {
      return false;
    }
    if (mapped == Op::I32Load && last_op_ == Op::LocalGet) {
      fuse(Op::I32LoadLocal);
    } else if (!fuse_constant(mapped)) {
      counted(mapped);
    }
    if (info.imm == Imm::MemArg) word(imm.index2);
    pop(info.param_count);
    if (info.result != kNoType) push(info.result);
    return true;
  }

  bool vector_instruction(std::uint32_t sub, const OpInfo& info, const Immediates& imm,
                          const Reader& r) {
    const simd::Operation& operation = simd::operation(sub);
    switch (operation.kind) {
      case simd::Kind::Unassigned:
        return false;
      case simd::Kind::Const:
        counted(Op::SimdConst);
        word(imm.bits[0]);
        word(imm.bits[1]);
        break;
      case simd::Kind::Pure:
        counted(Op::SimdPure);
        word(reinterpret_cast<std::uintptr_t>(operation.pure));
        word(operation.operand_slots);
        word(operation.result_slots);
        word(operation.immediate_words);
        if (info.imm == Imm::Lane) {
          word(imm.lane);
        } else if (info.imm == Imm::Shuffle) {
          // The immediates keep no lane bytes; they are the 16 bytes just read.
          const std::span<const std::uint8_t> lanes = bytes_.subspan(r.pos() - 16, 16);
          for (std::size_t half = 0; half < 2; ++half) {
            std::uint64_t packed = 0;
            for (std::size_t i = 0; i < 8; ++i) {
              packed |= std::uint64_t{lanes[8 * half + i]} << (8 * i);
            }
            word(packed);
          }
        }
        break;
      case simd::Kind::Memory:
        counted(Op::SimdMemory);
        word(reinterpret_cast<std::uintptr_t>(operation.memory));
        word(imm.index2);
        word(info.imm == Imm::MemArgLane ? imm.lane : 0);
        word(operation.operand_slots);
        word(operation.result_slots);
        break;
    }
    pop(info.param_count);
    if (info.result != kNoType) push(info.result);
    return true;
  }

  void br_table(const Immediates& imm, Reader& r) {
    pop();
    const std::uint32_t count = imm.index;
    const std::uint32_t keep = arity(label(imm.index2));
    counted(Op::BrTable);
    word(count);
    word(keep);
    Reader targets(bytes_, imm.targets_pos, r.pos());
    for (std::uint32_t i = 0; i <= count; ++i) {
      std::uint32_t depth = imm.index2;
      if (i < count) targets.u32(depth);
      Ctrl& c = label(depth);
      label_target(c);
      word(height_ - c.height - keep);
    }
  }

  const Module& m_;
  std::span<const std::uint8_t> bytes_;
  CompiledFunction& out_;
  const std::array<OpInfo, kOpcodeCount>& table_;
  std::vector<Ctrl> ctrls_;
  std::vector<std::size_t> targets_;
  std::optional<LocalSlots> locals_;
  std::vector<std::uint8_t> widths_;  // of each operand-stack value, in slots
  std::uint32_t height_ = 0;          // operand-stack slots
  std::uint64_t max_height_ = 0;
  std::optional<std::size_t> run_pos_;
  std::size_t last_pos_ = 0;
  Op last_op_ = Op::Count;
  std::size_t prev_pos_ = 0;
  Op prev_op_ = Op::Count;
  std::uint64_t run_cost_ = 0;
};

}  // namespace

std::expected<std::shared_ptr<const CompiledModule>, CompileError> compile(
    std::span<const std::uint8_t> bytes, Module module, const ValidationInfo& info,
    CompileOptions options) {
  auto compiled = std::make_shared<CompiledModule>();
  compiled->bytes.assign(bytes.begin(), bytes.end());
  compiled->module = std::move(module);
  const Module& m = compiled->module;
  // Reserved, not resized: pages are touched function by function, between deadline checks.
  compiled->functions.reserve(m.codes.size());
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    if (i % 4096 == 0 && options.deadline.passed()) {
      return std::unexpected(CompileError::DeadlineReached);
    }
    const FunctionInfo& fi = info.functions[i];
    CompiledFunction& f = compiled->functions.emplace_back();
    f.type_index = fi.type_index;
    // A slot per local and per operand value is the least a frame takes.
    if (fi.local_count + fi.max_stack_height > kMaxFrameSlots) {
      return std::unexpected(CompileError::TooLarge);
    }
    const FuncType& type = m.types[fi.type_index];
    f.param_count = slot_count(m.params(type));
    f.result_count = slot_count(m.results(type));
    f.local_count = LocalSlots(m, type, m.codes[i]).slots();
  }
  if (options.backend == Backend::Native) {
    auto native = native::compile_module(*compiled, options.metering, options.deadline);
    if (!native) return std::unexpected(native.error());
    // Without machine code for this processor (or memory to hold it), the interpreter runs.
    if (*native) {
      compiled->native = std::move(*native);
      return compiled;
    }
  }
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    if (options.deadline.passed()) return std::unexpected(CompileError::DeadlineReached);
    CompiledFunction& f = compiled->functions[i];
    FunctionCompiler compiler(*compiled, f);
    compiler.run(m.codes[i]);
    if (f.frame_slots > kMaxFrameSlots) return std::unexpected(CompileError::TooLarge);
  }
  return compiled;
}

}  // namespace kelvo_wasm
