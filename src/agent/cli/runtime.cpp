#include "agent/cli/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/io_thread.hpp"

namespace kelvo_agent {

struct Runtime::State {
  explicit State(unsigned count) : context(static_cast<int>(count)) {}

  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      context.get_executor()};
  std::vector<std::thread> threads;
  // Shared with the threads, so an abandoned thread never touches freed memory.
  struct Finished {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned count = 0;
  };
  std::shared_ptr<Finished> finished = std::make_shared<Finished>();
  bool shut_down = false;
};

Runtime::Runtime(unsigned threads) : state_(std::make_unique<State>(threads == 0 ? 1 : threads)) {
  const unsigned wanted = threads == 0 ? 1 : threads;
  try {
    for (unsigned i = 0; i < wanted; ++i) {
      state_->threads.emplace_back([context = &state_->context, finished = state_->finished] {
        {
          const kelvo_support::io_thread::Marked io_thread;
          context->run();
        }
        const std::lock_guard lock(finished->mutex);
        ++finished->count;
        finished->changed.notify_all();
      });
    }
  } catch (...) {
    state_->guard.reset();
    state_->context.stop();
    for (std::thread& thread : state_->threads) thread.join();
    throw;
  }
}

Runtime::~Runtime() {
  if (state_ && !state_->shut_down) shutdown(std::chrono::milliseconds(0));
}

boost::asio::io_context& Runtime::context() { return state_->context; }

bool Runtime::shutdown(std::chrono::milliseconds grace) {
  State& state = *state_;
  state.shut_down = true;
  state.guard.reset();
  const auto total = static_cast<unsigned>(state.threads.size());
  bool all_done = false;
  {
    std::unique_lock lock(state.finished->mutex);
    all_done = state.finished->changed.wait_for(lock, grace,
                                                [&] { return state.finished->count == total; });
  }
  if (all_done) {
    for (std::thread& thread : state.threads) thread.join();
    state.threads.clear();
    return true;
  }
  // Work still outstanding may be held by threads outside the context (a blocking pool, a
  // child's supervisor) that will post to it when they end: the context must never be destroyed
  // under them, so it is abandoned whole, and the process ends without running destructors.
  state.context.stop();
  for (std::thread& thread : state.threads) thread.detach();
  state.threads.clear();
  static_cast<void>(state_.release());
  return false;
}

unsigned Runtime::default_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

}  // namespace kelvo_agent
