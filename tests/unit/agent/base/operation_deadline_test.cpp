#include "agent/base/operation_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace kelvo_agent {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback whose server end lives on a strand, as a door's connection does.
struct DeadlinePair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  tcp::socket server{asio::make_strand(io)};

  DeadlinePair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Reads five bytes on the server; the outcome once the loop has run it to its end.
  std::optional<boost::system::error_code> read_five(std::string& into) {
    std::optional<boost::system::error_code> outcome;
    into.assign(5, '\0');
    asio::async_read(
        server, asio::buffer(into),
        [&outcome](const boost::system::error_code& error, std::size_t) { outcome = error; });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!outcome && std::chrono::steady_clock::now() < until) io.run_for(10ms);
    return outcome;
  }
};

// A read that outlives its limit is cancelled and the limit says it passed.
TEST(OperationDeadline, AReadPastItsLimitIsCancelled) {
  DeadlinePair pair;
  OperationDeadline deadline(pair.server);
  deadline.arm(50ms, true);
  std::string read;
  const auto outcome = pair.read_five(read);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  EXPECT_TRUE(deadline.expired());
  EXPECT_TRUE(pair.server.is_open()) << "a read's limit leaves the socket for the refusal";
}

// The first limit has passed and its handler waits its turn on the strand when the next
// operation arms its own limit: that handler must leave the next operation alone.
TEST(OperationDeadline, AStaleHandlerQueuedBeforeTheNextArmLeavesTheNextOperationAlone) {
  DeadlinePair pair;
  const auto kept = asio::make_work_guard(pair.io);
  OperationDeadline deadline(pair.server);
  std::promise<void> armed;
  std::promise<void> queued;
  std::optional<boost::system::error_code> outcome;
  std::string read(5, '\0');
  // One step of the connection, on its strand: the limit passes while the step still holds the
  // strand, so its handler is queued behind it; the step then starts the next operation.
  asio::post(pair.server.get_executor(), [&] {
    deadline.arm(std::chrono::steady_clock::now() - 1ms, true);
    armed.set_value();
    queued.get_future().wait();
    deadline.arm(5s, true);
    asio::async_read(
        pair.server, asio::buffer(read),
        [&outcome](const boost::system::error_code& error, std::size_t) { outcome = error; });
  });
  std::thread other([&] {
    armed.get_future().wait();
    // Completes the timer's wait; its handler goes to the strand's queue, which is held.
    pair.io.run_one();
    queued.set_value();
  });
  pair.io.run_one();
  other.join();
  EXPECT_FALSE(deadline.expired()) << "the handler must still be queued";

  asio::write(pair.client, asio::buffer(std::string_view("hello")));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!outcome && std::chrono::steady_clock::now() < until) pair.io.run_for(10ms);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome) << outcome->message();
  EXPECT_EQ(read, "hello");
  EXPECT_FALSE(deadline.expired());
  EXPECT_FALSE(deadline.disarm());
}

}  // namespace
}  // namespace kelvo_agent
