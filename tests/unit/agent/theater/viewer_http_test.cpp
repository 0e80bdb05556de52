#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/theater/viewer_gateway.hpp"

namespace kelvo_agent::theater_gateway {
namespace {

std::string scanned(std::string_view text) {
  const auto scan = scan_head(text);
  switch (scan.progress) {
    case HeadProgress::Incomplete:
      return "incomplete";
    case HeadProgress::Refused:
      return "refused";
    case HeadProgress::Complete:
      break;
  }
  return scan.head.method + " " + scan.head.target + " " + std::to_string(scan.consumed);
}

TEST(ViewerHttp, HeadRules) {
  const std::string host = "Host: 127.0.0.2:8123\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET / HTTP/1.1\r\n" + host + "\r\nbody", "GET / 40"},
      {"GET / HTTP/1.1\r\n" + host, "incomplete"},
      {"GET  / HTTP/1.1\r\n\r\n", "refused"},
      {"GET / HTTP/1.0\r\n\r\n", "refused"},
      {"GET /?x=1 HTTP/1.1\r\n\r\n", "refused"},
      {"GET /a%20b HTTP/1.1\r\n\r\n", "refused"},
      {"GET http://h/ HTTP/1.1\r\n\r\n", "refused"},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", "refused"},
      {"GET / HTTP/1.1\r\nX Y: 1\r\n\r\n", "refused"},
      {"GET / HTTP/1.1\r\nX_Y: 1\r\n\r\n", "refused"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "refused"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "refused"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", "refused"},
      {"GET / HTTP/1.1\r\nX: a\x01"
       "b\r\n\r\n",
       "refused"},
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", "GET / 26"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(scanned(text), expected) << text;
  const auto scan = scan_head("GET / HTTP/1.1\r\nCoOkIe:  a=b \r\n\r\n");
  ASSERT_EQ(scan.progress, HeadProgress::Complete);
  EXPECT_EQ(*scan.head.header("cookie"), "a=b");
}

TEST(ViewerHttp, RangeTableForAThousandBytes) {
  struct Row {
    std::optional<std::string> header;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "whole 0-999"},
      {"bytes=0-", "part 0-999"},
      {"bytes=500-2000", "part 500-999"},
      {"bytes=-100", "part 900-999"},
      {"bytes=-5000", "part 0-999"},
      {"bytes=+10-+20", "part 10-20"},
      {"bytes=1000-", "none"},
      {"bytes=5-4", "none"},
      {"bytes=-0", "none"},
      {"bytes=0-1,5-6", "none"},
      {"bytes= 0-5", "none"},
      {"Bytes=0-5", "none"},
      {"items=0-5", "none"},
      {"bytes=-", "none"},
  };
  for (const auto& row : rows) {
    const auto range = byte_range(row.header ? &*row.header : nullptr, 1000);
    const std::string kind = range.kind == ByteRange::Kind::Whole  ? "whole"
                             : range.kind == ByteRange::Kind::Part ? "part"
                                                                   : "none";
    const auto text = kind == "none" ? kind
                                     : kind + " " + std::to_string(range.first) + "-" +
                                           std::to_string(range.last);
    EXPECT_EQ(text, row.expected) << row.header.value_or("(none)");
  }
  EXPECT_EQ(byte_range(nullptr, 0).kind, ByteRange::Kind::Unsatisfiable);
}

TEST(ViewerHttp, LeaseCookieAndBindAddress) {
  const std::string lease(43, 'L');
  const std::vector<std::pair<std::string, bool>> cookies = {
      {"lumaveste_theater_lease=" + lease, true},
      {"a=b; lumaveste_theater_lease=" + lease + " ; c=d", true},
      {"flag; lumaveste_theater_lease=" + lease, false},
      {"lumaveste_theater_lease=" + lease + ";", false},
      {"lumaveste_theater_lease=" + lease + "; lumaveste_theater_lease=" + lease, false},
      {"lumaveste_theater_lease=" + lease.substr(1), false},
      {"other=1", false},
  };
  for (const auto& [header, usable] : cookies) {
    EXPECT_EQ(lease_cookie(&header).has_value(), usable) << header;
  }
  for (const std::string good :
       {"127.5.6.7:1", "10.0.0.1:0", "172.16.0.1:8080", "172.31.255.255:9", "192.168.0.1:65535"}) {
    EXPECT_TRUE(preview_bind(good)) << good;
  }
  for (const std::string bad : {"172.32.0.1:80", "192.169.0.1:80", "0.0.0.0:80", "169.254.1.1:80",
                                "[::1]:80", "127.0.0.1", "127.0.0.1:65536", "localhost:80"}) {
    const auto bound = preview_bind(bad);
    EXPECT_EQ(bound ? std::string("ok") : bound.error(), "theater_gateway_bind_invalid") << bad;
  }
  EXPECT_EQ(refusal_body("x"),
            R"({"code":"x","schemaVersion":"kelvo.theater-gateway/1","status":"refused"})");
}

}  // namespace
}  // namespace kelvo_agent::theater_gateway
