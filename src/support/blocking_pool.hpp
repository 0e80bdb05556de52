#pragma once

// Blocking work handed to the blocking pool and awaited from a coroutine elsewhere.
//
// The awaiting side's cancellation (a stop racing the wait, a deadline) never reaches the pool:
// work once started runs to its end, so a journal write is never cut short, the caller resumes
// after it, and the result is dropped if the caller has gone. Letting that cancellation through
// makes Asio rethrow "operation aborted" on the pool thread, where nothing catches it and the
// process aborts.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvo_support::blocking_pool {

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
