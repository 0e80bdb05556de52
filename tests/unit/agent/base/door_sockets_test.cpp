#include "agent/base/door_sockets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/connection_permits.hpp"

namespace kelvo_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Sizes = DoorSockets::Sizes;

// Seats stop at a door's places and closing sockets, and at the share the doors draw on together;
// lingering stops at its own bound; whatever comes back is there for the next taker.
TEST(DoorSockets, SeatsAndLingeringClosesStopAtTheirBounds) {
  auto share = std::make_shared<DescriptorShare>(5);
  auto gateway =
      std::make_shared<DoorSockets>(Sizes{.places = 2, .closing = 2, .lingering = 1}, share);
  auto engine =
      std::make_shared<DoorSockets>(Sizes{.places = 2, .closing = 2, .lingering = 1}, share);
  std::vector<DoorSockets::Seat> held;
  for (int i = 0; i < 4; ++i) {
    auto seat = gateway->seat();
    ASSERT_TRUE(seat) << i;
    held.push_back(std::move(*seat));
  }
  EXPECT_FALSE(gateway->seat()) << "the door holds all it may";
  auto engine_seat = engine->seat();
  ASSERT_TRUE(engine_seat);
  EXPECT_FALSE(engine->seat()) << "the doors together hold the whole share";
  EXPECT_EQ(share->held(), 5U);

  auto lingering = gateway->linger();
  ASSERT_TRUE(lingering);
  EXPECT_FALSE(gateway->linger());
  EXPECT_TRUE(engine->linger()) << "each door lingers within its own bound";
  lingering.reset();
  EXPECT_TRUE(gateway->linger());

  held.pop_back();
  EXPECT_EQ(gateway->held(), 3U);
  auto second = engine->seat();
  EXPECT_TRUE(second) << "a seat given back to the share serves the other door";
  EXPECT_EQ(share->held(), 5U);
  second.reset();
  engine_seat.reset();
  held.clear();
  EXPECT_EQ(share->held(), 0U);
  EXPECT_EQ(gateway->held(), 0U);
}

// The share is half the soft limit: the other half is the daemon's own. Of it, the owner's
// control socket keeps a quarter of the limit, never more than it can hold, apart from the doors
// other users reach.
TEST(DoorSockets, TheDoorsShareIsHalfTheLimitWithTheOwnersPartApart) {
  EXPECT_EQ(DescriptorShare::share_of(1024), 512U);
  EXPECT_EQ(DescriptorShare::share_of(1'048'576), 524'288U);
  struct Parts {
    std::uint64_t limit;
    std::size_t doors;
    std::size_t owner;
  };
  for (const auto& parts : {Parts{64, 16, 16}, Parts{128, 32, 32}, Parts{256, 64, 64},
                            Parts{1024, 320, 192}, Parts{1'048'576, 524'096, 192}}) {
    SCOPED_TRACE(parts.limit);
    const auto share = DescriptorShare::for_limit(parts.limit);
    EXPECT_EQ(share->most(), parts.doors);
    ASSERT_TRUE(share->owner_part());
    EXPECT_EQ(share->owner_part()->most(), parts.owner);
  }
}

// The doors any local user reaches, all full, leave the owner's socket every seat of its part;
// and the owner's socket, full, takes none of theirs.
TEST(DoorSockets, TheTcpDoorsNeverTakeTheOwnersSeats) {
  const auto share = DescriptorShare::for_limit(128);
  const Sizes door_sizes{.places = 32, .closing = 32, .lingering = 16};
  auto gateway = std::make_shared<DoorSockets>(door_sizes, share);
  auto engine = std::make_shared<DoorSockets>(door_sizes, share);
  auto control = std::make_shared<DoorSockets>(Sizes{.places = 128, .closing = 64, .lingering = 32},
                                               share->owner_part());
  std::vector<DoorSockets::Seat> held;
  while (auto seat = gateway->seat()) held.push_back(std::move(*seat));
  while (auto seat = engine->seat()) held.push_back(std::move(*seat));
  EXPECT_EQ(held.size(), 32U) << "the doors together hold their whole share";
  std::vector<DoorSockets::Seat> owners;
  while (auto seat = control->seat()) owners.push_back(std::move(*seat));
  EXPECT_EQ(owners.size(), 32U) << "the owner's part is whole";
  held.clear();
  EXPECT_FALSE(control->seat()) << "the owner's socket has only its own part";
  EXPECT_TRUE(gateway->seat()) << "and leaves the doors theirs";
}

// A door with no seat left waits for one: the wait ends when a seat comes back, long before its
// own end.
TEST(DoorSockets, AFullDoorWaitsUntilASeatComesBack) {
  asio::io_context io;
  auto door =
      std::make_shared<DoorSockets>(Sizes{.places = 1, .closing = 0, .lingering = 0}, nullptr);
  std::optional<DoorSockets::Seat> seat = door->seat();
  ASSERT_TRUE(seat);
  bool waited = false;
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        co_await door->room(10s);
        took = std::chrono::steady_clock::now() - began;
        waited = true;
      },
      asio::detached);
  io.run_for(100ms);
  EXPECT_FALSE(waited) << "no seat has come back yet";
  seat.reset();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!waited && std::chrono::steady_clock::now() < until) io.run_for(10ms);
  ASSERT_TRUE(waited);
  EXPECT_LT(took, 2s);
}

