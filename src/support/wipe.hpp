#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_support {

// Overwrite the whole capacity with zeros: a shorter value may sit over a longer one.
void wipe_bytes(std::vector<std::uint8_t>& bytes) noexcept;
void wipe_string(std::string& text) noexcept;

}  // namespace kelvo_support
