#include "agent_core/protocol/consume_collections.hpp"

#include "support/json_value.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CollectionHolderView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CollectionShardView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CollectionSourceView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CollectionView);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeCollectionTeachRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeCollectionTeachReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeCollectionForgetReceipt);

namespace kelvo_agent_core::protocol {

// The record writer already writes every key with none as null; the tree sorts on the way out.
boost::json::object collection_view_value(const CollectionView& view) {
  return kelvo_support::json::to_value(view).as_object();
}

}  // namespace kelvo_agent_core::protocol
