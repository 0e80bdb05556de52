#include "tuf/client.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "tuf/datastore.hpp"
#include "tuf/names.hpp"

namespace kelvo_tuf {
namespace {

constexpr std::string_view kRootFile = "root.json";
constexpr std::string_view kTimestampFile = "timestamp.json";
constexpr std::string_view kSnapshotFile = "snapshot.json";
constexpr std::string_view kTargetsFile = "targets.json";
constexpr std::string_view kDelegatedWord = "delegated-targets";

constexpr std::string_view kBadSignatures = "signature threshold not met";
constexpr std::string_view kVersionMismatch = "version differs from the one signed for it";
constexpr std::string_view kHashMismatch = "hashes differ from the ones signed for it";
constexpr std::string_view kLengthMismatch = "length differs from the one signed for it";
constexpr std::string_view kTooLarge = "download exceeds its limit";
constexpr std::string_view kNotLoaded = "repository is not loaded";
constexpr std::string_view kUnlisted = "metadata is not listed in the snapshot";
constexpr std::string_view kDropped = "snapshot drops metadata listed before";
constexpr std::string_view kAbandoned = "the load was abandoned";
constexpr std::string_view kNotDurable = "trusted metadata could not be made durable";
constexpr std::string_view kStoredRootUnreadable = "the stored trusted root cannot be read";
// Either step restores what the file held; removing it alone would trust again the keys that the
// roots after the shipped one retired. The copy takes the file's name by a rename, which replaces
// a link, a pipe or a second name of another file that cp would write through or wait on, and
// never leaves the name empty for a load to start from the shipped root.
constexpr std::string_view kStoredRootRemedy =
    "restore that file: cp a copy to a new name beside it, chmod 600 that and mv -T it over the "
    "file (cp onto it would follow a link or block on a pipe); or make the shipped trusted root "
    "the repository's current one and then remove that file";
constexpr std::string_view kKeyWorkSpent = "signature checks exceed the bound of one load";

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Each file a load keeps, under the bound it is also fetched under, so that what one load
// stores the next can always read back.
StoredFile stored_root(const Limits& limits) { return {kRootFile, limits.root_bytes}; }
StoredFile stored_timestamp(const Limits& limits) {
  return {kTimestampFile, limits.timestamp_bytes};
}
StoredFile stored_snapshot(const Limits& limits) { return {kSnapshotFile, limits.snapshot_bytes}; }
StoredFile stored_targets(const Limits& limits) { return {kTargetsFile, limits.targets_bytes}; }

bool expired(const Common& c, const kelvo_support::Timestamp& now) { return c.expires <= now; }

// Whether a role has the same signers and threshold in both roots: a key spelled anew is the same
// key, and its signer is named without the key's checks.
bool same_keys(const RootMetadata& a, const RootMetadata& b, const std::string& role,
               KeyChecks& checks) {
  const RoleKeys& ra = a.roles.at(role);
  const RoleKeys& rb = b.roles.at(role);
  if (ra.threshold != rb.threshold) return false;
  auto signers = [&checks](const RootMetadata& r, const RoleKeys& k) {
    std::set<std::string> out;
    for (const std::string& id : k.keyids) {
      if (auto key = r.keys.find(id); key != r.keys.end()) {
        out.insert(checks.signer_name(id, key->second).value_or(id));
      }
    }
    return out;
  };
  return signers(a, ra) == signers(b, rb);
}

// A rotated timestamp or snapshot key makes their stored versions meaningless: keeping them
// would lock the client out after a recovery from a key compromise.
std::expected<void, Error> drop_if_rotated(const Datastore& store, const RootMetadata& before,
                                           const RootMetadata& after, KeyChecks& checks) {
  if (same_keys(before, after, "timestamp", checks) &&
      same_keys(before, after, "snapshot", checks)) {
    return {};
  }
  if (auto r = store.remove(kTimestampFile); !r) return r;
  return store.remove(kSnapshotFile);
}

}  // namespace

std::optional<std::string_view> stored_root_remedy(std::string_view text) {
  if (text.find(std::string(kStoredRootUnreadable) + ": ") == std::string_view::npos) {
    return std::nullopt;
  }
  return kStoredRootRemedy;
}

Client::Client(ClientConfig config, Fetcher& fetcher, const Clock& clock)
    : config_(std::move(config)), fetcher_(fetcher), clock_(clock) {}

Versions Client::versions() const {
  return {root_.signed_part.version, timestamp_.signed_part.version, snapshot_.signed_part.version,
          targets_.signed_part.version};
}

std::expected<std::string, Error> Client::fetch(const std::string& url, std::size_t max_bytes) {
  auto bytes = fetcher_.fetch(url, max_bytes);
  if (bytes) {
    if (bytes->size() > max_bytes) return fail(Error::other(kTooLarge, url));
    return std::move(*bytes);
  }
  switch (bytes.error().kind) {
    case FetchFailureKind::TooLarge:
      return fail(Error::other(kTooLarge, url));
    case FetchFailureKind::NotFound:
    case FetchFailureKind::Transport:
      break;
  }
  return fail(Error::transport(bytes.error().url, bytes.error().cause));
}

std::expected<std::string, Error> Client::fetch_listed(std::string_view role,
                                                       const MetaFile& signed_for,
                                                       std::size_t limit) {
  std::string file = percent_encode(role) + ".json";
  if (root_.signed_part.consistent_snapshot) {
    file = std::to_string(signed_for.version) + "." + file;
  }
  const std::string url = join_url(config_.metadata_url, file);
  // A signed length is a promise about the file, not a licence to read past the local limit.
  if (signed_for.length && *signed_for.length > limit) return fail(Error::other(kTooLarge, url));
  auto bytes = fetch(url, signed_for.length ? static_cast<std::size_t>(*signed_for.length) : limit);
  if (!bytes) return bytes;
  if (signed_for.length && bytes->size() != *signed_for.length) {
    return fail(Error::other(kLengthMismatch, role));
  }
  if (!signed_for.hashes.empty() && !hashes_match(signed_for.hashes, *bytes)) {
    return fail(Error::other(kHashMismatch, role));
  }
  return bytes;
}

std::expected<void, Error> Client::not_abandoned() const {
  if (config_.abandon != nullptr && config_.abandon->load()) return fail(Error::other(kAbandoned));
  return {};
}

std::expected<void, Error> Client::signed_by(const Envelope& envelope,
                                             const std::map<std::string, Key>& keys,
                                             const RoleKeys& role, std::string_view role_name) {
  if (threshold_met(envelope, keys, role, checks_)) return {};
  if (auto going = not_abandoned(); !going) return going;
  if (checks_.exhausted()) return fail(Error::other(kKeyWorkSpent, role_name));
  return fail(Error::other(kBadSignatures, role_name));
}

std::expected<void, Error> Client::keep(const Datastore& store, const StoredFile& file,
                                        std::string_view bytes, bool must_be_durable) {
  auto written = store.write(file, bytes);
  if (!written) return fail(written.error());
  if (!written->durability_in_doubt()) return {};
  const int error = written->directory_sync_errno;
  doubts_.push_back({store.directory() / file.name, error});
  if (!must_be_durable) return {};
  return fail(Error::other(kNotDurable,
                           std::string(file.name) + ": " + kelvo_support::os_error_text(error)));
}

std::expected<void, Error> Client::load() {
  loaded_ = false;
  delegated_.clear();
  doubts_.clear();
  checks_ = KeyChecks(config_.abandon, config_.limits.wasted_key_work);
  auto result = load_locked();
  loaded_ = result.has_value();
  return result;
}

std::expected<void, Error> Client::load_locked() {
  auto store = Datastore::open(config_.datastore);
  if (!store) return fail(store.error());
  load_time_ = clock_.now();
  auto latest = store->latest_known_time();
  if (!latest) return fail(latest.error());
  if (*latest && load_time_ < **latest) return fail(Error::clock_behind());

  auto shipped = parse_root(config_.trusted_root);
  if (!shipped) return fail(shipped.error());
  const auto& shipped_keys = shipped->signed_part;
  if (auto met =
          signed_by(shipped->envelope, shipped_keys.keys, shipped_keys.roles.at("root"), "root");
      !met) {
    return met;
  }
  root_ = std::move(*shipped);
  auto stored = read_stored_root(*store);
  if (!stored) return fail(stored.error());
  if (*stored) {
    if ((*stored)->signed_part.version > root_.signed_part.version) {
      root_ = std::move(**stored);
    } else if (auto r = drop_if_rotated(*store, (*stored)->signed_part, root_.signed_part, checks_);
               !r) {
      return r;
    }
  }
  if (auto going = not_abandoned(); !going) return going;
  if (auto rotated = rotate_root(*store); !rotated) return rotated;
  if (expired(root_.signed_part, load_time_)) return fail(Error::expired("root"));

  std::optional<Parsed<TimestampMetadata>> trusted_timestamp;
  auto ts_text = store->read(stored_timestamp(config_.limits));
  if (!ts_text) return fail(ts_text.error());
  if (*ts_text) {
    auto ts = parse_timestamp(**ts_text);
    if (ts && threshold_met(ts->envelope, root_.signed_part.keys,
                            root_.signed_part.roles.at("timestamp"), checks_)) {
      trusted_timestamp = std::move(*ts);
    }
  }
  if (auto r = update_timestamp(*store, std::move(trusted_timestamp)); !r) return r;

  std::optional<Parsed<SnapshotMetadata>> trusted_snapshot;
  auto snap_text = store->read(stored_snapshot(config_.limits));
  if (!snap_text) return fail(snap_text.error());
  if (*snap_text) {
    auto snap = parse_snapshot(**snap_text);
    if (snap && threshold_met(snap->envelope, root_.signed_part.keys,
                              root_.signed_part.roles.at("snapshot"), checks_)) {
      trusted_snapshot = std::move(*snap);
    }
  }
  if (auto r = update_snapshot(*store, std::move(trusted_snapshot)); !r) return r;
  if (auto r = update_targets(*store); !r) return r;
  auto now_known = store->set_latest_known_time(load_time_);
  if (!now_known) return fail(now_known.error());
  if (now_known->durability_in_doubt()) {
    doubts_.push_back(
        {store->directory() / Datastore::kTimeFile.name, now_known->directory_sync_errno});
  }
  return {};
}

std::expected<std::optional<Parsed<RootMetadata>>, Error> Client::read_stored_root(
    const Datastore& store) {
  const StoredFile file = stored_root(config_.limits);
  auto refused = [&](std::string_view why) {
    return fail(Error::other(kStoredRootUnreadable, (store.directory() / file.name).string() +
                                                        ": " + std::string(why) + "; " +
                                                        std::string(kStoredRootRemedy)));
  };
  auto text = store.read_trusted(file);
  if (!text) return refused(kelvo_support::private_file::describe(text.error()));
  if (!*text) return std::optional<Parsed<RootMetadata>>();
  auto root = parse_stored_root(**text);
  if (!root) return refused(root.error().to_string());
  if (!threshold_met(root->envelope, root->signed_part.keys, root->signed_part.roles.at("root"),
                     checks_)) {
    if (auto going = not_abandoned(); !going) return fail(going.error());
    if (checks_.exhausted()) return refused(std::string(kKeyWorkSpent) + ": root");
    return refused(std::string(kBadSignatures) + ": root");
  }
  return std::optional<Parsed<RootMetadata>>(std::move(*root));
}

std::expected<void, Error> Client::rotate_root(const Datastore& store) {
  // Past the limit the client goes on with the root it reached, as when no newer one exists.
  for (std::size_t step = 0; step < config_.limits.max_root_rotations; ++step) {
    if (auto going = not_abandoned(); !going) return going;
    const std::uint64_t next = root_.signed_part.version + 1;
    const std::string url = join_url(config_.metadata_url, std::to_string(next) + ".root.json");
    auto bytes = fetcher_.fetch(url, config_.limits.root_bytes);
    if (!bytes) {
      switch (bytes.error().kind) {
        case FetchFailureKind::NotFound:
          return {};
        case FetchFailureKind::TooLarge:
          return fail(Error::other(kTooLarge, url));
        case FetchFailureKind::Transport:
          break;
      }
      return fail(Error::transport(bytes.error().url, bytes.error().cause));
    }
    if (bytes->size() > config_.limits.root_bytes) return fail(Error::other(kTooLarge, url));
    auto candidate = parse_root(*bytes);
    if (!candidate) return fail(candidate.error());
    // The trusted root's keys first: the new root's own keys are looked at only once they signed.
    if (auto met = signed_by(candidate->envelope, root_.signed_part.keys,
                             root_.signed_part.roles.at("root"), "root");
        !met) {
      return met;
    }
    if (auto met = signed_by(candidate->envelope, candidate->signed_part.keys,
                             candidate->signed_part.roles.at("root"), "root");
        !met) {
      return met;
    }
    const std::uint64_t offered = candidate->signed_part.version;
    if (offered < next) {
      return fail(Error::older_version("root", root_.signed_part.version, offered));
    }
    if (offered != next) return fail(Error::other(kVersionMismatch, "root"));
    // Dropped before the new root is stored, so that no interrupted load can leave them behind.
    if (auto r = drop_if_rotated(store, root_.signed_part, candidate->signed_part, checks_); !r) {
      return r;
    }
    root_ = std::move(*candidate);
    if (auto r = keep(store, stored_root(config_.limits), *bytes, true); !r) return r;
  }
  return {};
}

std::expected<void, Error> Client::update_timestamp(
    const Datastore& store, std::optional<Parsed<TimestampMetadata>> trusted) {
  if (auto going = not_abandoned(); !going) return going;
  auto bytes =
      fetch(join_url(config_.metadata_url, "timestamp.json"), config_.limits.timestamp_bytes);
  if (!bytes) return fail(bytes.error());
  auto fresh = parse_timestamp(*bytes);
  if (!fresh) return fail(fresh.error());
  if (auto met = signed_by(fresh->envelope, root_.signed_part.keys,
                           root_.signed_part.roles.at("timestamp"), "timestamp");
      !met) {
    return met;
  }
  bool keep_trusted = false;
  if (trusted) {
    const TimestampMetadata& old = trusted->signed_part;
    const TimestampMetadata& now = fresh->signed_part;
    if (now.version < old.version) {
      return fail(Error::older_version("timestamp", old.version, now.version));
    }
    if (now.snapshot.version < old.snapshot.version) {
      return fail(Error::older_version("snapshot", old.snapshot.version, now.snapshot.version));
    }
    keep_trusted = now.version == old.version;
  }
  if (keep_trusted) {
    timestamp_ = std::move(*trusted);
  } else {
    timestamp_ = std::move(*fresh);
  }
  if (expired(timestamp_.signed_part, load_time_)) return fail(Error::expired("timestamp"));
  if (!keep_trusted) {
    if (auto r = keep(store, stored_timestamp(config_.limits), *bytes, true); !r) return r;
  }
  return {};
}

std::expected<void, Error> Client::update_snapshot(
    const Datastore& store, std::optional<Parsed<SnapshotMetadata>> trusted) {
  if (auto going = not_abandoned(); !going) return going;
  const MetaFile& signed_for = timestamp_.signed_part.snapshot;
  if (trusted && signed_for.version < trusted->signed_part.version) {
    return fail(Error::older_version("snapshot", trusted->signed_part.version, signed_for.version));
  }
  auto bytes = fetch_listed("snapshot", signed_for, config_.limits.snapshot_bytes);
  if (!bytes) return fail(bytes.error());
  auto fresh = parse_snapshot(*bytes);
  if (!fresh) return fail(fresh.error());
  if (auto met = signed_by(fresh->envelope, root_.signed_part.keys,
                           root_.signed_part.roles.at("snapshot"), "snapshot");
      !met) {
    return met;
  }
  if (fresh->signed_part.version != signed_for.version) {
    return fail(Error::other(kVersionMismatch, "snapshot"));
  }
  if (trusted) {
    for (const auto& [name, old] : trusted->signed_part.meta) {
      const auto now = fresh->signed_part.meta.find(name);
      if (now == fresh->signed_part.meta.end()) return fail(Error::other(kDropped, name));
      if (now->second.version < old.version) {
        const std::string_view role = name == "targets.json" ? "targets" : kDelegatedWord;
        return fail(Error::older_version(role, old.version, now->second.version));
      }
    }
  }
  if (expired(fresh->signed_part, load_time_)) return fail(Error::expired("snapshot"));
  snapshot_ = std::move(*fresh);
  return keep(store, stored_snapshot(config_.limits), *bytes, false);
}

std::expected<void, Error> Client::update_targets(const Datastore& store) {
  if (auto going = not_abandoned(); !going) return going;
  const MetaFile& signed_for = snapshot_.signed_part.meta.at("targets.json");
  auto bytes = fetch_listed("targets", signed_for, config_.limits.targets_bytes);
  if (!bytes) return fail(bytes.error());
  auto fresh = parse_targets(*bytes);
  if (!fresh) return fail(fresh.error());
  if (auto met = signed_by(fresh->envelope, root_.signed_part.keys,
                           root_.signed_part.roles.at("targets"), "targets");
      !met) {
    return met;
  }
  if (fresh->signed_part.version != signed_for.version) {
    return fail(Error::other(kVersionMismatch, "targets"));
  }
  if (expired(fresh->signed_part, load_time_)) return fail(Error::expired("targets"));
  targets_ = std::move(*fresh);
  return keep(store, stored_targets(config_.limits), *bytes, false);
}

std::expected<const Parsed<TargetsMetadata>*, Error> Client::delegated(
    const TargetsMetadata& parent, std::string_view parent_name, const DelegatedRole& role) {
  if (auto going = not_abandoned(); !going) return fail(going.error());
  const std::string meta_name = role.name + ".json";
  const auto entry = snapshot_.signed_part.meta.find(meta_name);
  if (entry == snapshot_.signed_part.meta.end()) return fail(Error::other(kUnlisted, role.name));
  const MetaFile& signed_for = entry->second;
  auto bytes = fetch_listed(role.name, signed_for, config_.limits.targets_bytes);
  if (!bytes) return fail(bytes.error());
  auto fresh = parse_targets(*bytes);
  if (!fresh) return fail(fresh.error());
  if (auto met = signed_by(fresh->envelope, parent.delegation_keys, role.keys, role.name); !met) {
    return fail(met.error());
  }
  if (fresh->signed_part.version != signed_for.version) {
    return fail(Error::other(kVersionMismatch, role.name));
  }
  if (expired(fresh->signed_part, load_time_)) return fail(Error::expired(kDelegatedWord));
  // Keyed by delegator too: the same name under another delegator is another role.
  auto [slot, inserted] =
      delegated_.insert_or_assign(std::string(parent_name) + "\n" + role.name, std::move(*fresh));
  (void)inserted;
  return &slot->second;
}

std::expected<std::optional<TargetInfo>, Error> Client::find_target(std::string_view name) {
  if (!loaded_) return fail(Error::other(kNotLoaded));
  struct Pending {
    const Parsed<TargetsMetadata>* metadata;  // null until fetched
    const TargetsMetadata* parent;
    const DelegatedRole* role;
    std::string parent_name;
    kelvo_support::Timestamp chain_expires;
  };
  std::vector<Pending> stack;
  stack.push_back({&targets_, nullptr, nullptr, "", targets_.signed_part.expires});
  std::set<std::pair<std::string, std::string>> visited;
  std::size_t delegated_count = 0;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    std::string role_name = "targets";
    if (current.role) {
      role_name = current.role->name;
      if (!visited.insert({role_name, current.parent_name}).second) continue;
      if (++delegated_count > config_.limits.max_delegated_roles) break;
      auto fetched = delegated(*current.parent, current.parent_name, *current.role);
      if (!fetched) return fail(fetched.error());
      current.metadata = *fetched;
    }
    const TargetsMetadata& metadata = current.metadata->signed_part;
    const auto chain_expires = std::min(current.chain_expires, metadata.expires);
    if (const auto hit = metadata.targets.find(std::string(name)); hit != metadata.targets.end()) {
      return std::optional<TargetInfo>(TargetInfo{std::string(name), hit->second.length,
                                                  hit->second.hashes, hit->second.custom_json,
                                                  chain_expires});
    }
    std::vector<Pending> children;
    for (const DelegatedRole& child : metadata.delegations) {
      if (!child.covers(name)) continue;
      children.push_back({nullptr, &metadata, &child, role_name, chain_expires});
      if (child.terminating) {
        stack.clear();
        break;
      }
    }
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()),
                 std::make_move_iterator(children.rend()));
  }
  return std::optional<TargetInfo>();
}

