#pragma once

// The one way a refusal the hub gave becomes a control answer, whichever verb family asked.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::control {

// What the hub said when it refused a call: its status and code and, as far as it said them, its
// cause and when to come back.
struct HubRefusal {
  std::uint16_t status = 0;
  std::string code;
  std::optional<std::string> cause;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> resets_at;
  friend bool operator==(const HubRefusal&, const HubRefusal&) = default;
};

// The hub's own refusal in `error`; none when the hub gave none (the call never reached it, its
// answer could not be read, or a check of ours refused first).
std::optional<HubRefusal> hub_refusal_of(const kelvo_agent_core::client::ClientError& error);

// The refusal answer: `code` and `cause` as the verb's family words them (the family's own code
// where it keeps one for the hub's refusals, else the hub's), and beside them what the hub said:
// "hubCode", "hubStatus", and "retryAfterSeconds" and "resetsAt" when it gave them.
boost::json::object hub_refusal_response(const HubRefusal& hub, std::string_view code,
                                         std::optional<std::string_view> cause);

}  // namespace kelvo_agent::control
