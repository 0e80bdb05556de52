// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/base/background.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "support/blocking_pool.hpp"
#include "support/private_file.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::control {
namespace {

namespace asio = boost::asio;
using kelvo_support::blocking_pool::BoundedPool;
using Clock = std::chrono::steady_clock;

struct FamilySize {
  std::string_view name;
  std::size_t threads;
  std::size_t waiting;
};

// Lane reads may each wait long on a silent origin; sensing runs probe programs; policy writers
// take their turn one at a time anyway; local file verbs are short and many. The status verb is
// never refused for want of a place, so no other verb's work may hold its place: it waits on a pool
// of its own with a place for every connection the control socket serves at once.
constexpr std::array<FamilySize, kVerbFamilyCount> kSizes = {{
    {"lane", 2, 6},
    {"sensing", 2, 4},
    {"policy", 1, 3},
    {"local file", 2, 32},
    {"status", 1, kControlConnections},
}};

std::string family_name(VerbFamily family) {
  return std::string(kSizes[static_cast<std::size_t>(family)].name);
}

boost::json::object family_busy(VerbFamily family) {
  return error_response_limited(
      "control_server_busy",
      "too many " + family_name(family) + " requests are already waiting; retry shortly", 1,
      std::nullopt);
}

// Work that no thread took up before the answer was due: it never ran.
boost::json::object thread_busy(VerbFamily family, Clock::duration waited) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  return error_response_limited("control_server_busy",
                                "no thread for " + family_name(family) +
                                    " requests came free within the " + std::to_string(ms) +
                                    " ms this request waited; nothing was changed, and it may "
                                    "be tried again",
                                1, std::nullopt);
}

// A verb's work on its way to a thread of its pool. Whichever comes first, a thread taking it up
// or the answer's deadline, settles whether it runs: work taken up in time runs to its end, gives
// up any write it has not committed by the deadline, and is answered with what it did; work still
// waiting at the deadline is dropped unrun and answered busy then. So the answer always tells what
// was done, and no work runs after its answer.
struct Queued {
  enum class Phase : std::uint8_t { Waiting, Running, Ended, Dropped };

  std::mutex mutex;
  Phase phase = Phase::Waiting;
  std::expected<boost::json::object, std::string> answer = std::unexpected(std::string());
  // Hands the verb back to its connection; taken by whichever settles its end.
  std::move_only_function<void()> resume;

  // Under `mutex`.
  std::move_only_function<void()> settle(Phase now) {
    phase = now;
    return std::exchange(resume, nullptr);
  }
};

// A job's step on a pool thread, with its writers' wait counted from when it was handed over.
template <class F>
struct Stamped {
  F work;
  Clock::time_point asked;
  void operator()() {
    const kelvo_support::writer_lock::StepBegun begun(asked);
    work();
  }
};

// The executor an awaited verb's blocking steps go to: its family's pool, with each step's wait
// for a thread counted in its writers' bound.
template <class Inner>
class StampingExecutor {
 public:
  // Tagged, so that copying one never asks whether it converts to its inner executor.
  StampingExecutor(std::in_place_t, Inner inner) : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& work) const {
    inner_.execute(Stamped<std::decay_t<F>>{std::forward<F>(work), Clock::now()});
  }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const -> StampingExecutor<
      std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return StampingExecutor<std::decay_t<decltype(asio::require(inner_, property))>>(
        std::in_place, asio::require(inner_, property));
  }

  template <class Property>
  auto prefer(const Property& property) const -> StampingExecutor<
      std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return StampingExecutor<std::decay_t<decltype(asio::prefer(inner_, property))>>(
        std::in_place, asio::prefer(inner_, property));
  }

  friend bool operator==(const StampingExecutor& a, const StampingExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const StampingExecutor& a, const StampingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

}  // namespace

struct VerbPools::Pools {
  std::array<std::unique_ptr<BoundedPool>, kVerbFamilyCount> family;
};

VerbPools::VerbPools() : pools_(std::make_unique<Pools>()) {
  for (std::size_t i = 0; i < kVerbFamilyCount; ++i) {
    pools_->family[i] = std::make_unique<BoundedPool>(kSizes[i].threads, kSizes[i].waiting);
  }
}

VerbPools::~VerbPools() = default;

