#include "agent_core/protocol/heartbeat_receipt.hpp"

#include <algorithm>

#include "support/digest.hpp"

namespace kelvo_agent_core::protocol {

std::optional<std::string> collection_release_file_name(std::string_view shard_file_sha256) {
  std::string_view digits = shard_file_sha256;
  while (digits.starts_with(kelvo_support::kSha256DigestPrefix)) {
    digits.remove_prefix(kelvo_support::kSha256DigestPrefix.size());
  }
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (digits.empty() || !std::ranges::all_of(digits, is_hex)) return std::nullopt;
  return std::string(digits) + ".shard";
}

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::NodeEngineModels);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CollectionRelease);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::HeartbeatReceipt);
