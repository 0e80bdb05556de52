#include "agent/app_operations/app_operation_custody.hpp"

#include <cerrno>
#include <variant>

#include "support/file_access.hpp"
#include "support/json_record.hpp"
#include "support/private_file.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operation_custody {

namespace {

namespace store = app_operation_store;
using kelvo_support::Uuid;

std::unexpected<StoreError> custody_fail(StoreError error) { return std::unexpected(error); }

struct MarkerRecord {
  std::string schema_version;
  Uuid node_id;
  std::optional<Uuid> key_reference;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MarkerRecord;
    return record<R>("RetirementMarker", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("nodeId", &R::node_id),
                     optional("keyReference", &R::key_reference, WhenNone::Null));
  }
};

// Any journal copy this file reads is zeroed before it goes.
class CustodyWiped {
 public:
  explicit CustodyWiped(std::string& text) : text_(text) {}
  CustodyWiped(const CustodyWiped&) = delete;
  CustodyWiped& operator=(const CustodyWiped&) = delete;
  ~CustodyWiped() { kelvo_support::wipe_string(text_); }

 private:
  std::string& text_;
};

// A readable journal that names another node is not this node's to retire.
bool journal_of_other_node(std::string_view bytes, const Uuid& node_id) {
  auto doc = kelvo_support::json::Document::parse(bytes);
  if (!doc || doc->root().kind() != kelvo_support::json::Kind::Object) return false;
  for (auto m : doc->root().members()) {
    if (m.key != "nodeId" || m.value().kind() != kelvo_support::json::Kind::String) continue;
    auto named = Uuid::parse(m.value().string());
    return named && *named != node_id;
  }
  return false;
}

StoreResult<void> finish_with(const fs::path& directory, const RetirementMarker& marker,
                              store::OperationFile* file) {
  auto encoded = encode_retirement(marker);
  if (!encoded) return std::unexpected(encoded.error());
  const fs::path fence = directory.parent_path() / kFenceName;
  if (auto ok = store::create_once(fence, *encoded); !ok) return ok;
  if (marker.key_reference) return custody_fail(StoreError::Invalid);
  if (file != nullptr) {
    if (auto ok = file->remove_record(*encoded); !ok) return ok;
  }
  return {};
}

StoreResult<void> finish_after(const fs::path& directory, const std::string& encoded) {
  if (auto ok = store::finish_retired_directory(directory, encoded); !ok) return ok;
  return store::remove_exact(directory.parent_path() / kFenceName, encoded);
}

}  // namespace

StoreResult<std::string> encode_retirement(const RetirementMarker& marker) {
  const MarkerRecord record{std::string(kRetirementSchema), marker.node_id, marker.key_reference};
  std::string out = kelvo_support::json::write(record);
  if (out.empty() || out.size() > 512) return custody_fail(StoreError::Invalid);
  return out;
}

StoreResult<RetirementMarker> decode_retirement(std::string_view bytes, const Uuid& node_id) {
  if (bytes.empty() || bytes.size() > 512) return custody_fail(StoreError::Invalid);
  auto record = kelvo_support::json::read<MarkerRecord>(bytes);
  if (!record || record->schema_version != kRetirementSchema || record->node_id == Uuid{} ||
      record->node_id != node_id || record->key_reference) {
    return custody_fail(StoreError::Invalid);
  }
  RetirementMarker marker{record->node_id, std::nullopt};
  auto again = encode_retirement(marker);
  if (!again || *again != bytes) return custody_fail(StoreError::Invalid);
  return marker;
}

StoreResult<bool> retirement_fence_present(const fs::path& directory) {
  const fs::path parent = directory.parent_path();
  if (parent.empty()) return custody_fail(StoreError::Invalid);
  const fs::path fence = parent / kFenceName;
  if (const auto seen = kelvo_support::file_access::status(fence); !seen) {
    if (seen.error().kind == kelvo_support::file_access::FileError::NotFound) return false;
    return custody_fail(StoreError::Invalid);
  }
  auto bytes = store::read_private(fence, store::kMaxStoredBytes);
  if (!bytes) return custody_fail(StoreError::Invalid);
  return true;
}

