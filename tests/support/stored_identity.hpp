#pragma once

// The identity a test's daemon starts from, kept in headless file custody.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "support/device_credential.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_test {

// Stores the node's identity, holding the test credential until `expires_at` (2099 unless
// given), at `state_path`.
inline bool store_node_identity(const std::filesystem::path& state_path,
                                std::string_view node_id = "11111111-2222-4333-8444-555555555555",
                                std::string_view expires_at = "2099-01-01T00:00:00Z") {
  kelvo_agent::identity::IdentityRecord record;
  record.organization_id = *kelvo_support::Uuid::parse("22222222-3333-4444-8555-666666666666");
  record.pool_id = *kelvo_support::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  record.node_id = *kelvo_support::Uuid::parse(node_id);
  record.credential = device_credential_text();
  record.credential_expires_at = std::string(expires_at);
  kelvo_agent::linux_state::CustodyContext context;
  context.environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "headless-file";
    return std::nullopt;
  };
  context.now = [] { return kelvo_support::Timestamp::now(); };
  return kelvo_agent::linux_state::store(state_path, record, context).has_value();
}

}  // namespace kelvo_test
