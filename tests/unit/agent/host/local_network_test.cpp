#include "agent/host/local_network.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace kelvo_agent::local_network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(LocalNetwork, LiteralForms) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"https://192.168.1.20:8443/", true},
      {"http://192.169.1.20", false},
      {"https://10.0.0.1", true},
      {"https://172.16.0.1", true},
      {"https://172.31.0.1", true},
      {"https://172.32.0.1", false},
      {"https://172.15.0.1", false},
      {"https://169.254.10.1", true},
      {"https://169.253.10.1", false},
      {"https://[fe80::1]:9000", true},
      {"https://[fd12::1]", true},
      {"https://[fec0::1]", false},
      {"https://[::ffff:192.168.1.1]", false},
      {"https://hub.LOCAL./", true},
      {"https://hub.local..", true},
      {"https://local", false},
      {"https://.local", true},
      {"https://...", false},
      {"https://hub.localhost", false},
      {"http://localhost:8080", false},
      {"http://127.0.0.1", false},
      {"http://[::1]", false},
      {"http://0.0.0.0", false},
      // Numeric forms that browsers read as addresses in special URLs.
      {"http://0xC0.0xA8.1.20/", true},
      {"http://3232235796/", true},
      {"http://10.1/", true},
      {"http://192.168.1.256/", false},
      // Other schemes have opaque hosts: no address is read from them.
      {"foo://192.168.1.20", false},
      {"not a url", false},
      {"mailto:someone@192.168.1.20", false},
      {"", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(hub_on_local_network(url), local) << url;
}

class Lookup : public ::testing::Test {
 protected:
  LocalNetworkNeed need(std::optional<std::string> hub, bool lan_sharing,
                        std::chrono::milliseconds limit = 1s) {
    asio::io_context context;
    auto result = asio::co_spawn(
        context, hub_needs_local_network(std::move(hub), lan_sharing, resolver(), limit),
        asio::use_future);
    context.run();
    return result.get();
  }
  Resolver resolver() {
    return [this](const std::string& host, std::uint16_t port) {
      ++calls_;
      last_host_ = host;
      last_port_ = port;
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      return answer_;
    };
  }

  std::vector<asio::ip::address> answer_;
  std::chrono::milliseconds delay_{0};
  std::atomic<int> calls_{0};
  std::string last_host_;
  std::uint16_t last_port_ = 0;
};

const LocalNetworkNeed kNotNeeded{std::nullopt, false};
const LocalNetworkNeed kHubLocal{Unread{"Local Network privacy is macOS's"}, true};

TEST_F(Lookup, ResolvedAddressesDecide) {
  answer_ = {asio::ip::make_address("203.0.113.5"), asio::ip::make_address("192.168.0.7")};
  EXPECT_EQ(need("https://Hub.Example.org", false), kHubLocal);
  EXPECT_EQ(last_host_, "hub.example.org");
  EXPECT_EQ(last_port_, 443);
  answer_ = {asio::ip::make_address("203.0.113.5")};
  EXPECT_EQ(need("wss://hub.example.org:7000/x", false), kNotNeeded);
  EXPECT_EQ(last_port_, 7000);
  answer_ = {};
  EXPECT_EQ(need("ftp://hub.example.org", false), kNotNeeded);
  EXPECT_EQ(last_port_, 21);
}

TEST_F(Lookup, NoLookupWhereTheFormDecides) {
  answer_ = {asio::ip::make_address("10.0.0.1")};
  EXPECT_EQ(need("https://192.168.1.20", false), kHubLocal);
  EXPECT_EQ(need("https://nas.local", false), kHubLocal);
  EXPECT_EQ(need("http://LocalHost:8080", false), kNotNeeded);
  EXPECT_EQ(need("https://127.0.0.1", false), kNotNeeded);
  EXPECT_EQ(need("gopher://hub.example.org", false), kNotNeeded);
  EXPECT_EQ(need("unparsable hub", false), kNotNeeded);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(need("gopher://hub.example.org:70", false), kHubLocal);
  EXPECT_EQ(calls_, 1);
}

TEST_F(Lookup, SlowLookupCountsAsNotLocal) {
  answer_ = {asio::ip::make_address("10.0.0.1")};
  delay_ = 600ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(need("https://slow.example.org", false, 100ms), kNotNeeded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  // The abandoned lookup finishes on its own.
  std::this_thread::sleep_for(700ms);
}

// A resolver that never answers holds only a few threads, however often readiness asks: a
// request with no place left is answered at once as a failed lookup, and never looks up later.
TEST_F(Lookup, StalledLookupsHoldBoundedThreads) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
  };
  auto gate = std::make_shared<Gate>();
  const Resolver stalled = [gate](const std::string&, std::uint16_t) {
    ++gate->calls;
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    return std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1")};
  };
  constexpr int kAsks = 12;
  for (int i = 0; i < kAsks; ++i) {
    asio::io_context context;
    auto result = asio::co_spawn(
        context, hub_needs_local_network("https://stalled.example.org", false, stalled, 20ms),
        asio::use_future);
    context.run();
    EXPECT_EQ(result.get(), kNotNeeded) << i;
  }
  EXPECT_LE(gate->calls.load(), 2);
  {
    const std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  // The lookups that waited for a thread run once one is free; the refused ones never do.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (gate->calls.load() < 6 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->calls.load(), 6);
}

TEST_F(Lookup, LanSharingAloneNeedsTheLocalNetwork) {
  EXPECT_EQ(need(std::nullopt, false), kNotNeeded);
  EXPECT_EQ(need(std::nullopt, true),
            (LocalNetworkNeed{Unread{std::string(kUnreadReason)}, false}));
  EXPECT_EQ(kUnreadReason.size(), 32u);
}

TEST(LocalNetwork, SystemResolverAnswersForNumericHosts) {
  const auto addresses = system_resolve("127.0.0.1", 80);
  ASSERT_FALSE(addresses.empty());
  EXPECT_TRUE(addresses.front().is_loopback());
}

}  // namespace
}  // namespace kelvo_agent::local_network
