#include "wasm/runtime.hpp"

#include "wasm/jit/native.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace kelvo_wasm {

std::string_view message(Trap trap) {
  switch (trap) {
    case Trap::Unreachable:
      return "unreachable";
    case Trap::MemoryOutOfBounds:
      return "out of bounds memory access";
    case Trap::TableOutOfBounds:
      return "out of bounds table access";
    case Trap::UndefinedElement:
      return "undefined element";
    case Trap::UninitializedElement:
      return "uninitialized element";
    case Trap::IndirectCallTypeMismatch:
      return "indirect call type mismatch";
    case Trap::IntegerOverflow:
      return "integer overflow";
    case Trap::IntegerDivideByZero:
      return "integer divide by zero";
    case Trap::InvalidConversion:
      return "invalid conversion to integer";
    case Trap::StackExhausted:
      return "call stack exhausted";
    case Trap::OutOfFuel:
      return "all fuel consumed";
    case Trap::EpochInterrupt:
      return "interrupted at the epoch deadline";
    case Trap::GrowthLimitExceeded:
      return "growth beyond the store's limit";
    case Trap::Unsupported:
      return "instruction not yet supported";
    case Trap::HostFault:
      return "host function failed";
  }
  return "unknown trap";
}

std::string_view debug_name(Trap trap) {
  switch (trap) {
    case Trap::Unreachable:
      return "Unreachable";
    case Trap::MemoryOutOfBounds:
      return "MemoryOutOfBounds";
    case Trap::TableOutOfBounds:
      return "TableOutOfBounds";
    case Trap::UndefinedElement:
      return "UndefinedElement";
    case Trap::UninitializedElement:
      return "UninitializedElement";
    case Trap::IndirectCallTypeMismatch:
      return "IndirectCallTypeMismatch";
    case Trap::IntegerOverflow:
      return "IntegerOverflow";
    case Trap::IntegerDivideByZero:
      return "IntegerDivideByZero";
    case Trap::InvalidConversion:
      return "InvalidConversion";
    case Trap::StackExhausted:
      return "StackExhausted";
    case Trap::OutOfFuel:
      return "OutOfFuel";
    case Trap::EpochInterrupt:
      return "EpochInterrupt";
    case Trap::GrowthLimitExceeded:
      return "GrowthLimitExceeded";
    case Trap::Unsupported:
      return "Unsupported";
    case Trap::HostFault:
      return "HostFault";
  }
  return "Unknown";
}

std::string_view message(CompileError error) {
  switch (error) {
    case CompileError::TooLarge:
      return "a function's frame exceeds any guest stack";
    case CompileError::DeadlineReached:
      return "the deadline passed while compiling";
  }
  return "unknown compile error";
}

std::string_view debug_name(CompileError error) {
  switch (error) {
    case CompileError::TooLarge:
      return "TooLarge";
    case CompileError::DeadlineReached:
      return "DeadlineReached";
  }
  return "Unknown";
}

std::string_view message(InstantiationError error) {
  switch (error) {
    case InstantiationError::ImportCountMismatch:
      return "the imports given do not match the module's imports";
    case InstantiationError::UnknownImport:
      return "unknown import";
    case InstantiationError::IncompatibleImportType:
      return "incompatible import type";
    case InstantiationError::StoreLimitExceeded:
      return "the store's resource limits were exceeded";
    case InstantiationError::OutOfMemory:
      return "out of memory";
    case InstantiationError::Trapped:
      return "instantiation trapped";
  }
  return "unknown instantiation error";
}

std::string_view debug_name(InstantiationError error) {
  switch (error) {
    case InstantiationError::ImportCountMismatch:
      return "ImportCountMismatch";
    case InstantiationError::UnknownImport:
      return "UnknownImport";
    case InstantiationError::IncompatibleImportType:
      return "IncompatibleImportType";
    case InstantiationError::StoreLimitExceeded:
      return "StoreLimitExceeded";
    case InstantiationError::OutOfMemory:
      return "OutOfMemory";
    case InstantiationError::Trapped:
      return "Trapped";
  }
  return "Unknown";
}

std::optional<Extern> Instance::export_named(std::string_view name) const {
  const Module& m = module->module;
  for (const Export& e : m.exports) {
    if (text_of(module->bytes, e.name) != name) continue;
    Extern x;
    x.kind = e.kind;
    switch (e.kind) {
      case ExternKind::Func:
        x.func = funcs[e.index];
        break;
      case ExternKind::Table:
        x.table = tables[e.index];
        break;
      case ExternKind::Memory:
        x.memory = memories[e.index];
        break;
      case ExternKind::Global:
        x.global = globals[e.index];
        break;
    }
    return x;
  }
  return std::nullopt;
}

