#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control.hpp"
#include "support/blocking_pool.hpp"
#include "support/private_file.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::control {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace writer_lock = kelvo_support::writer_lock;

// Opened once by the test; the pool's blockers wait for it.
class Latch {
 public:
  void open() { opened_.set_value(); }
  void wait() const { (void)waited_.wait_for(60s); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> waited_ = opened_.get_future().share();
};

// The verb pools served from an io thread of their own, as the control server serves them.
class Served {
 public:
  Served() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Served() {
    pools.join();
    guard_.reset();
    thread_.join();
  }

  template <class Answer>
  std::future<bj::object> ask(Answer answer) {
    auto promise = std::make_shared<std::promise<bj::object>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, pools.finish(std::move(answer)),
                   [promise](const std::exception_ptr& failure, bj::object value) {
                     if (failure) {
                       promise->set_exception(failure);
                     } else {
                       promise->set_value(std::move(value));
                     }
                   });
    return future;
  }

  // Returns once the io thread has ended what it was at when asked.
  void drain() {
    std::promise<void> reached;
    asio::post(io_, [&reached] { reached.set_value(); });
    (void)reached.get_future().wait_for(30s);
  }

  VerbPools pools;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

BlockingAnswer work_of(std::function<bj::object()> work, Clock::time_point deadline) {
  return BlockingAnswer{.work = std::move(work),
                        .finish =
                            [](std::expected<bj::object, std::string> done) {
                              return done ? std::move(*done) : bj::object{{"failed", done.error()}};
                            },
                        .family = VerbFamily::Files,
                        .busy = {},
                        .deadline = deadline};
}

// Holds both threads of the local-file pool until the latch opens.
std::vector<std::future<bj::object>> occupy_files(Served& served, Latch& latch,
                                                  std::atomic<int>& started) {
  std::vector<std::future<bj::object>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(served.ask(work_of(
        [&] {
          ++started;
          latch.wait();
          return bj::object{{"blocker", true}};
        },
        Clock::now() + 60s)));
  }
  const auto until = Clock::now() + 30s;
  while (started.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  return held;
}

// Work that no thread takes up before its answer is due is answered busy at its deadline, while
// the threads are still held, and never runs afterwards; a row's own busy answer is used where
// it has one. Its place comes back, and the pool goes on serving.
TEST(VerbPools, WorkNoThreadTakesUpByItsDeadlineIsAnsweredBusyThenAndNeverRuns) {
  Latch latch;
  std::atomic<int> started{0};
  std::atomic<int> late_runs{0};
  {
    Served served;
    auto held = occupy_files(served, latch, started);
    ASSERT_EQ(started.load(), 2);
    const auto late = [&] {
      ++late_runs;
      return bj::object{{"ran", true}};
    };
    auto plain = served.ask(work_of(late, Clock::now() + 100ms));
    auto own_busy = work_of(late, Clock::now() + 100ms);
    own_busy.busy = [] { return bj::object{{"code", "own_busy"}}; };
    auto owned = served.ask(std::move(own_busy));

    ASSERT_EQ(plain.wait_for(30s), std::future_status::ready) << "not answered at its deadline";
    const auto answer = plain.get();
    EXPECT_EQ(answer.at("code"), "control_server_busy") << bj::serialize(answer);
    EXPECT_EQ(answer.at("retryAfterSeconds"), 1);
    const std::string cause(answer.at("cause").as_string());
    EXPECT_NE(cause.find("nothing was changed"), std::string::npos) << cause;
    EXPECT_NE(cause.find("may be tried again"), std::string::npos) << cause;
    ASSERT_EQ(owned.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(owned.get().at("code"), "own_busy");
    EXPECT_EQ(held[0].wait_for(0ms), std::future_status::timeout) << "the blockers let go early";

    latch.open();
    for (auto& blocker : held) EXPECT_EQ(blocker.get().at("blocker"), true);
    // The dropped jobs are behind the blockers; a job asked for now runs after them.
    auto after = served.ask(work_of(
        [] {
          return bj::object{{"after", true}};
        },
        Clock::now() + 60s));
    ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(after.get().at("after"), true);
  }
  EXPECT_EQ(late_runs.load(), 0) << "work ran after it was answered busy";
}

// Work a thread took up in time runs to its end and is answered with what it did, even when that
// end comes past the deadline; a lock it asks for once the deadline has passed is not taken, and
// a write it has not committed by then is given up, so what it then does is a refusal with
// nothing changed. Its writers' wait counts from the line, the wait for its thread included.
TEST(VerbPools, WorkTakenUpInTimeIsAnsweredWithWhatItDid) {
  const kelvo_test::TempDir dir;
  const auto file = dir.path() / "registry.json";
  Served served;
  const auto asked = Clock::now();
  const auto deadline = asked + 2s;
  auto answer = served.ask(work_of(
      [&] {
        bj::object seen{{"deadlineKept", writer_lock::caller_deadline() == deadline}};
        std::this_thread::sleep_until(deadline + 50ms);
        const auto held = writer_lock::hold(file);
        seen["held"] = held.has_value();
        if (!held) seen["waited"] = held.error().waited.count();
        const auto written = kelvo_support::private_file::write_atomic(file, std::string_view("x"));
        seen["givenUp"] = !written && kelvo_support::private_file::past_deadline(written.error());
        return seen;
      },
      deadline));
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const auto got = answer.get();
  EXPECT_EQ(got.at("deadlineKept"), true) << bj::serialize(got);
  EXPECT_EQ(got.at("held"), false) << bj::serialize(got);
  EXPECT_GE(got.at("waited").to_number<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - asked).count())
      << bj::serialize(got);
  EXPECT_EQ(got.at("givenUp"), true) << bj::serialize(got);
  EXPECT_FALSE(std::filesystem::exists(file)) << "a write past the deadline was committed";
}

// An awaited verb's blocking step that waits for a thread of its family counts that wait in its
// writers' bound: with no bound of its own, they wait the step's bound from when it was handed
// over, not from when a thread took it up.
TEST(VerbPools, AnAwaitedStepCountsItsWaitForAThread) {
  Latch latch;
  std::atomic<int> started{0};
  Served served;
  auto held = occupy_files(served, latch, started);
  ASSERT_EQ(started.load(), 2);
  std::optional<Clock::time_point> step_deadline;
  std::optional<Clock::time_point> step_ran;
  std::promise<void> handing_over;
  AwaitedAnswer awaited{.run = [&](asio::any_io_executor pool) -> asio::awaitable<bj::object> {
                          auto step = kelvo_support::blocking_pool::run(pool, [&] {
                            step_deadline = writer_lock::caller_deadline();
                            step_ran = Clock::now();
                            return 0;
                          });
                          handing_over.set_value();
                          co_await std::move(step);
                          co_return bj::object{{"awaited", true}};
                        },
                        .family = VerbFamily::Files};
  const auto handed = Clock::now();
  auto answer = served.ask(std::move(awaited));
  // Once the io thread has gone on from the co_await, the step is in the pool's line.
  ASSERT_EQ(handing_over.get_future().wait_for(30s), std::future_status::ready);
  served.drain();
  const auto released = Clock::now();
  latch.open();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get().at("awaited"), true);
  ASSERT_TRUE(step_deadline && step_ran);
  EXPECT_GE(*step_ran, released);
  EXPECT_GE(*step_deadline - writer_lock::kStepBound, handed);
  EXPECT_LT(*step_deadline - writer_lock::kStepBound, released)
      << "the step's bound began when a thread took it up";
  for (auto& blocker : held) blocker.get();
}

}  // namespace
}  // namespace kelvo_agent::control
