#pragma once

#include <cstdint>

namespace kelvo_wasm {

// The store's fuel after a call, from the part beyond the signed range that code never held
// (`excess`) and what code had left (`in_hand`), which an overdraft may have taken below zero:
// a debt reads as no fuel left.
inline std::uint64_t fuel_left(std::uint64_t excess, std::int64_t in_hand) {
  if (in_hand >= 0) return excess + static_cast<std::uint64_t>(in_hand);
  const std::uint64_t debt = static_cast<std::uint64_t>(-(in_hand + 1)) + 1;
  return excess > debt ? excess - debt : 0;
}

}  // namespace kelvo_wasm
