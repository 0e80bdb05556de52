#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"

// The three thin ways the rest of the agent reaches the stored identity; custody decides where
// its bytes live.
namespace kelvo_agent::identity {

// A custody failure, or for the raw state bytes a state file that does not exist.
struct IdentityFileError {
  std::optional<linux_state::CustodyError> custody;  // none: not found
  std::string reconciliation;  // a migration marker's way out, when one is in the way
  std::string message() const;
  bool not_found() const { return !custody.has_value(); }
};

std::expected<IdentityRecord, IdentityFileError> load_identity(
    const std::filesystem::path& state_path,
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

// Never names an expected credential, so it cannot swap to the alternate.
std::expected<void, IdentityFileError> replace_identity(
    const std::filesystem::path& state_path, const IdentityRecord& record,
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

// The state file's raw bytes: custody state or a decommission marker. The caller wipes them.
std::expected<kelvo_support::SecretBytes, IdentityFileError> read_identity_state_bytes(
    const std::filesystem::path& state_path,
    const linux_state::CustodyContext& context = linux_state::CustodyContext::production());

}  // namespace kelvo_agent::identity
