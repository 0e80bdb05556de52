// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/compat_models.hpp"

#include <boost/json/array.hpp>
#include <utility>

#include "agent/base/client_presence.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/engine_door/engine_listings.hpp"
#include "agent_core/client/client.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;

bj::value copied(const bj::object& entry, std::string_view key) {
  const auto* found = entry.if_contains(key);
  return found ? *found : bj::value(nullptr);
}

void append_chat_models(const std::vector<protocol::RawJson>& entries, bj::array& data) {
  for (const auto& raw : entries) {
    const auto value = kelvo_support::json::value_from_compact(raw.compact);
    const auto* entry = value.if_object();
    if (entry == nullptr || !engine_door::is_chat_model(*entry)) continue;
    data.push_back(openai_model_entry(*entry));
  }
}

// A listing starts nothing: ask again once the daemon is back.
consume::CoreRefusal listing_drained(const daemon::DrainSignals& drain) {
  return consume::nothing_started_draining(drain.cause().value_or(DrainCause::Stopping));
}

}  // namespace

bj::object openai_model_entry(const bj::object& entry) {
  const bj::value name =
      entry.contains("name") ? copied(entry, "name") : copied(entry, "displayName");
  return bj::object{{"availability", copied(entry, "availability")},
                    {"context_length", copied(entry, "contextLength")},
                    {"created", nullptr},
                    {"id", copied(entry, "digest")},
                    {"kelvo", entry},
                    {"name", name},
                    {"object", "model"},
                    {"owned_by", "pool"},
                    {"pricing", copied(entry, "pricing")}};
}

bj::object collection_view_entry(const protocol::CollectionView& view) {
  std::uint64_t chunks = 0;
  for (const auto& source : view.sources) chunks += source.chunk_count.value_or(0);
  return bj::object{{"chunks", chunks},
                    {"collectionId", view.collection_id.to_string()},
                    {"dimensions", view.dimensions},
                    {"name", view.name},
                    {"sources", view.sources.size()},
                    {"state", view.state}};
}

bj::object model_list_json(const protocol::ConsumeModelsResponse& listing) {
  bj::array data;
  append_chat_models(listing.models, data);
  append_chat_models(listing.not_installed, data);
  bj::value alias(nullptr);
  if (listing.auto_alias) {
    alias = bj::object{{"enabled", listing.auto_alias->enabled},
                       {"pinnedDigest", listing.auto_alias->pinned_digest
                                            ? bj::value(*listing.auto_alias->pinned_digest)
                                            : bj::value(nullptr)}};
  }
  return bj::object{{"data", std::move(data)},
                    {"kelvo", bj::object{{"autoAlias", std::move(alias)},
                                         {"fitBasis", listing.fit_basis},
                                         {"trustBasis", listing.trust_basis}}},
                    {"object", "list"}};
}

bj::object collections_view_json(const protocol::ConsumeCollectionsResponse& listing,
                                 const CollectionAllowed& allowed) {
  bj::array collections;
  for (const auto& view : listing.collections) {
    if (allowed(view.collection_id)) collections.push_back(collection_view_entry(view));
  }
  return ok_body(bj::object{{"collections", std::move(collections)},
                            {"visibility", kCollectionsVisibility}});
}

boost::asio::awaitable<Answer> models_route(control::HubAccess hub,
                                            const daemon::DrainSignals& drain) {
  std::optional<
      std::expected<protocol::ConsumeModelsResponse, kelvo_agent_core::client::ClientError>>
      listing;
  auto reading = kelvo_agent::unless_cut(
      kelvo_agent::keep_result(hub.client().consume_models(hub.credential()), listing),
      drain.client, drain.watch);
  if (const auto cut = co_await std::move(reading)) {
    if (*cut == WaitCut::ClientLeft) co_return answer_of(refusal(400, "app_client_gone"));
    co_return without_retry(openai_refusal(listing_drained(drain)));
  }
  if (!*listing) {
    co_return openai_refusal(consume::CoreRefusal::from(std::move(listing->error())));
  }
  co_return JsonAnswer{200, model_list_json(**listing)};
}

boost::asio::awaitable<Answer> collections_route(control::HubAccess hub, CollectionAllowed allowed,
                                                 const daemon::DrainSignals& drain) {
  std::optional<
      std::expected<protocol::ConsumeCollectionsResponse, kelvo_agent_core::client::ClientError>>
      listing;
  auto reading = kelvo_agent::unless_cut(
      kelvo_agent::keep_result(hub.client().list_collections(hub.credential()), listing),
      drain.client, drain.watch);
  if (const auto cut = co_await std::move(reading)) {
    if (*cut == WaitCut::ClientLeft) co_return answer_of(refusal(400, "app_client_gone"));
    co_return answer_of(refusal_http(refusal_view(listing_drained(drain))));
  }
  if (!*listing) {
    const auto refused = consume::CoreRefusal::from(std::move(listing->error()));
    co_return answer_of(refusal_http(refusal_view(refused)));
  }
  co_return JsonAnswer{200, collections_view_json(**listing, allowed)};
}

}  // namespace kelvo_agent::app_gateway
