#pragma once

// Where a function's locals live in its frame: parameters first, then the declared locals, a
// slot of 64 bits each and two for a v128. Kept as runs of one type, since a body may declare
// billions of locals in a few bytes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "wasm/module.hpp"

namespace kelvo_wasm {

// Frames whose slots could never fit a guest stack are refused when compiled; the bound also
// keeps every slot's byte offset within 32 bits.
inline constexpr std::uint64_t kMaxFrameSlots = std::uint64_t{1} << 28;

class LocalSlots {
 public:
  struct Local {
    std::uint64_t slot = 0;
    ValType type = ValType::I32;
  };

  LocalSlots(const Module& module, const FuncType& type, const Code& body) {
    for (ValType t : module.params(type)) add(1, t);
    param_slots_ = slots_;
    for (std::uint32_t i = 0; i < body.local_run_count; ++i) {
      const LocalRun& run = module.local_runs[body.first_local_run + i];
      add(run.count, run.type);
    }
  }

  Local operator[](std::uint32_t index) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), std::uint64_t{index},
                               [](std::uint64_t i, const Run& run) { return i < run.first_index; });
    --it;
    return {it->first_slot + (index - it->first_index) * slot_count(it->type), it->type};
  }

  std::uint64_t param_slots() const { return param_slots_; }
  std::uint64_t slots() const { return slots_; }  // parameters included

 private:
  struct Run {
    std::uint64_t first_index = 0;
    std::uint64_t first_slot = 0;
    ValType type = ValType::I32;
  };

  void add(std::uint64_t count, ValType t) {
    if (count == 0) return;
    runs_.push_back(Run{index_, slots_, t});
    index_ += count;
    slots_ += count * slot_count(t);
  }

  std::vector<Run> runs_;
  std::uint64_t index_ = 0;
  std::uint64_t slots_ = 0;
  std::uint64_t param_slots_ = 0;
};

}  // namespace kelvo_wasm
