#include "agent_core/protocol/consume_llm_runs.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeLlmRunCreateRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeLlmRunCreateReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeLlmGroupStatus);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeLlmRunStatusResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeLlmStreamResponse);
