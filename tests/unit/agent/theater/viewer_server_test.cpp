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
#include "support/trickled_body.hpp"
#include "viewer_gateway_bed.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

using namespace test_bed;

std::string refusal(int status, std::string_view code) {
  return std::to_string(status) + " " + refusal_body(code);
}

std::string short_form(const std::string& answer) {
  return status_line(answer).substr(9, 3) + " " + body_of(answer);
}

TEST(ViewerGateway, PagesRefusalsAndHeadChecks) {
  Gateway g;
  const auto index = g.get("/");
  EXPECT_EQ(status_line(index), "HTTP/1.1 200 OK");
  EXPECT_NE(index.find("\r\nContent-Security-Policy: default-src 'self'; script-src 'self';"),
            std::string::npos);
  EXPECT_EQ(body_of(index), "<html>viewer</html>");
  EXPECT_EQ(body_of(g.get("/v1/theater/handoff/" + kApp.to_string())), "<html>viewer</html>");
  EXPECT_EQ(body_of(g.get("/v1/theater/handoff/app.js")), "js");
  const auto head = g.get("/app.js", "", "HEAD");
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_EQ(body_of(head), "");

  EXPECT_EQ(short_form(g.get("/v1/theater/handoff/not-a-uuid")),
            refusal(404, "theater_route_missing"));
  EXPECT_EQ(short_form(g.get("/v1/theater/redeem")), refusal(404, "theater_route_missing"));
  EXPECT_EQ(short_form(g.get("/", "", "DELETE")), refusal(404, "theater_route_missing"));
  const auto refused_head = g.get("/missing.js", "", "HEAD");
  EXPECT_EQ(short_form(refused_head), refusal(404, "theater_route_missing")) << "body sent on HEAD";

  const auto by_name = round_trip(
      g.port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(g.port) + "\r\n\r\n");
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

  // Eight connections hold every permit, silent or late in their redeem body: a ninth that speaks
  // takes the permit of the one that has lagged longest, which is closed without a byte.
  const std::string late_body = "POST /v1/theater/redeem HTTP/1.1\r\nHost: " + g.origin.substr(7) +
                                "\r\nContent-Length: 100\r\n\r\n{";
  for (const bool silent : {true, false}) {
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(connect_to(g.port));
      if (!silent) {
        ASSERT_EQ(::write(held.back(), late_body.data(), late_body.size()),
                  static_cast<ssize_t>(late_body.size()));
      }
    }
    // A body is late after a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(silent ? 100 : 1300));
    EXPECT_EQ(status_line(g.get("/")), "HTTP/1.1 200 OK") << silent;
    EXPECT_EQ(read_to_end(held.front()), "") << silent;
    for (const int fd : held) ::close(fd);
  }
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
  ASSERT_EQ(status_line(redeemed), "HTTP/1.1 200 OK") << redeemed;
  const auto cookie_at = redeemed.find("Set-Cookie: lumaveste_theater_lease=");
  ASSERT_NE(cookie_at, std::string::npos);
  const auto lease = redeemed.substr(cookie_at + 36, 43);
  EXPECT_NE(redeemed.find("; HttpOnly; SameSite=Strict; Path=/v1/theater/; Max-Age=1800\r\n"),
            std::string::npos);
  EXPECT_EQ(body_of(redeemed).find(lease), std::string::npos) << "the lease stays out of the JSON";
  EXPECT_EQ(
      body_of(redeemed),
      R"({"leaseSeconds":1800,"mediaUrl":")" + g.origin + "/v1/theater/media/" + id.to_string() +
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
  EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(whole), g.media);
  // The whole table over the wire: status, Content-Range and the length of the body.
  const std::vector<std::tuple<std::string, std::string, std::string, std::size_t>> ranges = {
      {"bytes=0-", "206", "bytes 0-999/1000", 1000},
      {"bytes=500-2000", "206", "bytes 500-999/1000", 500},
      {"bytes=-100", "206", "bytes 900-999/1000", 100},
      {"bytes=-5000", "206", "bytes 0-999/1000", 1000},
      {"bytes=+10-+20", "206", "bytes 10-20/1000", 11},
      {"bytes=1000-", "416", "bytes */1000", 0},
      {"bytes=5-4", "416", "bytes */1000", 0},
      {"bytes=-0", "416", "bytes */1000", 0},
      {"bytes=0-1,5-6", "416", "bytes */1000", 0},
      {"bytes= 0-5", "416", "bytes */1000", 0},
      {"Bytes=0-5", "416", "bytes */1000", 0},
      {"items=0-5", "416", "bytes */1000", 0},
  };
  for (const auto& [range, status, content_range, length] : ranges) {
    const auto answer = g.get(target, cookie + "Range: " + range + "\r\n");
    EXPECT_EQ(status_line(answer).substr(9, 3), status) << range;
    EXPECT_NE(answer.find("Content-Range: " + content_range + "\r\n"), std::string::npos) << range;
    EXPECT_EQ(body_of(answer).size(), length) << range;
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

// A redeem body still coming at the daemon's stop is answered at once, and the ticket is not
// spent on it.
TEST(ViewerGateway, AStopWhileARedeemBodyIsStillComingAnswersTheDrain) {
  Gateway g;
  const auto [id, ticket] = g.ticket_ready();
  const auto body = R"({"schemaVersion":"kelvo.theater-handoff-redeem/1","requestId":")" +
                    id.to_string() + R"(","ticket":")" + ticket + "\"}";
  const std::string head =
      "POST /v1/theater/redeem HTTP/1.1\r\nHost: " + g.origin.substr(7) +
      "\r\nOrigin: " + g.origin +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  const auto trickled = kelvo_test::trickle_through_stop_on(
      connect_to(g.port), head, body, 40, [&g] { g.end(); }, 10);
  EXPECT_EQ(short_form(trickled.answer), refusal(503, "daemon_draining")) << trickled.answer;
  EXPECT_FALSE(trickled.body_whole);
  EXPECT_TRUE(trickled.after_stop);
}

}  // namespace
}  // namespace kelvo_agent::theater_gateway
