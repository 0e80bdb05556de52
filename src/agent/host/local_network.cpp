#include "agent/host/local_network.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>

#include "agent/base/wake.hpp"
#include "support/blocking_pool.hpp"
#include "support/text.hpp"

namespace kelvo_agent::local_network {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;

struct Host {
  enum class Kind { None, Ipv4, Ipv6, Name } kind = Kind::None;
  address literal;
  std::string name;  // lower-case, for Name
};

struct ParsedHub {
  Host host;
  std::optional<std::uint16_t> port;  // explicit, else the scheme's default
};

bool special_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws",
                                                        "wss",  "ftp",   "file"};
  for (const std::string_view s : kSpecial) {
    if (s == scheme) return true;
  }
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::vector<std::string_view> dot_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// The numeric forms that browsers read as IPv4 in special URLs: "0x" hexadecimal, a leading 0
// for octal, and fewer than four parts.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  unsigned radix = 10;
  if (part.size() >= 2 && (part.starts_with("0x") || part.starts_with("0X"))) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part.front() == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way
  }
  return value;
}

bool ends_in_number(std::string_view name) {
  const auto parts = dot_parts(name);
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Some when the name is a numeric IPv4 form, none (a parse failure) when it is a broken one.
std::optional<address_v4> parse_numeric_ipv4(std::string_view name) {
  const auto parts = dot_parts(name);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << rest_bits)) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return address_v4(static_cast<address_v4::uint_type>(value));
}

std::optional<ParsedHub> parse_hub(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = kelvo_support::text::ascii_lower(url.scheme());
  ParsedHub hub;
  // An empty port means the scheme's default; one beyond 16 bits fails the parse.
  if (url.has_port() && !url.port().empty()) {
    const auto port = kelvo_support::text::parse_unsigned(url.port(), UINT16_MAX);
    if (!port) return std::nullopt;
    hub.port = static_cast<std::uint16_t>(*port);
  }
  if (!hub.port) hub.port = default_port(scheme);

  switch (url.host_type()) {
    case boost::urls::host_type::none:
      return hub;
    case boost::urls::host_type::ipv6:
      hub.host = {
          Host::Kind::Ipv6, address(asio::ip::address_v6(url.host_ipv6_address().to_bytes())), {}};
      return hub;
    case boost::urls::host_type::ipvfuture:
      return std::nullopt;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      break;
  }
  std::string name = kelvo_support::text::ascii_lower(url.host());
  if (name.empty()) {
    hub.host.kind = Host::Kind::None;
    return hub;
  }
  if (special_scheme(scheme) && ends_in_number(name)) {
    const auto v4 = parse_numeric_ipv4(name);
    if (!v4) return std::nullopt;
    hub.host = {Host::Kind::Ipv4, address(*v4), {}};
    return hub;
  }
  hub.host = {Host::Kind::Name, {}, std::move(name)};
  return hub;
}

bool name_is_local(std::string name) {
  while (name.ends_with('.')) name.pop_back();
  return name.size() >= 6 && name.ends_with(".local");
}

// What the lookup thread hands back; shared because the caller may stop waiting first.
struct Lookup {
  std::mutex mutex;
  bool done = false;
  std::vector<address> addresses;
};

// A resolver that stalls keeps its thread until it gives up; readiness is asked again and again,
// so the lookups get a few threads and a short wait, and one beyond them is not made.
kelvo_support::blocking_pool::OwnThreads& hub_lookups() {
  static kelvo_support::blocking_pool::OwnThreads lookups("hub name lookups", 2, 4);
  return lookups;
}

}  // namespace

bool address_is_local(const address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  const auto b = ip.to_v6().to_bytes();
  const unsigned first_group = (static_cast<unsigned>(b[0]) << 8) | b[1];
  return (first_group & 0xffc0) == 0xfe80 || (first_group & 0xfe00) == 0xfc00;
}

bool hub_on_local_network(std::string_view hub_address) {
  const auto hub = parse_hub(hub_address);
  if (!hub) return false;
  switch (hub->host.kind) {
    case Host::Kind::None:
      return false;
    case Host::Kind::Ipv4:
    case Host::Kind::Ipv6:
      return address_is_local(hub->host.literal);
    case Host::Kind::Name:
      return name_is_local(hub->host.name);
  }
  return false;
}

std::vector<address> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<address> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    addresses.push_back(endpoint.address());
  }
  return addresses;
}

asio::awaitable<LocalNetworkNeed> hub_needs_local_network(std::optional<std::string> hub_address,
                                                          bool lan_sharing, Resolver resolver,
                                                          std::chrono::milliseconds limit) {
  bool hub_local = false;
  if (hub_address && hub_on_local_network(*hub_address)) {
    hub_local = true;
  } else if (hub_address) {
    const auto hub = parse_hub(*hub_address);
    if (hub && hub->port && hub->host.kind == Host::Kind::Name && hub->host.name != "localhost") {
      auto lookup = std::make_shared<Lookup>();
      Wake wake;
      bool started = true;
      try {
        // The resolver cannot be interrupted: the lookup ends by itself if the wait gives up.
        kelvo_support::blocking_pool::start_on_own_thread(
            hub_lookups(), [lookup, waker = wake.waker(), resolver = std::move(resolver),
                            host = hub->host.name, port = *hub->port] {
              std::vector<address> addresses;
              try {
                addresses = resolver(host, port);
              } catch (...) {
                addresses.clear();
              }
              {
                const std::lock_guard lock(lookup->mutex);
                lookup->addresses = std::move(addresses);
                lookup->done = true;
              }
              waker();
            });
      } catch (const kelvo_support::blocking_pool::OwnThreadsFull&) {
        // Lookups stalled on the resolver fill every place: this one counts as failed.
        started = false;
      }
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (started) {
        {
          const std::lock_guard lock(lookup->mutex);
          if (lookup->done) {
            hub_local = std::ranges::any_of(lookup->addresses, address_is_local);
            break;
          }
        }
        if (!co_await wake.wait_until(deadline)) break;
      }
    }
  }
  LocalNetworkNeed need;
  need.hub_on_local_network = hub_local;
  if (hub_local || lan_sharing) need.access = Unread{std::string(kUnreadReason)};
  co_return need;
}

}  // namespace kelvo_agent::local_network
