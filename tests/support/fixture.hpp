#pragma once

// Reads test fixtures from tests/fixtures in the source tree.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo_test {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("KELVO_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("KELVO_SOURCE_DIR is not set (run through ctest)");
  return dir;
}

inline std::filesystem::path fixture_path(std::string_view relative) {
  return source_dir() / "tests" / "fixtures" / relative;
}

// The fixture's text, without the one line feed that editors add at the end.
inline std::string fixture_text(std::string_view relative) {
  std::ifstream in(fixture_path(relative), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + std::string(relative));
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kelvo_test
