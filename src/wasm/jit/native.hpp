#pragma once

// What the native backend's pieces share: the run record that machine code reaches through rbp,
// the word layout of an instance's native context (r12), and the helpers machine code calls.
// Internal to the runtime.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wasm/module.hpp"
#include "wasm/runtime.hpp"

namespace kelvo_wasm {

class ExecutableMemory {
 public:
  ExecutableMemory() = default;
  ~ExecutableMemory();
  ExecutableMemory(const ExecutableMemory&) = delete;
  ExecutableMemory& operator=(const ExecutableMemory&) = delete;

  // Copies the code into fresh pages and makes them executable and read-only. The pages of
  // `code` are given back as they are copied (its contents are lost), so that the code of a
  // large module is never held twice.
  bool load(std::vector<std::uint8_t> code);
  const std::uint8_t* data() const { return base_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
};

struct NativeCode {
  ExecutableMemory memory;
  std::vector<std::uint32_t> entries;  // offset of each defined function's entry
};

// Machine code's own call stack: a guard page below, so nothing past it is ever touched.
struct NativeStack {
  static constexpr std::size_t kBytes = std::size_t{8} << 20;
  // Guest frames may use this much of it; the rest is for the helpers and host functions they
  // call.
  static constexpr std::size_t kGuestBytes = std::size_t{1} << 20;

  NativeStack();
  ~NativeStack();
  NativeStack(const NativeStack&) = delete;
  NativeStack& operator=(const NativeStack&) = delete;

  bool ok() const { return base_ != nullptr; }
  std::uint8_t* top() const { return base_ + kGuardBytes + kBytes; }

 private:
  static constexpr std::size_t kGuardBytes = 65536;
  std::uint8_t* base_ = nullptr;
};

namespace native {

// One call into machine code; rbp points here for its whole duration.
struct Run {
  std::uint64_t saved_rsp = 0;
  const void* unwind = nullptr;
  const std::atomic<std::uint64_t>* epoch = nullptr;
  std::uint64_t deadline = 0;
  const std::uint64_t* value_end = nullptr;    // a frame's slots must end at or below
  const std::uint8_t* native_limit = nullptr;  // rsp must stay at or above
  std::int64_t fuel = 0;                       // in hand (r14 while code runs)
  std::int64_t fuel_reserve = 0;               // handed out a slice at a time
  std::uint32_t trap = 0;
  std::uint32_t in_host = 0;  // set while machine code calls out
  Store* store = nullptr;
  bool trap_on_grow = false;
};

constexpr std::int32_t kRunSavedRsp = offsetof(Run, saved_rsp);
constexpr std::int32_t kRunUnwind = offsetof(Run, unwind);
constexpr std::int32_t kRunEpoch = offsetof(Run, epoch);
constexpr std::int32_t kRunDeadline = offsetof(Run, deadline);
constexpr std::int32_t kRunValueEnd = offsetof(Run, value_end);
constexpr std::int32_t kRunNativeLimit = offsetof(Run, native_limit);
constexpr std::int32_t kRunFuel = offsetof(Run, fuel);
constexpr std::int32_t kRunFuelReserve = offsetof(Run, fuel_reserve);

// Code holds at most this much fuel at a time. Taking the next slice is also when it checks the
// epoch, so a deadline is noticed within a slice's worth of instructions (about a millisecond)
// while a loop pays only its fuel charge.
constexpr std::int64_t kFuelSlice = std::int64_t{1} << 20;
constexpr std::int32_t kRunTrap = offsetof(Run, trap);
constexpr std::int32_t kRunInHost = offsetof(Run, in_host);

// Word indexes of an instance's native context. Fixed words first, then one array per kind.
struct ContextLayout {
  static constexpr std::uint32_t kMemoryBase = 0;  // memory 0's base, or 0
  static constexpr std::uint32_t kInstance = 1;    // the Instance
  static constexpr std::uint32_t kFixedWords = 2;
  std::uint32_t funcs = 0;       // FuncInst* per function index
  std::uint32_t signatures = 0;  // interned signature id per type index
  std::uint32_t globals = 0;     // address of each global's value
  std::uint32_t tables = 0;      // TableView* per table index
  std::uint32_t words = 0;

  static ContextLayout of(const Module& module);
};

// Byte offsets within FuncInst that machine code reads (computed once; FuncInst is not a
// standard-layout type, so offsetof does not apply).
struct FuncInstLayout {
  std::int32_t signature_id;
  std::int32_t native_entry;
  std::int32_t native_context;
};
const FuncInstLayout& func_inst_layout();

constexpr std::int32_t kTableViewData = offsetof(TableView, data);
constexpr std::int32_t kTableViewSize = offsetof(TableView, size);

// Out-of-line operations. Every helper has one shape: the run, the caller's context, the
// address of its first operand slot on the value stack, and one immediate. Results are written
// back from `top`. The return value is 0, or 1 + the Trap to raise.
using Helper = std::uint32_t (*)(Run* run, const std::uint64_t* context, std::uint64_t* top,
                                 std::uint64_t imm);

// Calls a host function whose arguments start at `top`; results replace them.
std::uint32_t call_host(Run* run, const std::uint64_t* context, std::uint64_t* top,
                        std::uint64_t func_inst);

// Fills an instance's native context once it holds its functions, globals and tables.
void fill_context(Instance& instance, const ContextLayout& layout);

// Compiles every defined function of `compiled` into one piece of machine code; null when this
// processor has no backend or no memory could be had for the code.
std::expected<std::shared_ptr<const NativeCode>, CompileError> compile_module(
    const CompiledModule& compiled, bool metering, Deadline deadline);

// Enters machine code: the function's entry, its instance's context, its first argument slot.
// Returns false when the run ended in a trap (see Run::trap).
bool enter(Run& run, const void* entry, const std::uint64_t* context, std::uint64_t* frame,
           std::uint8_t* stack_top);

}  // namespace native
}  // namespace kelvo_wasm
