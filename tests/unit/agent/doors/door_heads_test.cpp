// The four doors on real sockets, each sent the same malformed heads: one parser decides for all,
// so each refuses every one of them before any route runs, in its own refusal form; and each
// answers a client that waits for "100 Continue" by the one rule.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_gateway/app_gateway.hpp"
#include "agent/base/http_head.hpp"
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
      {"a signed length", "Content-Length: +5\r\n"},
      {"a list of lengths", "Content-Length: 5, 5\r\n"},
      {"a negative length", "Content-Length: -1\r\n"},
      {"a length with a letter", "Content-Length:  5x\r\n"},
      {"a length of two numbers", "Content-Length: 5 5\r\n"},
      {"a hexadecimal length", "Content-Length: 0x5\r\n"},
      {"an empty length", "Content-Length: \r\n"},
      {"a length past 64 bits", "Content-Length: 18446744073709551616\r\n"},
      {"a malformed length a client waits to send",
       "Expect: 100-continue\r\nContent-Length: +5\r\n"},
      {"a head past the bound", "X-Pad: " + std::string(9000, 'a') + "\r\n"},
  };
  for (const auto& door : doors) {
    for (const auto& malformed : heads) {
      const auto answer = door.send("GET / HTTP/1.1\r\n" + malformed.fields + "\r\n");
      const bool oversized = malformed.name == "a head past the bound";
      // The WebDAV door answers a head past its bound with its own status for it.
      const int expected = oversized && door.name == "webdav door" ? 431 : 400;
      // Starts with the refusal: no "100 Continue" before it.
      EXPECT_EQ(status_of(answer), expected) << door.name << ": " << malformed.name << "\n"
                                             << answer;
      EXPECT_NE(answer.find(door.refusal_mark), std::string::npos)
          << door.name << ": " << malformed.name << "\n"
          << answer;
    }
  }
}

// What a door sends first, within `limit`: everything up to its close, or an interim answer alone.
std::string first_words(int fd, std::chrono::milliseconds limit) {
  std::string heard;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && heard != http::kContinueAnswer) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    char chunk[4096];
    const auto count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    heard.append(chunk, static_cast<std::size_t>(count));
  }
  return heard;
}

// A client that waits for "100 Continue" before its body: every door answers a head it refuses on
// its own at once, without the interim answer and without waiting for the body, and sends the
// interim answer, before reading anything, to a client whose body it will read. An HTTP/1.0
// client is sent none.
TEST(DoorHeads, AClientWaitingToSendItsBodyHearsContinueOnlyWhereTheBodyIsRead) {
  LoopbackDoors loopback;
  kelvo_test::RunningDoor webdav;
  const auto reader = webdav.granted(true, false);
  const auto webdav_port = webdav.up();
  ASSERT_NE(webdav_port, 0);
  theater_gateway::test_bed::Gateway viewer;

  enum class Heard { FinalAtOnce, ContinueFirst, NothingUntilTheBody };
  struct Row {
    std::string name;
    std::function<int()> connect;
    std::string head;
    Heard heard;
    std::string body;
    int status;
  };
  const auto gateway = [&] { return kelvo_test::door_connect(loopback.gateway); };
  const auto engine = [&] { return kelvo_test::door_connect(loopback.engine); };
  const auto dav = [&] { return kelvo_test::door_connect(webdav_port); };
  const auto view = [&] { return theater_gateway::test_bed::connect_to(viewer.port); };
  const std::string waits = "Expect: 100-continue\r\n";
  const std::string viewer_host = "Host: " + viewer.origin.substr(7) + "\r\n";
  const std::string redeem = "POST /v1/theater/redeem HTTP/1.1\r\n" + viewer_host +
                             "Content-Type: application/json\r\n" + waits;
  const std::string not_a_ticket = R"({"ticket":"none at all"})";
  const std::vector<Row> rows{
      {"gateway: a body its route reads", gateway,
       "POST /v1/app/connect HTTP/1.1\r\n" + waits + "Content-Length: 2\r\n\r\n",
       Heard::ContinueFirst, "{}", 400},
      {"gateway: the same from an HTTP/1.0 client", gateway,
       "POST /v1/app/connect HTTP/1.0\r\n" + waits + "Content-Length: 2\r\n\r\n",
       Heard::NothingUntilTheBody, "{}", 400},
      {"gateway: a length past the route's cap", gateway,
       "POST /v1/app/connect HTTP/1.1\r\n" + waits + "Content-Length: 262145\r\n\r\n",
       Heard::FinalAtOnce, "", 413},
      {"gateway: no route", gateway,
       "POST /v1/app/nowhere HTTP/1.1\r\n" + waits + "Content-Length: 2\r\n\r\n",
       Heard::FinalAtOnce, "", 404},
      {"gateway: app connections switched off", gateway,
       "PUT /v1/app/module HTTP/1.1\r\n" + waits + "Content-Length: 2\r\n\r\n",
       Heard::FinalAtOnce, "", 403},
      {"engine door: switched off", engine,
       "POST /api/show HTTP/1.1\r\n" + waits + "Content-Length: 2\r\n\r\n",
       Heard::FinalAtOnce, "", 403},
      {"webdav door: a listing body", dav,
       "PROPFIND / HTTP/1.1\r\nAuthorization: " + kelvo_test::bearer(reader) + "\r\n" + waits +
           "Content-Length: 11\r\n\r\n",
       Heard::ContinueFirst, "<propfind/>", 207},
      {"webdav door: no credential", dav,
       "PUT /new.txt HTTP/1.1\r\n" + waits + "Content-Length: 2\r\n\r\n", Heard::FinalAtOnce,
       "", 401},
      {"webdav door: an expectation nobody meets", dav,
       "PUT /new.txt HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n",
       Heard::FinalAtOnce, "", 417},
      {"viewer gateway: a redeem from the viewer", view,
       redeem + "Origin: " + viewer.origin + "\r\nContent-Length: " +
           std::to_string(not_a_ticket.size()) + "\r\n\r\n",
       Heard::ContinueFirst, not_a_ticket, 400},
      {"viewer gateway: a redeem from elsewhere", view,
       redeem + "Origin: http://elsewhere.example\r\nContent-Length: 20\r\n\r\n",
       Heard::FinalAtOnce, "", 403},
      {"viewer gateway: a body past its bound", view,
       redeem + "Origin: " + viewer.origin + "\r\nContent-Length: 2049\r\n\r\n",
       Heard::FinalAtOnce, "", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = row.connect();
    ASSERT_GE(fd, 0);
    kelvo_test::send_text(fd, row.head);
    std::string answer;
    switch (row.heard) {
      case Heard::FinalAtOnce:
        answer = first_words(fd, std::chrono::seconds(10));
        break;
      case Heard::ContinueFirst:
        EXPECT_EQ(first_words(fd, std::chrono::seconds(10)), http::kContinueAnswer);
        kelvo_test::send_text(fd, row.body);
        answer = kelvo_test::read_to_end(fd);
        break;
      case Heard::NothingUntilTheBody:
        // The door waits for the body; nothing it says in the meantime can be right.
        EXPECT_EQ(first_words(fd, std::chrono::milliseconds(500)), "");
        kelvo_test::send_text(fd, row.body);
        answer = kelvo_test::read_to_end(fd);
        break;
    }
    ::close(fd);
    EXPECT_EQ(status_of(answer), row.status) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace kelvo_agent
