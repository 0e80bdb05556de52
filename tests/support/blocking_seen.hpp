#pragma once

// Where the blocking calls of the code under test ran, as the io-thread check sees them: on a
// marked io thread, or elsewhere. While one lives it sees every blocking call of the process, in
// every build, and a violation does not stop the test, which reads `on_io` instead.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/io_thread.hpp"

namespace kelvo_test {

class BlockingSeen {
 public:
  BlockingSeen() {
    the() = this;
    kelvo_support::io_thread::set_violation_handler(&violated);
    kelvo_support::io_thread::set_blocking_observer(&observe);
  }
  BlockingSeen(const BlockingSeen&) = delete;
  BlockingSeen& operator=(const BlockingSeen&) = delete;
  ~BlockingSeen() {
    kelvo_support::io_thread::set_blocking_observer(nullptr);
    kelvo_support::io_thread::set_violation_handler(nullptr);
    the() = nullptr;
  }

  std::vector<std::string> on_io() const {
    const std::lock_guard lock(mutex_);
    return on_io_;
  }
  std::vector<std::string> elsewhere() const {
    const std::lock_guard lock(mutex_);
    return elsewhere_;
  }

 private:
  static BlockingSeen*& the() {
    static BlockingSeen* current = nullptr;
    return current;
  }
  static void observe(std::string_view what) {
    BlockingSeen* seen = the();
    if (seen == nullptr) return;
    const std::lock_guard lock(seen->mutex_);
    (kelvo_support::io_thread::marked() ? seen->on_io_ : seen->elsewhere_).emplace_back(what);
  }
  // The observer has it already.
  static void violated(std::string_view) {}

  mutable std::mutex mutex_;
  std::vector<std::string> on_io_;
  std::vector<std::string> elsewhere_;
};

}  // namespace kelvo_test
