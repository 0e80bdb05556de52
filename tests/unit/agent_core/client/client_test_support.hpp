#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "agent_core/client/client.hpp"

namespace kelvo_test {

// Runs one awaitable to its end on a fresh io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the operation never completed");
  return std::move(*result);
}

// Short limits so that time-outs show within a test's budget.
inline kelvo_agent_core::client::ClientOptions quick_options(
    kelvo_support::environment::EnvLookup environment = [](std::string_view) {
      return std::optional<std::string>();
    }) {
  kelvo_agent_core::client::ClientOptions options;
  options.limits.connect = std::chrono::milliseconds(2000);
  options.limits.exchange = std::chrono::milliseconds(1500);
  options.limits.long_exchange = std::chrono::milliseconds(3000);
  options.environment = std::move(environment);
  return options;
}

}  // namespace kelvo_test
