#include "agent/base/connection_permits.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_agent {
namespace {

// Permits move but do not assign: a slot is refilled in place.
void refill(std::optional<ConnectionPermits::Permit>& slot,
            std::optional<ConnectionPermits::Permit> taken) {
  slot.reset();
  if (taken) slot.emplace(std::move(*taken));
}

// Only connections without a whole head give their permits away, oldest first; a permit taken
// over is counted once.
TEST(ConnectionPermits, NewcomersTakeThePermitsOfTheOldestSilentConnections) {
  auto permits = std::make_shared<ConnectionPermits>(2);
  std::vector<std::string> evicted;
  const auto evict = [&](std::string name) {
    return [&evicted, name = std::move(name)] { evicted.push_back(name); };
  };
  auto a = permits->take(evict("a"));
  auto b = permits->take(evict("b"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->head_complete());
  auto c = permits->take(evict("c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(evicted, (std::vector<std::string>{"a"}));
  EXPECT_EQ(permits->in_use(), 2u);
  a.reset();
  EXPECT_EQ(permits->in_use(), 2u) << "a's permit is c's now";
  ASSERT_TRUE(c->head_complete());
  EXPECT_FALSE(permits->take(evict("d"))) << "every holder has sent its head";
  EXPECT_EQ(evicted, (std::vector<std::string>{"a"}));
  b.reset();
  EXPECT_EQ(permits->in_use(), 1u);
  auto e = permits->take(evict("e"));
  ASSERT_TRUE(e);
  EXPECT_EQ(permits->in_use(), 2u);
  c.reset();
  e.reset();
  EXPECT_EQ(permits->in_use(), 0u);
}

// A newcomer whose whole head is already there is at work from its take: nobody takes its place,
// and it takes a silent holder's even within the grace that keeps the holder's place from
// newcomers still to send their heads.
TEST(ConnectionPermits, ANewcomerWhoseHeadHasComeIsAtWorkAndOutranksTheGrace) {
  using Arrival = ConnectionPermits::Arrival;
  auto permits = std::make_shared<ConnectionPermits>(1, std::chrono::hours(1));
  std::vector<std::string> evicted;
  const auto evict = [&](std::string name) {
    return [&evicted, name = std::move(name)] { evicted.push_back(name); };
  };
  std::optional<ConnectionPermits::Permit> holder;
  refill(holder, permits->take(evict("silent")));
  ASSERT_TRUE(holder);
  EXPECT_FALSE(permits->take(evict("unread"))) << "the silent holder is in its grace";
  std::optional<ConnectionPermits::Permit> whole;
  refill(whole, permits->take(evict("whole"), Arrival::Whole));
  ASSERT_TRUE(whole);
  EXPECT_EQ(evicted, (std::vector<std::string>{"silent"}));
  EXPECT_FALSE(permits->take(evict("next"), Arrival::Whole)) << "the whole head is at work";
  EXPECT_TRUE(whole->head_complete());
  // A body that lags gives its place up at once, grace or none.
  whole->stalled();
  std::optional<ConnectionPermits::Permit> unread;
  refill(unread, permits->take(evict("unread")));
  EXPECT_TRUE(unread);
  EXPECT_EQ(evicted, (std::vector<std::string>{"silent", "whole"}));
}

// A full door of one place whose holder's head (or lagging body) comes whole just as a newcomer
// arrives: before the newcomer's claim, in the middle of its take (from the evict the claim
// calls, before any eviction could reach the connection), or after it. Whichever is first wins
// the place, and only one of the two ever goes to work.
TEST(ConnectionPermits, OfAWholeHeadAndATakeOverExactlyOneWins) {
  enum class When { BeforeTheClaim, DuringTheTake, AfterTheTake };
  for (const bool lagging_body : {false, true}) {
    for (const auto when : {When::BeforeTheClaim, When::DuringTheTake, When::AfterTheTake}) {
      SCOPED_TRACE(testing::Message()
                   << "lagging body " << lagging_body << ", moment " << static_cast<int>(when));
      auto permits = std::make_shared<ConnectionPermits>(1);
      std::optional<ConnectionPermits::Permit> holder;
      std::optional<bool> holder_kept;
      bool evicted = false;
      refill(holder, permits->take([&] {
        evicted = true;
        if (when == When::DuringTheTake) holder_kept = holder->head_complete();
      }));
      ASSERT_TRUE(holder);
      if (lagging_body) {
        ASSERT_TRUE(holder->head_complete());
        holder->stalled();
      }
      if (when == When::BeforeTheClaim) holder_kept = holder->head_complete();
      auto newcomer = permits->take([] {});
      if (when == When::AfterTheTake) holder_kept = holder->head_complete();

      ASSERT_TRUE(holder_kept.has_value());
      EXPECT_NE(*holder_kept, newcomer.has_value()) << "exactly one of the two is at work";
      EXPECT_EQ(evicted, newcomer.has_value()) << "the loser, and only it, is told";
      EXPECT_EQ(*holder_kept, when == When::BeforeTheClaim);
      EXPECT_EQ(permits->in_use(), 1u);
      // The settled result stands: asking again changes nothing, and a loser cannot lag its way
      // back into the queue of places to take.
      EXPECT_EQ(holder->head_complete(), *holder_kept);
      if (newcomer) {
        holder->stalled();
        ASSERT_TRUE(newcomer->head_complete());
        EXPECT_FALSE(permits->take([] {})) << "the newcomer is at work in the only place";
      }
      holder.reset();
      EXPECT_EQ(permits->in_use(), newcomer ? 1u : 0u);
      newcomer.reset();
      EXPECT_EQ(permits->in_use(), 0u);
    }
  }
}

// The same race on two threads started together, many times: never both, never neither.
TEST(ConnectionPermits, AHeadRacingATakeOverOnAnotherThreadNeverAdmitsBoth) {
  constexpr int kRounds = 2000;
  std::shared_ptr<ConnectionPermits> permits;
  std::optional<ConnectionPermits::Permit> holder;
  std::optional<ConnectionPermits::Permit> newcomer;
  bool holder_kept = false;
  std::barrier<> together(3);
  std::jthread settling([&] {
    for (int round = 0; round < kRounds; ++round) {
      together.arrive_and_wait();
      holder_kept = holder->head_complete();
      together.arrive_and_wait();
    }
  });
  std::jthread claiming([&] {
    for (int round = 0; round < kRounds; ++round) {
      together.arrive_and_wait();
      refill(newcomer, permits->take([] {}));
      together.arrive_and_wait();
    }
  });
  int kept = 0;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    permits = std::make_shared<ConnectionPermits>(1);
    refill(holder, permits->take([] {}));
    together.arrive_and_wait();
    together.arrive_and_wait();
    if (holder_kept == newcomer.has_value() || permits->in_use() != 1u) ++failures;
    kept += holder_kept ? 1 : 0;
    holder.reset();
    newcomer.reset();
  }
  EXPECT_EQ(failures, 0) << "rounds where both or neither went to work, of " << kRounds;
  RecordProperty("roundsTheHolderWon", kept);
}

}  // namespace
}  // namespace kelvo_agent
