#pragma once

// Bulk memory and table operations that watch the epoch deadline as they go. One instruction
// of these costs one unit of fuel whatever its length, so fuel alone does not bound the time it
// takes; they work in chunks and stop between two once the deadline has passed.

#include <cstdint>

#include "wasm/deadline.hpp"

namespace kelvo_wasm::bulk {

// Each returns false, with part of the work done, when the deadline passed before the end. The
// ranges are already checked; `move` allows overlap.
bool fill(std::uint8_t* dst, std::uint8_t value, std::uint64_t n, Deadline deadline);
bool move(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n, Deadline deadline);
bool fill(std::uint64_t* dst, std::uint64_t value, std::uint64_t n, Deadline deadline);
bool move(std::uint64_t* dst, const std::uint64_t* src, std::uint64_t n, Deadline deadline);

}  // namespace kelvo_wasm::bulk
