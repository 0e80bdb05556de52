#include "wasm/linear_memory.hpp"

#include <sys/mman.h>

#include <utility>

namespace kelvo_wasm {

LinearMemory::~LinearMemory() {
  if (base_ != nullptr) ::munmap(base_, kReservedBytes);
}

LinearMemory::LinearMemory(LinearMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LinearMemory& LinearMemory::operator=(LinearMemory&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) ::munmap(base_, kReservedBytes);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::optional<LinearMemory> LinearMemory::reserve(std::uint64_t bytes) {
  if (bytes > kReservedBytes) return std::nullopt;
  void* base = ::mmap(nullptr, kReservedBytes, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  LinearMemory memory;
  memory.base_ = static_cast<std::uint8_t*>(base);
  if (!memory.grow(bytes)) return std::nullopt;
  return memory;
}

bool LinearMemory::grow(std::uint64_t new_size) {
  if (new_size > kReservedBytes) return false;
  if (new_size <= size_) return true;
  if (::mprotect(base_ + size_, new_size - size_, PROT_READ | PROT_WRITE) != 0) return false;
  size_ = new_size;
  return true;
}

}  // namespace kelvo_wasm
