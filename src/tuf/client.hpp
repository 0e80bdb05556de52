#pragma once

// A client of one TUF repository: load() brings the trusted metadata up to date, then targets
// are found (through delegations) and read, verified, into memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/time.hpp"
#include "tuf/error.hpp"
#include "tuf/fetcher.hpp"
#include "tuf/metadata.hpp"

namespace kelvo_tuf {

class Datastore;
struct StoredFile;

struct Limits {
  std::size_t root_bytes = 1 << 20;
  std::size_t timestamp_bytes = 1 << 20;
  // Snapshot, targets and delegated roles are fetched up to the smaller of this limit and the
  // length signed for them; a longer signed length is refused.
  std::size_t snapshot_bytes = 1 << 20;
  std::size_t targets_bytes = 10 << 20;
  std::size_t max_root_rotations = 1024;
  std::size_t max_delegated_roles = 32;  // visited in one search
  // Work that signature checks of one load and the searches after it may waste (KeyChecks).
  std::uint64_t wasted_key_work = kWastedKeyWorkOfOneLoad;
};

struct ClientConfig {
  std::string trusted_root;  // the bytes of the shipped root document
  std::string metadata_url;
  std::string targets_url;
  std::filesystem::path datastore;  // private directory, created by the caller
  Limits limits;
  // Once true, a load ends between two signatures or two roles, as abandoned.
  const std::atomic<bool>* abandon = nullptr;
};

// A stored file whose directory could not be synced after it took its name: a crash before the
// next sync may still bring the file it replaced back.
struct DurabilityDoubt {
  std::filesystem::path path;
  int sys_errno = 0;
};

struct Versions {
  std::uint64_t root = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t snapshot = 0;
  std::uint64_t targets = 0;
};

struct TargetInfo {
  std::string name;
  std::uint64_t length = 0;
  Hashes hashes;
  std::string custom_json = "{}";
  // The earliest expiry among the roles on the delegation chain that signed this target.
  kelvo_support::Timestamp chain_expires;
};

// The remedy that a load's refusal of its stored trusted root names, when `text` tells of that
// refusal, whole or cut after its opening words: where a cause is kept to its first 240
// characters, the remedy is shown whole beside it.
std::optional<std::string_view> stored_root_remedy(std::string_view text);

class Client {
 public:
  Client(ClientConfig config, Fetcher& fetcher, const Clock& clock);

  // Root rotation, then timestamp, snapshot and top-level targets; the datastore directory is
  // locked meanwhile. The latest known time becomes the clock reading at the start.
  //
  // Trust starts from the newer of the shipped root and the one a previous load stored. A stored
  // root that cannot be read, or that its own keys did not sign, ends every load with an error
  // naming its file until it is mended or removed: starting from the shipped root instead would
  // trust again the keys that later roots retired. The error says what mends it: a copy of the
  // file renamed over it, or the shipped root made the repository's current one and the file
  // removed.
  //
  // A trusted root or timestamp is what the next load measures every offer against: one whose
  // store could not be made durable ends the load, for a crash could bring back a retired root's
  // keys or an older timestamp. The next load trusts that file as it is stored: it is durable
  // once a later sync of the store's directory passes (every load ends by storing the latest
  // known time), and while those syncs fail, a load that stores no newer one goes on from it
  // without naming it in a doubt. Any other file whose durability is in doubt is only told
  // (durability_doubts), as the timestamp pins the snapshot, and the snapshot every targets role,
  // that later loads accept.
  std::expected<void, Error> load();
  // The stored files of the last load whose durability is in doubt.
  const std::vector<DurabilityDoubt>& durability_doubts() const { return doubts_; }
  // What the last load, and the searches after it, learnt of the keys that signed.
  const KeyChecks& key_checks() const { return checks_; }

  // Searches the delegation tree in pre-order. Nothing when no role on the way lists the name.
  std::expected<std::optional<TargetInfo>, Error> find_target(std::string_view name);

  // Re-checks the clock and the expiry of the signing chain, then downloads the target, bounded
  // by its signed length and checked against its hashes.
  std::expected<std::string, Error> read_target(const TargetInfo& target);

  // Top-level targets, after load().
  const std::map<std::string, TargetFile>& targets() const { return targets_.signed_part.targets; }
  Versions versions() const;
  kelvo_support::Timestamp timestamp_expires() const { return timestamp_.signed_part.expires; }

 private:
  std::expected<std::string, Error> fetch(const std::string& url, std::size_t max_bytes);
  // Metadata that a trusted document lists with its version, and perhaps its length and hashes.
  std::expected<std::string, Error> fetch_listed(std::string_view role, const MetaFile& signed_for,
                                                 std::size_t limit);
  std::expected<void, Error> load_locked();
  // The signature check of a role, or why it failed: too few signers, or the load abandoned.
  std::expected<void, Error> signed_by(const Envelope& envelope,
                                       const std::map<std::string, Key>& keys, const RoleKeys& role,
                                       std::string_view role_name);
  std::expected<void, Error> not_abandoned() const;
  std::expected<void, Error> keep(const Datastore& store, const StoredFile& file,
                                  std::string_view bytes, bool must_be_durable);
  // The root a previous load stored, checked by its own keys; nothing when there is none.
  std::expected<std::optional<Parsed<RootMetadata>>, Error> read_stored_root(
      const Datastore& store);
  std::expected<void, Error> rotate_root(const Datastore& store);
  std::expected<void, Error> update_timestamp(const Datastore& store,
                                              std::optional<Parsed<TimestampMetadata>> trusted);
  std::expected<void, Error> update_snapshot(const Datastore& store,
                                             std::optional<Parsed<SnapshotMetadata>> trusted);
  std::expected<void, Error> update_targets(const Datastore& store);
  std::expected<const Parsed<TargetsMetadata>*, Error> delegated(const TargetsMetadata& parent,
                                                                 std::string_view parent_name,
                                                                 const DelegatedRole& role);

  ClientConfig config_;
  Fetcher& fetcher_;
  const Clock& clock_;
  bool loaded_ = false;
  kelvo_support::Timestamp load_time_;
  Parsed<RootMetadata> root_;
  Parsed<TimestampMetadata> timestamp_;
  Parsed<SnapshotMetadata> snapshot_;
  Parsed<TargetsMetadata> targets_;
  std::map<std::string, Parsed<TargetsMetadata>> delegated_;
  // What this load learnt of the keys that signed, and of the files it stored.
  KeyChecks checks_;
  std::vector<DurabilityDoubt> doubts_;
};

}  // namespace kelvo_tuf
