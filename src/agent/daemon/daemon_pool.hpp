#pragma once

// Where the cycle's and the drain's blocking steps run. Private to the daemon's sources.

#include <boost/asio/thread_pool.hpp>
#include <type_traits>
#include <utility>

#include "agent/daemon/daemon_runtime.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::daemon {

// Runs `work` (file, lock, probe or child work) on the runtime's blocking pool and hands back
// what it returns, so the io thread the loop runs on keeps serving; in place for a runtime
// built without a pool (a unit test's). Once begun the work runs to its end: a stop raced with
// the caller is heard after it, never in the middle of it.
template <class F>
Task<std::invoke_result_t<F&>> on_pool(const DaemonRuntime& runtime, F work) {
  auto running = kelvo_support::blocking_pool::run_or_here(
      kelvo_support::blocking_pool::executor_of(runtime.blocking), std::move(work));
  co_return co_await std::move(running);
}

}  // namespace kelvo_agent::daemon
