#pragma once

// The metadata a device keeps for one synchronised folder, and its sealed form under the pool
// key, bound to organisation, pool, device, folder and policy. Pure functions: no state, no
// files. Every refusal is the one Decode error "invalid folder metadata".

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/seal/seal.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::folder_sync_metadata {

using kelvo_agent_core::seal::SealError;
using kelvo_agent_core::seal::SealKey;
using kelvo_support::Uuid;

inline constexpr std::string_view kPolicyTag = "kelvo.folder-sync-policy/1";
inline constexpr std::string_view kSnapshotTag = "kelvo.folder-sync-metadata/1";
inline constexpr std::string_view kEnvelopeTag = "kelvo.folder-sync-metadata-envelope/1";
inline constexpr std::size_t kMaxInventoryInput = 524288;
inline constexpr std::size_t kMaxEnvelope = 720896;
inline constexpr std::uint64_t kMaxCounter = 9007199254740991ULL;

template <class T>
using Result = std::expected<T, SealError>;

// A JSON string or null, whose key must still be present.
struct NullableText {
  static kelvo_support::json::ReadStatus read(kelvo_support::json::Value v,
                                              std::optional<std::string>& out);
  static void write(kelvo_support::json::Writer& w, const std::optional<std::string>& text);
};

using Clock = std::map<Uuid, std::uint64_t>;

// A bounded object of distinct device UUIDs to counters, held in UUID byte order.
struct ClockForm {
  static kelvo_support::json::ReadStatus read(kelvo_support::json::Value v, Clock& out);
  static void write(kelvo_support::json::Writer& w, const Clock& clock);
};

enum class RevisionKind : std::uint8_t { File, Tombstone };

constexpr auto json_words(RevisionKind) {
  using kelvo_support::json::Word;
  return std::array{Word<RevisionKind>{"file", RevisionKind::File},
                    Word<RevisionKind>{"tombstone", RevisionKind::Tombstone}};
}

struct Policy {
  std::vector<Uuid> chosen_device_ids;
  std::vector<std::string> ignore_rules;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return with_array_form(record<Policy>("Policy", UnknownKeys::Refuse,
                                          required("chosenDeviceIds", &Policy::chosen_device_ids),
                                          required("ignoreRules", &Policy::ignore_rules)));
  }
};

struct Revision {
  std::string path;
  Clock clock;
  RevisionKind kind = RevisionKind::File;
  std::optional<std::string> sealed_object_sha256;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return with_array_form(record<Revision>(
        "Revision", UnknownKeys::Refuse, required("path", &Revision::path),
        required<ClockForm>("clock", &Revision::clock), required("kind", &Revision::kind),
        required<NullableText>("sealedObjectSha256", &Revision::sealed_object_sha256)));
  }
};

struct Inventory {
  Policy policy;
  std::vector<Revision> revisions;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return with_array_form(record<Inventory>("Inventory", UnknownKeys::Refuse,
                                             required("policy", &Inventory::policy),
                                             required("revisions", &Inventory::revisions)));
  }
};

struct Snapshot {
  std::string schema_version;
  std::uint64_t sequence = 0;
  std::optional<std::string> previous_envelope_sha256;
  Inventory inventory;

  static Snapshot make(std::uint64_t sequence, std::optional<std::string> previous,
                       Inventory inventory);

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return with_array_form(record<Snapshot>(
        "Snapshot", UnknownKeys::Refuse, required("schemaVersion", &Snapshot::schema_version),
        required("sequence", &Snapshot::sequence),
        required<NullableText>("previousEnvelopeSha256", &Snapshot::previous_envelope_sha256),
        required("inventory", &Snapshot::inventory)));
  }
};

struct Envelope {
  std::string schema_version;
  std::string nonce_base64;
  std::string ciphertext_base64;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return with_array_form(record<Envelope>(
        "Envelope", UnknownKeys::Refuse, required("schemaVersion", &Envelope::schema_version),
        required("nonceBase64", &Envelope::nonce_base64),
        required("ciphertextBase64", &Envelope::ciphertext_base64)));
  }
};

struct Binding {
  Uuid organization_id;
  Uuid pool_id;
  Uuid device_id;
  std::string folder_id;
  std::string policy_sha256;
};

bool valid_path(std::string_view path);
bool valid_digest(std::string_view text);
bool valid_ignore_rule(std::string_view rule);
bool valid_folder_id(std::string_view folder_id);
// 64 lowercase hex digits without a prefix.
std::string envelope_digest(std::span<const std::uint8_t> bytes);
std::string envelope_digest(std::string_view bytes);

Result<std::string> policy_digest(const Policy& policy);
Result<std::string> binding_aad(const Binding& binding);
Result<Inventory> inventory_from_bytes(std::string_view bytes);
Result<void> validate_inventory(const Inventory& inventory, const Binding& binding);
Result<void> validate_snapshot(const Snapshot& snapshot, const Binding& binding);
Result<std::string> seal_snapshot(const SealKey& key, const Binding& binding,
                                  const Snapshot& snapshot);
Result<Snapshot> open_snapshot(const SealKey& key, const Binding& binding,
                               std::string_view envelope);

}  // namespace kelvo_agent_core::folder_sync_metadata
