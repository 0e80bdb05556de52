#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/bulk.hpp"
#include "wasm/linear_memory.hpp"
#include "wasm/module.hpp"
#include "wasm/types.hpp"
#include "wasm/validator.hpp"

namespace kelvo_wasm {

// Why guest code stopped. Out of fuel and the epoch interrupt are told apart from every fault.
enum class Trap : std::uint8_t {
  Unreachable,
  MemoryOutOfBounds,
  TableOutOfBounds,
  UndefinedElement,
  UninitializedElement,
  IndirectCallTypeMismatch,
  IntegerOverflow,
  IntegerDivideByZero,
  InvalidConversion,
  StackExhausted,
  OutOfFuel,
  EpochInterrupt,
  GrowthLimitExceeded,
  Unsupported,
  HostFault,
};

std::string_view message(Trap trap);
std::string_view debug_name(Trap trap);

enum class CompileError : std::uint8_t {
  TooLarge,         // a function whose frame could never fit a stack
  DeadlineReached,  // not the module's fault: compiling ran out of time
};
std::string_view message(CompileError error);
std::string_view debug_name(CompileError error);

enum class InstantiationError : std::uint8_t {
  ImportCountMismatch,
  UnknownImport,
  IncompatibleImportType,
  StoreLimitExceeded,  // memories, tables, instances or bytes of memory
  OutOfMemory,
  Trapped,  // a segment out of bounds or the start function; see the trap
};
std::string_view message(InstantiationError error);
std::string_view debug_name(InstantiationError error);

struct InstantiationFailure {
  InstantiationError error;
  Trap trap = Trap::HostFault;  // meaningful for Trapped only
};

// Slots of 64 bits that values of these types take together (a v128 takes two).
std::uint32_t slot_count(std::span<const ValType> types);

// The code of one defined function after translation (see compiler.cpp). Every count is of
// 64-bit slots, not values: a v128 takes two.
struct CompiledFunction {
  std::vector<std::uint64_t> code;
  std::uint32_t type_index = 0;
  std::uint32_t param_count = 0;   // slots of the parameters
  std::uint32_t result_count = 0;  // slots of the results
  std::uint64_t local_count = 0;   // slots of the locals, parameters included
  std::uint64_t frame_slots = 0;   // locals plus the deepest operand stack
};

struct NativeCode;

// A validated module translated for execution. It keeps its own copy of the bytes, which data
// segments and names refer to.
struct CompiledModule {
  std::vector<std::uint8_t> bytes;
  Module module;
  std::vector<CompiledFunction> functions;  // defined functions, in order
  // Machine code for every defined function, when the native backend compiled the module; the
  // functions' interpreter code is then left empty.
  std::shared_ptr<const NativeCode> native;
};

enum class Backend : std::uint8_t {
  Interpreter,
  Native,  // machine code, where this build has a backend for the processor
};

// Whether this build can compile to machine code for the processor it runs on.
bool native_backend_available();

struct CompileOptions {
  Backend backend = native_backend_available() ? Backend::Native : Backend::Interpreter;
  // Fuel charges and epoch checks; only benchmarks that measure their cost turn them off.
  bool metering = true;
  // Compiling stops with DeadlineReached once this passes.
  Deadline deadline;
};

std::expected<std::shared_ptr<const CompiledModule>, CompileError> compile(
    std::span<const std::uint8_t> bytes, Module module, const ValidationInfo& info,
    CompileOptions options = {});

// Holds the epoch counter that guest code polls. A ticker increments it through a weak
// reference, so dropping the engine ends the ticker.
class Engine {
 public:
  void increment_epoch() { epoch_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }
  const std::atomic<std::uint64_t>& epoch_counter() const { return epoch_; }

 private:
  std::atomic<std::uint64_t> epoch_{0};
};

// A scalar value crossing the host boundary (a v128 crosses as two slots). References: a function
// reference is the address of its FuncInst, an external reference the host's own non-zero number; 0
// is null for both.
struct Value {
  ValType type = ValType::I32;
  std::uint64_t bits = 0;

