#pragma once

// The one way the agent starts a task beside the code that starts it. Every task so started ends
// with its value or with the text of the exception it ended with; a task that was cancelled says
// so. No task's failure is replaced by a made-up result or lost with it.
//
// Three forms:
// - `spawn_background`: nobody waits (the reconciler, the refresher, the servers of the doors and
//   each of their connections). Each one has a name, and an exception it ends with is told as the
//   event "background-task-failed" ("task", "error").
// - `Spawned<T>`: its owner collects the end later, by awaiting it, by looking between steps of
//   its own, or by blocking for it on a thread that may block; dropping the handle leaves the
//   task running.
// - `awaited_on`: run on another executor (a strand of its own) and awaited there and then.

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/base/daemon_emit.hpp"
#include "agent/base/daemon_wait.hpp"

namespace kelvo_agent {

inline constexpr std::string_view kBackgroundTaskFailed = "background-task-failed";

// How a task ended that did not end with its value.
struct TaskFailure {
  // The message of the exception it ended with, or what ended it.
  std::string text;
  // Its owner cancelled it and it ended with that cancellation, or its runtime went before it
  // could end; not a failure of its own. Anything else it throws after a cancellation was asked
  // for is a failure.
  bool cancelled = false;
  // The exception itself, for an owner that passes it on; none for a task dropped unfinished.
  std::exception_ptr exception;

  // Throws the exception the task ended with, or one that carries the text.
  [[noreturn]] void rethrow() const;
};

template <class T>
using TaskEnd = std::expected<T, TaskFailure>;

// Runs when the task has ended, with the text of the exception it ended with, if any.
using TaskEnded = std::function<void(const std::optional<std::string>& failure)>;

// Starts `task` on `executor` without waiting for it. A failure is told to the reports of the
// executor's context (`report_background_failures`), or on standard error while it has none;
// `ended` runs after that.
void spawn_background(const boost::asio::any_io_executor& executor, std::string name,
                      Task<void> task, TaskEnded ended = {});

// Where the failures of tasks spawned on `executor`'s context are told from now on; an empty
// `emit` takes that back.
void report_background_failures(const boost::asio::any_io_executor& executor, Emit emit);

// The text of an exception: its message, or a fixed sentence for one that carries none.
std::string failure_text(const std::exception_ptr& failure);

// Whether `failure` is a cancellation itself (an operation aborted), rather than a failure of its
// own that merely came while a cancellation was pending.
bool is_cancellation(const std::exception_ptr& failure);

namespace background_detail {

// The end of one started task, shared by the task and its handle; defined with the spawner.
class TaskState;

std::shared_ptr<TaskState> start(const boost::asio::any_io_executor& executor, Task<void> task);
bool has_ended(const TaskState& state);
// After the end: none when the task ended well.
std::optional<TaskFailure> failure_of(const TaskState& state);
void cancel(const std::shared_ptr<TaskState>& state);
Task<void> wait_end(std::shared_ptr<TaskState> state);
void wait_here(const std::shared_ptr<TaskState>& state);
// Coroutines: every argument by value, so none dangles once the caller's expression ends.
Task<void> awaited_on(boost::asio::any_io_executor executor, Task<void> task);

template <class T>
Task<void> keep_in(Task<T> task, std::optional<T>& into) {
  into.emplace(co_await std::move(task));
}

}  // namespace background_detail

// A task whose owner collects its end.
template <class T>
class Spawned {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  Spawned() = default;

  // Starts `task` on `executor`. To be cancelled, the task must run on a strand, and `cancel`
  // be called on that strand.
  static Spawned start(const boost::asio::any_io_executor& executor, Task<T> task) {
    Spawned spawned;
    spawned.value_ = std::make_shared<std::optional<Stored>>();
    spawned.state_ = background_detail::start(executor, keep(std::move(task), spawned.value_));
    return spawned;
  }

  bool empty() const { return state_ == nullptr; }
  bool running() const { return state_ != nullptr && !background_detail::has_ended(*state_); }

  // Completes once the task has ended, or once this wait is cancelled, which leaves the task
  // running. Not on an empty handle.
  Task<void> ended() const { return background_detail::wait_end(state_); }

  // Asks the task to end at its next wait (a terminal cancellation). It then ends cancelled,
  // unless it ends with its value anyway.
  void cancel() const {
    if (state_ != nullptr) background_detail::cancel(state_);
  }

  // The end once the task has ended, leaving the handle empty; none while it runs or when the
  // handle is empty.
  std::optional<TaskEnd<T>> take() {
    if (state_ == nullptr || !background_detail::has_ended(*state_)) return std::nullopt;
    std::optional<TaskEnd<T>> end;
    if (auto failed = background_detail::failure_of(*state_)) {
      end.emplace(std::unexpected(std::move(*failed)));
    } else if (!value_->has_value()) {
      end.emplace(std::unexpected(TaskFailure{"the task ended without its value", false, {}}));
    } else if constexpr (std::is_void_v<T>) {
      end.emplace();
    } else {
      end.emplace(std::move(**value_));
    }
    state_.reset();
    value_.reset();
    return end;
  }

  // Blocks the calling thread until the task has ended, then takes its end: only on a thread
  // that serves nothing else meanwhile. Not on an empty handle.
  TaskEnd<T> wait_here() {
    background_detail::wait_here(state_);
    return std::move(*take());
  }

 private:
  static Task<void> keep(Task<T> task, std::shared_ptr<std::optional<Stored>> into) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      into->emplace();
    } else {
      into->emplace(co_await std::move(task));
    }
  }

  std::shared_ptr<background_detail::TaskState> state_;
  std::shared_ptr<std::optional<Stored>> value_;
};

// Runs `task` on `executor` and awaits it: its value, or the exception it ended with, rethrown.
// A cancellation of the caller reaches the task.
template <class T>
Task<T> awaited_on(boost::asio::any_io_executor executor, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto running = background_detail::awaited_on(std::move(executor), std::move(task));
    co_await std::move(running);
  } else {
    // Written by the task before the caller resumes, which the executor's hand-back orders.
    std::optional<T> value;
    auto running = background_detail::awaited_on(
        std::move(executor), background_detail::keep_in(std::move(task), value));
    co_await std::move(running);
    co_return std::move(*value);
  }
}

}  // namespace kelvo_agent
