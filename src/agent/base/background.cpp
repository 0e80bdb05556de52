// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/background.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "agent/base/notifier.hpp"
#include "agent/base/wake.hpp"
#include "support/io_thread.hpp"

namespace kelvo_agent {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTaskDropped = "the task was dropped before it ended";

// The reports of one execution context: a service, so each context (the daemon's runtime, a
// test's) has its own and none outlives it.
class FailureReports final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit FailureReports(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void set(Emit emit) {
    const std::lock_guard lock(mutex_);
    emit_ = std::move(emit);
  }

  void tell(std::string_view name, const std::string& error) {
    Emit emit;
    {
      const std::lock_guard lock(mutex_);
      emit = emit_;
    }
    if (emit) {
      emit(kBackgroundTaskFailed, boost::json::object{{"task", name}, {"error", error}});
      return;
    }
    std::fprintf(stderr, "background task %.*s failed: %s\n", static_cast<int>(name.size()),
                 name.data(), error.c_str());
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  Emit emit_;
};

FailureReports& reports_of(const asio::any_io_executor& executor) {
  return asio::use_service<FailureReports>(asio::query(executor, asio::execution::context));
}

// Hears how a task ended: with the exception it threw (none when it ended well), or dropped
// unrun when its executor shut down first.
using TaskFinish = std::function<void(const std::exception_ptr& thrown, bool dropped)>;

// Calls `finish` exactly once: from the task's completion, or from the completion's destruction
// when the executor dropped it without running it.
class FinishOnce {
 public:
  explicit FinishOnce(TaskFinish finish) : finish_(std::move(finish)) {}
  FinishOnce(const FinishOnce&) = delete;
  FinishOnce& operator=(const FinishOnce&) = delete;
  ~FinishOnce() {
    if (finish_) finish_(nullptr, true);
  }
  void operator()(const std::exception_ptr& thrown) { std::exchange(finish_, {})(thrown, false); }

 private:
  TaskFinish finish_;
};

// Every start goes through here.
void launch_task(const asio::any_io_executor& executor, Task<void> task,
                 asio::cancellation_slot slot, TaskFinish finish) {
  auto once = std::make_shared<FinishOnce>(std::move(finish));
  auto completion = [once](const std::exception_ptr& thrown) { (*once)(thrown); };
  if (slot.is_connected()) {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(slot, std::move(completion)));
  } else {
    asio::co_spawn(executor, std::move(task), std::move(completion));
  }
}

}  // namespace

namespace background_detail {

class TaskState {
 public:
  explicit TaskState(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const asio::any_io_executor& executor() const { return executor_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

  void finish(const std::exception_ptr& thrown, bool dropped) {
    {
      const std::lock_guard lock(mutex_);
      if (dropped) {
        failure_ = TaskFailure{std::string(kTaskDropped), true, {}};
      } else if (thrown) {
        failure_ =
            TaskFailure{failure_text(thrown), cancel_asked_ && is_cancellation(thrown), thrown};
      }
      ended_ = true;
    }
    changed_.notify_all();
    finished_.notify_all();
  }

  bool ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
  }

  std::optional<TaskFailure> failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
  }

  // On the task's executor, so the signal is never emitted while the task runs elsewhere.
  static void cancel(const std::shared_ptr<TaskState>& state) {
    asio::dispatch(state->executor_, [state] {
      {
        const std::lock_guard lock(state->mutex_);
        if (state->ended_) return;
        state->cancel_asked_ = true;
      }
      state->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  void wait_here() {
    std::unique_lock lock(mutex_);
    if (ended_) return;
    kelvo_support::io_thread::blocking("waiting for a task to end");
    changed_.wait(lock, [this] { return ended_; });
  }

  Notifier& finished() { return finished_; }

 private:
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool cancel_asked_ = false;
  std::optional<TaskFailure> failure_;
  Notifier finished_;
};

std::shared_ptr<TaskState> start(const asio::any_io_executor& executor, Task<void> task) {
  auto state = std::make_shared<TaskState>(executor);
  launch_task(
      executor, std::move(task), state->slot(),
      [state](const std::exception_ptr& thrown, bool dropped) { state->finish(thrown, dropped); });
  return state;
}

bool has_ended(const TaskState& state) { return state.ended(); }

std::optional<TaskFailure> failure_of(const TaskState& state) { return state.failure(); }

void cancel(const std::shared_ptr<TaskState>& state) { TaskState::cancel(state); }

Task<void> wait_end(std::shared_ptr<TaskState> state) {
  Wake wake;
  wake.watch(state->finished());
  try {
    while (!state->ended()) co_await wake.wait();
  } catch (const boost::system::system_error& cut) {
    // A cancelled wait ends quietly and leaves the task running.
    if (cut.code() != asio::error::operation_aborted) throw;
  }
}

void wait_here(const std::shared_ptr<TaskState>& state) { state->wait_here(); }

Task<void> awaited_on(asio::any_io_executor executor, Task<void> task) {
  co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
}

}  // namespace background_detail

void TaskFailure::rethrow() const {
  if (exception) std::rethrow_exception(exception);
  throw std::runtime_error(text);
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception that carries no message";
  }
}

bool is_cancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (const std::system_error& error) {
    return error.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

void report_background_failures(const asio::any_io_executor& executor, Emit emit) {
  reports_of(executor).set(std::move(emit));
}

void spawn_background(const asio::any_io_executor& executor, std::string name, Task<void> task,
                      TaskEnded ended) {
  auto* reports = &reports_of(executor);
  launch_task(executor, std::move(task), asio::cancellation_slot(),
              [reports, name = std::move(name), ended = std::move(ended)](
                  const std::exception_ptr& thrown, bool dropped) {
                // A task its runtime dropped unrun has nobody left to tell.
                if (dropped) return;
                std::optional<std::string> error;
                if (thrown) {
                  error = failure_text(thrown);
                  reports->tell(name, *error);
                }
                if (ended) ended(error);
              });
}

}  // namespace kelvo_agent
