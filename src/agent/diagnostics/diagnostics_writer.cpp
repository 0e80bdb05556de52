#include "agent/diagnostics/diagnostics_writer.hpp"

#include <utility>

#include "agent/diagnostics/diagnostics_store.hpp"
#include "support/io_thread.hpp"

namespace kelvo_agent::diagnostics {

RingWriter::~RingWriter() { close(); }

void RingWriter::hand(std::filesystem::path path, std::string text) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  if (!pending_.empty() && pending_.back().path == path) {
    pending_.back().text = std::move(text);
  } else {
    pending_.push_back(Text{std::move(path), std::move(text)});
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

void RingWriter::flush() {
  std::unique_lock lock(mutex_);
  if (pending_.empty() && !writing_) return;
  kelvo_support::io_thread::blocking("waiting for the diagnostics writer");
  changed_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

void RingWriter::close() {
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    ending = std::move(thread_);
  }
  if (!ending.joinable()) return;
  kelvo_support::io_thread::blocking("joining the diagnostics writer");
  ending.join();
}

void RingWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !pending_.empty() || closing_; });
    if (pending_.empty()) return;
    auto next = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    lock.unlock();
    // A failure is not reported: its event would come straight back here.
    (void)write_private_bytes(next.path, next.text);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvo_agent::diagnostics
