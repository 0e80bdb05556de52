// How fast the app-operation journal settles what the hub has ended, against how fast the
// gateway starts operations: the real `lumaveste-agent run` against the fake hub over TLS, whose
// pool serves each hub-readable chat and embedding at once. The calls run one after another with
// the hub resolving every run as still running, so each stays "active"; then the hub tells them
// ended, one more call wakes the reconciler, and the journal is read until all are settled.
//
//   build/release/bench/kelvo_app_operation_settle_rate [calls]   (default 200, at most 255)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "support/journal_room.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void expect_answered(const kelvo_test::Reply& reply, std::size_t n) {
  if (reply.status != 200) {
    throw std::runtime_error("call " + std::to_string(n) + ": " + std::to_string(reply.status) +
                             " " + boost::json::serialize(reply.body));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  if (calls == 0 || calls >= kelvo_agent::app_operations::kMaxOperations) {
    std::cerr << "calls: from 1 to 255\n";
    return 1;
  }
  ::setenv("KELVO_SOURCE_DIR", KELVO_SOURCE_DIR, 1);
  try {
    kelvo_test::RoomDaemon daemon;
    daemon.node.hub.serving_settled("running");
    const auto started = Clock::now();
    for (std::size_t n = 0; n < calls; ++n) {
      expect_answered(n % 2 == 0 ? daemon.chat(n) : daemon.embed(n), n);
    }
    const double calling = seconds_since(started);
    if (daemon.unsettled() != calls) throw std::runtime_error("the runs settled before their end");

    daemon.node.hub.serving_settled("accepted");
    const auto told = Clock::now();
    expect_answered(daemon.chat(calls), calls);
    while (daemon.unsettled().value_or(1) > 0) {
      if (seconds_since(told) > 300) throw std::runtime_error("the journal did not settle");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double settling = seconds_since(told);
    std::printf("started %zu operations in %.2f s: %.1f a second\n", calls, calling,
                static_cast<double>(calls) / calling);
    std::printf("settled %zu operations in %.2f s: %.1f a second\n", calls + 1, settling,
                static_cast<double>(calls + 1) / settling);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
