#include "agent_core/protocol/consume_attribution.hpp"

#include "support/text.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ConsumeAppAttribution);

namespace kelvo_agent_core::protocol {

bool ConsumeAppAttribution::valid() const {
  if (token_id == kelvo_support::Uuid{}) return false;
  if (!declared_name) return true;
  const std::string_view name = *declared_name;
  std::size_t count = 0;
  std::size_t offset = 0;
  while (offset < name.size()) {
    const auto c = kelvo_support::text::decode_next(name, offset);
    if (!c) return false;
    if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
    ++count;
  }
  return count >= 1 && count <= 64;
}

}  // namespace kelvo_agent_core::protocol
