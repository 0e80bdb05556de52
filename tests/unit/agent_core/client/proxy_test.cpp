#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "agent_core/client/client.hpp"
#include "agent_core/client/client_test_support.hpp"
#include "support/fake_hub.hpp"

namespace kelvo_agent_core::client {
namespace {

using kelvo_test::FakeHub;
using kelvo_test::quick_options;
using kelvo_test::run_awaitable;

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Debian's tinyproxy on a loopback port, with its own configuration and log.
class Tinyproxy {
 public:
  Tinyproxy() : port_(free_port()), process_(start(dir_.path(), port_)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no tinyproxy");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t tunnels_to(std::uint16_t port) const {
    const std::string needle = "CONNECT 127.0.0.1:" + std::to_string(port) + " ";
    const std::string log = kelvo_test::read_file(dir_.path() / "tinyproxy.log");
    std::size_t count = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++count;
    return count;
  }

 private:
  static std::vector<std::string> start(const std::filesystem::path& dir, std::uint16_t port) {
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
         << (dir / "tinyproxy.log").string() << "\"\nLogLevel Connect\nMaxClients 8\n"
         << "Allow 127.0.0.1\n";
    conf.close();
    return {"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()};
  }

  kelvo_test::TempDir dir_;
  std::uint16_t port_;
  kelvo_test::ChildProcess process_;
};

kelvo_support::environment::EnvLookup environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClientProxy, HonoursTheProxyVariablesAndNoProxy) {
  FakeHub hub;
  Tinyproxy proxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  hub.script({.method = "GET", .path = "/v1/meta/pool-stats", .status = 200, .body = "{}"});
  struct Case {
    std::string name;
    std::map<std::string, std::string> variables;
    bool reaches_hub;
    std::size_t tunnels;  // through tinyproxy, for this case
  };
  const Case cases[] = {
      {"upper-case HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true, 1},
      {"lower-case https_proxy", {{"https_proxy", proxy.url()}}, true, 1},
      {"ALL_PROXY as the fallback", {{"ALL_PROXY", proxy.url()}}, true, 1},
      {"HTTP_PROXY is not for an https hub", {{"HTTP_PROXY", dead}}, true, 0},
      {"NO_PROXY names the hub",
       {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}},
       true,
       0},
      {"no_proxy with a dead proxy", {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.1"}}, true, 0},
      {"a dead proxy is really used", {{"HTTPS_PROXY", dead}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = proxy.tunnels_to(hub.port());
    auto client = AgentClient::new_with_ca_bundle(hub.base_url(), false, hub.ca_pem(),
                                                  quick_options(environment(c.variables)))
                      .value();
    auto stats = run_awaitable(client.pool_stats());
    if (c.reaches_hub) {
      EXPECT_TRUE(stats.has_value()) << stats.error().debug();
    } else {
      ASSERT_FALSE(stats.has_value());
      EXPECT_EQ(stats.error().kind(), ClientErrorKind::Transport);
    }
    EXPECT_EQ(proxy.tunnels_to(hub.port()) - before, c.tunnels);
  }
}

TEST(ClientProxy, PlainLoopbackHubIsNeverProxied) {
  FakeHub hub(FakeHub::Options{.plain = true});
  hub.script({.method = "GET", .path = "/v1/meta/pool-stats", .status = 200, .body = "[]"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  auto client = AgentClient::new_with_ca_bundle(hub.base_url(), true, std::nullopt,
                                                quick_options(environment({{"HTTP_PROXY", dead},
                                                                           {"http_proxy", dead},
                                                                           {"ALL_PROXY", dead},
                                                                           {"HTTPS_PROXY", dead}})))
                    .value();
  auto stats = run_awaitable(client.pool_stats());
  ASSERT_TRUE(stats.has_value()) << stats.error().debug();
  EXPECT_EQ(stats->compact, "[]");
}

}  // namespace
}  // namespace kelvo_agent_core::client
