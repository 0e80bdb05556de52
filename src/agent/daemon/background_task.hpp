#pragma once

// A background job the cycle starts and later collects without waiting for it: rotation, swap,
// attestation signing and serving key binding each hold one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/base/daemon_wait.hpp"

namespace kelvo_agent::daemon {

inline constexpr std::string_view kTaskDidNotFinish = "did not finish";

template <class T>
class BackgroundTask {
 public:
  using Result = std::expected<T, std::string>;

  BackgroundTask() = default;

  // Starts `work` on `executor`. A job that throws, or is torn down before it ends, reads as
  // "did not finish".
  static BackgroundTask spawn(const boost::asio::any_io_executor& executor, Task<T> work) {
    BackgroundTask task;
    task.slot_ = std::make_shared<Slot>();
    // The slot outlives the handle: a dropped handle detaches the job, it does not abort it.
    auto slot = task.slot_;
    auto guard = std::make_shared<Guard>(slot);
    boost::asio::co_spawn(executor, std::move(work),
                          [guard](std::exception_ptr error, T value) {
                            if (error) {
                              guard->finish(std::unexpected(std::string(kTaskDidNotFinish)));
                            } else {
                              guard->finish(Result(std::move(value)));
                            }
                          });
    return task;
  }

  bool empty() const { return slot_ == nullptr; }
  bool running() const { return slot_ != nullptr && !slot_->finished(); }

  // The result once the job has ended, leaving the handle empty; none while it runs or when
  // the handle is empty.
  std::optional<Result> take() {
    if (slot_ == nullptr) return std::nullopt;
    auto result = slot_->take();
    if (result) slot_.reset();
    return result;
  }

 private:
  class Slot {
   public:
    void set(Result result) {
      std::lock_guard lock(mutex_);
      if (!result_) result_ = std::move(result);
    }
    bool finished() const {
      std::lock_guard lock(mutex_);
      return result_.has_value();
    }
    std::optional<Result> take() {
      std::lock_guard lock(mutex_);
      return std::exchange(result_, std::nullopt);
    }

   private:
    mutable std::mutex mutex_;
    std::optional<Result> result_;
  };

  // Fills the slot with "did not finish" when the job's handler is dropped without running,
  // as when its executor shuts down.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!done_) slot_->set(std::unexpected(std::string(kTaskDidNotFinish)));
    }
    void finish(Result result) {
      done_ = true;
      slot_->set(std::move(result));
    }

   private:
    std::shared_ptr<Slot> slot_;
    bool done_ = false;
  };

  std::shared_ptr<Slot> slot_;
};

}  // namespace kelvo_agent::daemon
