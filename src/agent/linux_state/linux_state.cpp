#include "agent/linux_state/linux_state.hpp"

#include "agent/linux_state/linux_state_custody.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_state {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxReceipt = 16384;

std::expected<SecretBytes, CustodyError> encode_marker(const DecommissionMarker& marker) {
  std::string text;
  text.reserve(kMaxCustodyFile);
  json::Writer writer(text);
  json::write(writer, marker);
  if (text.size() > kMaxCustodyFile) return std::unexpected(CustodyError::Invalid);
  auto out = SecretBytes::copy_of(bytes_of(text));
  kelvo_support::wipe_string(text);
  return out;
}

// The marker's fields for secret-service custody, or why the pointer is refused.
std::expected<DecommissionMarker, CustodyError> marker_for_pointer(
    const Pointer& pointer, const Uuid& node_id, const std::optional<ExpectedScope>& expected,
    bool& item_absent, const CustodyContext& context) {
  if (pointer.schema_version != kPointerTag || pointer.state_reference == Uuid{} ||
      pointer.backend != Backend::SecretService) {
    return std::unexpected(CustodyError::Invalid);
  }
  if (pointer.node_id != node_id) return std::unexpected(CustodyError::Conflict);
  if (expected && (pointer.organization_id != expected->organization_id ||
                   pointer.pool_id != expected->pool_id)) {
    return std::unexpected(CustodyError::Conflict);
  }
  auto secret = context.secrets->read(pointer.state_reference);
  if (secret) {
    auto envelope = decode<Envelope>(secret->span());
    if (!envelope || !validate(*envelope) || envelope->pointer != pointer) {
      return std::unexpected(CustodyError::Invalid);
    }
  } else if (secret.error() == CustodyError::Missing) {
    item_absent = true;
  } else {
    return std::unexpected(secret.error());
  }
  DecommissionMarker marker;
  marker.organization_id = pointer.organization_id;
  marker.node_id = node_id;
  marker.state_reference = pointer.state_reference;
  return marker;
}

}  // namespace

std::expected<PreparedDecommission, CustodyError> prepare_decommission(
    const fs::path& state_path, const Uuid& node_id, const std::optional<ExpectedScope>& expected,
    const CustodyContext& context) {
  auto custody = Custody::acquire(state_path, false);
  if (!custody) return std::unexpected(custody.error());
  auto bytes = custody->directory().read(custody->name());
  if (!bytes) return std::unexpected(bytes.error());
  PreparedDecommission prepared;
  if (auto pointer = decode<Pointer>(bytes->span()); pointer) {
    auto marker = marker_for_pointer(*pointer, node_id, expected, prepared.item_absent, context);
    if (!marker) return std::unexpected(marker.error());
    prepared.marker = std::move(*marker);
  } else {
    auto envelope = custody->read(context);
    if (!envelope) return std::unexpected(envelope.error());
    const auto& identity = envelope->identity;
    if (identity.node_id != node_id) return std::unexpected(CustodyError::Conflict);
    if (expected && (identity.organization_id != expected->organization_id ||
                     identity.pool_id != expected->pool_id)) {
      return std::unexpected(CustodyError::Conflict);
    }
    prepared.marker.organization_id = identity.organization_id;
    prepared.marker.node_id = node_id;
  }
  auto marker_bytes = encode_marker(prepared.marker);
  if (!marker_bytes) return std::unexpected(marker_bytes.error());
  if (auto written = custody->directory().write(custody->name(), marker_bytes->span(), false);
      !written) {
    return std::unexpected(written.error());
  }
  return prepared;
}

std::expected<void, CustodyError> finish_decommission(const fs::path& state_path,
                                                      const PreparedDecommission& prepared,
                                                      const CustodyContext& context) {
  auto custody = Custody::acquire(state_path, false);
  if (!custody) return std::unexpected(custody.error());
  const auto& dir = custody->directory();
  auto bytes = dir.read(custody->name());
  if (!bytes) return std::unexpected(bytes.error());
  auto stored = decode<DecommissionMarker>(bytes->span());
  if (!stored) return std::unexpected(CustodyError::Invalid);
  if (*stored != prepared.marker || stored->schema_version != identity::kDecommissionMarkerTag) {
    return std::unexpected(CustodyError::Conflict);
  }
  if (stored->state_reference) {
    if (auto deleted = context.secrets->delete_item(*stored->state_reference); !deleted) {
      return deleted;
    }
  }
  const auto alternate = alternate_name(custody->name());
  auto alternate_present = dir.exists(alternate);
  if (!alternate_present) return std::unexpected(alternate_present.error());
  if (*alternate_present) {
    if (auto removed = dir.remove(alternate); !removed) return removed;
  }
  return dir.remove(custody->name());
}

std::expected<void, CustodyError> create_service_receipt(const fs::path& receipt_path,
                                                         std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxReceipt) return std::unexpected(CustodyError::Invalid);
  if (!receipt_path.has_parent_path()) return std::unexpected(CustodyError::Invalid);
  auto dir = Directory::open(receipt_path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = receipt_path.filename().native();
  if (name.empty() || !valid_utf8(name)) return std::unexpected(CustodyError::Invalid);
  return dir->write(name, bytes, true);
}

std::string custody_label(const std::optional<fs::path>& state_path,
                          const CustodyContext& context) {
  if (!state_path) return "linux-custody-not-configured";
  auto bytes = read_state_bytes(*state_path, context);
  if (!bytes) return std::string(kCustodyUnreadable);
  const auto tag = probe_schema(bytes->span());
  if (!tag) return std::string(kCustodyUnreadable);
  if (*tag == identity::kIdentityTag) return "linux-legacy-file-0600-migration-available";
  if (*tag == kEnvelopeTag) return "linux-headless-file-0600";
  if (*tag == kPointerTag) return "linux-secret-service-local-user-session";
  return std::string(kCustodyUnreadable);
}

std::string CommandError::message() const {
  if (!custody) return std::string(kCustodyUsage);
  std::string text(linux_state::message(*custody));
  if (!detail.empty()) text += ": " + detail;
  if (!reconciliation.empty()) text += "; " + reconciliation;
  return text;
}

}  // namespace kelvo_agent::linux_state
