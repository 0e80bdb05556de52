#pragma once

// Bytes from a hex literal that a test knows to be well formed.

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/hex.hpp"

namespace kelvo_test {

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  return kelvo_support::hex::decode(text).value();
}

}  // namespace kelvo_test
