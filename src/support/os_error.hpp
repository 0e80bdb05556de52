#pragma once

#include <string>

namespace kelvo_support {

// The system's description of an errno value followed by its number, as owners see it.
std::string os_error_text(int error_number);

// A shortage of descriptors, memory or a passing resource (EMFILE, ENFILE, ENOMEM, ENOBUFS,
// EAGAIN): nothing is wrong with what was asked, and a later try may succeed.
bool passing_os_error(int error_number);

}  // namespace kelvo_support