FuncInst* Instance::function(std::string_view name, std::span<const ValType> params,
                             std::span<const ValType> results) const {
  const auto x = export_named(name);
  if (!x || x->kind != ExternKind::Func) return nullptr;
  const Module& m = module->module;
  for (std::size_t i = 0; i < funcs.size(); ++i) {
    if (funcs[i] != x->func) continue;
    const FuncType& type = m.function_type(static_cast<std::uint32_t>(i));
    if (std::ranges::equal(m.params(type), params) &&
        std::ranges::equal(m.results(type), results)) {
      return x->func;
    }
    return nullptr;
  }
  return nullptr;
}

MemoryInst* Instance::memory(std::string_view name) const {
  const auto x = export_named(name);
  return x && x->kind == ExternKind::Memory ? x->memory : nullptr;
}

std::uint32_t slot_count(std::span<const ValType> types) {
  std::uint32_t n = 0;
  for (ValType t : types) n += slot_count(t);
  return n;
}

Store::Store(std::shared_ptr<Engine> engine, StoreLimits limits, std::size_t max_stack_bytes)
    : engine_(std::move(engine)), limits_(limits), max_stack_bytes_(max_stack_bytes) {}

Store::~Store() = default;

void Store::set_epoch_deadline(std::uint64_t ticks) {
  const std::uint64_t now = engine_->epoch();
  epoch_deadline_ = ticks > UINT64_MAX - now ? UINT64_MAX : now + ticks;
}

std::uint32_t Store::intern(const Signature& signature) {
  for (std::size_t i = 0; i < signatures_.size(); ++i) {
    if (signatures_[i] == signature) return static_cast<std::uint32_t>(i);
  }
  signatures_.push_back(signature);
  return static_cast<std::uint32_t>(signatures_.size() - 1);
}

FuncInst* Store::add_host_function(const Signature& signature, HostFunction function) {
  host_functions_.push_back(std::move(function));
  FuncInst& f = funcs_.emplace_back();
  f.signature_id = intern(signature);
  f.param_count = slot_count(signature.params);
  f.result_count = slot_count(signature.results);
  f.host = &host_functions_.back();
  return &f;
}

TableInst* Store::add_table(TableType type) {
  auto t = std::make_unique<TableInst>();
  t->element = type.element;
  t->elements.assign(type.limits.min, 0);
  t->view = {t->elements.data(), t->elements.size()};
  if (type.limits.has_max) t->max = type.limits.max;
  tables_.push_back(std::move(t));
  bytes_in_use_ += std::uint64_t{type.limits.min} * kTableElementBytes;
  return tables_.back().get();
}

MemoryInst* Store::add_memory(MemoryType type) {
  auto m = std::make_unique<MemoryInst>();
  m->pages = type.limits.min;
  auto data = LinearMemory::reserve(std::uint64_t{type.limits.min} * kPageSize);
  if (!data) throw std::bad_alloc();
  m->data = std::move(*data);
  if (type.limits.has_max) m->max_pages = type.limits.max;
  memories_.push_back(std::move(m));
  bytes_in_use_ += std::uint64_t{type.limits.min} * kPageSize;
  return memories_.back().get();
}

std::uint64_t Store::bytes_left() const {
  return limits_.memory_bytes > bytes_in_use_ ? limits_.memory_bytes - bytes_in_use_ : 0;
}

GlobalInst* Store::add_global(GlobalType type, std::uint64_t value, std::uint64_t high) {
  auto g = std::make_unique<GlobalInst>();
  g->type = type;
  g->value = {value, high};
  globals_.push_back(std::move(g));
  return globals_.back().get();
}

std::optional<std::uint32_t> Store::grow_memory(MemoryInst& memory, std::uint32_t delta,
                                                bool& limited) {
  limited = false;
  const std::uint64_t old_pages = memory.pages;
  const std::uint64_t new_pages = old_pages + delta;
  const std::uint64_t max = memory.max_pages.value_or(kMaxMemoryPages);
  if (new_pages > max) return std::nullopt;
  if (std::uint64_t{delta} * kPageSize > bytes_left()) {
    limited = true;
    return std::nullopt;
  }
  if (!memory.data.grow(new_pages * kPageSize)) return std::nullopt;
  memory.pages = static_cast<std::uint32_t>(new_pages);
  bytes_in_use_ += std::uint64_t{delta} * kPageSize;
  return static_cast<std::uint32_t>(old_pages);
}

