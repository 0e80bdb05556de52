#include "agent_core/protocol/device_credential.hpp"

#include <algorithm>

#include "agent_core/protocol/credential_checksum.hpp"
#include "support/base64.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {
namespace {

constexpr std::size_t kLegacySecretLength = 43;

bool well_formed(std::string_view text) {
  using credential_checksum::kDevicePrefix;
  if (!text.starts_with(kDevicePrefix)) return false;
  const std::string_view rest = text.substr(kDevicePrefix.size());
  const std::size_t stop = rest.find('.');
  if (stop == std::string_view::npos) return false;
  if (!kelvo_support::Uuid::parse(rest.substr(0, stop))) return false;
  const std::string_view tail = rest.substr(stop + 1);
  if (tail.empty()) return false;
  if (tail.find('.') != std::string_view::npos) {
    return credential_checksum::validate_checksummed(text, kDevicePrefix);
  }
  return tail.size() == kLegacySecretLength &&
         std::all_of(tail.begin(), tail.end(), kelvo_support::base64::is_url_char);
}

}  // namespace

std::expected<DeviceCredential, ProtocolError> DeviceCredential::parse(std::string text) {
  kelvo_support::SecretText secret(std::move(text));
  if (!well_formed(secret.view())) return std::unexpected(ProtocolError::InvalidDeviceCredential);
  return DeviceCredential(std::move(secret));
}

}  // namespace kelvo_agent_core::protocol
