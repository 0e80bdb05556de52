#include "support/os_error.hpp"

#include <cstring>

namespace kelvo_support {

std::string os_error_text(int error_number) {
  char buffer[256] = {};
  // The GNU variant may return a static string instead of filling the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kelvo_support
