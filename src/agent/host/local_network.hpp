#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Whether reaching the hub, or LAN sharing, means using the local network.
namespace kelvo_agent::local_network {

// What the agent can say about its permission to reach the local network.
struct Allowed {
  friend bool operator==(const Allowed&, const Allowed&) = default;
};
struct Refused {
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Unread {
  std::string reason;
  friend bool operator==(const Unread&, const Unread&) = default;
};
using LocalNetworkAccess = std::variant<Allowed, Refused, Unread>;

// This platform has no such permission to read.
inline constexpr std::string_view kUnreadReason = "Local Network privacy is macOS's";

struct LocalNetworkNeed {
  std::optional<LocalNetworkAccess> access;  // absent when nothing needs the local network
  bool hub_on_local_network = false;

  friend bool operator==(const LocalNetworkNeed&, const LocalNetworkNeed&) = default;
};

// Private, link-local and unique-local ranges; loopback is not local in this sense.
bool address_is_local(const boost::asio::ip::address& address);

// Judged from the address's literal form only: an address literal in a local range, or a name
// ending in ".local".
bool hub_on_local_network(std::string_view hub_address);

// Blocking name lookup; the production one is the system resolver.
using Resolver = std::function<std::vector<boost::asio::ip::address>(const std::string& host,
                                                                     std::uint16_t port)>;
std::vector<boost::asio::ip::address> system_resolve(const std::string& host, std::uint16_t port);

// Adds a lookup of the hub's name, bounded by `limit`, and the LAN-sharing switch. The lookup
// runs off the caller's task; a failure or overrun means "not local".
boost::asio::awaitable<LocalNetworkNeed> hub_needs_local_network(
    std::optional<std::string> hub_address, bool lan_sharing, Resolver resolver = system_resolve,
    std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace kelvo_agent::local_network
