#include "agent/identity/identity_file.hpp"

#include <cerrno>
#include <system_error>

namespace kelvo_agent::identity {
namespace {

IdentityFileError custody_error(linux_state::CustodyError error,
                                const std::filesystem::path& state_path) {
  if (error != linux_state::CustodyError::RecoveryRequired) return {error, {}};
  return {error, linux_state::reconciliation(state_path)};
}

}  // namespace

std::string IdentityFileError::message() const {
  if (custody) {
    std::string text(linux_state::message(*custody));
    if (!reconciliation.empty()) text += ": " + reconciliation;
    return text;
  }
  return std::make_error_code(std::errc::no_such_file_or_directory).message();
}

std::expected<IdentityRecord, IdentityFileError> load_identity(
    const std::filesystem::path& state_path, const linux_state::CustodyContext& context) {
  auto record = linux_state::load(state_path, context);
  if (!record) return std::unexpected(custody_error(record.error(), state_path));
  return std::move(*record);
}

std::expected<void, IdentityFileError> replace_identity(
    const std::filesystem::path& state_path, const IdentityRecord& record,
    const linux_state::CustodyContext& context) {
  auto replaced = linux_state::replace(state_path, record, std::nullopt, context);
  if (!replaced) return std::unexpected(custody_error(replaced.error(), state_path));
  return {};
}

std::expected<kelvo_support::SecretBytes, IdentityFileError> read_identity_state_bytes(
    const std::filesystem::path& state_path, const linux_state::CustodyContext& context) {
  auto bytes = linux_state::read_state_bytes(state_path, context);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == linux_state::CustodyError::Missing)
    return std::unexpected(IdentityFileError{});
  return std::unexpected(custody_error(bytes.error(), state_path));
}

}  // namespace kelvo_agent::identity
