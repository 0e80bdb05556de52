#include "agent/base/command_pool.hpp"

#include <atomic>
#include <boost/asio/thread_pool.hpp>

namespace kelvo_agent {
namespace {

// Commands take their steps one after another; a second thread leaves room for a step that a
// stop has left running.
constexpr std::size_t kThreads = 2;

std::atomic<boost::asio::thread_pool*> g_held{nullptr};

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
  if (auto* held = g_held.load()) return held->get_executor();
  static boost::asio::thread_pool fallback(kThreads);
  return fallback.get_executor();
}

}  // namespace kelvo_agent
