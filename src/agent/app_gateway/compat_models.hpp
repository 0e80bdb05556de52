#pragma once

// The two read-only views of the pool an app needs before it asks: the chat models in the
// OpenAI list shape, and the knowledge collections this app may ask about. Every request asks
// the hub afresh.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <functional>

#include "agent/doors/drain_signals.hpp"
#include "agent/doors/gateway_http.hpp"
#include "agent_core/protocol/consume_discovery.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::control {
class HubAccess;
}  // namespace kelvo_agent::control

namespace kelvo_agent::app_gateway {

inline constexpr std::string_view kCollectionsVisibility =
    "the owner's allow-list for this app; a collection not listed here is refused by name on a "
    "chat that asks for it";

// Whether the calling app may read a collection.
using CollectionAllowed = std::function<bool(const kelvo_support::Uuid& collection_id)>;

boost::json::object openai_model_entry(const boost::json::object& entry);
boost::json::object collection_view_entry(const kelvo_agent_core::protocol::CollectionView& view);
boost::json::object model_list_json(const kelvo_agent_core::protocol::ConsumeModelsResponse& listing);
boost::json::object collections_view_json(
    const kelvo_agent_core::protocol::ConsumeCollectionsResponse& listing,
    const CollectionAllowed& allowed);

// GET /v1/models: hub failures in the OpenAI error shape. The daemon's drain, or the client
// leaving, ends the hub read where it waits.
boost::asio::awaitable<Answer> models_route(control::HubAccess hub,
                                            const daemon::DrainSignals& drain);
// GET /v1/app/collections: hub failures in the gateway refusal shape; its read ends as the
// models' does.
boost::asio::awaitable<Answer> collections_route(control::HubAccess hub, CollectionAllowed allowed,
                                                 const daemon::DrainSignals& drain);

}  // namespace kelvo_agent::app_gateway
