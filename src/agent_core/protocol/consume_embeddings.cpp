#include "agent_core/protocol/consume_embeddings.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeEmbedCreateRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeEmbedCreateReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeEmbedResultResponse);
