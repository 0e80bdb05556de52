#pragma once

// Translation of validated function bodies into x86-64 machine code, one pass per body.
//
// Register conventions inside generated code:
//   rbp  the run record (native::Run)         r12  the instance's native context
//   r13  the frame: first slot of the values   r14  fuel left (signed)
//   r15  linear memory 0's base                rsp  the native stack (16-byte aligned in bodies)
//   r11, xmm15  scratch, never holding a value across an emitted instruction
// Everything else holds operands or pinned locals and is clobbered by calls. A frame's slots are
// the parameters, the declared locals, then one slot per operand-stack value (two for a v128),
// all at fixed offsets from r13; a callee's frame starts at its caller's first argument slot.

#include <cstdint>
#include <utility>
#include <vector>

#include "wasm/jit/native.hpp"
#include "wasm/jit/x64_assembler.hpp"

namespace kelvo_wasm::native {

struct CpuFeatures {
  bool popcnt = false;
  bool lzcnt = false;
  bool tzcnt = false;
  bool sse41 = false;

  static CpuFeatures detect();
};

// Shared by every function of one module: its entry labels and the out-of-line trap code.
struct ModuleLabels {
  static constexpr std::uint32_t kUnbound = UINT32_MAX;
  // Entry of each defined function once emitted, and the calls emitted before their callee:
  // where the call's rel32 is and the callee. Lighter than a Label per function, which matters
  // to modules of millions of functions.
  std::vector<std::uint32_t> entries;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pending_calls;
  x64::Label traps[16];               // per Trap
  x64::Label trap_from_eax;           // eax holds 1 + a Trap
  x64::Label refill;                  // takes the next fuel slice; r11 holds the cost wanted
};

std::optional<CompileError> translate_function(x64::Assembler& a, ModuleLabels& labels,
                                               const CompiledModule& compiled, std::uint32_t index,
                                               const ContextLayout& layout, const CpuFeatures& cpu,
                                               bool metering);

}  // namespace kelvo_wasm::native
