#pragma once

// What the checks of the crews answers share: the contract tag, the one failure word, and
// identities that must not repeat within a list.

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"

namespace kelvo_agent_core::protocol::crews_checks {

using Status = std::expected<void, ProtocolError>;

inline Status inconsistent() { return std::unexpected(ProtocolError::UnexpectedCrewsAnswer); }

inline Status tagged(const std::string& schema_version) {
  if (schema_version != kContractTag) {
    return std::unexpected(ProtocolError::UnsupportedContractVersion);
  }
  return {};
}

// Whether no two items share a key; sorted copies keep a long list cheap.
template <class Item, class KeyOf>
bool distinct(const std::vector<Item>& items, KeyOf key_of) {
  std::vector<decltype(key_of(items.front()))> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(key_of(item));
  std::ranges::sort(keys);
  return std::ranges::adjacent_find(keys) == keys.end();
}

}  // namespace kelvo_agent_core::protocol::crews_checks
