#include "agent_core/seal/folder_sync_metadata.hpp"

#include <algorithm>
#include <set>

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent_core::folder_sync_metadata {

namespace json = kelvo_support::json;
namespace base64 = kelvo_support::base64;
namespace crypto = kelvo_support::crypto;

namespace {

constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kMaxComponent = 255;
constexpr std::size_t kMaxDevices = 16;
constexpr std::size_t kMinDevices = 2;
constexpr std::size_t kMaxRules = 64;
constexpr std::size_t kMaxRevisions = 1024;
constexpr std::size_t kMaxClockEntries = 16;
constexpr std::size_t kMaxFolderId = 128;
constexpr std::size_t kMaxSnapshotPlaintext = 524288;
constexpr std::size_t kNonceTextLength = 16;
constexpr std::size_t kMaxCiphertextText = 699072;
constexpr std::size_t kMinCiphertext = 17;
constexpr std::size_t kMaxCiphertext = 524304;

std::unexpected<SealError> invalid() { return std::unexpected(seal::kInvalidFolderMetadata); }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), fold);
  return out;
}

bool reserved_device_name(std::string_view component) {
  const std::string stem = folded(component.substr(0, component.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool valid_component(std::string_view component) {
  if (component.empty() || component.size() > kMaxComponent) return false;
  if (component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  for (char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos) return false;
  }
  return !reserved_device_name(component);
}

bool valid_uuid_set(const std::vector<Uuid>& ids) {
  if (ids.size() < kMinDevices || ids.size() > kMaxDevices) return false;
  const std::set<Uuid> distinct(ids.begin(), ids.end());
  return distinct.size() == ids.size() && !distinct.contains(Uuid{});
}

bool chosen(const Policy& policy, const Uuid& device) {
  return std::ranges::find(policy.chosen_device_ids, device) != policy.chosen_device_ids.end();
}

bool valid_revision(const Revision& revision, const Policy& policy) {
  if (!valid_path(revision.path)) return false;
  if (revision.clock.empty() || revision.clock.size() > kMaxClockEntries) return false;
  for (const auto& [device, counter] : revision.clock) {
    if (!chosen(policy, device) || counter < 1 || counter > kMaxCounter) return false;
  }
  if (revision.kind == RevisionKind::Tombstone) return !revision.sealed_object_sha256;
  return revision.sealed_object_sha256 && valid_digest(*revision.sealed_object_sha256);
}

}  // namespace

json::ReadStatus NullableText::read(json::Value v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return json::Form<std::string>::read(v, *out);
}

void NullableText::write(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

json::ReadStatus ClockForm::read(json::Value v, Clock& out) {
  if (v.kind() != json::Kind::Object) {
    return std::unexpected(
        json::type_error(v, "a bounded map of distinct chosen-device UUIDs to counters"));
  }
  out.clear();
  for (json::Member member : v.members()) {
    const auto device = Uuid::parse(member.key);
    if (!device) {
      return std::unexpected(
          json::type_error(v, "a bounded map of distinct chosen-device UUIDs to counters"));
    }
    if (out.size() == kMaxClockEntries || out.contains(*device)) {
      return std::unexpected(
          json::make_error(json::ErrorKind::InvalidValue, v, "invalid folder clock"));
    }
    std::uint64_t counter = 0;
    auto st = json::Form<std::uint64_t>::read(member.value(), counter);
    if (!st) return st;
    out.emplace(*device, counter);
  }
  return {};
}

void ClockForm::write(json::Writer& w, const Clock& clock) {
  w.begin_object();
  for (const auto& [device, counter] : clock) {
    w.key(device.to_string());
    w.unsigned_integer(counter);
  }
  w.end_object();
}

Snapshot Snapshot::make(std::uint64_t sequence, std::optional<std::string> previous,
                        Inventory inventory) {
  return Snapshot{std::string(kSnapshotTag), sequence, std::move(previous), std::move(inventory)};
}

bool valid_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return false;
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    if (!valid_component(path.substr(start, end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool valid_digest(std::string_view text) {
  return text.size() == 64 && kelvo_support::hex::is_lower_hex(text);
}

bool valid_ignore_rule(std::string_view rule) {
  if (rule.size() > kMaxPath) return false;
  if (rule.starts_with('!')) rule.remove_prefix(1);
  if (rule.size() >= 3 && rule.ends_with("/**")) rule.remove_suffix(3);
  if (!valid_path(rule) || rule.starts_with('#')) return false;
  return rule.find_first_of("[]{}") == std::string_view::npos;
}

bool valid_folder_id(std::string_view folder_id) {
  if (folder_id.empty() || folder_id.size() > kMaxFolderId) return false;
  return std::ranges::all_of(folder_id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

std::string envelope_digest(std::span<const std::uint8_t> bytes) {
  return kelvo_support::hex::encode(crypto::sha256(bytes));
}

std::string envelope_digest(std::string_view bytes) {
  return envelope_digest(crypto::bytes_of(bytes));
}

Result<std::string> policy_digest(const Policy& policy) {
  if (!valid_uuid_set(policy.chosen_device_ids)) return invalid();
  if (policy.ignore_rules.size() > kMaxRules) return invalid();
  if (!std::ranges::all_of(policy.ignore_rules, valid_ignore_rule)) return invalid();
  std::vector<Uuid> sorted = policy.chosen_device_ids;
  std::ranges::sort(sorted);
  std::string canonical;
  json::Writer w(canonical);
  w.begin_array();
  w.string(kPolicyTag);
  w.begin_array();
  for (const auto& id : sorted) w.string(id.to_string());
  w.end_array();
  w.begin_array();
  for (const auto& rule : policy.ignore_rules) w.string(rule);
  w.end_array();
  w.end_array();
  return envelope_digest(canonical);
}

Result<std::string> binding_aad(const Binding& binding) {
  if (binding.organization_id == Uuid{} || binding.pool_id == Uuid{} ||
      binding.device_id == Uuid{} || !valid_folder_id(binding.folder_id) ||
      !valid_digest(binding.policy_sha256)) {
    return invalid();
  }
  std::string aad;
  json::Writer w(aad);
  w.begin_array();
  w.string(kEnvelopeTag);
  w.begin_object();
  w.key("organizationId");
  w.string(binding.organization_id.to_string());
  w.key("poolId");
  w.string(binding.pool_id.to_string());
  w.key("deviceId");
  w.string(binding.device_id.to_string());
  w.key("folderId");
  w.string(binding.folder_id);
  w.key("policySha256");
  w.string(binding.policy_sha256);
  w.end_object();
  w.end_array();
  return aad;
}

Result<Inventory> inventory_from_bytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxInventoryInput) return invalid();
  auto inventory = json::read<Inventory>(bytes);
  if (!inventory) return invalid();
  return std::move(*inventory);
}

Result<void> validate_inventory(const Inventory& inventory, const Binding& binding) {
  if (!binding_aad(binding)) return invalid();
  auto digest = policy_digest(inventory.policy);
  if (!digest || *digest != binding.policy_sha256) return invalid();
  if (!chosen(inventory.policy, binding.device_id)) return invalid();
  if (inventory.revisions.size() > kMaxRevisions) return invalid();
  std::set<std::string> paths;
  for (const auto& revision : inventory.revisions) {
    if (!valid_revision(revision, inventory.policy)) return invalid();
    if (!paths.insert(folded(revision.path)).second) return invalid();
  }
  for (const auto& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (paths.contains(path.substr(0, slash))) return invalid();
    }
  }
  return {};
}

Result<void> validate_snapshot(const Snapshot& snapshot, const Binding& binding) {
  if (snapshot.schema_version != kSnapshotTag) return invalid();
  if (snapshot.sequence < 1 || snapshot.sequence > kMaxCounter) return invalid();
  if ((snapshot.sequence == 1) != !snapshot.previous_envelope_sha256) return invalid();
  if (snapshot.previous_envelope_sha256 && !valid_digest(*snapshot.previous_envelope_sha256)) {
    return invalid();
  }
  return validate_inventory(snapshot.inventory, binding);
}

Result<std::string> seal_snapshot(const SealKey& key, const Binding& binding,
                                  const Snapshot& snapshot) {
  if (auto valid = validate_snapshot(snapshot, binding); !valid) return std::unexpected(valid.error());
  auto aad = binding_aad(binding);
  if (!aad) return std::unexpected(aad.error());
  std::string plaintext = json::write(snapshot);
  if (plaintext.size() > kMaxSnapshotPlaintext) {
    kelvo_support::wipe_string(plaintext);
    return invalid();
  }
  auto sealed = seal::seal_bytes(key, crypto::bytes_of(*aad), crypto::bytes_of(plaintext));
  kelvo_support::wipe_string(plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  const Envelope envelope{std::string(kEnvelopeTag), base64::encode_standard(sealed->nonce),
                          base64::encode_standard(sealed->ciphertext)};
  std::string bytes = json::write(envelope);
  if (bytes.size() > kMaxEnvelope) return invalid();
  return bytes;
}

Result<Snapshot> open_snapshot(const SealKey& key, const Binding& binding,
                               std::string_view envelope_bytes) {
  if (envelope_bytes.empty() || envelope_bytes.size() > kMaxEnvelope) return invalid();
  auto envelope = json::read<Envelope>(envelope_bytes);
  if (!envelope) return invalid();
  if (envelope->schema_version != kEnvelopeTag ||
      envelope->nonce_base64.size() != kNonceTextLength ||
      envelope->ciphertext_base64.size() > kMaxCiphertextText) {
    return invalid();
  }
  auto nonce = base64::decode_standard(envelope->nonce_base64);
  auto ciphertext = base64::decode_standard(envelope->ciphertext_base64);
  if (!nonce || nonce->size() != seal::kNonceSize || !ciphertext ||
      ciphertext->size() < kMinCiphertext || ciphertext->size() > kMaxCiphertext) {
    return invalid();
  }
  auto aad = binding_aad(binding);
  if (!aad) return std::unexpected(aad.error());
  auto opened = seal::open_bytes(key, crypto::bytes_of(*aad), *nonce, *ciphertext);
  if (!opened) return std::unexpected(opened.error());
  const auto plain = opened->span();
  auto snapshot =
      json::read<Snapshot>(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  opened = kelvo_support::SecretBytes{};
  if (!snapshot) return invalid();
  if (auto valid = validate_snapshot(*snapshot, binding); !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(*snapshot);
}

}  // namespace kelvo_agent_core::folder_sync_metadata
