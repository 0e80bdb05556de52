#pragma once

// Where a command that awaits a peer runs its blocking steps (custody, files, locks, probes and
// children), so that the io threads stay free for the exchanges it awaits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "support/blocking_pool.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent {

// The process entry holds one for the life of its runtime: its threads end before the process
// exits, so the libraries they used tear down after them.
class CommandPool {
 public:
  CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;
  ~CommandPool();

  // For a process about to end at once with a step still running: the pool is left unjoined.
  void abandon();

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// The pool the entry holds, or one of the process's own where none is held (a test that calls a
// command directly).
boost::asio::any_io_executor command_pool();

// Runs `work` on the command pool and hands back what it returns.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_io(F work) {
  auto running = kelvo_support::blocking_pool::run(command_pool(), std::move(work));
  co_return co_await std::move(running);
}

}  // namespace kelvo_agent
