#include "agent/host/shared_policy.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "support/blocking_pool.hpp"

namespace kelvo_agent::contribution {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using kelvo_support::blocking_pool::BoundedPool;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Refreshes take one lock in turn, so a second thread would only wait; the room is for bursts.
constexpr std::size_t kRefreshThreads = 1;
constexpr std::size_t kRefreshWaiting = 64;
constexpr int kSwapRetries = 3;

// What the path showed at the last read: its metadata, or why lstat failed.
struct Seen {
  int error = 0;
  PolicyFingerprint print;

  bool operator==(const Seen&) const = default;
};

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How a refresh tells the frame that awaits it, while that frame is still there.
struct Waiter {
  std::mutex mutex;
  Done* done = nullptr;

  void signal() {
    std::lock_guard lock(mutex);
    if (done != nullptr) done->try_send(boost::system::error_code());
  }
};

struct WaiterClosed {
  Waiter& waiter;
  ~WaiterClosed() {
    std::lock_guard lock(waiter.mutex);
    waiter.done = nullptr;
  }
};

Seen look_at(const std::filesystem::path& path) {
  const auto status = kelvo_support::file_access::status(path);
  if (!status) {
    const int error = status.error().sys_errno;
    return Seen{.error = error == 0 ? EIO : error, .print = {}};
  }
  return Seen{.print = policy_fingerprint(*status)};
}

}  // namespace

struct SharedPolicy::State {
  std::filesystem::path path;
  uid_t running_user;

  std::mutex refresh_mutex;
  std::optional<Seen> last_seen;  // guarded by refresh_mutex

  // Set while a refresh asked for by a reader waits for the pool; one at a time is enough.
  std::atomic<bool> behind_pending{false};

  mutable std::mutex published_mutex;
  std::shared_ptr<const PolicyReading> published = std::make_shared<const PolicyReading>(
      std::unexpect, "the contribution policy has not been read yet");

  void refresh() {
    std::lock_guard lock(refresh_mutex);
    Seen seen = look_at(path);
    if (last_seen == seen) return;
    auto reading = std::make_shared<const PolicyReading>(load_current_policy(path, running_user));
    // A file renamed into place between the look and the read is refused as swapped; read the
    // new one rather than publish a refusal the owner never wrote.
    for (int again = 0; again < kSwapRetries && !*reading; ++again) {
      const Seen now = look_at(path);
      if (now == seen) break;
      seen = now;
      reading = std::make_shared<const PolicyReading>(load_current_policy(path, running_user));
    }
    // A file that breaks the rules is not read again until it changes.
    last_seen = seen;
    std::lock_guard publish(published_mutex);
    published = std::move(reading);
  }

  std::shared_ptr<const PolicyReading> copy() const {
    std::lock_guard lock(published_mutex);
    return published;
  }
};

SharedPolicy::SharedPolicy(std::filesystem::path path, uid_t running_user,
                           std::shared_ptr<BoundedPool> pool)
    : state_(std::make_shared<State>()), pool_(pool ? std::move(pool) : policy_refresh_pool()) {
  state_->path = std::move(path);
  state_->running_user = running_user;
}

SharedPolicy::~SharedPolicy() = default;

const std::filesystem::path& SharedPolicy::path() const { return state_->path; }

void SharedPolicy::refresh() { state_->refresh(); }

std::shared_ptr<const PolicyReading> SharedPolicy::current() const {
  if (!state_->behind_pending.exchange(true)) {
    if (auto place = pool_->admit()) {
      asio::post(pool_->executor(), [state = state_, place = std::move(*place)]() mutable {
        // Cleared first: a change the refresh may miss gets a refresh of its own.
        state->behind_pending.store(false);
        try {
          state->refresh();
        } catch (...) {
          // Allocation failure only; the last copy stands.
        }
      });
    } else {
      state_->behind_pending.store(false);
    }
  }
  return state_->copy();
}

asio::awaitable<std::shared_ptr<const PolicyReading>> SharedPolicy::fresh(
    std::chrono::milliseconds bound) {
  auto place = pool_->admit();
  if (!place) co_return state_->copy();
  const auto executor = co_await asio::this_coro::executor;
  // The channel lives and dies with this frame, on this thread: the job reaches it only through
  // the waiter, which this frame closes before it goes.
  Done done(executor, 1);
  const auto waiter = std::make_shared<Waiter>();
  waiter->done = &done;
  const WaiterClosed closed{*waiter};
  asio::post(pool_->executor(), [state = state_, waiter, place = std::move(*place)]() mutable {
    try {
      state->refresh();
    } catch (...) {
      // Allocation failure only; the last copy stands.
    }
    waiter->signal();
  });
  asio::steady_timer timer(executor, bound);
  auto race = done.async_receive(kTuple) || timer.async_wait(kTuple);
  co_await std::move(race);
  co_return state_->copy();
}

std::shared_ptr<BoundedPool> policy_refresh_pool() {
  return std::make_shared<BoundedPool>(kRefreshThreads, kRefreshWaiting);
}

std::shared_ptr<const PolicyReading> policy_reading(const SharedPolicy* shared,
                                                    const std::filesystem::path& path) {
  if (shared != nullptr) return shared->current();
  return std::make_shared<const PolicyReading>(load_current_policy(path));
}

asio::awaitable<std::shared_ptr<const PolicyReading>> fresh_reading(SharedPolicy* shared,
                                                                    std::filesystem::path path) {
  if (shared == nullptr) co_return std::make_shared<const PolicyReading>(load_current_policy(path));
  auto refreshing = shared->fresh();
  co_return co_await std::move(refreshing);
}

}  // namespace kelvo_agent::contribution
