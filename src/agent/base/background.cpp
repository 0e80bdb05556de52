// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/background.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/json/object.hpp>
#include <cstdio>
#include <mutex>
#include <utility>

namespace kelvo_agent {
namespace {

namespace asio = boost::asio;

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

}  // namespace

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception that carries no message";
  }
}

void report_background_failures(const asio::any_io_executor& executor, Emit emit) {
  reports_of(executor).set(std::move(emit));
}

void spawn_background(const asio::any_io_executor& executor, std::string name, Task<void> task,
                      TaskEnded ended) {
  auto* reports = &reports_of(executor);
  asio::co_spawn(executor, std::move(task),
                 [reports, name = std::move(name),
                  ended = std::move(ended)](const std::exception_ptr& failure) {
                   std::optional<std::string> error;
                   if (failure) {
                     error = failure_text(failure);
                     reports->tell(name, *error);
                   }
                   if (ended) ended(error);
                 });
}

}  // namespace kelvo_agent
