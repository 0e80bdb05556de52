#pragma once

#include <atomic>
#include <cstdint>

namespace kelvo_wasm {

// An epoch deadline as work that fuel does not meter looks at it: the engine's counter and the
// epoch at which to stop. The default never passes.
struct Deadline {
  const std::atomic<std::uint64_t>* epoch = nullptr;
  std::uint64_t at = UINT64_MAX;

  bool passed() const {
    return epoch != nullptr && epoch->load(std::memory_order_relaxed) >= at;
  }
};

}  // namespace kelvo_wasm
