#include "agent_core/protocol/consume_discovery.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumePoolResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeAutoAlias);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeCollectionSummary);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeModelsResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeCollectionsResponse);
