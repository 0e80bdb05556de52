#pragma once

// The requests of the stdio tool server that wait on the daemon, each on a thread of the relays'
// pool, so that the reading thread keeps answering pings, cancels and other requests meanwhile;
// and the one writer of reply lines both sides share.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/unique_fd.hpp"

namespace kelvo_support::blocking_pool {
class BoundedPool;
}  // namespace kelvo_support::blocking_pool

namespace kelvo_agent::mcp {

// Reply lines on the output, whole, from any thread.
class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}
  // Writes the line and its line feed; false once any write failed.
  bool write(std::string_view line);
  bool failed() const;

 private:
  mutable std::mutex mutex_;
  int fd_;
  bool failed_ = false;
};

class Relays {
 public:
  // Runs on the relay's thread: the reply line, or none when it was cancelled. `cancel_fd`
  // turns readable when the client cancels the request or the server stops. It must not throw:
  // its caller turns a failure into a reply of its own.
  using Work = std::function<std::optional<std::string>(int cancel_fd)>;

  Relays(ReplyWriter& out, std::size_t cap);
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;
  // Cancels what still waits and joins every thread, so each relay has cleaned up after itself.
  ~Relays();

  // False, starting nothing, while `cap` relays wait already.
  bool start(std::string id, Work work);
  // A cancelled request gets no reply; an unknown id is ignored.
  void cancel(std::string_view id);
  void cancel_all();
  // Forgets the relays that have finished.
  void reap();
  // Lets the waiting relays finish for up to `limit`; a readable `stop_fd` ends the wait early.
  void settle(std::chrono::milliseconds limit, int stop_fd);

 private:
  struct Relay {
    std::string id;
    kelvo_support::UniqueFd cancel;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
  };

  static void signal(int fd);
  void cancel_one(Relay& relay);

  ReplyWriter& out_;
  // Written by each relay as it finishes.
  kelvo_support::UniqueFd finished_;
  std::vector<std::shared_ptr<Relay>> relays_;
  // Declared last: joined before the relays' records and the writer's users go.
  std::unique_ptr<kelvo_support::blocking_pool::BoundedPool> pool_;
};

}  // namespace kelvo_agent::mcp