  static Value i32(std::uint32_t v) { return {ValType::I32, v}; }
  static Value i64(std::uint64_t v) { return {ValType::I64, v}; }
  static Value f32_bits(std::uint32_t v) { return {ValType::F32, v}; }
  static Value f64_bits(std::uint64_t v) { return {ValType::F64, v}; }
};

struct Signature {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const Signature&) const = default;
};

struct Instance;
class Store;

// Arguments and results are slots: one per scalar, two per v128 (the low eight bytes first).
using HostFunction = std::function<std::optional<Trap>(std::span<const std::uint64_t> args,
                                                       std::span<std::uint64_t> results)>;

struct FuncInst {
  std::uint32_t signature_id = 0;  // interned in the store: equal ids, equal signatures
  std::uint32_t param_count = 0;   // slots, as in CompiledFunction
  std::uint32_t result_count = 0;
  Instance* instance = nullptr;  // null for host functions
  const CompiledFunction* compiled = nullptr;
  // Machine code entry and its instance's context, for functions of natively compiled modules.
  const void* native_entry = nullptr;
  const std::uint64_t* native_context = nullptr;
  // Held by the store, apart: a module may define millions of functions, none of them a host's.
  const HostFunction* host = nullptr;
};

struct MemoryInst {
  LinearMemory data;
  std::uint32_t pages = 0;
  std::optional<std::uint32_t> max_pages;
};

// Where a table's elements are, for machine code; kept in step with `elements` by the store.
struct TableView {
  const std::uint64_t* data = nullptr;
  std::uint64_t size = 0;
};

struct TableInst {
  ValType element = ValType::FuncRef;
  std::vector<std::uint64_t> elements;
  std::optional<std::uint32_t> max;
  TableView view;
};

struct GlobalInst {
  GlobalType type;
  std::array<std::uint64_t, 2> value{};  // a scalar in value[0]; a v128's low half first
};

struct Extern {
  ExternKind kind = ExternKind::Func;
  FuncInst* func = nullptr;
  TableInst* table = nullptr;
  MemoryInst* memory = nullptr;
  GlobalInst* global = nullptr;
};

struct Instance {
  std::shared_ptr<const CompiledModule> module;
  std::vector<std::uint32_t> signature_ids;  // per type index
  std::vector<FuncInst*> funcs;
  std::vector<TableInst*> tables;
  std::vector<MemoryInst*> memories;
  std::vector<GlobalInst*> globals;
  MemoryInst* memory0 = nullptr;                             // the one memory, read on every access
  std::vector<std::vector<std::uint64_t>> elem_segments;     // emptied by elem.drop
  std::vector<std::span<const std::uint8_t>> data_segments;  // emptied by data.drop
  // What machine code reads of this instance (natively compiled modules only); never resized
  // after instantiation, since code holds its address.
  std::vector<std::uint64_t> native_context;

  std::optional<Extern> export_named(std::string_view name) const;
  // Typed lookups: null unless the export exists with exactly this kind and type.
  FuncInst* function(std::string_view name, std::span<const ValType> params,
                     std::span<const ValType> results) const;
  MemoryInst* memory(std::string_view name) const;
};

// What one table element takes of the store's byte limit: what the host holds it in.
inline constexpr std::uint64_t kTableElementBytes = sizeof(std::uint64_t);

struct StoreLimits {
  // Bytes of every memory and table of the store together (a table element counts as
  // kTableElementBytes); the memories' own maximums still apply below it.
  std::uint64_t memory_bytes = UINT64_MAX;
  std::uint32_t memories = UINT32_MAX;
  std::uint32_t tables = UINT32_MAX;
  std::uint32_t instances = UINT32_MAX;
  // Growth refused by these limits traps instead of giving the guest -1.
  bool trap_on_grow_failure = false;
};

inline constexpr std::size_t kDefaultMaxStackBytes = 512 * 1024;

