// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/base/door_sockets.hpp"

#include <algorithm>

#include "agent/base/wake.hpp"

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

std::shared_ptr<DoorSockets> door_sockets(const DoorSeats* plan, const DoorClaim& claim) {
  const auto* part = plan != nullptr ? plan->part(claim.door) : nullptr;
  if (part == nullptr) return std::make_shared<DoorSockets>(claim.usual, nullptr);
  return std::make_shared<DoorSockets>(part->sizes, part->share);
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
  Wake wake;
  wake.watch(freed_);
  if (share_) wake.watch(share_->freed());
  // Watched before the counts are read, so a seat given back in between is not missed.
  const bool full = held_.load() >= most() || (share_ && share_->held() >= share_->most());
  if (full) (void)co_await wake.wait_for(at_most);
}

}  // namespace kelvo_agent
