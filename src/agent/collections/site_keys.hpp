#pragma once

// The site-key verbs: "site-keys-card" renders the consent card for a key about to be minted,
// "site-keys-mint" mints it once that very card was acknowledged, "site-keys-list" and
// "site-keys-revoke" pass the hub's answers on. Only a home device answers them.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/protocol/actor_records.hpp"

namespace kelvo_agent_core::client {
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::site_keys {

// Emits one daemon event.
using Emit = std::function<void(std::string_view event, const boost::json::object& fields)>;

struct MintFacts {
  std::string label;
  std::vector<std::string> origins;
  kelvo_agent_core::protocol::BotDefinition bot;
  std::uint32_t per_minute = 60;
  std::uint64_t per_day = 100000;
  std::uint32_t max_answer_tokens = 512;
};

struct Card {
  std::string text;
  std::string sha256;  // 64 lowercase hexadecimal digits
};

// The refusal "site_origin_invalid" with its cause, or nothing when the trimmed origin is an
// exact web origin this system accepts.
std::optional<std::string> origin_refusal(std::string_view origin);

std::variant<MintFacts, boost::json::object> mint_facts(
    const std::optional<control::SiteKeysBody>& body, const control::ControlState& state);
Card render_card(const MintFacts& facts);
boost::json::object site_key_json(const kelvo_agent_core::protocol::SiteKeyRecord& record);
boost::json::object hub_refusal(const kelvo_agent_core::client::ClientError& error,
                                const Emit& emit);

boost::asio::awaitable<boost::json::object> respond(std::string verb,
                                                    std::shared_ptr<control::ControlState> state,
                                                    std::optional<control::SiteKeysBody> body,
                                                    std::optional<control::HubAccess> hub,
                                                    Emit emit);

}  // namespace kelvo_agent::site_keys
