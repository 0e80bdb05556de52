#pragma once

// Blocking work handed to the blocking pool and awaited from a coroutine elsewhere.
//
// The awaiting side's cancellation (a stop racing the wait, a deadline) never reaches the pool:
// work once started runs to its end, so a journal write is never cut short, the caller resumes
// after it, and the result is dropped if the caller has gone. Letting that cancellation through
// makes Asio rethrow "operation aborted" on the pool thread, where nothing catches it and the
// process aborts.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_support::blocking_pool {

// Threads of their own for work that may wait long on a peer (a lane read), which its owner joins
// when it goes: the work is told to give up through `abandon()` first, and no such thread
// outlives its owner.
class JoinedPool {
 public:
  explicit JoinedPool(std::size_t threads);
  JoinedPool(const JoinedPool&) = delete;
  JoinedPool& operator=(const JoinedPool&) = delete;
  ~JoinedPool();

  void post(std::function<void()> work);
  // Turns true when the owner goes; work in flight should end soon after.
  const std::atomic<bool>& abandon() const { return abandon_; }

 private:
  std::atomic<bool> abandon_{false};
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// A few threads for one kind of work, with room for a bounded number of jobs: a caller asks for
// a place before it posts, so one kind of work piling up never takes the threads of another and
// never queues without end. Joined when it goes, as JoinedPool.
class BoundedPool {
 public:
  // One admitted job's place; given back when dropped, even after the pool has gone.
  class Place {
   public:
    Place(Place&& other) noexcept : taken_(std::move(other.taken_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class BoundedPool;
    explicit Place(std::shared_ptr<std::atomic<std::size_t>> taken) : taken_(std::move(taken)) {}
    std::shared_ptr<std::atomic<std::size_t>> taken_;
  };

  // `threads` run at once; up to `waiting` more wait for one of them.
  BoundedPool(std::size_t threads, std::size_t waiting);
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;
  ~BoundedPool();

  // None while every place is taken.
  std::optional<Place> admit();
  boost::asio::any_io_executor executor() const;
  // Whether the calling thread is one of this pool's.
  bool runs_this_thread() const;
  // Drops the work not yet begun and waits for the running work to end.
  void stop();
  // Waits for the work posted so far to end.
  void join();
  // After `stop` or `join` the threads are gone: work posted later never runs, and the pool's
  // end waits for nothing, so a share of it may go on any thread.

 private:
  std::size_t places_;
  std::shared_ptr<std::atomic<std::size_t>> taken_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  std::atomic<bool> joined_{false};
};

// Threads made for one kind of work that holds its thread long (a child's supervision, a large
// read), each for one job at a time: at most `threads` run at once, up to `waiting` more jobs wait
// in turn for one of them, and a job beyond that is refused at once with `OwnThreadsFull`. A
// thread takes the next waiting job when its own ends, and ends when none waits; none is joined,
// so nothing waits for a job that never returns, which keeps its place until it does.
class OwnThreads {
 public:
  OwnThreads(std::string kind, std::size_t threads, std::size_t waiting);
  OwnThreads(const OwnThreads&) = delete;
  OwnThreads& operator=(const OwnThreads&) = delete;
  ~OwnThreads();

  struct Shared;

 private:
  friend boost::asio::awaitable<void> run_on_own_thread(OwnThreads& threads,
                                                        std::function<void()> work);
  friend void start_on_own_thread(OwnThreads& threads, std::function<void()> work);
  std::shared_ptr<Shared> shared_;
};

// Why a job got no thread of its own: every one is busy and the wait for them is full.
class OwnThreadsFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `work` on one of `threads`, and resumes the caller when it has ended, with its exception
// rethrown. Throws `OwnThreadsFull`, without running it, when no place is left.
boost::asio::awaitable<void> run_on_own_thread(OwnThreads& threads, std::function<void()> work);

// Starts `work` on one of `threads` and returns at once; nobody is resumed when it ends, so a
// caller that may stop waiting for it (a lookup no one can interrupt) leaves nothing of its own
// behind. An exception out of it is dropped. Throws `OwnThreadsFull`, without running it, when no
// place is left.
void start_on_own_thread(OwnThreads& threads, std::function<void()> work);

// As run_on_own_thread above on the process's few threads for the work that ends the pools themselves (stopping
// and joining them, dropping their owners), which no io thread may wait for and no pool can do
// for itself.
boost::asio::awaitable<void> run_on_own_thread(std::function<void()> work);

// Runs `work` on `executor`; an exception out of it is rethrown to the caller.
boost::asio::awaitable<void> run_void(boost::asio::any_io_executor executor,
                                      std::function<void()> work);

// Runs `work` on `executor` and hands back what it returns; an exception out of it is rethrown
// to the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(boost::asio::any_io_executor executor,
                                                     F work) {
  using R = std::invoke_result_t<F&>;
  // The awaitables are made before they are awaited: g++ 12 mishandles a temporary argument
  // inside `co_await`.
  if constexpr (std::is_void_v<R>) {
    auto running = run_void(std::move(executor), [&work] { work(); });
    co_await std::move(running);
  } else {
    // The caller's frame outlives the pool side: the pool coroutine holds the handler that
    // resumes it.
    std::optional<R> result;
    auto running = run_void(std::move(executor), [&work, &result] { result.emplace(work()); });
    co_await std::move(running);
    co_return std::move(*result);
  }
}

// The executor of `pool`, or an empty one (work in place, for `run_or_here`) when there is none.
boost::asio::any_io_executor executor_of(boost::asio::thread_pool* pool);
inline boost::asio::any_io_executor executor_of(
    const std::shared_ptr<boost::asio::thread_pool>& pool) {
  return executor_of(pool.get());
}

// As `run`, but on the calling thread when `executor` is empty: for work whose caller may have
// been given no pool (a door served outside the daemon).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_or_here(boost::asio::any_io_executor executor,
                                                             F work) {
  if (!executor) co_return work();
  auto running = run(std::move(executor), std::move(work));
  co_return co_await std::move(running);
}

}  // namespace kelvo_support::blocking_pool
