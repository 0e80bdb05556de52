#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/client/client_error.hpp"
#include "support/environment.hpp"

namespace kelvo_agent_core::client {

namespace http {
class Transport;
struct Response;
enum class Method;
struct DownloadBound;
}  // namespace http

// Time limits of every call; tests shorten them.
struct ClientLimits {
  std::chrono::milliseconds connect{10'000};
  // The whole exchange, from sending until the body has been read.
  std::chrono::milliseconds exchange{30'000};
  // The routes that move large bodies or wait on the hub's work.
  std::chrono::milliseconds long_exchange{120'000};
};

struct ClientOptions {
  ClientLimits limits;
  // Where the proxy variables are read.
  kelvo_support::environment::EnvLookup environment = kelvo_support::environment::process_environment();
};

// The one HTTPS client of the hub. Immutable once built; route methods may run concurrently
// on one client and share its connection pool. Each call can be abandoned through Asio
// cancellation (a stop or a time limit winning a race), which drops its request at once.
class AgentClient {
 public:
  static std::expected<AgentClient, ClientError> build(
      std::string_view base_url, bool allow_insecure_loopback,
      std::optional<std::string_view> trust_bundle_pem, std::optional<std::uint16_t> mesh_proxy_port,
      ClientOptions options = {});

  static std::expected<AgentClient, ClientError> new_with_ca_bundle(
      std::string_view base_url, bool allow_insecure_loopback,
      std::optional<std::string_view> trust_bundle_pem, ClientOptions options = {});

  AgentClient(AgentClient&&) noexcept;
  AgentClient& operator=(AgentClient&&) noexcept;
  ~AgentClient();

  // The bare origin with path "/".
  const std::string& base_url() const;
  bool rides_mesh() const;

  // The absolute URL of a relative route (with any query). Never leaves the base origin; a
  // route that cannot be resolved is an error, not an abort.
  std::expected<std::string, ClientError> endpoint(std::string_view route) const;

  // One request of the call protocol, before the answer is judged. Transport failures and
  // abandoned calls are already errors here.
  struct Call {
    http::Method method;
    std::string route;
    std::optional<std::string_view> bearer;
    std::optional<std::string> body;
    bool long_limit = false;
    std::vector<std::string> headers;
    const http::DownloadBound* download = nullptr;
  };
  boost::asio::awaitable<std::expected<http::Response, ClientError>> send(Call call) const;

 private:
  struct Impl;
  explicit AgentClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo_agent_core::client
