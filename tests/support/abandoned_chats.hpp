#pragma once

// Chats an app gives up on while the daemon waits for their runs. The app leaves once the hub has
// heard every run the daemon got to post, not after a fixed time: on a loaded machine a timer can
// fire before any run was posted, and the chats would then be given up before there was a wait.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/running_process.hpp"
#include "support/settled_count.hpp"

namespace kelvo_test {

// Runs the OpenAI library's abandon script (`words` as for node) and closes its input once
// `posted()` is at least one and has stopped growing; answers the script's last line, or nothing
// if no run was posted within `patience` or the script did not report.
template <class Posted>
std::optional<std::string> abandon_once_posted(const std::string& node,
                                               std::vector<std::string> words,
                                               const std::map<std::string, std::string>& env,
                                               Posted posted, std::chrono::seconds patience) {
  using namespace std::chrono_literals;
  RunningProcess client(node, std::move(words), env, {}, true);
  const auto until = std::chrono::steady_clock::now() + patience;
  while (posted() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  const bool waited = posted() > 0 && count_settles(posted, 1000ms, patience);
  client.close_input();
  std::optional<std::string> last;
  while (auto line = client.next_line(20s)) last = std::move(*line);
  if (client.wait(5s) != 0 || !waited) return std::nullopt;
  return last;
}

}  // namespace kelvo_test