asio::awaitable<boost::json::object> VerbPools::finish(BlockingAnswer blocking) {
  using Phase = Queued::Phase;
  auto& pool = *pools_->family[static_cast<std::size_t>(blocking.family)];
  const auto asked = Clock::now();
  const auto deadline = blocking.deadline.value_or(asked + kelvo_support::writer_lock::kStepBound);
  auto place = pool.admit();
  if (!place) co_return blocking.busy ? blocking.busy() : family_busy(blocking.family);
  auto queued = std::make_shared<Queued>();
  // The place goes with the job, so work dropped at its deadline holds it until the pool has
  // let go of it too.
  auto job = [queued, place = std::move(*place), work = std::move(blocking.work), deadline,
              asked]() mutable {
    {
      std::optional<std::move_only_function<void()>> late;
      {
        const std::lock_guard lock(queued->mutex);
        if (queued->phase != Phase::Waiting) return;
        if (Clock::now() < deadline) {
          queued->phase = Phase::Running;
        } else {
          late = queued->settle(Phase::Dropped);
        }
      }
      if (late) {
        // Its captures go before the caller resumes, as a finished job's do.
        { auto dropped = std::move(work); }
        if (*late) (*late)();
        return;
      }
    }
    std::expected<boost::json::object, std::string> answer = std::unexpected(std::string());
    {
      auto run = std::move(work);
      try {
        const kelvo_support::writer_lock::StepBegun begun(asked);
        const kelvo_support::writer_lock::CallerBound bound(deadline);
        // A change still to be committed at the deadline is given up: the answer then says busy.
        const kelvo_support::private_file::CommitDeadline commit(deadline);
        answer = run();
      } catch (...) {
        // An exception out of the work is a failed job, answered with its text.
        answer = std::unexpected(kelvo_agent::failure_text(std::current_exception()));
      }
    }
    std::move_only_function<void()> resume;
    {
      const std::lock_guard lock(queued->mutex);
      queued->answer = std::move(answer);
      resume = queued->settle(Phase::Ended);
    }
    if (resume) resume();
  };
  asio::steady_timer due(co_await asio::this_coro::executor, deadline);
  auto initiate = [&](auto handler) {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    queued->resume = [handler = std::move(handler), home = std::move(home)]() mutable {
      asio::post(home, std::move(handler));
    };
    // At the deadline, work no thread has taken up yet is dropped; work at it is waited for.
    due.async_wait([queued](const boost::system::error_code& error) {
      if (error) return;
      std::move_only_function<void()> resume;
      {
        const std::lock_guard lock(queued->mutex);
        if (queued->phase == Phase::Waiting) resume = queued->settle(Phase::Dropped);
      }
      if (resume) resume();
    });
    asio::post(pool.executor(), std::move(job));
  };
  auto settled = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate),
                                                                             asio::use_awaitable);
  co_await std::move(settled);
  due.cancel();
  Phase phase{};
  std::expected<boost::json::object, std::string> answer = std::unexpected(std::string());
  {
    const std::lock_guard lock(queued->mutex);
    phase = queued->phase;
    answer = std::move(queued->answer);
  }
  if (phase == Phase::Dropped) {
    co_return blocking.busy ? blocking.busy() : thread_busy(blocking.family, deadline - asked);
  }
  co_return blocking.finish(std::move(answer));
}

asio::awaitable<boost::json::object> VerbPools::finish(AwaitedAnswer awaited) {
  asio::any_io_executor pool;
  if (awaited.family) {
    pool = StampingExecutor(std::in_place,
                            pools_->family[static_cast<std::size_t>(*awaited.family)]->executor());
  }
  auto answering = awaited.run(std::move(pool));
  co_return co_await std::move(answering);
}

asio::any_io_executor VerbPools::executor(VerbFamily family) const {
  return pools_->family[static_cast<std::size_t>(family)]->executor();
}

std::optional<VerbFamily> VerbPools::family_of_this_thread() const {
  for (std::size_t i = 0; i < kVerbFamilyCount; ++i) {
    if (pools_->family[i]->runs_this_thread()) return static_cast<VerbFamily>(i);
  }
  return std::nullopt;
}

void VerbPools::stop() {
  for (auto& pool : pools_->family) pool->stop();
}

void VerbPools::join() {
  for (auto& pool : pools_->family) pool->join();
}

}  // namespace kelvo_agent::control
