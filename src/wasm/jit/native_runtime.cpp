// What running machine code needs whatever the processor: its memory, its own stack, the
// instance context it reads, and the helpers it calls out to.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "wasm/bulk.hpp"
#include "wasm/fuel.hpp"
#include "wasm/instructions.hpp"
#include "wasm/jit/helpers.hpp"
#include "wasm/jit/native.hpp"
#include "wasm/numerics.hpp"
#include "wasm/simd.hpp"

namespace kelvo_wasm {

ExecutableMemory::~ExecutableMemory() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
}

bool ExecutableMemory::load(std::vector<std::uint8_t> code) {
  const std::size_t page = 4096;
  const std::size_t size = std::max<std::size_t>(page, (code.size() + page - 1) / page * page);
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  // Whole pages of the source already copied are dropped (they read as zero afterwards, which
  // nobody does: the vector is freed on return).
  const auto source = reinterpret_cast<std::uintptr_t>(code.data());
  std::uintptr_t released = (source + page - 1) / page * page;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (std::size_t done = 0; done < code.size();) {
    const std::size_t step = std::min(kChunk, code.size() - done);
    std::memcpy(static_cast<std::uint8_t*>(base) + done, code.data() + done, step);
    done += step;
    const std::uintptr_t copied = (source + done) / page * page;
    if (copied > released) {
      ::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
  if (::mprotect(base, size, PROT_READ | PROT_EXEC) != 0) {
    ::munmap(base, size);
    return false;
  }
  base_ = static_cast<std::uint8_t*>(base);
  mapped_ = size;
  return true;
}

NativeStack::NativeStack() {
  void* base = ::mmap(nullptr, kGuardBytes + kBytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return;
  auto* bytes = static_cast<std::uint8_t*>(base);
  if (::mprotect(bytes + kGuardBytes, kBytes, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(base, kGuardBytes + kBytes);
    return;
  }
  base_ = bytes;
}

NativeStack::~NativeStack() {
  if (base_ != nullptr) ::munmap(base_, kGuardBytes + kBytes);
}

namespace native {
namespace {

Deadline deadline_of(const Run* run) { return {run->epoch, run->deadline}; }

Instance& instance_of(const std::uint64_t* context) {
  return *reinterpret_cast<Instance*>(context[ContextLayout::kInstance]);
}

constexpr std::uint32_t raise(Trap trap) { return 1 + static_cast<std::uint32_t>(trap); }

std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
float f32(std::uint64_t v) { return std::bit_cast<float>(u32(v)); }
double f64(std::uint64_t v) { return std::bit_cast<double>(v); }
std::uint64_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

template <class I, class F>
std::uint32_t truncate(std::uint64_t* top, F x) {
  if (std::isnan(x)) return raise(Trap::InvalidConversion);
  if (!numerics::in_range<I>(x)) return raise(Trap::IntegerOverflow);
  const I value = static_cast<I>(x);
  if constexpr (sizeof(I) == 4) {
    *top = static_cast<std::uint32_t>(value);
  } else {
    *top = static_cast<std::uint64_t>(value);
  }
  return 0;
}

template <class I, class F>
void saturate_into(std::uint64_t* top, F x) {
  const I value = numerics::saturate<I>(x);
  if constexpr (sizeof(I) == 4) {
    *top = static_cast<std::uint32_t>(value);
  } else {
    *top = static_cast<std::uint64_t>(value);
  }
}

}  // namespace

std::uint32_t numeric_helper(Run*, const std::uint64_t*, std::uint64_t* top, std::uint64_t imm) {
  const std::uint64_t v = *top;
  switch (imm) {
    case 0x69:
      *top = static_cast<std::uint64_t>(std::popcount(u32(v)));
      return 0;
    case 0x7B:
      *top = static_cast<std::uint64_t>(std::popcount(v));
      return 0;
    case 0x8D:
      *top = bits(numerics::quiet(std::ceil(f32(v))));
      return 0;
    case 0x8E:
      *top = bits(numerics::quiet(std::floor(f32(v))));
      return 0;
    case 0x8F:
      *top = bits(numerics::quiet(std::trunc(f32(v))));
      return 0;
    case 0x90:
      *top = bits(numerics::quiet(std::nearbyint(f32(v))));
      return 0;
    case 0x9B:
      *top = bits(numerics::quiet(std::ceil(f64(v))));
      return 0;
    case 0x9C:
      *top = bits(numerics::quiet(std::floor(f64(v))));
      return 0;
    case 0x9D:
      *top = bits(numerics::quiet(std::trunc(f64(v))));
      return 0;
    case 0x9E:
      *top = bits(numerics::quiet(std::nearbyint(f64(v))));
      return 0;
    case 0xA8:
      return truncate<std::int32_t>(top, f32(v));
    case 0xA9:
      return truncate<std::uint32_t>(top, f32(v));
    case 0xAA:
      return truncate<std::int32_t>(top, f64(v));
    case 0xAB:
      return truncate<std::uint32_t>(top, f64(v));
    case 0xAE:
      return truncate<std::int64_t>(top, f32(v));
    case 0xAF:
      return truncate<std::uint64_t>(top, f32(v));
    case 0xB0:
      return truncate<std::int64_t>(top, f64(v));
    case 0xB1:
      return truncate<std::uint64_t>(top, f64(v));
    case 0xB5:
      *top = bits(static_cast<float>(v));
      return 0;
    case 0xBA:
      *top = bits(static_cast<double>(v));
      return 0;
    case kPrefixFC + 0:
      saturate_into<std::int32_t>(top, f32(v));
      return 0;
    case kPrefixFC + 1:
      saturate_into<std::uint32_t>(top, f32(v));
      return 0;
    case kPrefixFC + 2:
      saturate_into<std::int32_t>(top, f64(v));
      return 0;
    case kPrefixFC + 3:
      saturate_into<std::uint32_t>(top, f64(v));
      return 0;
    case kPrefixFC + 4:
      saturate_into<std::int64_t>(top, f32(v));
      return 0;
    case kPrefixFC + 5:
      saturate_into<std::uint64_t>(top, f32(v));
      return 0;
    case kPrefixFC + 6:
      saturate_into<std::int64_t>(top, f64(v));
      return 0;
    case kPrefixFC + 7:
      saturate_into<std::uint64_t>(top, f64(v));
      return 0;
    default:
      return raise(Trap::Unsupported);
  }
}

std::uint32_t memory_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                            std::uint64_t imm) {
  Instance& inst = instance_of(context);
  const std::uint64_t op = imm & 0xFFFFFFFFu;
  const std::uint64_t index = imm >> 32;
  MemoryInst* memory = inst.memory0;
  switch (op) {
    case 0x3F:
      top[0] = memory->pages;
      return 0;
    case 0x40: {
      bool limited = false;
      const auto old = run->store->grow_memory(*memory, u32(top[0]), limited);
      if (!old && limited && run->trap_on_grow) return raise(Trap::GrowthLimitExceeded);
      top[0] = old ? *old : 0xFFFFFFFFu;
      return 0;
    }
    case kPrefixFC + 8: {
      const std::span<const std::uint8_t> segment = inst.data_segments[index];
      const std::uint64_t d = u32(top[0]);
      const std::uint64_t s = u32(top[1]);
      const std::uint64_t n = u32(top[2]);
      if (s + n > segment.size() || d + n > memory->data.size()) {
        return raise(Trap::MemoryOutOfBounds);
      }
      if (!bulk::move(memory->data.data() + d, segment.data() + s, n, deadline_of(run))) {
        return raise(Trap::EpochInterrupt);
      }
      return 0;
    }
    case kPrefixFC + 9:
      inst.data_segments[index] = {};
      return 0;
    case kPrefixFC + 10: {
      const std::uint64_t d = u32(top[0]);
      const std::uint64_t s = u32(top[1]);
      const std::uint64_t n = u32(top[2]);
      const std::uint64_t size = memory->data.size();
      if (s + n > size || d + n > size) return raise(Trap::MemoryOutOfBounds);
      if (!bulk::move(memory->data.data() + d, memory->data.data() + s, n, deadline_of(run))) {
        return raise(Trap::EpochInterrupt);
      }
      return 0;
    }
    case kPrefixFC + 11: {
      const std::uint64_t d = u32(top[0]);
      const auto value = static_cast<std::uint8_t>(top[1]);
      const std::uint64_t n = u32(top[2]);
      if (d + n > memory->data.size()) return raise(Trap::MemoryOutOfBounds);
      if (!bulk::fill(memory->data.data() + d, value, n, deadline_of(run))) {
        return raise(Trap::EpochInterrupt);
      }
      return 0;
    }
    default:
      return raise(Trap::Unsupported);
  }
}

std::uint32_t table_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                           std::uint64_t imm) {
  Instance& inst = instance_of(context);
  const std::uint64_t op = imm & 0xFFFFFFFFu;
  const std::uint64_t index = imm >> 32;
  switch (op) {
    case 0x25: {
      const TableInst& t = *inst.tables[index];
      const std::uint64_t i = u32(top[0]);
      if (i >= t.elements.size()) return raise(Trap::TableOutOfBounds);
      top[0] = t.elements[i];
      return 0;
    }
    case 0x26: {
      TableInst& t = *inst.tables[index];
      const std::uint64_t i = u32(top[0]);
      if (i >= t.elements.size()) return raise(Trap::TableOutOfBounds);
      t.elements[i] = top[1];
      return 0;
    }
    case kPrefixFC + 13:
      inst.elem_segments[index].clear();
      inst.elem_segments[index].shrink_to_fit();
      return 0;
    case kPrefixFC + 15: {
      const auto old = run->store->grow_table(*inst.tables[index], u32(top[1]), top[0]);
      if (!old) return raise(old.error());
      top[0] = *old ? **old : 0xFFFFFFFFu;
      return 0;
    }
    case kPrefixFC + 16:
      top[0] = inst.tables[index]->elements.size();
      return 0;
    case kPrefixFC + 17: {
      TableInst& t = *inst.tables[index];
      const std::uint64_t i = u32(top[0]);
      const std::uint64_t value = top[1];
      const std::uint64_t n = u32(top[2]);
      if (i + n > t.elements.size()) return raise(Trap::TableOutOfBounds);
      if (!bulk::fill(t.elements.data() + i, value, n, deadline_of(run))) {
        return raise(Trap::EpochInterrupt);
      }
      return 0;
    }
    default:
      return raise(Trap::Unsupported);
  }
}

std::uint32_t table_copy_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                                std::uint64_t imm) {
  Instance& inst = instance_of(context);
  TableInst& dst = *inst.tables[imm & 0xFFFFFFFFu];
  const TableInst& src = *inst.tables[imm >> 32];
  const std::uint64_t d = u32(top[0]);
  const std::uint64_t s = u32(top[1]);
  const std::uint64_t n = u32(top[2]);
  if (s + n > src.elements.size() || d + n > dst.elements.size()) {
    return raise(Trap::TableOutOfBounds);
  }
  if (!bulk::move(dst.elements.data() + d, src.elements.data() + s, n, deadline_of(run))) {
    return raise(Trap::EpochInterrupt);
  }
  return 0;
}

std::uint32_t table_init_helper(Run* run, const std::uint64_t* context, std::uint64_t* top,
                                std::uint64_t imm) {
  Instance& inst = instance_of(context);
  const std::vector<std::uint64_t>& segment = inst.elem_segments[imm & 0xFFFFFFFFu];
  TableInst& t = *inst.tables[imm >> 32];
  const std::uint64_t d = u32(top[0]);
  const std::uint64_t s = u32(top[1]);
  const std::uint64_t n = u32(top[2]);
  if (s + n > segment.size() || d + n > t.elements.size()) return raise(Trap::TableOutOfBounds);
  if (!bulk::move(t.elements.data() + d, segment.data() + s, n, deadline_of(run))) {
    return raise(Trap::EpochInterrupt);
  }
  return 0;
}

std::uint32_t vector_memory_helper(Run*, const std::uint64_t* context, std::uint64_t* top,
                                   std::uint64_t imm) {
  MemoryInst* memory = instance_of(context).memory0;
  const simd::Operation& operation = simd::operation(static_cast<std::uint32_t>(imm & 0xFF));
  if (!operation.memory(top, memory->data.data(), memory->data.size(), imm >> 16,
                        imm >> 8 & 0xFF)) {
    return raise(Trap::MemoryOutOfBounds);
  }
  return 0;
}

namespace {

// 32-bit values travel zero-extended; a host or caller may hand over anything above them.
void clean_values(const std::vector<ValType>& types, std::uint64_t* values) {
  std::size_t slot = 0;
  for (ValType t : types) {
    if (t == ValType::I32 || t == ValType::F32) values[slot] &= 0xFFFFFFFFu;
    slot += slot_count(t);
  }
}

}  // namespace

std::uint32_t call_host(Run* run, const std::uint64_t*, std::uint64_t* top,
                        std::uint64_t func_inst) {
  auto* f = reinterpret_cast<FuncInst*>(func_inst);
  // Only host functions and machine code meet here; one store runs one kind of code.
  if (!f->host) return raise(Trap::Unsupported);
  std::uint64_t results[16];
  if (f->result_count > 16) return raise(Trap::HostFault);
  if (auto trap = (*f->host)(std::span<const std::uint64_t>(top, f->param_count),
                          std::span<std::uint64_t>(results, f->result_count))) {
    return raise(*trap);
  }
  std::copy_n(results, f->result_count, top);
  clean_values(run->store->signature(f->signature_id).results, top);
  return 0;
}

ContextLayout ContextLayout::of(const Module& module) {
  ContextLayout layout;
  const auto functions = static_cast<std::uint32_t>(module.functions.size());
  layout.funcs = kFixedWords;
  layout.signatures = layout.funcs + functions;
  layout.globals = layout.signatures + static_cast<std::uint32_t>(module.types.size());
  layout.tables = layout.globals + static_cast<std::uint32_t>(module.globals.size());
  layout.words = layout.tables + static_cast<std::uint32_t>(module.tables.size());
  return layout;
}

const FuncInstLayout& func_inst_layout() {
  static const FuncInstLayout layout = [] {
    const FuncInst f;
    const auto* base = reinterpret_cast<const char*>(&f);
    const auto offset = [&](const void* member) {
      return static_cast<std::int32_t>(static_cast<const char*>(member) - base);
    };
    return FuncInstLayout{offset(&f.signature_id), offset(&f.native_entry),
                          offset(&f.native_context)};
  }();
  return layout;
}

void fill_context(Instance& instance, const ContextLayout& layout) {
  std::vector<std::uint64_t>& words = instance.native_context;
  const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  words[ContextLayout::kMemoryBase] =
      instance.memory0 != nullptr ? address(instance.memory0->data.data()) : 0;
  words[ContextLayout::kInstance] = address(&instance);
  for (std::size_t i = 0; i < instance.funcs.size(); ++i) {
    words[layout.funcs + i] = address(instance.funcs[i]);
  }
  for (std::size_t i = 0; i < instance.signature_ids.size(); ++i) {
    words[layout.signatures + i] = instance.signature_ids[i];
  }
  for (std::size_t i = 0; i < instance.globals.size(); ++i) {
    words[layout.globals + i] = address(instance.globals[i]->value.data());
  }
  for (std::size_t i = 0; i < instance.tables.size(); ++i) {
    words[layout.tables + i] = address(&instance.tables[i]->view);
  }
}

}  // namespace native

std::expected<std::vector<std::uint64_t>, Trap> Store::call_native(
    FuncInst* func, std::span<const std::uint64_t> args) {
  if (!native_stack_) native_stack_ = std::make_unique<NativeStack>();
  if (!native_stack_->ok()) return std::unexpected(Trap::StackExhausted);
  // Code checks the epoch as it takes each fuel slice; a deadline already passed stops the call
  // before it starts.
  if (engine_->epoch() >= epoch_deadline_) return std::unexpected(Trap::EpochInterrupt);
  const Signature& signature = signatures_[func->signature_id];
  std::copy(args.begin(), args.end(), stack_.get());
  native::clean_values(signature.params, stack_.get());

  native::Run run;
  run.epoch = &engine_->epoch_counter();
  run.deadline = epoch_deadline_;
  run.value_end = stack_.get() + stack_slots_;
  run.native_limit = native_stack_->top() - NativeStack::kGuestBytes;
  const auto fuel_start = static_cast<std::int64_t>(
      std::min<std::uint64_t>(fuel_, static_cast<std::uint64_t>(INT64_MAX)));
  const std::uint64_t fuel_excess = fuel_ - static_cast<std::uint64_t>(fuel_start);
  run.fuel = std::min(fuel_start, native::kFuelSlice);
  run.fuel_reserve = fuel_start - run.fuel;
  run.store = this;
  run.trap_on_grow = limits_.trap_on_grow_failure;
  const bool finished = native::enter(run, func->native_entry, func->native_context, stack_.get(),
                                      native_stack_->top());
  fuel_ = fuel_left(fuel_excess, run.fuel + run.fuel_reserve);
  if (!finished) return std::unexpected(static_cast<Trap>(run.trap));
  return std::vector<std::uint64_t>(stack_.get(), stack_.get() + func->result_count);
}

}  // namespace kelvo_wasm
