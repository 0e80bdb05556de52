// The owner's theater verbs and the viewer gateway through `run` against the fake hub.
// Without a working configuration no broker is installed.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "owner_node_fixture.hpp"
#include "support/crypto.hpp"
#include "support/foreign_crowd.hpp"
#include "support/hex.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "7b00aa11-0000-4000-8000-000000000009";

json::object ask(const fs::path& socket, std::string_view members) {
  auto request =
      json::parse(R"({"schemaVersion":"kelvo.agent-control/1",)" + std::string(members) + "}");
  auto answer = kelvo_agent::control_client::request(socket, request, 5s, 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

std::string code_of(const json::object& answer) {
  if (answer.at("status") == "ok") return "ok " + json::serialize(answer);
  return std::string(answer.at("code").as_string());
}

TEST(TheaterDaemon, WithoutAGatewayTheOwnerVerbsFindNoBrokerAndLiveVerbsAreRefused) {
  kelvo_test::Node node;
  node.hub.script({.method = "POST",
                   .path = "/v1/agent/sessions",
                   .status = 201,
                   .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                           R"("sessionId":"77777777-7777-4777-8777-777777777777",)"
                           R"("expiresAt":"2099-01-01T00:00:00Z"})"});
  auto env = node.env();
  env["KELVO_THEATER_GATEWAY_ENABLED"] = "1";
  env["KELVO_THEATER_GATEWAY_BIND"] = "127.0.0.2:0";
  env["KELVO_THEATER_VIEWER_DIR"] = (node.root.path() / "viewer").string();
  env["KELVO_THEATER_VIEWER_MANIFEST"] = (node.root.path() / "viewer/manifest.json").string();
  kelvo_test::RunningProcess daemon(kelvo_test::owner_node::kAgent,
                                    {kelvo_test::owner_node::kAgent.string(), "run"}, env);
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    try {
      ready = fs::exists(node.socket_path) && !ask(node.socket_path, R"("verb":"status")").empty();
    } catch (const std::exception&) {
    }
    if (!ready) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(ready) << daemon.transcript();

  const std::string request(kRequest);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("verb":"theater-handoff-status")", "theater_gateway_disabled"},
      {R"("verb":"theater-handoff-approve","theater":{"requestId":")" + request +
           R"(","appTokenId":")" + request + R"(","cardSha256":"sha256:00","acknowledged":true})",
       "theater_gateway_disabled"},
      {R"("verb":"theater-handoff-approve","theater":{"requestId":")" + request + "\"}",
       "theater_handoff_body_invalid"},
      {R"("verb":"theater-handoff-revoke","theater":{"requestId":")" + request + "\"}",
       R"(ok {"alreadyAbsent":true,"schemaVersion":"kelvo.agent-control/1","status":"ok"})"},
      {R"("verb":"theater-handoff-revoke")", "theater_handoff_body_invalid"},
      {R"("verb":"theater-live-status")", "theater_live_unavailable"},
      {R"("verb":"theater-live-renew","theaterLive":{"sessionId":"s","epoch":"e","generation":1,)"
       R"("occupancyId":"o","ttlMs":5})",
       "theater_live_unavailable"},
      {R"("verb":"theater-live-reconcile","theaterLive":{"sessionId":"s","occupancyId":"o",)"
       R"("operatorAcknowledgement":"a"})",
       "theater_live_unavailable"},
  };
  for (const auto& [members, expected] : cases) {
    EXPECT_EQ(code_of(ask(node.socket_path, members)), expected) << members;
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(20s), 0);
  while (daemon.next_line(1s)) {
  }
  // The missing digest is reported once, at start-up, with its code.
  std::vector<std::string> codes;
  std::istringstream lines(daemon.transcript());
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code failed;
    const auto value = json::parse(line, failed);
    const auto* event = value.is_object() ? value.as_object().if_contains("event") : nullptr;
    if (event != nullptr && *event == "theater-gateway-unavailable") {
      codes.emplace_back(value.at("code").as_string());
    }
  }
  EXPECT_EQ(codes, std::vector<std::string>{"theater_gateway_configuration_missing"})
      << daemon.transcript();
}

std::vector<std::string> gateway_codes(const std::string& transcript) {
  std::vector<std::string> codes;
  std::istringstream lines(transcript);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code failed;
    const auto value = json::parse(line, failed);
    const auto* event = value.is_object() ? value.as_object().if_contains("event") : nullptr;
    if (event != nullptr && *event == "theater-gateway-unavailable") {
      codes.emplace_back(value.at("code").as_string());
    }
  }
  return codes;
}

