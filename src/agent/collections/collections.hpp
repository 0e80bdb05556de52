#pragma once

// The knowledge-collection verbs: "collections-list", "collections-teach" and
// "collections-forget", each one question to the hub passed on as one control answer.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::collections {

inline constexpr std::string_view kTeachNote =
    "the source is read in the clear only on machines whose owner turned the teach word on";
inline constexpr std::string_view kCustodyLabel =
    "an index is derived plaintext: it lives in this pool's teaching machines' own stores and "
    "travels only as a sealed copy; the hub records ids, digests and counts";

// Never fails: every outcome is one control answer. `policy` is the owner's policy as read for
// this request.
boost::asio::awaitable<boost::json::object> respond(
    std::string verb, std::shared_ptr<const contribution::PolicyReading> policy,
    std::optional<control::CollectionsBody> body, std::optional<control::HubAccess> hub,
    std::shared_ptr<control::ControlState> state);

boost::json::object refusal_from_client(const kelvo_agent_core::client::ClientError& error);

}  // namespace kelvo_agent::collections