std::expected<std::string, Error> Client::read_target(const TargetInfo& target) {
  if (!loaded_) return fail(Error::other(kNotLoaded));
  const kelvo_support::Timestamp now = clock_.now();
  if (now < load_time_) return fail(Error::clock_behind());
  if (targets_.signed_part.expires <= now) return fail(Error::expired("targets"));
  if (target.chain_expires <= now) return fail(Error::expired(kDelegatedWord));
  std::string path = target.name;
  if (root_.signed_part.consistent_snapshot) {
    const auto sha256 = target.hashes.find("sha256");
    const std::string& digest =
        sha256 != target.hashes.end() ? sha256->second : target.hashes.begin()->second;
    const std::size_t slash = path.rfind('/');
    const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
    path = path.substr(0, cut) + digest + "." + path.substr(cut);
  }
  const std::string url = join_url(config_.targets_url, percent_encode_path(path));
  if (target.length > SIZE_MAX) return fail(Error::other(kTooLarge, url));
  auto bytes = fetch(url, static_cast<std::size_t>(target.length));
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != target.length) return fail(Error::other(kLengthMismatch, target.name));
  if (!hashes_match(target.hashes, *bytes)) return fail(Error::other(kHashMismatch, target.name));
  return std::move(*bytes);
}

}  // namespace kelvo_tuf
