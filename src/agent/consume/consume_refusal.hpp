#pragma once

// The one refusal of the consumption functions, and its control answer.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/control/hub_refusal.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::consume {

// The hub's over-limit details, each as far as the hub said.
struct RefusalLimit {
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> resets_at;
  friend bool operator==(const RefusalLimit&, const RefusalLimit&) = default;
};

// What the hub itself answered when it refused.
using HubAnswer = control::HubRefusal;

class CoreRefusal {
 public:
  static CoreRefusal named(std::string_view code);
  static CoreRefusal with_cause(std::string_view code, std::string_view cause);
  static CoreRefusal from(kelvo_agent_core::client::ClientError error);
  static CoreRefusal limited(std::string_view code, std::string_view cause, RefusalLimit limit);

  const std::string& code() const { return code_; }
  const std::optional<std::string>& cause() const { return cause_; }
  const std::optional<RefusalLimit>& limit() const { return limit_; }
  const std::optional<HubAnswer>& hub() const { return hub_; }
  // The status the doors give a hub that failed as a server: its own 503 (busy, come back
  // later), 502 for any other 5xx. None for every other refusal.
  std::optional<std::uint16_t> hub_fault_status() const;

  // The refusal answer: cause cut to 240 characters, retry keys only when known; a refusal the
  // hub gave carries the hub's own code and status beside them.
  boost::json::object into_socket_response() &&;

  friend bool operator==(const CoreRefusal&, const CoreRefusal&) = default;

 private:
  CoreRefusal(std::string code, std::optional<std::string> cause, std::optional<RefusalLimit> limit)
      : code_(std::move(code)), cause_(std::move(cause)), limit_(std::move(limit)) {}

  std::string code_;
  std::optional<std::string> cause_;
  std::optional<RefusalLimit> limit_;
  std::optional<HubAnswer> hub_;
};

// "sealed_run_unknown": a sealed run whose key this daemon does not hold (settled, lost to a
// restart, or opened by another poll).
CoreRefusal sealed_run_unknown();

// The answer to a hub call that failed outside any core.
boost::json::object refusal_from_client(kelvo_agent_core::client::ClientError error);

}  // namespace kelvo_agent::consume
