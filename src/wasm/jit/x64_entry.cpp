// Entering x86-64 machine code: the trampoline that sets up its fixed registers and its own
// stack, the fault handler that turns an access past a linear memory's end into a trap, and the
// module compiler.
#include <signal.h>
#include <ucontext.h>

#include <memory>
#include <mutex>

#include "wasm/jit/native.hpp"
#include "wasm/jit/translator.hpp"
#include "wasm/jit/x64_assembler.hpp"

namespace kelvo_wasm {
namespace native {
namespace {

// Machine code runs to a few times the size of the wasm it comes from; a module of tiny
// functions, all prologue and epilogue, to about fourteen.
constexpr std::size_t kCodeBytesPerModuleByte = 16;

using namespace x64;

using EnterFn = bool (*)(Run* run, const void* entry, const std::uint64_t* context,
                         std::uint64_t* frame, std::uint8_t* stack_top);

struct Trampoline {
  ExecutableMemory memory;
  EnterFn enter = nullptr;
  const void* unwind = nullptr;
};

// Saves the C ABI's callee-saved registers, sets up the generated code's fixed registers and
// switches to the native stack; `unwind` is where a trap leaves from, at any depth.
std::unique_ptr<Trampoline> build_trampoline() {
  Assembler a;
  Label unwind;
  Label restore;
  for (Gp r : {rbx, rbp, r12, r13, r14, r15}) a.push(r);
  a.alu(Alu::Sub, true, rsp, 8);
  a.mov(true, rbp, rdi);
  a.store(Width::B8, at(rbp, kRunSavedRsp), rsp);
  a.mov(true, r12, rdx);
  a.mov(true, r13, rcx);
  a.load(Width::B8, false, true, r14, at(rbp, kRunFuel));
  a.load(Width::B8, false, true, r15, at(r12, 8 * ContextLayout::kMemoryBase));
  a.mov(true, rsp, r8);
  a.call(rsi);
  a.store(Width::B8, at(rbp, kRunFuel), r14);
  a.mov_imm(rax, 1);
  a.jmp(restore);
  a.bind(unwind);
  a.store(Width::B8, at(rbp, kRunFuel), r14);
  a.zero(rax);
  a.bind(restore);
  a.load(Width::B8, false, true, rsp, at(rbp, kRunSavedRsp));
  a.alu(Alu::Add, true, rsp, 8);
  for (Gp r : {r15, r14, r13, r12, rbp, rbx}) a.pop(r);
  a.ret();
  auto t = std::make_unique<Trampoline>();
  if (!t->memory.load(a.take_bytes())) return nullptr;
  t->enter = reinterpret_cast<EnterFn>(const_cast<std::uint8_t*>(t->memory.data()));
  t->unwind = t->memory.data() + a.bound_position(unwind);
  return t;
}

const Trampoline* trampoline() {
  static const std::unique_ptr<Trampoline> t = build_trampoline();
  return t.get();
}

// The run machine code is executing on this thread, for the fault handler.
thread_local Run* t_active_run = nullptr;

struct PreviousHandler {
  struct sigaction action {};
};

PreviousHandler& previous_handler() {
  static PreviousHandler previous;
  return previous;
}

void on_fault(int signal_number, siginfo_t* info, void* context) {
  Run* run = t_active_run;
  auto* uc = static_cast<ucontext_t*>(context);
  if (run != nullptr && run->in_host == 0) {
    const auto base = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_R15]);
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (address - base < LinearMemory::kReservedBytes) {
      run->trap = static_cast<std::uint32_t>(Trap::MemoryOutOfBounds);
      uc->uc_mcontext.gregs[REG_RIP] =
          static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(run->unwind));
      return;
    }
  }
  const struct sigaction& previous = previous_handler().action;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal_number, info, context);
  } else if (previous.sa_handler == SIG_IGN) {
    return;
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != nullptr) {
    previous.sa_handler(signal_number);
  } else {
    // The default action: returning re-runs the faulting instruction, which then kills.
    ::signal(signal_number, SIG_DFL);
  }
}

