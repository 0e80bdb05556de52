#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvo_wasm {

// A linear memory that never moves: the whole range a guest address plus a static offset can
// reach is reserved up front (inaccessible), and growth only opens more of it. Native code relies
// on both: its base is fixed, and an access past the end faults instead of reaching anything else.
class LinearMemory {
 public:
  // 4 GiB of addresses plus 4 GiB of static offsets, and room for the widest access.
  static constexpr std::uint64_t kReservedBytes = (std::uint64_t{8} << 30) + 65536;

  LinearMemory() = default;
  ~LinearMemory();
  LinearMemory(LinearMemory&& other) noexcept;
  LinearMemory& operator=(LinearMemory&& other) noexcept;
  LinearMemory(const LinearMemory&) = delete;
  LinearMemory& operator=(const LinearMemory&) = delete;

  // Reserves the range and opens its first `bytes`, zeroed; nullopt when the system refuses.
  static std::optional<LinearMemory> reserve(std::uint64_t bytes);

  // Opens more of the range, zeroed; false when the system refuses (nothing changes then).
  bool grow(std::uint64_t new_size);

  std::uint8_t* data() { return base_; }
  const std::uint8_t* data() const { return base_; }
  std::uint64_t size() const { return size_; }
  std::uint8_t* begin() { return base_; }
  std::uint8_t* end() { return base_ + size_; }
  const std::uint8_t* begin() const { return base_; }
  const std::uint8_t* end() const { return base_ + size_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace kelvo_wasm
