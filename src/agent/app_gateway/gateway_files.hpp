#pragma once

// Where the gateway's file work runs. The daemon hands the gateway a pool for it; the io threads
// that serve the connections never read, write or wait on a file lock themselves. A gateway
// served without a pool (the engine door's borrowed context, unit tests) works on its
// connection's own task. Internal to the gateway.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <type_traits>
#include <utility>

#include "agent/consume/consume_context.hpp"
#include "agent/doors/doors.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::app_gateway {

inline boost::asio::any_io_executor files_executor(const daemon::AppGatewayContext& context) {
  return kelvo_support::blocking_pool::executor_of(context.blocking);
}

// Runs `work` where the gateway's file work runs, with the request's writers' bound, and hands
// back what it returns. Callers make the awaitable before awaiting it: g++ 12 mishandles a
// temporary argument inside `co_await`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_files(const daemon::AppGatewayContext& context,
                                                          F work) {
  return kelvo_support::blocking_pool::run_or_here(
      files_executor(context),
      consume::request_step(context.writers_until, context.drain.watch, std::move(work)));
}

// What a request's consumption runs with: the daemon's hub and control state, the client the
// request waits for, the gateway's file pool for the pins it reads, and its writers' bound.
// The same without the client, for waits that go on whether or not it stays.
inline consume::ConsumeContext gateway_consume_unwatched(const daemon::AppGatewayContext& context) {
  return consume::ConsumeContext{.hub = context.hub,
                                 .state = context.control,
                                 .drain = context.drain.watch,
                                 .blocking = files_executor(context),
                                 .writers_until = context.writers_until};
}

inline consume::ConsumeContext gateway_consume(const daemon::AppGatewayContext& context) {
  auto consume = gateway_consume_unwatched(context);
  consume.client = context.drain.client;
  return consume;
}

}  // namespace kelvo_agent::app_gateway