std::expected<std::optional<std::uint32_t>, Trap> Store::grow_table(TableInst& table,
                                                                    std::uint32_t delta,
                                                                    std::uint64_t init) {
  std::vector<std::uint64_t>& elements = table.elements;
  const std::uint64_t old_size = elements.size();
  const std::uint64_t new_size = old_size + delta;
  if (new_size > table.max.value_or(UINT32_MAX)) return std::nullopt;
  const std::uint64_t room = bytes_left() / kTableElementBytes;
  if (delta > room) {
    if (limits_.trap_on_grow_failure) return std::unexpected(Trap::GrowthLimitExceeded);
    return std::nullopt;
  }
  // Capacity grows geometrically (a loop growing by one stays linear) but never past what the
  // limit lets the table reach; capacity not yet written costs address space only.
  const std::uint64_t reachable = std::min<std::uint64_t>(old_size + room, UINT32_MAX);
  const std::uint64_t capacity = elements.capacity();
  try {
    if (new_size > capacity) {
      elements.reserve(std::max(new_size, std::min(2 * capacity, reachable)));
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  const Deadline clock = deadline();
  constexpr std::uint64_t kChunk = 32768;
  while (elements.size() < new_size) {
    if (clock.passed()) {
      elements.resize(old_size);
      table.view = {elements.data(), elements.size()};
      return std::unexpected(Trap::EpochInterrupt);
    }
    elements.resize(std::min(new_size, elements.size() + kChunk), init);
  }
  table.view = {elements.data(), elements.size()};
  bytes_in_use_ += std::uint64_t{delta} * kTableElementBytes;
  return static_cast<std::uint32_t>(old_size);
}

namespace {

bool limits_match(std::uint64_t size, std::optional<std::uint64_t> max, const Limits& wanted) {
  if (size < wanted.min) return false;
  if (!wanted.has_max) return true;
  return max && *max <= wanted.max;
}

// A constant's slots; the second is used by v128 only.
std::array<std::uint64_t, 2> evaluate(const ConstExpr& expr, const Instance& inst) {
  switch (expr.kind) {
    case ConstKind::I32Const:
    case ConstKind::I64Const:
    case ConstKind::F32Const:
    case ConstKind::F64Const:
    case ConstKind::V128Const:
      return {expr.bits[0], expr.bits[1]};
    case ConstKind::RefFunc:
      return {reinterpret_cast<std::uintptr_t>(inst.funcs[expr.index]), 0};
    case ConstKind::GlobalGet:
      return inst.globals[expr.index]->value;
    default:
      return {0, 0};
  }
}

}  // namespace

std::expected<Instance*, InstantiationFailure> Store::instantiate(
    std::shared_ptr<const CompiledModule> compiled, std::span<const Extern> imports) {
  using enum InstantiationError;
  const auto fail = [](InstantiationError e, Trap t = Trap::HostFault) {
    return std::unexpected(InstantiationFailure{e, t});
  };
  if (instances_.size() >= limits_.instances) return fail(StoreLimitExceeded);
  const Module& m = compiled->module;
  if (imports.size() != m.imports.size()) return fail(ImportCountMismatch);

  auto owned = std::make_unique<Instance>();
  Instance& inst = *owned;
  inst.module = compiled;
  for (const FuncType& t : m.types) {
    const auto params = m.params(t);
    const auto results = m.results(t);
    inst.signature_ids.push_back(
        intern(Signature{{params.begin(), params.end()}, {results.begin(), results.end()}}));
  }

  for (std::size_t i = 0; i < imports.size(); ++i) {
    const Import& want = m.imports[i];
    const Extern& got = imports[i];
    if (got.kind != want.kind) return fail(IncompatibleImportType);
    switch (want.kind) {
      case ExternKind::Func:
        if (got.func->signature_id != inst.signature_ids[m.functions[want.index]]) {
          return fail(IncompatibleImportType);
        }
        inst.funcs.push_back(got.func);
        break;
      case ExternKind::Table: {
        const TableType& t = m.tables[want.index];
        if (got.table->element != t.element ||
            !limits_match(got.table->elements.size(), got.table->max, t.limits)) {
          return fail(IncompatibleImportType);
        }
        inst.tables.push_back(got.table);
        break;
      }
      case ExternKind::Memory:
        if (!limits_match(got.memory->pages, got.memory->max_pages,
                          m.memories[want.index].limits)) {
          return fail(IncompatibleImportType);
        }
        inst.memories.push_back(got.memory);
        break;
      case ExternKind::Global: {
        const GlobalType& t = m.globals[want.index].type;
        if (got.global->type.type != t.type || got.global->type.is_mutable != t.is_mutable) {
          return fail(IncompatibleImportType);
        }
        inst.globals.push_back(got.global);
        break;
      }
    }
  }

  const std::size_t defined_memories = m.memories.size() - m.imported_memories;
  const std::size_t defined_tables = m.tables.size() - m.imported_tables;
  if (memory_count_ + defined_memories > limits_.memories ||
      table_count_ + defined_tables > limits_.tables) {
    return fail(StoreLimitExceeded);
  }
  // Nothing is allocated unless every memory and table fits the byte limit together.
  std::uint64_t wanted = 0;
  for (std::size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    wanted += std::uint64_t{m.memories[i].limits.min} * kPageSize;
  }
  for (std::size_t i = m.imported_tables; i < m.tables.size(); ++i) {
    wanted += std::uint64_t{m.tables[i].limits.min} * kTableElementBytes;
  }
  if (wanted > bytes_left()) return fail(StoreLimitExceeded);
  try {
    for (std::size_t i = m.imported_memories; i < m.memories.size(); ++i) {
      inst.memories.push_back(add_memory(m.memories[i]));
      ++memory_count_;
    }
    for (std::size_t i = m.imported_tables; i < m.tables.size(); ++i) {
      inst.tables.push_back(add_table(m.tables[i]));
      ++table_count_;
    }
  } catch (const std::bad_alloc&) {
    return fail(OutOfMemory);
  }
  inst.memory0 = inst.memories.empty() ? nullptr : inst.memories[0];

  const NativeCode* native = compiled->native.get();
  const auto layout = native::ContextLayout::of(m);
  if (native != nullptr) inst.native_context.assign(layout.words, 0);
  const Deadline clock = deadline();
  inst.funcs.reserve(inst.funcs.size() + compiled->functions.size());
  for (std::size_t i = 0; i < compiled->functions.size(); ++i) {
    // A module of millions of functions takes a while to set up.
    if (i % 4096 == 0 && clock.passed()) return fail(Trapped, Trap::EpochInterrupt);
    FuncInst& f = funcs_.emplace_back();
    const CompiledFunction& cf = compiled->functions[i];
    f.signature_id = inst.signature_ids[cf.type_index];
    f.param_count = cf.param_count;
    f.result_count = cf.result_count;
    f.instance = &inst;
    f.compiled = &cf;
    if (native != nullptr) {
      f.native_entry = native->memory.data() + native->entries[i];
      f.native_context = inst.native_context.data();
    }
    inst.funcs.push_back(&f);
  }
  for (std::size_t i = m.imported_globals; i < m.globals.size(); ++i) {
    const auto value = evaluate(m.globals[i].init, inst);
    inst.globals.push_back(add_global(m.globals[i].type, value[0], value[1]));
  }
  if (native != nullptr) native::fill_context(inst, layout);
  for (const ElemSegment& seg : m.elems) {
    std::vector<std::uint64_t> values;
    values.reserve(seg.item_count);
    for (std::uint32_t k = 0; k < seg.item_count; ++k) {
      const ElemItem& item = m.elem_items[seg.first_item + k];
      ConstExpr e;
      e.kind = item.kind;
      e.index = item.index;
      values.push_back(evaluate(e, inst)[0]);
    }
    inst.elem_segments.push_back(std::move(values));
  }
  for (const DataSegment& seg : m.datas) {
    inst.data_segments.push_back(bytes_of(compiled->bytes, seg.bytes));
  }

  // The instance stays in the store even if a segment or the start function traps: tables it
  // wrote into may already hold its functions.
  instances_.push_back(std::move(owned));

  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& seg = m.elems[i];
    if (seg.mode == SegmentMode::Passive) continue;
    if (seg.mode == SegmentMode::Active) {
      const std::uint64_t offset = static_cast<std::uint32_t>(evaluate(seg.offset, inst)[0]);
      TableInst& table = *inst.tables[seg.table];
      const std::vector<std::uint64_t>& values = inst.elem_segments[i];
      if (offset + values.size() > table.elements.size()) {
        return fail(Trapped, Trap::TableOutOfBounds);
      }
      std::ranges::copy(values, table.elements.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    inst.elem_segments[i].clear();
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& seg = m.datas[i];
    if (seg.mode != SegmentMode::Active) continue;
    const std::uint64_t offset = static_cast<std::uint32_t>(evaluate(seg.offset, inst)[0]);
    MemoryInst& memory = *inst.memories[seg.memory];
    const auto bytes = inst.data_segments[i];
    if (offset + bytes.size() > memory.data.size()) {
      return fail(Trapped, Trap::MemoryOutOfBounds);
    }
    std::ranges::copy(bytes, memory.data.begin() + static_cast<std::ptrdiff_t>(offset));
    inst.data_segments[i] = {};
  }
  if (m.start) {
    auto result = call(inst.funcs[*m.start], {});
    if (!result) return fail(Trapped, result.error());
  }
  return &inst;
}

}  // namespace kelvo_wasm
