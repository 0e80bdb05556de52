#pragma once

#include <string>

namespace kelvo_support {

// The system's description of an errno value followed by its number, as owners see it.
std::string os_error_text(int error_number);

}  // namespace kelvo_support
