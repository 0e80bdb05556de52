#include "agent/host/loopback_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_agent::loopback_http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A one-connection peer on its own thread: reads `expect_bytes` of request, sends `answer`, and
// closes (or holds the connection until the client goes away).
class Peer {
 public:
  Peer(std::string answer, std::size_t expect_bytes, bool hold_open = false)
      : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, answer = std::move(answer), expect_bytes, hold_open] {
      boost::system::error_code error;
      tcp::socket socket = acceptor_.accept(error);
      if (error) return;
      received_.resize(expect_bytes);
      asio::read(socket, asio::buffer(received_), error);
      asio::write(socket, asio::buffer(answer), error);
      if (hold_open) {
        char byte = 0;
        socket.read_some(asio::buffer(&byte, 1), error);
      }
    });
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& received() {
    thread_.join();
    return received_;
  }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::string received_;
  std::thread thread_;
};

std::expected<Answer, LoopbackError> exchange(std::string_view head,
                                              std::optional<std::string_view> body,
                                              std::uint16_t port,
                                              std::chrono::milliseconds limit = 5s) {
  asio::io_context context;
  auto result =
      asio::co_spawn(context, loopback_request_within(head, body, port, limit), asio::use_future);
  context.run();
  return result.get();
}

constexpr std::string_view kHead = "GET /api/tags HTTP/1.1\r\nConnection: close\r\n\r\n";

TEST(LoopbackHttp, WritesTheRequestAsGivenAndSplitsAtTheFirstBlankLine) {
  const std::string body = R"({"model":"x"})";
  Peer peer("HTTP/1.1 201 Created\r\nX: y\r\n\r\nfirst\r\n\r\nsecond", kHead.size() + body.size());
  const auto answer = exchange(kHead, body, peer.port());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "first\r\n\r\nsecond");
  EXPECT_EQ(peer.received(), std::string(kHead) + body);
}

TEST(LoopbackHttp, AnswerShapes) {
  struct Case {
    std::string answer;
    std::string outcome;  // "<status>|<body>" or the error text
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", "200|"},
      {"HTTP/1.1 200 OK\r\n\r\n{}", "200|{}"},
      {"HTTP/1.1 +204 No Content\r\n\r\n", "204|"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "200|{}"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n"
       "1;ext=1\r\n[\r\nA\r\n1,2,3,4,5]\r\n0\r\nX-Trailer: t\r\n\r\n",
       "200|[1,2,3,4,5]"},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "200|0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}", 
       "the loopback http response ended inside its chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "the loopback http response has a malformed chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n",
       "the loopback http response has a malformed chunked body"},
      {"HTTP/1.1\r\n\r\n", "the loopback http response has no status"},
      {"HTTP/1.1 abc\r\n\r\n", "invalid digit found in string"},
      {"HTTP/1.1 70000 X\r\n\r\n", "number too large to fit in target type"},
      {"HTTP/1.1 200 OK\r\n", "the loopback http response has no header terminator"},
      {"HTTP/1.1 200 OK\r\nX: y", "the loopback http response has no header terminator"},
      {"", "the loopback http response has no header terminator"},
      {"HTTP/1.1 200 \xff\r\n\r\n", "the loopback http response head is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Peer peer(c.answer, kHead.size());
    const auto answer = exchange(kHead, std::nullopt, peer.port());
    const std::string outcome =
        answer ? std::to_string(answer->status) + "|" + answer->body : answer.error().message();
    EXPECT_EQ(outcome, c.outcome) << c.answer;
  }
}

TEST(LoopbackHttp, AnswerBound) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  {
    Peer peer(head + std::string(kAnswerLimit - head.size(), 'a'), kHead.size());
    const auto answer = exchange(kHead, std::nullopt, peer.port());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body.size(), kAnswerLimit - head.size());
  }
  {
    Peer peer(head + std::string(kAnswerLimit - head.size() + 1, 'a'), kHead.size());
    const auto answer = exchange(kHead, std::nullopt, peer.port());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "the loopback http response exceeds the bounded limit");
  }
}

TEST(LoopbackHttp, ChunkedAnswersAreBoundedAndEndAtTheirLastChunk) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    // Whole at the last chunk even though the peer keeps the connection open.
    Peer peer(head + "2\r\n{}\r\n0\r\n\r\n", kHead.size(), true);
    const auto answer = exchange(kHead, std::nullopt, peer.port(), 2s);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "{}");
  }
  {
    // An endless run of chunks meets the same 4 MiB bound as a plain body.
    std::string endless = head;
    while (endless.size() <= kAnswerLimit) endless += "400\r\n" + std::string(1024, 'a') + "\r\n";
    Peer peer(endless, kHead.size(), true);
    const auto answer = exchange(kHead, std::nullopt, peer.port(), 5s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "the loopback http response exceeds the bounded limit");
  }
}

TEST(LoopbackHttp, PeerThatKeepsTheConnectionOpenRunsIntoTheLimit) {
  Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", kHead.size(), true);
  const auto answer = exchange(kHead, std::nullopt, peer.port(), 300ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().fault, LoopbackFault::TimeLimitReached);
}

TEST(LoopbackHttp, RefusedConnectionIsAnIoError) {
  std::uint16_t port = 0;
  {
    asio::io_context context;
    tcp::acceptor closed(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = closed.local_endpoint().port();
  }
  const auto answer = exchange(kHead, std::nullopt, port);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().fault, LoopbackFault::Io);
  EXPECT_EQ(answer.error().io, std::errc::connection_refused) << answer.error().message();
}

}  // namespace
}  // namespace kelvo_agent::loopback_http
