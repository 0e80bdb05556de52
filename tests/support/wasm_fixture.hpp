#pragma once

// Reads the WebAssembly test modules that the build makes from tests/fixtures/wasm; targets that
// use it define KELVO_WASM_FIXTURE_DIR as the build's folder of them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kelvo_test {

inline std::vector<std::uint8_t> built_wasm_fixture(std::string_view relative) {
  const auto path = std::filesystem::path(KELVO_WASM_FIXTURE_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing built fixture " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelvo_test