// A body holds its permit while it comes at the rate, loses it to a newcomer once a period falls
// short, and takes it back as soon as a period's worth comes again.
TEST(BodyStall, APermitIsKeptByTheRateAndNotByBytesAlone) {
  asio::io_context io;
  auto permits = std::make_shared<ConnectionPermits>(1);
  std::vector<std::string> evicted;
  auto held = permits->take([&evicted] { evicted.push_back("body"); });
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->head_complete());
  const auto newcomer_takes = [&] {
    auto taken = permits->take([] {});
    return taken.has_value();
  };
  // 1000 bytes a second over periods of 100 ms: 100 bytes a period, of 100'000 owed. Bytes come
  // every 25 ms, so that every period sees several arrivals.
  auto executor = asio::make_strand(io);
  std::optional<BodyStall> stall(std::in_place, executor, *held, 100ms, 100'000, 1000);
  const auto send_for = [&](std::uint64_t bytes, std::chrono::milliseconds length) {
    for (auto spent = 0ms; spent < length; spent += 25ms) {
      stall->progress(bytes);
      io.run_for(25ms);
    }
  };
  send_for(50, 500ms);
  EXPECT_FALSE(newcomer_takes()) << "a body at the rate keeps its permit";
  send_for(1, 300ms);
  // At the rate again: the permit is the body's once a period's worth has come.
  stall->progress(100);
  EXPECT_FALSE(newcomer_takes()) << "back at the rate";
  send_for(1, 300ms);
  EXPECT_TRUE(newcomer_takes()) << "a drip loses the permit as a silent body does";
  EXPECT_EQ(evicted, (std::vector<std::string>{"body"}));
  stall.reset();
}

// The last bytes of a body need not fill a period: what is left is all a period asks.
TEST(BodyStall, TheTailOfABodyNeedsOnlyWhatIsLeft) {
  asio::io_context io;
  auto permits = std::make_shared<ConnectionPermits>(1);
  auto held = permits->take([] {});
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->head_complete());
  auto executor = asio::make_strand(io);
  BodyStall stall(executor, *held, 100ms, 30, 1000);
  stall.progress(10);
  io.run_for(150ms);
  stall.progress(20);
  io.run_for(150ms);
  EXPECT_FALSE(permits->take([] {})) << "30 bytes owed, 30 came";
}

}  // namespace
}  // namespace kelvo_agent
