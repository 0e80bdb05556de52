#include "agent/linux_state/linux_state_records.hpp"

#include "agent/linux_state/linux_state_directory.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/time.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_state {
namespace {

// Room for any record that may be kept, so the writer never reallocates and leaves an unwiped
// copy of a credential behind.
constexpr std::size_t kEncodeReserve = 2 * kMaxCustodyFile;

template <class T>
std::expected<SecretBytes, CustodyError> encode_record(const T& record) {
  std::string text;
  text.reserve(kEncodeReserve);
  json::Writer writer(text);
  json::write(writer, record);
  if (text.size() > kMaxCustodyFile) {
    kelvo_support::wipe_string(text);
    return std::unexpected(CustodyError::Invalid);
  }
  auto out = SecretBytes::copy_of(bytes_of(text));
  kelvo_support::wipe_string(text);
  return out;
}

bool is_rfc3339(std::string_view text) {
  return kelvo_support::Timestamp::parse_rfc3339(text).has_value();
}

}  // namespace

Envelope::~Envelope() {
  identity::wipe_credentials(identity);
  if (alternate) kelvo_support::wipe_string(alternate->credential);
}

Pointer Pointer::make(const IdentityRecord& identity, Backend backend) {
  Pointer out;
  out.backend = backend;
  out.state_reference = Uuid::generate_v4();
  out.organization_id = identity.organization_id;
  out.pool_id = identity.pool_id;
  out.node_id = identity.node_id;
  return out;
}

std::string_view backend_word(Backend backend) { return json::word_text(backend); }

std::expected<SecretBytes, CustodyError> encode(const Pointer& pointer) {
  return encode_record(pointer);
}

std::expected<SecretBytes, CustodyError> encode(const Envelope& envelope) {
  return encode_record(envelope);
}

template <class T>
std::expected<T, CustodyError> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxCustodyFile) return std::unexpected(CustodyError::Invalid);
  auto record = json::read<T>(text_of(bytes));
  if (!record) return std::unexpected(CustodyError::Invalid);
  return std::move(*record);
}

template std::expected<Pointer, CustodyError> decode<Pointer>(std::span<const std::uint8_t>);
template std::expected<Envelope, CustodyError> decode<Envelope>(std::span<const std::uint8_t>);
template std::expected<AlternateCredential, CustodyError> decode<AlternateCredential>(
    std::span<const std::uint8_t>);
template std::expected<IdentityRecord, CustodyError> decode<IdentityRecord>(
    std::span<const std::uint8_t>);
template std::expected<identity::DecommissionMarker, CustodyError>
    decode<identity::DecommissionMarker>(std::span<const std::uint8_t>);

std::string digest(std::span<const std::uint8_t> bytes) {
  return kelvo_support::hex::encode(kelvo_support::crypto::sha256(bytes));
}

std::expected<void, CustodyError> validate(const Envelope& envelope) {
  const auto& pointer = envelope.pointer;
  const auto& id = envelope.identity;
  const bool sound = pointer.schema_version == kPointerTag && pointer.state_reference != Uuid{} &&
                     envelope.schema_version == kEnvelopeTag && envelope.generation != 0 &&
                     pointer.organization_id == id.organization_id &&
                     pointer.pool_id == id.pool_id && pointer.node_id == id.node_id &&
                     identity::validate_identity_record(id).has_value();
  if (!sound) return std::unexpected(CustodyError::Invalid);
  if (envelope.alternate) return validate_alternate(*envelope.alternate, pointer.node_id);
  return {};
}

std::expected<void, CustodyError> validate_alternate(const AlternateCredential& alternate,
                                                     const Uuid& node_id) {
  const bool sound = alternate.schema_version == credential_lifecycle::kAlternateTag &&
                     alternate.node_id == node_id && is_rfc3339(alternate.credential_expires_at) &&
                     is_rfc3339(alternate.retained_at) &&
                     identity::is_device_credential(alternate.credential);
  if (!sound) return std::unexpected(CustodyError::Invalid);
  return {};
}

std::optional<std::string> probe_schema(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxCustodyFile) return std::nullopt;
  auto probe = identity::read_state_version(text_of(bytes));
  if (!probe) return std::nullopt;
  return std::move(probe->schema_version);
}

std::string alternate_name(std::string_view state_name) {
  std::string stem(state_name);
  if (stem.size() >= 5 && stem.ends_with(".json")) stem.resize(stem.size() - 5);
  return stem + ".alternate.json";
}

namespace {

// Built by appending: "." + std::string makes g++ 12 at -O2 warn of an overlapping copy.
std::string dotted_name(std::string_view state_name, std::string_view suffix) {
  std::string name(".");
  name.append(state_name).append(suffix);
  return name;
}

}  // namespace

std::string lock_name(std::string_view state_name) {
  return dotted_name(state_name, ".custody.lock");
}

std::string migration_marker_name(std::string_view state_name) {
  return dotted_name(state_name, ".custody-migration.json");
}

}  // namespace kelvo_agent::linux_state