std::string hex_digest(std::string_view text) {
  return kelvo_support::hex::encode(kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// A viewer directory with its entry page and `others` ({path, bytes}), and the manifest's pin.
std::string write_viewer(const fs::path& dir,
                         const std::vector<std::pair<std::string, std::string>>& others = {}) {
  fs::create_directories(dir);
  const std::string page = "<html>viewer</html>";
  std::ofstream(dir / "index.html") << page;
  std::string files = R"({"path":"index.html","sha256":")" + hex_digest(page) +
                      R"(","sizeBytes":)" + std::to_string(page.size()) + "}";
  for (const auto& [path, bytes] : others) {
    std::ofstream(dir / path, std::ios::binary) << bytes;
    files += R"(,{"path":")" + path + R"(","sha256":")" + hex_digest(bytes) + R"(","sizeBytes":)" +
             std::to_string(bytes.size()) + "}";
  }
  const std::string manifest =
      R"({"schemaVersion":"kelvo.theater-bundle/1","sourceReference":"test","entry":"index.html",)"
      R"("files":[)" +
      files + "]}";
  std::ofstream(dir / "manifest.json") << manifest;
  return hex_digest(manifest);
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connect_gateway(std::uint16_t port) {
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

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// The status line and the body of one request's answer.
std::string http(std::uint16_t port, const std::string& request) {
  const int fd = connect_gateway(port);
  if (fd < 0) return "no connection";
  if (::write(fd, request.data(), request.size()) < 0) return "write failed";
  const auto answer = drain(fd);
  ::close(fd);
  if (answer.find("\r\n\r\n") == std::string::npos) return "no answer";
  return answer.substr(0, answer.find("\r\n")) + " " + answer.substr(answer.find("\r\n\r\n") + 4);
}

// The gateway's settings for a viewer bundle at `viewer` pinned by `pin`, bound at `host`.
std::map<std::string, std::string> gateway_settings(const fs::path& viewer, const std::string& pin,
                                                    const std::string& host) {
  return {{"KELVO_THEATER_GATEWAY_ENABLED", "1"},
          {"KELVO_THEATER_GATEWAY_BIND", host},
          {"KELVO_THEATER_VIEWER_DIR", viewer.string()},
          {"KELVO_THEATER_VIEWER_MANIFEST", (viewer / "manifest.json").string()},
          {"KELVO_THEATER_VIEWER_MANIFEST_SHA256", pin}};
}

struct GatewayDaemon {
  std::unique_ptr<kelvo_test::RunningProcess> process;

  GatewayDaemon(kelvo_test::Node& node, const std::map<std::string, std::string>& settings) {
    node.hub.script({.method = "POST",
                     .path = "/v1/agent/sessions",
                     .status = 201,
                     .body = R"({"schemaVersion":"kelvo.contracts/1",)"
                             R"("sessionId":"77777777-7777-4777-8777-777777777777",)"
                             R"("expiresAt":"2099-01-01T00:00:00Z"})"});
    auto env = node.env();
    for (const auto& [name, value] : settings) env[name] = value;
    process = std::make_unique<kelvo_test::RunningProcess>(
        kelvo_test::owner_node::kAgent,
        std::vector<std::string>{kelvo_test::owner_node::kAgent.string(), "run"}, env);
    bool ready = false;
    for (int i = 0; i < 400 && !ready; ++i) {
      try {
        ready =
            fs::exists(node.socket_path) && !ask(node.socket_path, R"("verb":"status")").empty();
      } catch (const std::exception&) {
      }
      if (!ready) std::this_thread::sleep_for(25ms);
    }
    if (!ready) throw std::runtime_error(process->transcript());
  }

  std::vector<std::string> stop_and_codes() {
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(20s), 0);
    while (process->next_line(1s)) {
    }
    return gateway_codes(process->transcript());
  }
};