StoreResult<OperationCustody> OperationCustody::open(const fs::path& directory,
                                                     std::optional<std::string_view> first) {
  const fs::path parent = directory.parent_path();
  if (parent.empty()) return custody_fail(StoreError::Invalid);
  auto coordination = store::CoordinationLock::acquire(parent);
  if (!coordination) return std::unexpected(coordination.error());
  auto fence = retirement_fence_present(directory);
  if (!fence) return std::unexpected(fence.error());
  if (*fence) return custody_fail(StoreError::Invalid);
  bool produced = false;
  store::InitialContent producer;
  if (first) {
    producer = [&]() -> StoreResult<std::string> {
      produced = true;
      if (first->empty()) return custody_fail(StoreError::Invalid);
      if (first->size() > store::kMaxStoredBytes) return custody_fail(StoreError::TooLarge);
      return std::string(*first);
    };
  }
  auto opened = store::OperationFile::open(directory, producer);
  if (!opened) return std::unexpected(opened.error());
  fence = retirement_fence_present(directory);
  if (!fence) return std::unexpected(fence.error());
  if (*fence) return custody_fail(StoreError::Invalid);
  if (opened->bytes.empty()) return custody_fail(StoreError::Invalid);
  if (opened->bytes.size() > store::kMaxStoredBytes) return custody_fail(StoreError::TooLarge);
  return OperationCustody(std::move(opened->file), std::move(opened->bytes), produced);
}

StoreResult<void> OperationCustody::forget(const fs::path& directory, const Uuid& node_id) {
  if (node_id == Uuid{}) return custody_fail(StoreError::Invalid);
  const fs::path parent = directory.parent_path();
  if (parent.empty()) return custody_fail(StoreError::Invalid);
  auto coordination = store::CoordinationLock::acquire(parent);
  if (!coordination) return std::unexpected(coordination.error());
  // Only a retirement writes the fence, and only under this lock: a temporary of its name is
  // what a killed one left.
  kelvo_support::private_file::sweep_temporaries_of(parent, kFenceName);

  std::optional<RetirementMarker> fence_marker;
  const fs::path fence = parent / kFenceName;
  namespace file_access = kelvo_support::file_access;
  const auto seen = file_access::status(fence);
  const bool fenced = seen.has_value();
  if (!fenced && seen.error().kind != file_access::FileError::NotFound) {
    return custody_fail(StoreError::Invalid);
  }
  if (fenced && seen->kind == file_access::Kind::Regular && seen->size == 0) {
    // A retirement killed between creating its fence and writing it: nothing else had changed
    // yet, so the fence goes and the retirement starts over.
    if (auto gone = store::remove_exact(fence, ""); !gone) return gone;
  } else if (fenced) {
    auto bytes = store::read_private(fence, store::kMaxStoredBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto marker = decode_retirement(*bytes, node_id);
    if (!marker) return std::unexpected(marker.error());
    fence_marker = *marker;
  }

  auto existing = store::OperationFile::open_existing(directory);
  if (!existing) return std::unexpected(existing.error());
  const RetirementMarker own{node_id, std::nullopt};

  if (fence_marker) {
    auto encoded = encode_retirement(*fence_marker);
    if (!encoded) return std::unexpected(encoded.error());
    store::OperationFile* file = nullptr;
    if (auto* lone = std::get_if<store::ExistingJournalOnly>(&*existing)) {
      CustodyWiped wipe(lone->bytes);
      if (lone->bytes != *encoded) return custody_fail(StoreError::Invalid);
    } else if (auto* present = std::get_if<store::ExistingPresent>(&*existing)) {
      CustodyWiped wipe(present->bytes);
      if (present->bytes != *encoded) return custody_fail(StoreError::Invalid);
      file = &present->file;
    }
    if (auto ok = finish_with(directory, *fence_marker, file); !ok) return ok;
    existing->emplace<store::ExistingAbsent>();  // releases the journal lock
    return finish_after(directory, *encoded);
  }

  if (std::holds_alternative<store::ExistingAbsent>(*existing)) return {};
  // A lone lock is what an interrupted first initialisation leaves: no journal to retire.
  if (std::holds_alternative<store::ExistingEmpty>(*existing) ||
      std::holds_alternative<store::ExistingLockOnly>(*existing)) {
    existing->emplace<store::ExistingAbsent>();
    return store::finish_retired_directory(directory, "");
  }
  auto* present = std::get_if<store::ExistingPresent>(&*existing);
  if (present == nullptr) return custody_fail(StoreError::Invalid);
  std::string bytes = std::move(present->bytes);
  CustodyWiped wipe(bytes);
  auto encoded = encode_retirement(own);
  if (!encoded) return std::unexpected(encoded.error());
  if (!decode_retirement(bytes, node_id)) {
    // A live journal of this node, or one that no longer decodes at all: a bad byte must not
    // keep decommission from ever finishing, so the marker goes over it either way. A journal
    // of another node is not ours to retire.
    if (journal_of_other_node(bytes, node_id)) {
      return custody_fail(StoreError::Invalid);
    }
    if (auto ok = present->file.write(*encoded); !ok) return ok;
  }
  if (auto ok = finish_with(directory, own, &present->file); !ok) return ok;
  existing->emplace<store::ExistingAbsent>();
  return finish_after(directory, *encoded);
}

}  // namespace kelvo_agent::app_operation_custody
