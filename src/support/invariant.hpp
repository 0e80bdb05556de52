#pragma once

#include <source_location>
#include <stdexcept>

namespace kelvo_support {

// Thrown where the code finds a state it rules out; carries where it was found, so that a crash
// record can name the place without any message text.
class InvariantFailure : public std::logic_error {
 public:
  explicit InvariantFailure(const char* what,
                            std::source_location where = std::source_location::current())
      : std::logic_error(what), where_(where) {}

  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

}  // namespace kelvo_support