TEST(TheaterDaemon, AConfiguredGatewayServesTheOwnerAndGuardsItsDoor) {
  kelvo_test::Node node;
  const auto viewer = node.root.path() / "viewer";
  const auto pin = write_viewer(viewer);
  const auto port = free_port();
  const auto host = "127.0.0.2:" + std::to_string(port);
  auto settings = gateway_settings(viewer, pin, host);
  settings["XDG_DATA_HOME"] = (node.root.path() / "data").string();
  GatewayDaemon daemon(node, settings);
  const auto status = ask(node.socket_path, R"("verb":"theater-handoff-status")");
  if (status.at("status") != "ok") {
    const auto codes = daemon.stop_and_codes();
    FAIL() << json::serialize(status) << "\n" << daemon.process->transcript();
  }
  EXPECT_EQ(status.at("operation"),
            json::parse(R"({"schemaVersion":"kelvo.theater-handoff-status/1","status":"idle"})"));
  EXPECT_TRUE(status.at("review").is_null());
  EXPECT_TRUE(status.at("destinations").is_array());

  const auto refused = [](std::string_view code) {
    return R"({"code":")" + std::string(code) +
           R"(","schemaVersion":"kelvo.theater-gateway/1","status":"refused"})";
  };
  EXPECT_EQ(http(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
            "HTTP/1.1 200 OK <html>viewer</html>");
  EXPECT_EQ(http(port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n"),
            "HTTP/1.1 403 Forbidden " + refused("theater_origin_invalid"));
  const std::string start = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX: ";
  EXPECT_EQ(http(port, start + std::string(8193 - start.size() - 4, 'p') + "\r\n\r\n"),
            "HTTP/1.1 400 Bad Request " + refused("theater_http_invalid"));
  EXPECT_EQ(
      http(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n"),
      "HTTP/1.1 400 Bad Request " + refused("theater_http_invalid"));
  // Eight silent connections hold every permit: a ninth that speaks takes the oldest one's, which
  // is closed without a byte.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connect_gateway(port));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(http(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"),
            "HTTP/1.1 200 OK <html>viewer</html>");
  EXPECT_EQ(drain(held.front()), "") << "closed without a byte";
  for (const int fd : held) ::close(fd);

  EXPECT_EQ(daemon.stop_and_codes(), std::vector<std::string>{});
}

// Eight clients that ask for a large asset and never read hold every permit only until a piece
// of their answer misses its write deadline; a good client is then served.
TEST(TheaterDaemon, ClientsThatNeverReadLoseTheirPermits) {
  kelvo_test::Node node;
  const auto viewer = node.root.path() / "viewer";
  const auto pin = write_viewer(viewer, {{"asset.js", std::string(24U << 20U, 'a')}});
  const auto port = free_port();
  const auto host = "127.0.0.2:" + std::to_string(port);
  auto settings = gateway_settings(viewer, pin, host);
  settings["UBSAN_OPTIONS"] = "print_stacktrace=1";
  settings["XDG_DATA_HOME"] = (node.root.path() / "data").string();
  GatewayDaemon daemon(node, settings);
  const std::string asset = "GET /asset.js HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // The gateway binds once it has checked the bundle, after the control socket answers.
  for (int i = 0;
       i < 400 && http(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n") == "no connection";
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::vector<int> stalled;
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_gateway(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, asset.data(), asset.size()), static_cast<ssize_t>(asset.size()));
    stalled.push_back(fd);
  }
  // Past one write deadline of 10 s, with room for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  std::string answer;
  while (!answer.starts_with("HTTP/1.1 200") && std::chrono::steady_clock::now() < deadline) {
    answer = http(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(answer, "HTTP/1.1 200 OK <html>viewer</html>");
  for (const int fd : stalled) ::close(fd);
  EXPECT_EQ(daemon.stop_and_codes(), std::vector<std::string>{});
}

// Another user's program keeps the viewer gateway's eight places with silent connections, and
// opens a new one whenever one is cut: a viewer that speaks is served within 2 s throughout.
TEST(TheaterDaemon, SilentConnectionsOfAnotherUserLeaveRoomForAViewer) {
  kelvo_test::Node node;
  const auto viewer = node.root.path() / "viewer";
  const auto pin = write_viewer(viewer);
  const auto port = free_port();
  const auto host = "127.0.0.2:" + std::to_string(port);
  auto settings = gateway_settings(viewer, pin, host);
  settings["XDG_DATA_HOME"] = (node.root.path() / "data").string();
  GatewayDaemon daemon(node, settings);
  const std::string page = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const std::string served = "HTTP/1.1 200 OK <html>viewer</html>";
  for (int i = 0; i < 400 && http(port, page) == "no connection"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  {
    const kelvo_test::ForeignCrowd crowd("127.0.0.2", port, 8, "");
    ASSERT_TRUE(crowd.started());
    std::this_thread::sleep_for(300ms);
    const auto until = std::chrono::steady_clock::now() + 4s;
    int tries = 0;
    while (std::chrono::steady_clock::now() < until) {
      ++tries;
      const auto give_up = std::chrono::steady_clock::now() + 2s;
      std::string answer;
      while (answer != served && std::chrono::steady_clock::now() < give_up)
        answer = http(port, page);
      ASSERT_EQ(answer, served) << "try " << tries << " was not served within 2 s";
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_EQ(daemon.stop_and_codes(), std::vector<std::string>{});
}

TEST(TheaterDaemon, EachBadConfigurationIsReportedOnceWithItsCode) {
  struct Variant {
    std::string name;
    std::string code;
  };
  for (const auto& variant : std::vector<Variant>{{"bind", "theater_gateway_bind_invalid"},
                                                  {"tampered", "theater_bundle_invalid"},
                                                  {"guest", "theater_home_membership_required"}}) {
    kelvo_test::Node node;
    const auto viewer = node.root.path() / "viewer";
    const auto pin = write_viewer(viewer);
    if (variant.name == "tampered") std::ofstream(viewer / "index.html") << "<html>other</html>";
    if (variant.name == "guest") {
      const auto membership = node.state_dir / "membership.json";
      std::ofstream(membership) << R"({"schemaVersion":"kelvo.membership/1","citizenship":"guest",)"
                                   R"("hubOrigin":"x","joinedAt":"2026-12-01T00:00:00Z"})";
      fs::permissions(membership, fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    GatewayDaemon daemon(
        node,
        gateway_settings(viewer, pin, variant.name == "bind" ? "172.32.0.1:0" : "127.0.0.2:0"));
    // A guest's router refuses the owner's verbs before they look for a broker.
    const auto expected = variant.name == "guest" ? "guest_membership" : "theater_gateway_disabled";
    EXPECT_EQ(code_of(ask(node.socket_path, R"("verb":"theater-handoff-status")")), expected)
        << variant.name;
    EXPECT_EQ(daemon.stop_and_codes(), std::vector<std::string>{variant.code}) << variant.name;
  }
}

}  // namespace
