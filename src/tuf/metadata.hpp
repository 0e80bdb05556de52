#pragma once

// The four kinds of signed metadata, read strictly.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "tuf/error.hpp"
#include "tuf/keys.hpp"
#include "tuf/names.hpp"

namespace kelvo_tuf {

// Canonical JSON of a value: object keys sorted bytewise, no whitespace, only '"' and '\' escaped
// in strings, integers only. Duplicate keys and non-integer numbers are refused.
std::expected<std::string, Error> canonical_json(kelvo_support::json::Value value);

struct RoleKeys {
  std::vector<std::string> keyids;
  std::uint64_t threshold = 1;
};

struct Signature {
  std::string keyid;
  std::vector<std::uint8_t> bytes;
};

// The bytes that signatures cover, and the signatures: a parsed document never repeats a key id
// among them, but for a root read back from the store (parse_stored_root).
struct Envelope {
  std::string canonical_signed;
  std::vector<Signature> signatures;
};

struct Common {
  std::uint64_t version = 0;
  kelvo_support::Timestamp expires;
};

struct RootMetadata : Common {
  bool consistent_snapshot = false;
  std::map<std::string, Key> keys;
  std::map<std::string, RoleKeys> roles;  // root, timestamp, snapshot, targets
};

// Hash algorithm name to lowercase hex digest.
using Hashes = std::map<std::string, std::string>;

struct MetaFile {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> length;
  Hashes hashes;
};

struct TimestampMetadata : Common {
  MetaFile snapshot;
};

struct SnapshotMetadata : Common {
  std::map<std::string, MetaFile> meta;  // "targets.json" and "<delegated role>.json"
};

struct TargetFile {
  std::uint64_t length = 0;
  Hashes hashes;
  std::string custom_json = "{}";  // compact text of the "custom" object
};

struct DelegatedRole {
  std::string name;
  RoleKeys keys;
  bool terminating = false;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> path_hash_prefixes;

  bool covers(std::string_view target_name) const;
};

struct TargetsMetadata : Common {
  std::map<std::string, TargetFile> targets;
  std::map<std::string, Key> delegation_keys;
  std::vector<DelegatedRole> delegations;  // in signed order
};

template <class T>
struct Parsed {
  Envelope envelope;
  T signed_part;
};

std::expected<Parsed<RootMetadata>, Error> parse_root(std::string_view text);
// A root this client stored once its signatures were checked. Earlier clients stored roots whose
// signatures repeat a key id, having counted one signature of each id that verified; such a root
// is read with every signature, as it was checked then, and holds to the same rule.
std::expected<Parsed<RootMetadata>, Error> parse_stored_root(std::string_view text);
std::expected<Parsed<TimestampMetadata>, Error> parse_timestamp(std::string_view text);
std::expected<Parsed<SnapshotMetadata>, Error> parse_snapshot(std::string_view text);
std::expected<Parsed<TargetsMetadata>, Error> parse_targets(std::string_view text);

// True when signers of at least `role.threshold` distinct identities among the keys of `role`,
// known in `keys`, signed the envelope. Only signatures under a key the role lists are looked at,
// in the role's order, and only until the threshold is met or those left could no longer meet
// it; a key id counts once, for the first of its signatures that verifies; keys of unknown type
// or scheme never count. False once `checks` is abandoned or exhausted.
bool threshold_met(const Envelope& envelope, const std::map<std::string, Key>& keys,
                   const RoleKeys& role, KeyChecks& checks);
// The same with checks of its own.
bool threshold_met(const Envelope& envelope, const std::map<std::string, Key>& keys,
                   const RoleKeys& role);

// Checks bytes against every hash whose algorithm is known (sha256, sha512); at least one must
// be known.
bool hashes_match(const Hashes& hashes, std::string_view bytes);

}  // namespace kelvo_tuf
