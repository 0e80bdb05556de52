#pragma once

// Waits for a count of what a peer saw to stop growing. Requests already sent when a client left
// can land late on a loaded machine; after them, nothing more may come, where a task still
// polling would add to the count within every window.

#include <chrono>
#include <thread>

namespace kelvo_test {

// True once a whole `window` passes without `count()` changing, before `patience` runs out.
template <class Count>
bool count_settles(Count count, std::chrono::milliseconds window, std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  auto before = count();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(window);
    const auto now = count();
    if (now == before) return true;
    before = now;
  }
  return false;
}

}  // namespace kelvo_test
