#include "agent_core/protocol/site_key_records.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SiteKeyUsage);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SiteKeyRecord);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SiteKeysResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SiteKeyCreateRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SiteKeyCreateReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SiteKeyRevokeReceipt);
