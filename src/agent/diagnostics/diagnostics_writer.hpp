#pragma once

// The collector's own writer of its receipt ring: an event hands the ring's text over and goes on,
// so no emitter waits on the disk, whatever thread it runs on. Texts are written in the order
// they were handed; one not begun when a newer for the same file comes is replaced by the newer,
// which holds all of it that the ring still keeps.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace kelvo_support::blocking_pool {
class JoinedPool;
}  // namespace kelvo_support::blocking_pool

namespace kelvo_agent::diagnostics {

class RingWriter {
 public:
  // Out of line, as the destructor: the pool's type is complete only in the writer's source.
  RingWriter();
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;
  ~RingWriter();

  // Hands `text` over to be written at `path`; the writer's one thread starts with the first.
  // After `close` nothing more is written.
  void hand(std::filesystem::path path, std::string text);
  // Waits until everything handed so far is on disk, for `limit` at most; false when a write
  // was still on its way then (a disk that holds it up).
  bool flush(std::chrono::milliseconds limit);
  // Writes what was handed, then ends the thread.
  void close();

 private:
  struct Text {
    std::filesystem::path path;
    std::string text;
  };

  // Writes until nothing is pending; one such pass is posted at a time.
  void drain();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Text> pending_;
  bool scheduled_ = false;
  bool writing_ = false;
  bool closing_ = false;
  std::unique_ptr<kelvo_support::blocking_pool::JoinedPool> pool_;
};

}  // namespace kelvo_agent::diagnostics
