#include "agent/app_gateway/socket_presence.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Interruption {
  std::string name;
  // What happens on the server's socket once its request is in.
  std::function<void(tcp::socket&)> on_server;
  // Whether the client then closes its end.
  bool client_leaves;
};

// A read deadline that fires after the request is in cancels the socket's waits; the watch must
// outlive it. A close under the connection (a newcomer took its permit) leaves nobody to answer.
TEST(SocketPresence, TheWatchSeesTheClientGoWhateverElseInterruptedIt) {
  const Interruption cases[] = {
      {"nothing", [](tcp::socket&) {}, true},
      {"a read deadline's cancel", [](tcp::socket& socket) { socket.cancel(); }, true},
      {"two cancels",
       [](tcp::socket& socket) {
         socket.cancel();
         socket.cancel();
       },
       true},
      {"a close by the permit's new holder", [](tcp::socket& socket) { socket.close(); }, false},
  };
  for (const auto& interruption : cases) {
    SCOPED_TRACE(interruption.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = std::make_shared<tcp::socket>(acceptor.accept());

    auto watched = std::make_unique<SocketPresence>(server);
    const auto presence = watched->presence();
    watched->body_in();
    io.run_for(20ms);
    interruption.on_server(*server);
    io.run_for(20ms);
    if (interruption.client_leaves) {
      EXPECT_FALSE(presence->gone()) << "the client is still connected";
      client.close();
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!presence->gone() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    EXPECT_TRUE(presence->gone());
    watched.reset();
    io.run_for(10ms);
  }
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
