#include "wasm/bulk.hpp"

#include <algorithm>
#include <cstring>

namespace kelvo_wasm::bulk {
namespace {

// A chunk takes some tens of microseconds, so a deadline is noticed well within a millisecond
// while the check costs nothing next to the copy.
constexpr std::uint64_t kChunkBytes = std::uint64_t{256} << 10;

// Forward when the destination is below the source and backward otherwise, so that no chunk
// reads what an earlier one wrote.
bool move_bytes(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n, Deadline deadline) {
  if (dst <= src) {
    for (std::uint64_t done = 0; done < n;) {
      if (deadline.passed()) return false;
      const std::uint64_t step = std::min(kChunkBytes, n - done);
      std::memmove(dst + done, src + done, step);
      done += step;
    }
    return true;
  }
  for (std::uint64_t left = n; left > 0;) {
    if (deadline.passed()) return false;
    const std::uint64_t step = std::min(kChunkBytes, left);
    left -= step;
    std::memmove(dst + left, src + left, step);
  }
  return true;
}

}  // namespace

bool fill(std::uint8_t* dst, std::uint8_t value, std::uint64_t n, Deadline deadline) {
  for (std::uint64_t done = 0; done < n;) {
    if (deadline.passed()) return false;
    const std::uint64_t step = std::min(kChunkBytes, n - done);
    std::memset(dst + done, value, step);
    done += step;
  }
  return true;
}

bool move(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n, Deadline deadline) {
  return move_bytes(dst, src, n, deadline);
}

bool fill(std::uint64_t* dst, std::uint64_t value, std::uint64_t n, Deadline deadline) {
  constexpr std::uint64_t kChunk = kChunkBytes / sizeof(std::uint64_t);
  for (std::uint64_t done = 0; done < n;) {
    if (deadline.passed()) return false;
    const std::uint64_t step = std::min(kChunk, n - done);
    std::fill_n(dst + done, step, value);
    done += step;
  }
  return true;
}

bool move(std::uint64_t* dst, const std::uint64_t* src, std::uint64_t n, Deadline deadline) {
  return move_bytes(reinterpret_cast<std::uint8_t*>(dst),
                    reinterpret_cast<const std::uint8_t*>(src), n * sizeof(std::uint64_t),
                    deadline);
}

}  // namespace kelvo_wasm::bulk
