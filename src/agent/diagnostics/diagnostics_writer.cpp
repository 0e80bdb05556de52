#include "agent/diagnostics/diagnostics_writer.hpp"

#include <utility>

#include "agent/diagnostics/diagnostics_store.hpp"
#include "support/blocking_pool.hpp"
#include "support/io_thread.hpp"

namespace kelvo_agent::diagnostics {

RingWriter::RingWriter() = default;

RingWriter::~RingWriter() { close(); }

void RingWriter::hand(std::filesystem::path path, std::string text) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  if (!pending_.empty() && pending_.back().path == path) {
    pending_.back().text = std::move(text);
  } else {
    pending_.push_back(Text{std::move(path), std::move(text)});
  }
  if (scheduled_) return;
  if (!pool_) pool_ = std::make_unique<kelvo_support::blocking_pool::JoinedPool>(1);
  scheduled_ = true;
  pool_->post([this] { drain(); });
}

bool RingWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (pending_.empty() && !writing_) return true;
  kelvo_support::io_thread::blocking("waiting for the diagnostics writer");
  return changed_.wait_for(lock, limit, [this] { return pending_.empty() && !writing_; });
}

void RingWriter::close() {
  std::unique_ptr<kelvo_support::blocking_pool::JoinedPool> ending;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    ending = std::move(pool_);
  }
  if (!ending) return;
  // Joining lets the pass in flight write what was handed before the close.
  kelvo_support::io_thread::blocking("joining the diagnostics writer");
  ending.reset();
}

void RingWriter::drain() {
  std::unique_lock lock(mutex_);
  while (!pending_.empty()) {
    auto next = std::move(pending_.front());
    pending_.pop_front();
    writing_ = true;
    lock.unlock();
    // A failure is not reported: its event would come straight back here.
    try {
      (void)write_private_bytes(next.path, next.text);
    } catch (...) {
      // Nor is an exception: the ring is written again with the next event.
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
  scheduled_ = false;
  changed_.notify_all();
}

}  // namespace kelvo_agent::diagnostics
