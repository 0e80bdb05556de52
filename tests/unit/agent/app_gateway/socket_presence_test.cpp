#include "agent/app_gateway/socket_presence.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/app_gateway/loopback_peer.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The client's end as a test drives it.
void reset(tcp::socket& client) {
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
}

void half_close(tcp::socket& client) { client.shutdown(tcp::socket::shutdown_send); }

struct PresenceBed {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket client{io};
  std::shared_ptr<tcp::socket> server = std::make_shared<tcp::socket>(asio::make_strand(io));
  std::unique_ptr<SocketPresence> watched;
  std::shared_ptr<const kelvo_agent::ClientPresence> presence;

  PresenceBed() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(*server);
    watched = std::make_unique<SocketPresence>(server);
    presence = watched->presence();
    watched->body_in();
    io.run_for(20ms);
  }
  ~PresenceBed() {
    watched.reset();
    io.run_for(10ms);
  }

  // Runs the loop until the client is seen gone, or `limit`.
  bool gone_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!presence->gone() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    return presence->gone();
  }

  // What has reached the client so far.
  std::string received() {
    std::string out(64, '\0');
    const auto got = ::recv(client.native_handle(), out.data(), out.size(), MSG_DONTWAIT);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
  }
};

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
    PresenceBed bed;
    interruption.on_server(*bed.server);
    bed.io.run_for(20ms);
    if (interruption.client_leaves) {
      EXPECT_FALSE(bed.presence->gone()) << "the client is still connected";
      bed.client.close();
    }
    EXPECT_TRUE(bed.gone_within(5s));
  }
}

// A client that closes altogether, or resets, has gone. One that only shuts its sending side is
// still there to read: it gets an interim answer, which it reads past, and has gone once it
// resets or closes, even after reading every byte sent to it.
TEST(SocketPresence, AHalfCloseIsNoDepartureButAResetOrALaterCloseIs) {
  struct Ending {
    std::string name;
    bool half_closes_first;
    std::function<void(tcp::socket&)> client_does;
    bool gone;
  };
  const auto closes = [](tcp::socket& client) { client.close(); };
  const Ending endings[] = {
      {"closes", false, closes, true},
      {"resets", false, reset, true},
      {"shuts its sending side and stays", true, [](tcp::socket&) {}, false},
      {"shuts its sending side, reads all, then closes", true, closes, true},
      {"shuts its sending side, then resets", true, reset, true},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    PresenceBed bed;
    if (ending.half_closes_first) {
      half_close(bed.client);
      EXPECT_FALSE(bed.gone_within(300ms));
      EXPECT_EQ(bed.received(), SocketPresence::kInterimAnswer);
    }
    ending.client_does(bed.client);
    EXPECT_EQ(bed.gone_within(ending.gone ? 5s : 1s), ending.gone);
    if (!ending.gone) {
      EXPECT_EQ(bed.watched->answer_begins().owed, "") << "it went whole";
    }
  }
}

// A half-closed client that stays is sent an interim answer every few seconds, whole, and none
// once its answer begins. An HTTP/1.0 client, which reads none, is sent the answer's first bytes
// once, which the writer then leaves out; one that reads them and then closes has sent its end of
// the stream already and is sent nothing more to reset, yet is seen gone all the same.
TEST(SocketPresence, InterimAnswersGoOnlyToAnHttp11ClientAndOnlyBeforeItsAnswer) {
  PresenceBed bed;
  half_close(bed.client);
  EXPECT_FALSE(bed.gone_within(2500ms));
  const std::string two =
      std::string(SocketPresence::kInterimAnswer) + std::string(SocketPresence::kInterimAnswer);
  EXPECT_EQ(bed.received(), two);
  const auto ahead = bed.watched->answer_begins();
  EXPECT_EQ(ahead.owed, "");
  EXPECT_EQ(ahead.sent, 0U);
  EXPECT_FALSE(bed.gone_within(2500ms));
  EXPECT_EQ(bed.received(), "") << "nothing goes ahead of an answer that has begun";

  enum class Old { Stays, Closes, ReadsThenCloses };
  for (const auto ending : {Old::Stays, Old::Closes, Old::ReadsThenCloses}) {
    SCOPED_TRACE(ending == Old::Stays    ? "an HTTP/1.0 client that stays"
                 : ending == Old::Closes ? "an HTTP/1.0 client that closes"
                                         : "an HTTP/1.0 client that shuts, reads, then closes");
    PresenceBed old;
    old.watched->without_interim_answers();
    if (ending == Old::Closes) {
      old.client.close();
      EXPECT_TRUE(old.gone_within(5s));
      continue;
    }
    half_close(old.client);
    EXPECT_FALSE(old.gone_within(2500ms));
    EXPECT_EQ(old.received(), SocketPresence::kAnswerStart);
    if (ending == Old::Stays) {
      EXPECT_EQ(old.watched->answer_begins().sent, SocketPresence::kAnswerStart.size());
    } else {
      old.client.close();
      EXPECT_TRUE(old.gone_within(4s)) << "a client that left after reading was never noticed";
    }
  }
}

// An answer that begins before the client shuts its side has nothing sent ahead of it.
TEST(SocketPresence, NothingGoesAheadOfAnAnswerThatHasBegun) {
  PresenceBed bed;
  const auto ahead = bed.watched->answer_begins();
  EXPECT_EQ(ahead.owed, "");
  EXPECT_EQ(ahead.sent, 0U);
  half_close(bed.client);
  EXPECT_FALSE(bed.gone_within(500ms));
  EXPECT_EQ(bed.received(), "");
}

// The client's end of a loopback connection is held while the client holds it, shut or not;
// closed once the client closes it, after its stream ended or with a reset.
TEST(LoopbackPeer, AnEndIsClosedOnlyOnceItsProgramLetsItGo) {
  struct Ending {
    std::string name;
    std::function<void(tcp::socket&)> client_does;
    std::optional<bool> closed;
  };
  const Ending endings[] = {
      {"stays", [](tcp::socket&) {}, false},
      {"shuts its sending side", half_close, false},
      {"shuts its sending side, then closes",
       [](tcp::socket& client) {
         half_close(client);
         client.close();
       },
       true},
      {"resets", reset, true},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket client{io};
    tcp::socket server{io};
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    ending.client_does(client);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(loopback_peer_closed(server.native_handle()), ending.closed);
  }
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
