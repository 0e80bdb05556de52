#pragma once

// The environment a test hands a child: exactly the test's map, plus the io-thread and touched-path
// report directories when the suite runs in report mode, so a daemon's sites land in the same list.

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kelvo_test {

// Owns the strings `pointers()` points into; keep it alive until the spawn returns.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) assignments_.push_back(name + "=" + value);
    for (const char* name : {"KELVO_IO_THREAD_REPORT", "KELVO_FILE_PATH_REPORT"}) {
      const char* report = std::getenv(name);
      if (report != nullptr && *report != '\0' && !env.contains(name)) {
        assignments_.push_back(std::string(name) + "=" + report);
      }
    }
    for (std::string& assignment : assignments_) pointers_.push_back(assignment.data());
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char* const* pointers() { return pointers_.data(); }

 private:
  std::vector<std::string> assignments_;
  std::vector<char*> pointers_;
};

}  // namespace kelvo_test
