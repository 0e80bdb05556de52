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

// Seats stop at a binding's places and closing sockets, and at the part a door's bindings draw on
// together; lingering stops at its own bound; whatever comes back is there for the next taker.
TEST(DoorSockets, SeatsAndLingeringClosesStopAtTheirBounds) {
  auto share = std::make_shared<DescriptorShare>(5);
  auto earlier =
      std::make_shared<DoorSockets>(Sizes{.places = 2, .closing = 2, .lingering = 1}, share);
  auto later =
      std::make_shared<DoorSockets>(Sizes{.places = 2, .closing = 2, .lingering = 1}, share);
  std::vector<DoorSockets::Seat> held;
  for (int i = 0; i < 4; ++i) {
    auto seat = earlier->seat();
    ASSERT_TRUE(seat) << i;
    held.push_back(std::move(*seat));
  }
  EXPECT_FALSE(earlier->seat()) << "the binding holds all it may";
  auto later_seat = later->seat();
  ASSERT_TRUE(later_seat);
  EXPECT_FALSE(later->seat()) << "the bindings together hold the whole part";
  EXPECT_EQ(share->held(), 5U);

  auto lingering = earlier->linger();
  ASSERT_TRUE(lingering);
  EXPECT_FALSE(earlier->linger());
  EXPECT_TRUE(later->linger()) << "each binding lingers within its own bound";
  lingering.reset();
  EXPECT_TRUE(earlier->linger());

  held.pop_back();
  EXPECT_EQ(earlier->held(), 3U);
  auto second = later->seat();
  EXPECT_TRUE(second) << "a seat given back to the part serves the other binding";
  EXPECT_EQ(share->held(), 5U);
  second.reset();
  later_seat.reset();
  held.clear();
  EXPECT_EQ(share->held(), 0U);
  EXPECT_EQ(earlier->held(), 0U);
}

// The daemon's doors as it plans them: the owner's control socket, and the doors other users
// reach.
const DoorClaim kOwner{"control-socket", {.places = 128, .closing = 64, .lingering = 32}};
const std::vector<DoorClaim> kDoors{
    {"app-gateway", {.places = 32, .closing = 32, .lingering = 16}},
    {"engine-door:1235", {.places = 32, .closing = 32, .lingering = 16}},
    {"engine-door:11435", {.places = 32, .closing = 32, .lingering = 16}},
    {"engine-door:11434", {.places = 32, .closing = 32, .lingering = 16}},
    {"engine-door:1234", {.places = 32, .closing = 32, .lingering = 16}},
    {"viewer-gateway", {.places = 8, .closing = 8, .lingering = 0}},
    {"webdav", {.places = 4, .closing = 4, .lingering = 0}},
};

std::size_t seats(const DoorSeats::Part& part) { return part.sizes.places + part.sizes.closing; }

// Whatever the limit, every door has a seat beyond its places, so a newcomer is accepted while
// every place is held and can take a silent holder's; the doors other users reach never hold more
// than the share less the owner's part, and the owner's part is a quarter of the limit at most.
// With room for all, each door has its usual sizes.
TEST(DoorSeats, EveryDoorHasASeatBeyondItsPlacesWithinItsPartAtAnyLimit) {
  for (const std::uint64_t limit :
       std::vector<std::uint64_t>{64, 100, 128, 256, 512, 1000, 1024, 2048, 4096, 1'048'576}) {
    SCOPED_TRACE(limit);
    const auto plan = DoorSeats::plan(limit, kOwner, kDoors);
    ASSERT_EQ(plan->parts().size(), kDoors.size() + 1);
    std::size_t others = 0;
    for (const auto& part : plan->parts()) {
      SCOPED_TRACE(part.door);
      EXPECT_GE(part.sizes.places, 1U);
      EXPECT_GE(part.sizes.closing, 1U) << "no seat for a newcomer while every place is held";
      EXPECT_LE(part.sizes.places, part.usual.places);
      EXPECT_LE(part.sizes.lingering, part.sizes.closing);
      ASSERT_TRUE(part.share);
      EXPECT_EQ(part.share->most(), seats(part)) << "the door's part is its places and closing";
      if (part.door != kOwner.door) others += seats(part);
    }
    const auto owners = seats(*plan->part(kOwner.door));
    EXPECT_LE(owners, limit / 4);
    EXPECT_LE(others + owners, limit / 2) << "the doors spend the daemon's own half";
    const bool room_for_all = limit >= 2048;
    EXPECT_EQ(plan->short_parts().empty(), room_for_all);
  }
}

// At the lowest limits the tests hold the doors to, the places each door has.
TEST(DoorSeats, LowLimitsGiveEachDoorItsShareOfPlaces) {
  struct Row {
    std::uint64_t limit;
    std::size_t control;
    std::size_t gateway;
    std::size_t viewer;
  };
  for (const auto& row : {Row{128, 21, 2, 1}, Row{256, 42, 5, 2}, Row{1024, 128, 29, 7}}) {
    SCOPED_TRACE(row.limit);
    const auto plan = DoorSeats::plan(row.limit, kOwner, kDoors);
    EXPECT_EQ(plan->part("control-socket")->sizes.places, row.control);
    EXPECT_EQ(plan->part("app-gateway")->sizes.places, row.gateway);
    EXPECT_EQ(plan->part("engine-door:11435")->sizes.places, row.gateway);
    EXPECT_EQ(plan->part("viewer-gateway")->sizes.places, row.viewer);
  }
}

// Each door draws on its own part: a door that holds all it may leaves every other door's part
// whole, the owner's above all; and a door bound again shares its part with the earlier binding.
TEST(DoorSeats, NoDoorSpendsAnothersPart) {
  const auto plan = DoorSeats::plan(128, kOwner, kDoors);
  auto gateway = door_sockets(plan.get(), kDoors[0]);
  auto engine = door_sockets(plan.get(), kDoors[2]);
  auto control = door_sockets(plan.get(), kOwner);
  std::vector<DoorSockets::Seat> held;
  while (auto seat = gateway->seat()) held.push_back(std::move(*seat));
  EXPECT_EQ(held.size(), seats(*plan->part("app-gateway")));
  auto rebound = door_sockets(plan.get(), kDoors[0]);
  EXPECT_FALSE(rebound->seat()) << "a new binding of the gateway has no seats beyond its part";
  std::size_t engine_seats = 0;
  while (auto seat = engine->seat()) {
    held.push_back(std::move(*seat));
    ++engine_seats;
  }
  EXPECT_EQ(engine_seats, seats(*plan->part("engine-door:11435")));
  std::size_t owners = 0;
  while (auto seat = control->seat()) {
    held.push_back(std::move(*seat));
    ++owners;
  }
  EXPECT_EQ(owners, 32U) << "the owner's part is whole";
  EXPECT_EQ(door_sockets(nullptr, kDoors[0])->sizes().places, 32U)
      << "without a plan a door has its usual sizes";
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
