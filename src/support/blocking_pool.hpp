#pragma once

// Blocking work handed to the blocking pool and awaited from a coroutine elsewhere.
//
// The awaiting side's cancellation (a stop racing the wait, a deadline) never reaches the pool:
// work once started runs to its end, so a journal write is never cut short, the caller resumes
// after it, and the result is dropped if the caller has gone. Letting that cancellation through
// makes Asio rethrow "operation aborted" on the pool thread, where nothing catches it and the
// process aborts.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_support::blocking_pool {

// Threads of their own for work that may wait long on a peer (a lane read), which its owner joins
// when it goes: the work is told to give up through `abandon()` first, and no such thread
// outlives its owner.
class JoinedPool {
 public:
  explicit JoinedPool(std::size_t threads);
  JoinedPool(const JoinedPool&) = delete;
  JoinedPool& operator=(const JoinedPool&) = delete;
  ~JoinedPool();

  void post(std::function<void()> work);
  // Turns true when the owner goes; work in flight should end soon after.
  const std::atomic<bool>& abandon() const { return abandon_; }

 private:
  std::atomic<bool> abandon_{false};
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// Runs `work` on `executor`; an exception out of it is rethrown to the caller.
boost::asio::awaitable<void> run_void(boost::asio::any_io_executor executor,
                                      std::function<void()> work);

// Runs `work` on `executor` and hands back what it returns; an exception out of it is rethrown
// to the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(boost::asio::any_io_executor executor,
                                                     F work) {
  using R = std::invoke_result_t<F&>;
  // The awaitables are made before they are awaited: g++ 12 mishandles a temporary argument
  // inside `co_await`.
  if constexpr (std::is_void_v<R>) {
    auto running = run_void(std::move(executor), [&work] { work(); });
    co_await std::move(running);
  } else {
    // The caller's frame outlives the pool side: the pool coroutine holds the handler that
    // resumes it.
    std::optional<R> result;
    auto running = run_void(std::move(executor), [&work, &result] { result.emplace(work()); });
    co_await std::move(running);
    co_return std::move(*result);
  }
}

}  // namespace kelvo_support::blocking_pool