struct NativeStack;

// Owns every instance and every function, table, memory and global of those instances, plus the
// fuel and the epoch deadline that bound guest execution.
class Store {
 public:
  explicit Store(std::shared_ptr<Engine> engine, StoreLimits limits = {},
                 std::size_t max_stack_bytes = kDefaultMaxStackBytes);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void set_fuel(std::uint64_t fuel) { fuel_ = fuel; }
  std::uint64_t fuel() const { return fuel_; }
  // Guest code traps at the first check once the engine's epoch reaches now + ticks.
  void set_epoch_deadline(std::uint64_t ticks);

  std::expected<Instance*, InstantiationFailure> instantiate(
      std::shared_ptr<const CompiledModule> module, std::span<const Extern> imports);

  // Arguments and results are slots (a v128 in two), checked against the function's signature
  // by the caller.
  std::expected<std::vector<std::uint64_t>, Trap> call(FuncInst* func,
                                                       std::span<const std::uint64_t> args);

  FuncInst* add_host_function(const Signature& signature, HostFunction function);
  TableInst* add_table(TableType type);
  MemoryInst* add_memory(MemoryType type);
  // `high` is the upper half of a v128.
  GlobalInst* add_global(GlobalType type, std::uint64_t value, std::uint64_t high = 0);

  const Signature& signature(std::uint32_t id) const { return signatures_[id]; }
  std::uint32_t intern(const Signature& signature);

  // Grows a memory by `delta` pages: the old size in pages, or nullopt if refused (beyond its
  // maximum or allocation failure). A refusal by the store's byte limit is reported in
  // `limited` so that the caller may trap.
  std::optional<std::uint32_t> grow_memory(MemoryInst& memory, std::uint32_t delta, bool& limited);
  // Grows a table by `delta` elements set to `init`: the old size, or nullopt when refused
  // (beyond its maximum or the store's byte limit, or allocation failure). The error is a trap
  // to raise instead: the byte limit under `trap_on_grow_failure`, or the epoch deadline passing
  // while the new elements are written (the table then keeps its old size).
  std::expected<std::optional<std::uint32_t>, Trap> grow_table(TableInst& table,
                                                               std::uint32_t delta,
                                                               std::uint64_t init);
  const StoreLimits& limits() const { return limits_; }
  // Bytes of the store's memories and tables, as counted against `StoreLimits::memory_bytes`.
  std::uint64_t bytes_in_use() const { return bytes_in_use_; }
  // What long operations of guest code look at as they go.
  Deadline deadline() const { return {&engine_->epoch_counter(), epoch_deadline_}; }

 private:
  friend class Interpreter;
  friend struct NativeCall;

  std::uint64_t bytes_left() const;
  std::expected<std::vector<std::uint64_t>, Trap> call_native(FuncInst* func,
                                                              std::span<const std::uint64_t> args);

  std::shared_ptr<Engine> engine_;
  StoreLimits limits_;
  std::size_t max_stack_bytes_;
  std::uint64_t fuel_ = UINT64_MAX;
  std::uint64_t epoch_deadline_ = UINT64_MAX;
  std::vector<Signature> signatures_;
  std::deque<FuncInst> funcs_;  // a deque keeps their addresses
  std::deque<HostFunction> host_functions_;
  std::deque<std::unique_ptr<TableInst>> tables_;
  std::deque<std::unique_ptr<MemoryInst>> memories_;
  std::deque<std::unique_ptr<GlobalInst>> globals_;
  std::deque<std::unique_ptr<Instance>> instances_;
  std::uint32_t memory_count_ = 0;
  std::uint32_t table_count_ = 0;
  std::uint64_t bytes_in_use_ = 0;
  std::unique_ptr<std::uint64_t[]> stack_;  // allocated on the first call
  std::size_t stack_slots_ = 0;
  std::unique_ptr<NativeStack> native_stack_;  // machine code's own call stack, on first use
  bool running_ = false;
};

}  // namespace kelvo_wasm
