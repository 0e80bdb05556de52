#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/control/control.hpp"
#include "agent/theater/viewer_gateway.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace handoff = theater_handoff;
using kelvo_support::Uuid;

const Uuid kApp = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kDevice = *Uuid::parse("dddddddd-0000-4000-8000-000000000003");

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// One request on its own connection; the whole answer.
std::string round_trip(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto wrote = ::write(fd, request.data() + sent, request.size() - sent);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  auto answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A gateway on 127.0.0.2 with a port the system picks, a one-page bundle and a broker whose
// hand-off the test drives itself, the daemon's context running on its own thread.
struct Gateway {
  kelvo_test::TempDir root;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<asio::thread_pool> blocking = std::make_shared<asio::thread_pool>(1);
  std::shared_ptr<control::StopSignal> stop = std::make_shared<control::StopSignal>();
  std::shared_ptr<control::ControlState> control;
  std::string origin;
  std::uint16_t port = 0;
  std::thread runner;
  std::string media;

  Gateway() {
    for (int i = 0; i < 1000; ++i) media.push_back(static_cast<char>('a' + i % 26));
    control::ControlStateOptions options;
    options.state_dir = root.path() / "state";
    control = control::ControlState::create(std::move(options));
    fs::create_directory(root.path() / "state");
    fs::permissions(root.path() / "state", fs::perms::owner_all, fs::perm_options::replace);
    auto bundle = std::make_shared<BundleMap>();
    const std::string page = "<html>viewer</html>";
    (*bundle)["/index.html"] = Asset{{page.begin(), page.end()}, "text/html; charset=utf-8"};
    (*bundle)["/app.js"] = Asset{{'j', 's'}, "text/javascript; charset=utf-8"};
    const auto storage = root.path() / "state" / "theater-handoff";
    const auto policy = root.path() / "config" / "theater";
    auto launched = launch(LaunchInputs{
        .io = &io,
        .blocking = blocking,
        .bind = {"127.0.0.2", 0},
        .bundle = bundle,
        .open_broker = [storage, policy](const std::string& at, handoff::OperationGate gate) {
          return handoff::open_broker({.storage_directory = storage,
                                       .policy_directory = policy,
                                       .gateway_origin = at,
                                       .gate = std::move(gate),
                                       .clock = {}});
        },
        .control = control,
        .policy_path = root.path() / "policy.json",
        .authority = {},
        .stop = stop});
    if (!launched) throw std::runtime_error(launched.error());
    origin = *launched;
    port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    runner = std::thread([this] { io.run(); });
  }

  ~Gateway() {
    end();
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
    blocking->join();
  }

  void end() {
    if (stop->stopping.exchange(true)) return;
    stop->notifier.notify_all();
  }

  std::shared_ptr<handoff::TheaterHandoffBroker> broker() { return control->theater_handoff().value(); }

  // Prepared, approved, uploaded and finished in-process; answers the request id and ticket.
  std::pair<Uuid, std::string> ticket_ready() {
    auto b = broker();
    const auto digest = "sha256:" + kelvo_support::hex::encode(kelvo_support::crypto::sha256(
                                        bytes_of(media)));
    auto card = b->prepare(kApp, {.schema_version = std::string(handoff::kPrepareTag),
                                  .file_sha256 = digest,
                                  .size_bytes = media.size(),
                                  .mime = "video/mp4",
                                  .destination_device_id = kDevice,
                                  .destination_label = "TV",
                                  .thread_id = kApp,
                                  .source_clock = {handoff::PlaybackState::Playing, 5, 640, 480, "g"}});
    if (!card) throw std::runtime_error(card.error());
    const auto id = *Uuid::parse(card->at("requestId").as_string());
    auto approved = b->approve({.card_sha256 = std::string(card->at("cardSha256").as_string()),
                                .request_id = id,
                                .acknowledged = true},
                               kApp);
    if (!approved) throw std::runtime_error(approved.error());
    if (!b->upload(kApp, id, 0, bytes_of(media))) throw std::runtime_error("upload");
    auto receipt = b->finish(kApp, {.schema_version = std::string(handoff::kFinishTag),
                                    .request_id = id,
                                    .file_sha256 = digest,
                                    .size_bytes = media.size(),
                                    .mime = "video/mp4",
                                    .source_clock = {handoff::PlaybackState::Paused, 7, 640, 480, "g"}});
    if (!receipt) throw std::runtime_error(receipt.error());
    const std::string link(receipt->at("link").as_string());
    return {id, link.substr(link.find('=') + 1)};
  }

  std::string get(const std::string& target, const std::string& extra = "",
                  const std::string& method = "GET") {
    return round_trip(port, method + " " + target + " HTTP/1.1\r\nHost: " + origin.substr(7) +
                              "\r\n" + extra + "\r\n");
  }

  std::string redeem(const std::string& body, const std::string& type = "application/json",
                     const std::string& from = "") {
    return round_trip(port, "POST /v1/theater/redeem HTTP/1.1\r\nHost: " + origin.substr(7) +
                              "\r\nOrigin: " + (from.empty() ? origin : from) +
                              "\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body);
  }
};

std::string refusal(int status, std::string_view code) {
  return std::to_string(status) + " " + refusal_body(code);
}

std::string short_form(const std::string& answer) {
  return status_line(answer).substr(9, 3) + " " + body_of(answer);
}

TEST(ViewerGateway, PagesRefusalsAndHeadChecks) {
  Gateway g;
  const auto index = g.get("/");
  EXPECT_EQ(status_line(index), "HTTP/1.1 200 Response");
  EXPECT_NE(index.find("\r\nContent-Security-Policy: default-src 'self'; script-src 'self';"),
            std::string::npos);
  EXPECT_EQ(body_of(index), "<html>viewer</html>");
  EXPECT_EQ(body_of(g.get("/v1/theater/handoff/" + kApp.to_string())), "<html>viewer</html>");
  EXPECT_EQ(body_of(g.get("/v1/theater/handoff/app.js")), "js");
  const auto head = g.get("/app.js", "", "HEAD");
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(body_of(head), "");

  EXPECT_EQ(short_form(g.get("/v1/theater/handoff/not-a-uuid")), refusal(404, "theater_route_missing"));
  EXPECT_EQ(short_form(g.get("/v1/theater/redeem")), refusal(404, "theater_route_missing"));
  EXPECT_EQ(short_form(g.get("/", "", "DELETE")), refusal(404, "theater_route_missing"));
  const auto refused_head = g.get("/missing.js", "", "HEAD");
  EXPECT_EQ(short_form(refused_head), refusal(404, "theater_route_missing")) << "body sent on HEAD";

  const auto by_name = round_trip(g.port, "GET / HTTP/1.1\r\nHost: localhost:" +
                                            std::to_string(g.port) + "\r\n\r\n");
  EXPECT_EQ(short_form(by_name), refusal(403, "theater_origin_invalid"));
  EXPECT_EQ(short_form(round_trip(g.port, "GET / HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n")),
            refusal(403, "theater_origin_invalid"));
  const std::string start = "GET / HTTP/1.1\r\nHost: " + g.origin.substr(7) + "\r\nX: ";
  const auto padded = [&](std::size_t total) {
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  EXPECT_EQ(status_line(round_trip(g.port, padded(8192))).substr(9, 3), "200");
  EXPECT_EQ(short_form(round_trip(g.port, padded(8193))), refusal(400, "theater_http_invalid"));
  EXPECT_EQ(short_form(g.get("/", "Transfer-Encoding: chunked\r\n")),
            refusal(400, "theater_http_invalid"));

  // Eight idle connections hold every permit; a ninth is closed without a byte.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_to(g.port));
  const int ninth = connect_to(g.port);
  EXPECT_EQ(read_to_end(ninth), "");
  ::close(ninth);
  for (const int fd : held) ::close(fd);
}

TEST(ViewerGateway, RedeemSetsTheLeaseCookieAndMediaIsServedByRange) {
  Gateway g;
  const auto [id, ticket] = g.ticket_ready();
  const auto body = R"({"schemaVersion":"kelvo.theater-handoff-redeem/1","requestId":")" +
                    id.to_string() + R"(","ticket":")" + ticket + "\"}";
  EXPECT_EQ(short_form(g.redeem(body, "application/json; charset=utf-8")),
            refusal(403, "theater_origin_invalid"));
  EXPECT_EQ(short_form(g.redeem(body, "application/json", "http://127.0.0.2:1")),
            refusal(403, "theater_origin_invalid"));
  EXPECT_EQ(short_form(g.redeem("{}")), refusal(400, "theater_handoff_body_invalid"));
  const auto redeemed = g.redeem(body);
  ASSERT_EQ(status_line(redeemed), "HTTP/1.1 200 Response") << redeemed;
  const auto cookie_at = redeemed.find("Set-Cookie: lumaveste_theater_lease=");
  ASSERT_NE(cookie_at, std::string::npos);
  const auto lease = redeemed.substr(cookie_at + 36, 43);
  EXPECT_NE(redeemed.find("; HttpOnly; SameSite=Strict; Path=/v1/theater/; Max-Age=1800\r\n"),
            std::string::npos);
  EXPECT_EQ(body_of(redeemed).find(lease), std::string::npos) << "the lease stays out of the JSON";
  EXPECT_EQ(body_of(redeemed),
            R"({"leaseSeconds":1800,"mediaUrl":")" + g.origin + "/v1/theater/media/" +
                id.to_string() +
                R"(","mime":"video/mp4","schemaVersion":"kelvo.theater-gateway/1","sizeBytes":1000,)"
                R"("sourceClock":{"fileGenerationId":"g","height":480,"state":"paused","timeMs":7,)"
                R"("width":640},"status":"ok"})");
  EXPECT_EQ(short_form(g.redeem(body)), refusal(403, "theater_handoff_ticket_replayed"));

  const auto target = "/v1/theater/media/" + id.to_string();
  const auto cookie = "Cookie: lumaveste_theater_lease=" + lease + "\r\n";
  EXPECT_EQ(short_form(g.get(target)), refusal(403, "theater_lease_required"));
  EXPECT_EQ(short_form(g.get(target, cookie + "Sec-Fetch-Site: cross-site\r\n")),
            refusal(403, "theater_origin_invalid"));
  const auto whole = g.get(target, cookie + "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(status_line(whole), "HTTP/1.1 200 Response");
  EXPECT_EQ(body_of(whole), g.media);
  const std::vector<std::tuple<std::string, std::string, std::string>> ranges = {
      {"bytes=500-2000", "206", "bytes 500-999/1000"},
      {"bytes=-100", "206", "bytes 900-999/1000"},
      {"bytes=1000-", "416", "bytes */1000"},
  };
  for (const auto& [range, status, content_range] : ranges) {
    const auto answer = g.get(target, cookie + "Range: " + range + "\r\n");
    EXPECT_EQ(status_line(answer).substr(9, 3), status) << range;
    EXPECT_NE(answer.find("Content-Range: " + content_range + "\r\n"), std::string::npos) << range;
  }
  EXPECT_EQ(body_of(g.get(target, cookie + "Range: bytes=10-20\r\n")), g.media.substr(10, 11));
  const auto head = g.get(target, cookie + "Range: bytes=0-9\r\n", "HEAD");
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(body_of(head), "");

  // After the stop the broker leaves the control state and its gate refuses.
  auto broker = g.broker();
  g.end();
  for (int i = 0; i < 200 && g.control->theater_handoff(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(g.control->theater_handoff());
  EXPECT_EQ(broker->status(std::nullopt).value().status, "idle")
      << "the last status call found the gate closed and retired the hand-off";
}

}  // namespace
}  // namespace kelvo_agent::theater_gateway
