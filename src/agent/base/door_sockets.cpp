// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/door_sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/process_start.hpp"

namespace kelvo_agent {

namespace asio = boost::asio;

namespace {

// Takes one of `most` from `count` unless all are taken.
bool take_one(std::atomic<std::size_t>& count, std::size_t most) {
  auto now = count.load();
  while (now < most) {
    if (count.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<DescriptorShare> DescriptorShare::raised_for_process() {
  // Children get the limit from before the raise back.
  const rlim_t raised = kelvo_support::process_start::raise_descriptor_limit();
  // Unreadable, the limit is taken at the least any Linux gives a process.
  const std::uint64_t soft = raised == 0 ? 1024 : raised;
  return std::make_shared<DescriptorShare>(share_of(soft));
}

bool DescriptorShare::take() { return take_one(held_, most_); }

void DescriptorShare::give_back() {
  held_.fetch_sub(1);
  freed_.notify_all();
}

std::optional<DoorSockets::Seat> DoorSockets::seat() {
  if (!take_one(held_, most())) return std::nullopt;
  if (share_ && !share_->take()) {
    held_.fetch_sub(1);
    return std::nullopt;
  }
  return Seat(shared_from_this());
}

std::optional<DoorSockets::Linger> DoorSockets::linger() {
  if (!take_one(lingering_, sizes_.lingering)) return std::nullopt;
  return Linger(shared_from_this());
}

void DoorSockets::give_back() {
  held_.fetch_sub(1);
  if (share_) share_->give_back();
  freed_.notify_all();
}

asio::awaitable<void> DoorSockets::room(std::chrono::milliseconds at_most) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, at_most);
  // The wake is posted, so that it never overtakes the wait it ends.
  const auto wake = [timer, executor] {
    asio::post(executor, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  };
  const auto door_waiter = freed_.add_waiter(wake);
  const auto share_waiter = share_ ? share_->freed().add_waiter(wake) : 0;
  // Registered before the counts are read, so a seat given back in between is not missed.
  const bool full = held_.load() >= most() || (share_ && share_->held() >= share_->most());
  if (full) {
    auto [ignored] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
  freed_.remove_waiter(door_waiter);
  if (share_) share_->freed().remove_waiter(share_waiter);
}

}  // namespace kelvo_agent
