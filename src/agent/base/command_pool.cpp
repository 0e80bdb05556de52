#include "agent/base/command_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <new>

namespace kelvo_agent {
namespace {

// Commands take their steps one after another; a second thread leaves room for a step that a
// stop has left running.
constexpr std::size_t kThreads = 2;

std::atomic<boost::asio::thread_pool*> g_held{nullptr};

// Made at its first use, so that it ends before the libraries its threads used tear down.
struct Fallback {
  std::mutex mutex;
  std::unique_ptr<boost::asio::thread_pool> pool;
};

Fallback& fallback() {
  static Fallback made;
  return made;
}

// A forked child has none of its parent's threads: a pool made before the fork would take its
// work and never run it, so the child forgets it (unjoined, as its threads are not there) and
// makes its own when it needs one.
void forget_in_child() {
  g_held.store(nullptr);
  Fallback& inherited = fallback();
  static_cast<void>(inherited.pool.release());
  new (&inherited.mutex) std::mutex;
}

const int g_fork_handler = ::pthread_atfork(nullptr, nullptr, &forget_in_child);

}  // namespace

CommandPool::CommandPool() : pool_(std::make_unique<boost::asio::thread_pool>(kThreads)) {
  g_held.store(pool_.get());
}

CommandPool::~CommandPool() {
  g_held.store(nullptr);
  if (pool_) pool_->join();
}

void CommandPool::abandon() {
  g_held.store(nullptr);
  static_cast<void>(pool_.release());
}

boost::asio::any_io_executor command_pool() {
  static_cast<void>(g_fork_handler);
  if (auto* held = g_held.load()) return held->get_executor();
  Fallback& own = fallback();
  const std::lock_guard lock(own.mutex);
  if (!own.pool) own.pool = std::make_unique<boost::asio::thread_pool>(kThreads);
  return own.pool->get_executor();
}

}  // namespace kelvo_agent
