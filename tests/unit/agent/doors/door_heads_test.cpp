// The four doors on real sockets, each sent the same malformed heads: one parser decides for all,
// so each refuses every one of them before any route runs, in its own refusal form.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_gateway/app_gateway.hpp"
#include "agent/engine_server/engine_door_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/agent/sealed_webdav/sealed_door_client.hpp"
#include "unit/agent/theater/viewer_gateway_bed.hpp"

namespace kelvo_agent {
namespace {

namespace asio = boost::asio;

// The gateway and the engine door on free loopback ports, on one io thread.
struct LoopbackDoors {
  kelvo_test::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<daemon::DoorStop> gateway_stop = std::make_shared<daemon::DoorStop>();
  std::shared_ptr<daemon::DoorStop> engine_stop = std::make_shared<daemon::DoorStop>();
  std::uint16_t gateway = 0;
  std::uint16_t engine = 0;
  std::thread runner;

  LoopbackDoors() {
    auto gateway_listener = daemon::bind_loopback(0);
    auto engine_listener = daemon::bind_loopback(0);
    if (!gateway_listener || !engine_listener) throw std::runtime_error("no loopback port");
    gateway = *gateway_listener->local_port();
    engine = *engine_listener->local_port();
    app_gateway::serve_app_gateway(io, std::move(*gateway_listener),
                                   daemon::AppGatewayContext{.control = nullptr,
                                                             .drain = daemon::DrainSignals::never(),
                                                             .policy_path = dir.path() / "none",
                                                             .theater_policy_path = std::nullopt,
                                                             .nonce = "n",
                                                             .port = gateway},
                                   gateway_stop, {});
    engine_server::serve_engine_door(
        io, std::move(*engine_listener),
        daemon::EngineDoorContext{.policy_path = dir.path() / "none", .hub = nullptr}, engine_stop,
        {});
    runner = std::thread([this] { io.run(); });
  }
  ~LoopbackDoors() {
    daemon::send_stop(*gateway_stop);
    daemon::send_stop(*engine_stop);
    work.reset();
    io.stop();
    runner.join();
  }
};

struct DoorUnderTest {
  std::string name;
  std::function<std::string(const std::string&)> send;
  // Words of the door's own refusal of a head; empty for the WebDAV door's bare answers.
  std::string refusal_mark;
};

int status_of(const std::string& answer) {
  return answer.size() >= 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3))
                                                                : 0;
}

TEST(DoorHeads, EveryDoorRefusesTheSameMalformedHeads) {
  LoopbackDoors loopback;
  kelvo_test::RunningDoor webdav;
  ASSERT_TRUE(webdav.access().set_enabled(true));
  const auto webdav_port = webdav.up();
  ASSERT_NE(webdav_port, 0);
  theater_gateway::test_bed::Gateway viewer;

  const std::vector<DoorUnderTest> doors{
      {"app gateway",
       [&](const std::string& head) { return kelvo_test::exchange_raw(loopback.gateway, head); },
       "app_request_unreadable"},
      {"engine door",
       [&](const std::string& head) { return kelvo_test::exchange_raw(loopback.engine, head); },
       "app_request_unreadable"},
      {"webdav door",
       [&](const std::string& head) { return kelvo_test::exchange_raw(webdav_port, head); }, ""},
      {"viewer gateway",
       [&](const std::string& head) {
         return theater_gateway::test_bed::round_trip(viewer.port, head);
       },
       "theater_http_invalid"},
  };

  struct Malformed {
    std::string name;
    std::string fields;
  };
  const std::vector<Malformed> heads{
      {"a line without a colon", "NoColonHere\r\n"},
      {"a space in a name", "X Pad: 1\r\n"},
      {"a space before the colon", "X-Pad : 1\r\n"},
      {"a character outside the name tokens", "X@Pad: 1\r\n"},
      {"a folded line", "X-Pad: one\r\n two\r\n"},
      {"two equal lengths", "Content-Length: 0\r\nContent-Length: 0\r\n"},
      {"two lengths that differ", "Content-Length: 0\r\ncontent-length: 1\r\n"},
      {"a transfer coding after a length", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
      {"a length after a transfer coding", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"},
      {"a head past the bound", "X-Pad: " + std::string(9000, 'a') + "\r\n"},
  };
  for (const auto& door : doors) {
    for (const auto& malformed : heads) {
      const auto answer = door.send("GET / HTTP/1.1\r\n" + malformed.fields + "\r\n");
      const bool oversized = malformed.name == "a head past the bound";
      // The WebDAV door answers a head past its bound with its own status for it.
      const int expected = oversized && door.name == "webdav door" ? 431 : 400;
      EXPECT_EQ(status_of(answer), expected) << door.name << ": " << malformed.name << "\n"
                                             << answer;
      EXPECT_NE(answer.find(door.refusal_mark), std::string::npos)
          << door.name << ": " << malformed.name << "\n"
          << answer;
    }
  }
}

}  // namespace
}  // namespace kelvo_agent
