// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/collections/collections.hpp"

#include <boost/json.hpp>
#include <string>

#include "agent/consume/consume_inputs.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/hub_refusal.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/consumer_records.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::collections {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using control::error_response;
using control::error_response_with_cause;
using control::ok_response;

bj::object list_answer(const protocol::ConsumeCollectionsResponse& listing) {
  bj::array collections;
  for (const auto& collection : listing.collections) {
    collections.push_back(protocol::collection_view_value(collection));
  }
  return ok_response(bj::object{{"poolId", listing.pool_id.to_string()},
                                {"generatedAt", listing.generated_at},
                                {"collections", std::move(collections)},
                                {"trustBasis", listing.trust_basis},
                                {"labels", bj::object{{"custody", kCustodyLabel}}}});
}

bj::object teach_answer(const protocol::ConsumeCollectionTeachReceipt& receipt) {
  return ok_response(bj::object{{"collectionId", receipt.collection_id.to_string()},
                                {"sourceId", receipt.source_id.to_string()},
                                {"groupId", receipt.group_id.to_string()},
                                {"shardCount", receipt.shard_count},
                                {"replicaCount", receipt.replica_count},
                                {"state", receipt.state},
                                {"trustBasis", receipt.trust_basis},
                                {"note", kTeachNote}});
}

bj::object forget_answer(const protocol::ConsumeCollectionForgetReceipt& receipt) {
  return ok_response(bj::object{{"collectionId", receipt.collection_id.to_string()},
                                {"state", receipt.state},
                                {"holdersNotified", receipt.holders_notified},
                                {"trustBasis", receipt.trust_basis}});
}

// The teach checks in order; the request body when they pass.
std::variant<protocol::ConsumeCollectionTeachRequest, bj::object> teach_request(
    const std::optional<control::CollectionsBody>& body) {
  if (!body) return error_response("collections_requires_body");
  if (!body->sealed_file_id) return error_response("collections_requires_sealed_file_id");
  if (!body->name || body->name->empty()) return error_response("collections_requires_name");
  if (body->collection_id.has_value() == body->collection_name.has_value()) {
    return error_response_with_cause(
        "collections_requires_one_target",
        "name a collection to add to (collectionId) or a new collection's name (collectionName) "
        "\u2014 exactly one");
  }
  return protocol::ConsumeCollectionTeachRequest{
      .schema_version = std::string(protocol::kContractTag),
      .sealed_file_id = *body->sealed_file_id,
      .name = *body->name,
      .collection_id = body->collection_id,
      .collection_name = body->collection_name,
      .replica_count = body->replica_count};
}

}  // namespace

bj::object refusal_from_client(const kelvo_agent_core::client::ClientError& error) {
  if (const auto hub = control::hub_refusal_of(error)) {
    // A limit is no refusal of the call: it is unavailable until the hub's time has passed.
    if (error.rate_limit() != nullptr) {
      return control::hub_refusal_response(*hub, "collections_unavailable", error.message());
    }
    return control::hub_refusal_response(
        *hub, "collections_refused",
        "the hub answered " + std::to_string(hub->status) + " " + hub->code);
  }
  return error_response_with_cause("collections_unavailable", error.message());
}

boost::asio::awaitable<bj::object> respond(
    std::string verb, std::shared_ptr<const contribution::PolicyReading> policy,
    std::optional<control::CollectionsBody> body, std::optional<control::HubAccess> hub,
    std::shared_ptr<control::ControlState> state) {
  auto access = consume::agent_access_granted(*policy);
  if (!access) co_return std::move(access.error());
  if (!hub) {
    co_return error_response_with_cause(
        "collections_unavailable",
        "the daemon has no hub client (not joined, or started without a control-plane URL)");
  }
  const auto& client = hub->client();
  const auto& credential = hub->credential();
  if (verb == "collections-list") {
    auto listing = co_await client.list_collections(credential);
    if (!listing) co_return refusal_from_client(listing.error());
    co_return list_answer(*listing);
  }
  if (verb == "collections-teach") {
    auto checked = teach_request(body);
    if (auto* refused = std::get_if<bj::object>(&checked)) co_return std::move(*refused);
    const auto request = std::get<protocol::ConsumeCollectionTeachRequest>(std::move(checked));
    auto receipt = co_await client.teach_collection(credential, request);
    if (!receipt) co_return refusal_from_client(receipt.error());
    // The hub answers a teach with pool work: claim at once rather than after the back-off.
    state->set_flag(control::RequestFlag::Claim);
    state->wake().notify_one();
    co_return teach_answer(*receipt);
  }
  if (verb == "collections-forget") {
    if (!body || !body->collection_id)
      co_return error_response("collections_requires_collection_id");
    const kelvo_support::Uuid collection_id = *body->collection_id;
    auto receipt = co_await client.forget_collection(credential, collection_id);
    if (!receipt) co_return refusal_from_client(receipt.error());
    co_return forget_answer(*receipt);
  }
  co_return error_response("unknown_verb");
}

}  // namespace kelvo_agent::collections
