#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/app_gateway/app_gateway.hpp"
#include "agent/app_gateway/gateway_connection.hpp"
#include "agent/base/connection_permits.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A blocking client socket that gives up reading after two seconds.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const timeval timeout{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Everything until the peer closes (or the read times out).
  std::string receive() {
    std::string out;
    char chunk[4096];
    for (;;) {
      const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

bj::object body_of(const std::string& answer) {
  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return {};
  return bj::parse(answer.substr(split + 4)).as_object();
}

class GatewayServer : public ::testing::Test {
 protected:
  void start(GatewayLimits limits) {
    auto listener = daemon::bind_loopback(0);
    ASSERT_TRUE(listener);
    port_ = *listener->local_port();
    daemon::AppGatewayContext context{.control = nullptr,
                                      .drain = daemon::DrainSignals::never(),
                                      .policy_path = "/nonexistent/policy.json",
                                      .theater_policy_path = std::nullopt,
                                      .nonce = "the-nonce",
                                      .port = port_};
    serve_app_gateway(io_, std::move(*listener), std::move(context), stop_, limits);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    daemon::send_stop(*stop_);
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<daemon::DoorStop> stop_ = std::make_shared<daemon::DoorStop>();
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST_F(GatewayServer, HelloAnswersTheNonceOnceAndRefusesForeignHostsAndHugeHeads) {
  start({});
  Client client(port_);
  const auto host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  client.send("GET /v1/app/hello HTTP/1.1\r\n" + host + "\r\nGET /v1/app/hello HTTP/1.1\r\n\r\n");
  const auto answer = client.receive();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "only the first request is answered";
  EXPECT_EQ(body_of(answer), (bj::object{{"apiVersion", 1},
                                         {"nonce", "the-nonce"},
                                         {"schemaVersion", "kelvo.app-gateway/1"},
                                         {"status", "ok"}}));

  Client rebinding(port_);
  rebinding.send("GET /v1/app/hello HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) +
                 "\r\n\r\n");
  const auto refused = rebinding.receive();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_EQ(body_of(refused).at("code"), "app_gateway_host_refused");

  Client page(port_);
  page.send("POST /v1/app/connect HTTP/1.1\r\nOrigin: null\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(body_of(page.receive()).at("code"), "app_gateway_origin_refused");

  Client huge(port_);
  huge.send("GET /v1/app/hello HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n");
  const auto unreadable = huge.receive();
  EXPECT_TRUE(unreadable.starts_with("HTTP/1.1 400 Bad Request\r\n")) << unreadable;
  EXPECT_EQ(body_of(unreadable).at("code"), "app_request_unreadable");
}

// A declared length past the cap is refused before any body byte is read; a body that stops
// short, or trickles past the body limit, is refused as truncated.
TEST_F(GatewayServer, BodiesAreBoundedBeforeAndWhileTheyAreRead) {
  start(GatewayLimits{.head = 5000ms, .body = 300ms, .write = 5000ms});
  Client huge(port_);
  huge.send("POST /v1/app/connect HTTP/1.1\r\nContent-Length: 262145\r\n\r\n");
  const auto refused = huge.receive();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << refused;
  EXPECT_EQ(body_of(refused).at("cause"), "262145 bytes exceeds the 262144-byte bound");

  Client unsized(port_);
  unsized.send("POST /v1/app/connect/poll HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(unsized.receive()).at("code"), "app_content_length_required");

  Client stalled(port_);
  stalled.send("POST /v1/app/connect HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
  const auto truncated = stalled.receive();
  EXPECT_TRUE(truncated.starts_with("HTTP/1.1 400 Bad Request\r\n")) << truncated;
  EXPECT_EQ(body_of(truncated).at("code"), "app_body_truncated");
}

// With every permit held by connections that sent nothing, a newcomer takes the permit of the one
// that has waited longest, which is answered busy; the others keep theirs until the head limit.
TEST_F(GatewayServer, IdleConnectionsGiveTheirPermitsToClientsThatSpeak) {
  start(GatewayLimits{.head = 1500ms, .body = 1500ms, .write = 1500ms});
  std::vector<Client> idle;
  for (std::size_t i = 0; i < kConnectionPermits; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().connected());
  }
  // The accept loop takes connections in order; give it the 32 before the next arrives.
  std::this_thread::sleep_for(100ms);
  const auto hello =
      "GET /v1/app/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  idle.reserve(kConnectionPermits + 2);
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      // The last speaker's permit came back: a new silent connection takes it again.
      idle.emplace_back(port_);
      std::this_thread::sleep_for(50ms);
    }
    const auto before = std::chrono::steady_clock::now();
    Client speaking(port_);
    speaking.send(hello);
    const auto answer = speaking.receive();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms) << "served at once";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The oldest idle connection lost its permit and was answered busy.
    const auto taken = idle[static_cast<std::size_t>(round)].receive();
    EXPECT_TRUE(taken.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << round << taken;
    EXPECT_EQ(body_of(taken).at("code"), "app_gateway_busy") << round;
  }
  // Past the head limit every other idle connection is refused and its permit comes back.
  for (std::size_t i = 3; i < idle.size(); ++i) {
    EXPECT_EQ(body_of(idle[i].receive()).at("code"), "app_request_unreadable");
  }
  Client after(port_);
  after.send(hello);
  EXPECT_TRUE(after.receive().starts_with("HTTP/1.1 200 OK\r\n"));
}

// A body keeps its permit by coming at the door's rate, however long it takes, while bodies that
// drip a byte at a time give theirs to newcomers as silent ones do: the steady upload is
// answered, never cut, and every newcomer is served.
TEST_F(GatewayServer, ABodyKeepsItsPermitByItsRateAndADripLosesIt) {
  start(GatewayLimits{
      .head = 5000ms, .body = 10'000ms, .body_stall = 600ms, .body_rate = 4096, .write = 5000ms});
  const auto host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  constexpr std::size_t kPieces = 28;
  constexpr std::size_t kPiece = 1000;
  Client uploading(port_);
  uploading.send("POST /v1/app/connect HTTP/1.1\r\n" + host +
                 "Content-Length: " + std::to_string(kPieces * kPiece) + "\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  // Every other permit goes to a body that comes a byte at a time, ten bytes a second.
  std::vector<Client> dripping;
  for (std::size_t i = 1; i < kConnectionPermits; ++i) {
    dripping.emplace_back(port_);
    dripping.back().send("POST /v1/app/connect HTTP/1.1\r\n" + host +
                         "Content-Length: 1000\r\n\r\n{");
  }
  // Nearly three seconds at 10 kB a second; once the drips are judged, newcomers meanwhile.
  std::string body = "{}";
  body.resize(kPieces * kPiece, ' ');
  std::size_t served = 0;
  for (std::size_t i = 0; i < kPieces; ++i) {
    uploading.send(std::string_view(body).substr(i * kPiece, kPiece));
    for (auto& drip : dripping) drip.send(" ");
    std::this_thread::sleep_for(100ms);
    if (i >= 8 && i % 4 == 0) {
      Client newcomer(port_);
      newcomer.send("GET /v1/app/hello HTTP/1.1\r\n" + host + "\r\n");
      if (newcomer.receive().starts_with("HTTP/1.1 200 OK\r\n")) ++served;
    }
  }
  EXPECT_EQ(served, 5U) << "each newcomer takes a dripping body's permit";
  // The whole body reached the route, which reads it as an ask without an app name.
  const auto answer = uploading.receive();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_EQ(body_of(answer).at("code"), "app_connect_body_invalid") << "the upload lost its permit";
  // The first drip, the longest below the rate, went first.
  EXPECT_EQ(body_of(dripping.front().receive()).at("code"), "app_gateway_busy");
}

// With every permit at work, a newcomer is answered 503 in the shape the client libraries read:
// the error object beside the code and a retry-after; the request it sent does not turn the
// close into a reset under the answer.
TEST_F(GatewayServer, TheBusyRefusalCarriesTheErrorObjectAndRetryAfter) {
  start(GatewayLimits{.head = 5000ms, .body = 10'000ms, .body_stall = 10'000ms, .write = 5000ms});
  const auto host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::vector<Client> working;
  for (std::size_t i = 0; i < kConnectionPermits; ++i) {
    working.emplace_back(port_);
    working.back().send("POST /v1/app/connect HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);
  Client busy(port_);
  const std::string json = "{\"model\":\"chat\",\"pad\":\"" + std::string(200'000, 'x') + "\"}";
  busy.send("POST /v1/chat/completions HTTP/1.1\r\n" + host +
            "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
  const auto answer = busy.receive();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nretry-after: 1\r\n"), std::string::npos) << answer;
  const auto body = body_of(answer);
  EXPECT_EQ(body.at("code"), "app_gateway_busy");
  EXPECT_EQ(body.at("error"), (bj::object{{"code", "app_gateway_busy"},
                                          {"message", "app_gateway_busy"},
                                          {"type", "api_error"}}));
}

// A connection whose head comes whole just after a newcomer claimed its place learns so at once
// and answers busy; the newcomer's cancel, arriving later, must not cut that answer (here a
// pending read stands for it). A connection that never looked is cut as before.
TEST(Eviction, AConnectionThatSeesItsTakeOverFirstIsNotCutByItsCancel) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  for (const bool looked : {true, false}) {
    SCOPED_TRACE(looked ? "looked first" : "never looked");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = std::make_shared<tcp::socket>(acceptor.accept());
    auto permits = std::make_shared<ConnectionPermits>(1);
    const Eviction eviction("app_gateway_busy");
    auto held = permits->take(eviction.evictor(server));
    ASSERT_TRUE(held);
    // The newcomer's claim posts the cancel to the connection; nothing runs it yet.
    auto newcomer = permits->take([] {});
    ASSERT_TRUE(newcomer);
    if (looked) {
      EXPECT_FALSE(eviction.keeps(*held)) << "the place is the newcomer's";
      EXPECT_TRUE(eviction.happened());
    }
    std::string got(5, '\0');
    std::optional<boost::system::error_code> read;
    asio::async_read(*server, asio::buffer(got),
                     [&read](const boost::system::error_code& error, std::size_t) { read = error; });
    io.poll();
    asio::write(client, asio::buffer(std::string_view("hello")));
    for (int turn = 0; turn < 200 && !read; ++turn) io.run_for(10ms);
    ASSERT_TRUE(read);
    EXPECT_TRUE(eviction.happened());
    if (looked) {
      EXPECT_FALSE(*read) << read->message();
      EXPECT_EQ(got, "hello");
    } else {
      EXPECT_EQ(*read, asio::error::operation_aborted);
    }
  }
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