void install_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &on_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &previous_handler().action);
  });
}

class ActiveRun {
 public:
  explicit ActiveRun(Run* run) : previous_(t_active_run) { t_active_run = run; }
  ~ActiveRun() { t_active_run = previous_; }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

 private:
  Run* previous_;
};

}  // namespace

std::expected<std::shared_ptr<const NativeCode>, CompileError> compile_module(
    const CompiledModule& compiled, bool metering, Deadline deadline) {
  static const CpuFeatures cpu = CpuFeatures::detect();
  const Module& m = compiled.module;
  const ContextLayout layout = ContextLayout::of(m);
  Assembler a;
  // Enough for the machine code of most modules, so the buffer is seldom copied as it grows.
  a.reserve(kCodeBytesPerModuleByte * compiled.bytes.size() + 4096);
  ModuleLabels labels;
  labels.entries.assign(m.codes.size(), ModuleLabels::kUnbound);
  // The shared exits come first, so that the functions' jumps to them are encoded at once
  // instead of being recorded for later: a few per function add up in a large module.
  for (int k = 0; k < 16; ++k) {
    a.bind(labels.traps[k]);
    a.store_imm(Width::B4, at(rbp, kRunTrap), k);
    a.jmp(at(rbp, kRunUnwind));
  }
  // r11: the cost of the run that did not fit. Only r11 and the flags change, since the run
  // resumes afterwards.
  a.bind(labels.refill);
  a.push(rax);
  a.load(Width::B8, false, true, rax, at(rbp, kRunEpoch));
  a.load(Width::B8, false, true, rax, at(rax));
  a.alu(Alu::Cmp, true, rax, at(rbp, kRunDeadline));
  a.jcc(kAboveEqual, labels.traps[static_cast<int>(Trap::EpochInterrupt)]);
  a.load(Width::B8, false, true, rax, at(rbp, kRunFuelReserve));
  a.test(true, rax, rax);
  a.jcc(kEqual, labels.traps[static_cast<int>(Trap::OutOfFuel)]);
  a.alu(Alu::Add, true, r11, static_cast<std::int32_t>(kFuelSlice));
  a.alu(Alu::Cmp, true, rax, r11);
  a.cmov(kAbove, true, rax, r11);
  a.alu(Alu::Sub, true, at(rbp, kRunFuelReserve), rax);
  a.alu(Alu::Add, true, r14, rax);
  a.pop(rax);
  a.ret();
  a.bind(labels.trap_from_eax);
  a.alu(Alu::Sub, false, rax, 1);
  a.store(Width::B4, at(rbp, kRunTrap), rax);
  a.jmp(at(rbp, kRunUnwind));

  for (std::uint32_t i = 0; i < m.codes.size(); ++i) {
    if (deadline.passed()) return std::unexpected(CompileError::DeadlineReached);
    if (auto error = translate_function(a, labels, compiled, i, layout, cpu, metering)) {
      return std::unexpected(*error);
    }
  }
  for (const auto& [at, callee] : labels.pending_calls) {
    a.patch32(at, labels.entries[callee] - (at + 4));
  }
  auto code = std::make_shared<NativeCode>();
  if (!code->memory.load(a.take_bytes())) return nullptr;
  code->entries = std::move(labels.entries);
  return code;
}

bool enter(Run& run, const void* entry, const std::uint64_t* context, std::uint64_t* frame,
           std::uint8_t* stack_top) {
  const Trampoline* t = trampoline();
  run.unwind = t->unwind;
  install_fault_handler();
  ActiveRun active(&run);
  return t->enter(&run, entry, context, frame, stack_top);
}

}  // namespace native

bool native_backend_available() { return native::trampoline() != nullptr; }

}  // namespace kelvo_wasm
