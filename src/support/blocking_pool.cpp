#include "support/blocking_pool.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/io_thread.hpp"

namespace kelvo_support::blocking_pool {

namespace asio = boost::asio;

asio::any_io_executor executor_of(asio::thread_pool* pool) {
  if (pool == nullptr) return {};
  return pool->get_executor();
}

JoinedPool::JoinedPool(std::size_t threads) : pool_(std::make_unique<asio::thread_pool>(threads)) {}

JoinedPool::~JoinedPool() {
  io_thread::blocking("joining a thread pool");
  abandon_.store(true);
  pool_->join();
}

void JoinedPool::post(std::function<void()> work) { asio::post(*pool_, std::move(work)); }

BoundedPool::Place::~Place() {
  if (taken_) taken_->fetch_sub(1);
}

BoundedPool::BoundedPool(std::size_t threads, std::size_t waiting)
    : places_(threads + waiting),
      taken_(std::make_shared<std::atomic<std::size_t>>(0)),
      pool_(std::make_unique<asio::thread_pool>(threads)) {}

BoundedPool::~BoundedPool() {
  if (joined_.load()) return;
  io_thread::blocking("joining a thread pool");
  pool_->join();
}

std::optional<BoundedPool::Place> BoundedPool::admit() {
  std::size_t taken = taken_->load();
  do {
    if (taken >= places_) return std::nullopt;
  } while (!taken_->compare_exchange_weak(taken, taken + 1));
  return Place(taken_);
}

asio::any_io_executor BoundedPool::executor() const { return pool_->get_executor(); }

bool BoundedPool::runs_this_thread() const {
  return pool_->get_executor().running_in_this_thread();
}

void BoundedPool::stop() {
  io_thread::blocking("joining a thread pool");
  pool_->stop();
  pool_->join();
  joined_.store(true);
}

void BoundedPool::join() {
  io_thread::blocking("joining a thread pool");
  pool_->join();
  joined_.store(true);
}

// Runs the work, keeping its exception, and only then hands the caller back home: the work and
// its captures end before the caller can resume.
template <class Resume, class Home>
void run_then_resume(std::function<void()> job, std::exception_ptr& failure, Resume resume,
                     Home home) {
  {
    auto run = std::move(job);
    try {
      run();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  asio::post(home, std::move(resume));
}

// One job for a thread of its own: called with none to run the work, or with the reason it gets
// no thread, which then goes back to the caller instead.
using OwnJob = std::move_only_function<void(std::exception_ptr refused)>;

struct OwnThreads::Shared {
  std::string kind;
  std::size_t threads;
  std::size_t waiting;
  std::mutex mutex;
  std::size_t running = 0;
  std::deque<OwnJob> queue;
};

namespace {

// A thread's life: its first job, then each one that waits, until none does.
void serve(const std::shared_ptr<OwnThreads::Shared>& shared, OwnJob job) {
  while (true) {
    job(nullptr);
    job = nullptr;
    const std::lock_guard lock(shared->mutex);
    if (shared->queue.empty()) {
      --shared->running;
      return;
    }
    job = std::move(shared->queue.front());
    shared->queue.pop_front();
  }
}

void start_or_queue(const std::shared_ptr<OwnThreads::Shared>& shared, OwnJob job) {
  std::exception_ptr refused;
  {
    const std::lock_guard lock(shared->mutex);
    if (shared->running < shared->threads) {
      ++shared->running;
    } else if (shared->queue.size() < shared->waiting) {
      shared->queue.push_back(std::move(job));
      return;
    } else {
      refused = std::make_exception_ptr(OwnThreadsFull(
          "no thread is free for " + shared->kind + ": " + std::to_string(shared->threads) +
          " at once and " + std::to_string(shared->waiting) + " waiting, all taken"));
    }
  }
  if (refused) {
    job(refused);
    return;
  }
  auto held = std::make_shared<OwnJob>(std::move(job));
  try {
    // Detached: it touches only what it shares with the others, so nobody waits for it to end.
    std::thread([shared, held] { serve(shared, std::move(*held)); }).detach();
  } catch (...) {
    {
      const std::lock_guard lock(shared->mutex);
      --shared->running;
    }
    (*held)(std::current_exception());
  }
}

}  // namespace

OwnThreads::OwnThreads(std::string kind, std::size_t threads, std::size_t waiting)
    : shared_(std::make_shared<Shared>()) {
  shared_->kind = std::move(kind);
  shared_->threads = threads;
  shared_->waiting = waiting;
}

OwnThreads::~OwnThreads() = default;

asio::awaitable<void> run_on_own_thread(OwnThreads& threads, std::function<void()> work) {
  std::exception_ptr failure;
  auto initiate = [&work, &failure, shared = threads.shared_](auto resume) {
    auto home = asio::prefer(asio::get_associated_executor(resume),
                             asio::execution::outstanding_work.tracked);
    start_or_queue(shared, [job = std::move(work), &failure, resume = std::move(resume),
                            home = std::move(home)](std::exception_ptr refused) mutable {
      if (refused) {
        failure = std::move(refused);
        asio::post(home, std::move(resume));
        return;
      }
      run_then_resume(std::move(job), failure, std::move(resume), std::move(home));
    });
  };
  auto finished = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                              asio::use_awaitable);
  co_await std::move(finished);
  if (failure) std::rethrow_exception(failure);
}

void start_on_own_thread(OwnThreads& threads, std::function<void()> work) {
  std::exception_ptr refused;
  // A refusal comes back before start_or_queue returns, while `refused` is still there; a job
  // that runs later never touches it.
  start_or_queue(threads.shared_, [job = std::move(work), &refused](std::exception_ptr why) {
    if (why) {
      refused = std::move(why);
      return;
    }
    try {
      job();
    } catch (...) {
      // Nobody waits for its end, so there is nobody to hand the failure to.
    }
  });
  if (refused) std::rethrow_exception(refused);
}

asio::awaitable<void> run_on_own_thread(std::function<void()> work) {
  // A daemon's end is one job; a few at once is already more than any process runs.
  static OwnThreads ending("the end of a run's pools", 4, 16);
  auto running = run_on_own_thread(ending, std::move(work));
  co_await std::move(running);
}

asio::awaitable<void> run_void(asio::any_io_executor executor, std::function<void()> work) {
  std::exception_ptr failure;
  // A plain post rather than a spawned coroutine: nothing is ever put in the caller's
  // cancellation slot, so a stop cannot reach the pool side, and the pool thread hands the
  // caller back to its own executor straight after the work, with no further hop on the pool.
  //
  // The caller's context is kept alive by a tracked copy of its executor alone. A work guard
  // also holds an untracked copy and drops it after the work, so the caller's context could end
  // in between and leave that copy to release a strand whose service is gone; a tracked strand
  // releases its own state before the work it counts.
  auto initiate = [&executor, &work, &failure](auto resume) {
    auto home = asio::prefer(asio::get_associated_executor(resume),
                             asio::execution::outstanding_work.tracked);
    asio::post(executor, [job = std::move(work), &failure, resume = std::move(resume),
                          home = std::move(home)]() mutable {
      run_then_resume(std::move(job), failure, std::move(resume), std::move(home));
    });
  };
  auto finished = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                              asio::use_awaitable);
  co_await std::move(finished);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kelvo_support::blocking_pool
