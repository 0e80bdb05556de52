// Translation of validated bodies into the interpreter's code: one pass per body, with stack
// heights tracked statically so that every branch knows how many values it keeps and drops.
// Dead code after an unconditional branch is not emitted at all.
#include <algorithm>
#include <optional>

#include "wasm/code.hpp"
#include "wasm/instructions.hpp"
#include "wasm/jit/native.hpp"
#include "wasm/reader.hpp"
#include "wasm/runtime.hpp"

namespace kelvo_wasm {
namespace {

using code::Op;

// Bodies whose frame could never fit a guest stack are refused up front; it also keeps every
// slot index within 32 bits.
constexpr std::uint64_t kMaxFrameSlots = std::uint64_t{1} << 28;

enum class CtrlKind : std::uint8_t { Function, Block, Loop, If, Else };

struct Ctrl {
  CtrlKind kind = CtrlKind::Block;
  bool dead_from_start = false;
  bool unreachable = false;
  std::uint32_t height = 0;  // operand height below the block's parameters
  std::uint32_t params = 0;
  std::uint32_t results = 0;
  std::size_t start = 0;  // a loop's first word
  std::optional<std::size_t> else_fixup;
  std::vector<std::size_t> fixups;  // words that receive the end's position
};

class FunctionCompiler {
 public:
  FunctionCompiler(const CompiledModule& compiled, CompiledFunction& out)
      : m_(compiled.module), bytes_(compiled.bytes), out_(out), table_(opcode_table()) {}

  std::optional<CompileError> run(const Code& body) {
    const FuncType& type = m_.types[out_.type_index];
    Reader r(bytes_, body.instructions.offset, body.instructions.offset + body.instructions.size);
    ctrls_.clear();
    ctrls_.push_back(Ctrl{CtrlKind::Function, false, false, 0, 0, type.result_count, 0, {}, {}});
    start_run(Op::Check);
    Immediates imm;
    while (!ctrls_.empty()) {
      std::uint32_t op = 0;
      read_opcode(r, op);
      const OpInfo& info = table_[op];
      read_immediates(r, info.imm, imm);
      if (op >= kPrefixFD) return CompileError::Unsupported;
      if (ctrls_.back().unreachable && op != 0x02 && op != 0x03 && op != 0x04 && op != 0x05 &&
          op != 0x0B) {
        continue;
      }
      if (!instruction(op, info, imm, r)) return CompileError::Unsupported;
    }
    close_run();
    for (std::size_t pos : targets_) {
      out_.code[pos] = reinterpret_cast<std::uintptr_t>(out_.code.data() + out_.code[pos]);
    }
    return std::nullopt;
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

  void push(std::uint32_t n = 1) { height_ += n; }
  void pop(std::uint32_t n = 1) { height_ -= n; }

  void block_arity(const Immediates& imm, std::uint32_t& params, std::uint32_t& results) const {
    switch (imm.block) {
      case BlockKind::Empty:
        params = results = 0;
        break;
      case BlockKind::Value:
        params = 0;
        results = 1;
        break;
      case BlockKind::Index:
        params = m_.types[imm.index].param_count;
        results = m_.types[imm.index].result_count;
        break;
    }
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
    block_arity(imm, c.params, c.results);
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
    if (kind == CtrlKind::Loop) {
      c.start = out_.code.size();
      start_run(Op::Check);
    } else if (kind == CtrlKind::If) {
      start_run(Op::Fuel);
    }
    ctrls_.push_back(std::move(c));
  }

  void patch(std::size_t pos) { out_.code[pos] = out_.code.size(); }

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
    height_ = c.height + c.params;
    start_run(Op::Fuel);
  }

  void end() {
    forget_last();
    Ctrl c = std::move(ctrls_.back());
    ctrls_.pop_back();
    if (c.dead_from_start) return;
    height_ = c.height + c.results;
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
        push(t.result_count);
        return true;
      }
      case 0x11: {
        const FuncType& t = m_.types[imm.index];
        counted(Op::CallIndirect);
        word(imm.index);
        word(imm.index2);
        pop(1 + t.param_count);
        push(t.result_count);
        return true;
      }
      case 0x1A:
        counted(Op::Drop);
        pop();
        return true;
      case 0x1B:
      case 0x1C:
        counted(Op::Select);
        pop(2);
        return true;
      case 0x20:
        if (last_op_ == Op::LocalGet) {
          fuse(Op::LocalGet2);
        } else {
          counted(Op::LocalGet);
        }
        word(imm.index);
        push();
        return true;
      case 0x21:
        counted(Op::LocalSet);
        word(imm.index);
        pop();
        return true;
      case 0x22:
        counted(Op::LocalTee);
        word(imm.index);
        return true;
      case 0x23:
        counted(Op::GlobalGet);
        word(imm.index);
        push();
        return true;
      case 0x24:
        counted(Op::GlobalSet);
        word(imm.index);
        pop();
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
        push();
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
        push();
        return true;
      case 0xD0:
        counted(Op::Const);
        word(0);
        push();
        return true;
      case 0xD1:
        counted(Op::RefIsNull);
        return true;
      case 0xD2:
        counted(Op::RefFunc);
        word(imm.index);
        push();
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
        push();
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
    if (info.result != kNoType) push();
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
  std::uint32_t height_ = 0;
  std::optional<std::size_t> run_pos_;
  std::size_t last_pos_ = 0;
  Op last_op_ = Op::Count;
  std::size_t prev_pos_ = 0;
  Op prev_op_ = Op::Count;
  std::uint64_t run_cost_ = 0;
};

bool uses_v128(const Module& m) {
  const auto is_v128 = [](ValType t) { return t == ValType::V128; };
  return std::ranges::any_of(m.type_pool, is_v128) ||
         std::ranges::any_of(m.globals,
                             [](const Global& g) { return g.type.type == ValType::V128; }) ||
         std::ranges::any_of(m.local_runs,
                             [](const LocalRun& l) { return l.type == ValType::V128; });
}

}  // namespace

std::expected<std::shared_ptr<const CompiledModule>, CompileError> compile(
    std::span<const std::uint8_t> bytes, Module module, const ValidationInfo& info,
    CompileOptions options) {
  if (uses_v128(module)) return std::unexpected(CompileError::Unsupported);
  auto compiled = std::make_shared<CompiledModule>();
  compiled->bytes.assign(bytes.begin(), bytes.end());
  compiled->module = std::move(module);
  const Module& m = compiled->module;
  compiled->functions.resize(m.codes.size());
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    const FunctionInfo& fi = info.functions[i];
    CompiledFunction& f = compiled->functions[i];
    const FuncType& type = m.types[fi.type_index];
    f.type_index = fi.type_index;
    f.param_count = type.param_count;
    f.result_count = type.result_count;
    f.local_count = fi.local_count;
    f.frame_slots = fi.local_count + fi.max_stack_height;
    if (f.frame_slots > kMaxFrameSlots) return std::unexpected(CompileError::TooLarge);
  }
  if (options.backend == Backend::Native) {
    auto native = native::compile_module(*compiled, info, options.metering);
    if (native) {
      compiled->native = std::move(*native);
      return compiled;
    }
    // What the machine code backend cannot translate, the interpreter runs.
    if (native.error() != CompileError::Unsupported) return std::unexpected(native.error());
  }
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    FunctionCompiler compiler(*compiled, compiled->functions[i]);
    if (auto error = compiler.run(m.codes[i])) return std::unexpected(*error);
  }
  return compiled;
}

}  // namespace kelvo_wasm
