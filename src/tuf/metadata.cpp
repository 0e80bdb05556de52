#include "tuf/metadata.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace kelvo_tuf {
namespace {

namespace json = kelvo_support::json;
namespace crypto = kelvo_support::crypto;
using json::Kind;
using json::Value;

constexpr std::string_view kMalformed = "malformed metadata";
constexpr std::string_view kNotCanonical =
    "not canonical JSON (repeated key or non-integer number)";

std::unexpected<Error> malformed(std::string_view what) {
  return std::unexpected(Error::other(kMalformed, what));
}

bool integer_lexeme(std::string_view lexeme) {
  std::size_t i = (!lexeme.empty() && lexeme[0] == '-') ? 1 : 0;
  if (i == lexeme.size()) return false;
  return std::all_of(lexeme.begin() + static_cast<std::ptrdiff_t>(i), lexeme.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A text between quotes with only '"' and '\' escaped, in runs rather than byte by byte: a
// document of megabytes is written out before any of its signatures is checked.
void append_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text.substr(run, i - run));
    out.push_back('\\');
    run = i;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

bool write_canonical(Value value, std::string& out) {
  switch (value.kind()) {
    case Kind::Null:
      out += "null";
      return true;
    case Kind::Bool:
      out += value.boolean() ? "true" : "false";
      return true;
    case Kind::Number:
      if (!integer_lexeme(value.number_lexeme())) return false;
      out += value.number_lexeme();
      return true;
    case Kind::String:
      append_quoted(value.string(), out);
      return true;
    case Kind::Array: {
      out.push_back('[');
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out.push_back(',');
        if (!write_canonical(value.item(i), out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Kind::Object: {
      std::vector<json::Member> members;
      members.reserve(value.size());
      for (const json::Member m : value.members()) members.push_back(m);
      std::sort(members.begin(), members.end(),
                [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i && members[i].key == members[i - 1].key) return false;
        if (i) out.push_back(',');
        append_quoted(members[i].key, out);
        out.push_back(':');
        if (!write_canonical(members[i].value(), out)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

// Object member lookup; the canonical pass has already refused duplicate keys.
std::optional<Value> find(Value object, std::string_view key) {
  for (const json::Member m : object.members()) {
    if (m.key == key) return m.value();
  }
  return std::nullopt;
}

std::expected<Value, Error> need(Value object, std::string_view key, Kind kind) {
  auto v = find(object, key);
  if (!v) return malformed(std::string("missing ") + std::string(key));
  if (v->kind() != kind) return malformed(std::string("wrong type of ") + std::string(key));
  return *v;
}

std::expected<std::uint64_t, Error> need_u64(Value object, std::string_view key) {
  auto v = need(object, key, Kind::Number);
  if (!v) return std::unexpected(v.error());
  const std::string_view lexeme = v->number_lexeme();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n);
  if (ec != std::errc() || end != lexeme.data() + lexeme.size()) {
    return malformed(std::string("not an unsigned integer: ") + std::string(key));
  }
  return n;
}

std::expected<std::string, Error> need_string(Value object, std::string_view key) {
  auto v = need(object, key, Kind::String);
  if (!v) return std::unexpected(v.error());
  return std::string(v->string());
}

std::expected<std::vector<std::string>, Error> string_array(Value array) {
  std::vector<std::string> out;
  for (const Value item : array.items()) {
    if (item.kind() != Kind::String) return malformed("array of texts expected");
    out.emplace_back(item.string());
  }
  return out;
}

std::expected<Common, Error> read_common(Value signed_part, std::string_view type) {
  auto t = need_string(signed_part, "_type");
  if (!t) return std::unexpected(t.error());
  if (*t != type) return malformed("type is not " + std::string(type));
  auto spec = need_string(signed_part, "spec_version");
  if (!spec) return std::unexpected(spec.error());
  if (spec->substr(0, spec->find('.')) != "1") return malformed("unsupported spec_version");
  Common c;
  auto version = need_u64(signed_part, "version");
  if (!version) return std::unexpected(version.error());
  if (*version == 0) return malformed("version 0");
  c.version = *version;
  auto expires = need_string(signed_part, "expires");
  if (!expires) return std::unexpected(expires.error());
  auto when = kelvo_support::Timestamp::parse_rfc3339(*expires);
  if (expires->size() < 20 || (*expires)[10] != 'T' || expires->back() != 'Z' || !when) {
    return malformed("expires");
  }
  c.expires = *when;
  return c;
}

std::expected<Hashes, Error> read_hashes(Value object) {
  Hashes out;
  if (object.size() == 0) return malformed("empty hashes");
  for (const json::Member m : object.members()) {
    if (m.value().kind() != Kind::String) return malformed("hash is not a text");
    const auto bytes = kelvo_support::hex::decode(m.value().string());
    if (!bytes || bytes->empty()) return malformed("hash is not hexadecimal");
    out[std::string(m.key)] = kelvo_support::hex::encode(*bytes);
  }
  return out;
}

std::expected<std::map<std::string, Key>, Error> read_keys(Value object) {
  std::map<std::string, Key> keys;
  for (const json::Member m : object.members()) {
    const Value k = m.value();
    if (k.kind() != Kind::Object) return malformed("key is not an object");
    Key key;
    auto type = need_string(k, "keytype");
    auto scheme = need_string(k, "scheme");
    auto keyval = need(k, "keyval", Kind::Object);
    if (!type || !scheme || !keyval) return malformed("key fields");
    auto pub = need_string(*keyval, "public");
    if (!pub) return std::unexpected(pub.error());
    key.type = std::move(*type);
    key.scheme = std::move(*scheme);
    key.public_value = std::move(*pub);
    auto canonical = canonical_json(k);
    if (!canonical) return std::unexpected(canonical.error());
    const std::string key_id =
        kelvo_support::hex::encode(crypto::sha256(crypto::bytes_of(*canonical)));
    // The id is the key's hash, computed here: an id the document chose could make one key
    // pass for another.
    if (m.key != key_id) return malformed("key id is not the hash of its key");
    keys.emplace(std::string(m.key), std::move(key));
  }
  return keys;
}

std::expected<RoleKeys, Error> read_role_keys(Value object) {
  RoleKeys role;
  auto ids = need(object, "keyids", Kind::Array);
  if (!ids) return std::unexpected(ids.error());
  auto list = string_array(*ids);
  if (!list) return std::unexpected(list.error());
  role.keyids = std::move(*list);
  auto threshold = need_u64(object, "threshold");
  if (!threshold) return std::unexpected(threshold.error());
  if (*threshold == 0) return malformed("threshold 0");
  role.threshold = *threshold;
  return role;
}

std::expected<MetaFile, Error> read_meta_file(Value object) {
  if (object.kind() != Kind::Object) return malformed("meta entry is not an object");
  MetaFile file;
  auto version = need_u64(object, "version");
  if (!version) return std::unexpected(version.error());
  if (*version == 0) return malformed("version 0");
  file.version = *version;
  if (find(object, "length")) {
    auto length = need_u64(object, "length");
    if (!length) return std::unexpected(length.error());
    file.length = *length;
  }
  if (auto h = find(object, "hashes")) {
    if (h->kind() != Kind::Object) return malformed("hashes");
    auto hashes = read_hashes(*h);
    if (!hashes) return std::unexpected(hashes.error());
    file.hashes = std::move(*hashes);
  }
  return file;
}

enum class RepeatedSigners : std::uint8_t { Refused, Kept };

// Parses the envelope and hands the signed part to `read`.
template <class T, class Read>
std::expected<Parsed<T>, Error> parse_envelope(
    std::string_view text, Read read, RepeatedSigners repeated = RepeatedSigners::Refused) {
  auto doc = json::Document::parse(text);
  if (!doc) return malformed("not JSON");
  const Value root = doc->root();
  if (root.kind() != Kind::Object) return malformed("not an object");
  std::optional<Value> signed_part;
  std::optional<Value> signatures;
  for (const json::Member m : root.members()) {
    std::optional<Value>& slot = m.key == "signed" ? signed_part : signatures;
    if (m.key != "signed" && m.key != "signatures") continue;
    if (slot) return malformed("repeated member");
    slot = m.value();
  }
  if (!signed_part || signed_part->kind() != Kind::Object) return malformed("signed");
  if (!signatures || signatures->kind() != Kind::Array) return malformed("signatures");
  Parsed<T> out;
  // Never longer than the document: one buffer takes it however large the document is.
  out.envelope.canonical_signed.reserve(text.size());
  if (!write_canonical(*signed_part, out.envelope.canonical_signed)) {
    return malformed(kNotCanonical);
  }
  // A key id that signs twice is refused rather than skipped: the format forbids it, and a
  // document that repeats one would otherwise make every later check look at its every copy.
  // Only a stored root keeps them, as the earlier client that checked and stored it did.
  std::set<std::string, std::less<>> signed_by;
  for (const Value s : signatures->items()) {
    if (s.kind() != Kind::Object) return malformed("signature");
    auto keyid = need_string(s, "keyid");
    auto sig = need_string(s, "sig");
    if (!keyid || !sig) return malformed("signature fields");
    if (!signed_by.insert(*keyid).second && repeated == RepeatedSigners::Refused) {
      return malformed("a key id signs more than once");
    }
    auto bytes = kelvo_support::hex::decode(*sig);
    if (!bytes) return malformed("signature is not hexadecimal");
    out.envelope.signatures.push_back({std::move(*keyid), std::move(*bytes)});
  }
  auto body = read(*signed_part, out.signed_part);
  if (!body) return std::unexpected(body.error());
  return out;
}

std::expected<void, Error> set_common(Common& target, Value signed_part, std::string_view type) {
  auto c = read_common(signed_part, type);
  if (!c) return std::unexpected(c.error());
  target.version = c->version;
  target.expires = c->expires;
  return {};
}

std::expected<void, Error> read_root(Value s, RootMetadata& root) {
  if (auto c = set_common(root, s, "root"); !c) return c;
  auto cs = need(s, "consistent_snapshot", Kind::Bool);
  if (!cs) return std::unexpected(cs.error());
  root.consistent_snapshot = cs->boolean();
  auto keys = need(s, "keys", Kind::Object);
  if (!keys) return std::unexpected(keys.error());
  auto read = read_keys(*keys);
  if (!read) return std::unexpected(read.error());
  root.keys = std::move(*read);
  auto roles = need(s, "roles", Kind::Object);
  if (!roles) return std::unexpected(roles.error());
  for (const std::string_view name : {"root", "timestamp", "snapshot", "targets"}) {
    auto role = need(*roles, name, Kind::Object);
    if (!role) return std::unexpected(role.error());
    auto r = read_role_keys(*role);
    if (!r) return std::unexpected(r.error());
    root.roles.emplace(std::string(name), std::move(*r));
  }
  return {};
}

}  // namespace

std::expected<std::string, Error> canonical_json(Value value) {
  std::string out;
  if (!write_canonical(value, out)) return malformed(kNotCanonical);
  return out;
}

bool DelegatedRole::covers(std::string_view target_name) const {
  if (paths) {
    return std::any_of(paths->begin(), paths->end(), [&](const std::string& pattern) {
      return path_pattern_matches(pattern, target_name);
    });
  }
  if (path_hash_prefixes) {
    const std::string digest =
        kelvo_support::hex::encode(crypto::sha256(crypto::bytes_of(target_name)));
    return std::any_of(path_hash_prefixes->begin(), path_hash_prefixes->end(),
                       [&](const std::string& prefix) { return digest.starts_with(prefix); });
  }
  return false;
}

std::expected<Parsed<RootMetadata>, Error> parse_root(std::string_view text) {
  return parse_envelope<RootMetadata>(text, read_root);
}

std::expected<Parsed<RootMetadata>, Error> parse_stored_root(std::string_view text) {
  return parse_envelope<RootMetadata>(text, read_root, RepeatedSigners::Kept);
}

std::expected<Parsed<TimestampMetadata>, Error> parse_timestamp(std::string_view text) {
  return parse_envelope<TimestampMetadata>(
      text, [](Value s, TimestampMetadata& ts) -> std::expected<void, Error> {
        if (auto c = set_common(ts, s, "timestamp"); !c) return c;
        auto meta = need(s, "meta", Kind::Object);
        if (!meta) return std::unexpected(meta.error());
        auto entry = find(*meta, "snapshot.json");
        if (!entry || meta->size() != 1) return malformed("timestamp meta");
        auto file = read_meta_file(*entry);
        if (!file) return std::unexpected(file.error());
        ts.snapshot = std::move(*file);
        return {};
      });
}

std::expected<Parsed<SnapshotMetadata>, Error> parse_snapshot(std::string_view text) {
  return parse_envelope<SnapshotMetadata>(
      text, [](Value s, SnapshotMetadata& snap) -> std::expected<void, Error> {
        if (auto c = set_common(snap, s, "snapshot"); !c) return c;
        auto meta = need(s, "meta", Kind::Object);
        if (!meta) return std::unexpected(meta.error());
        for (const json::Member m : meta->members()) {
          auto file = read_meta_file(m.value());
          if (!file) return std::unexpected(file.error());
          snap.meta.emplace(std::string(m.key), std::move(*file));
        }
        if (!snap.meta.contains("targets.json")) return malformed("snapshot lacks targets.json");
        return {};
      });
}

std::expected<Parsed<TargetsMetadata>, Error> parse_targets(std::string_view text) {
  return parse_envelope<TargetsMetadata>(
      text, [](Value s, TargetsMetadata& t) -> std::expected<void, Error> {
        if (auto c = set_common(t, s, "targets"); !c) return c;
        auto targets = need(s, "targets", Kind::Object);
        if (!targets) return std::unexpected(targets.error());
        for (const json::Member m : targets->members()) {
          const Value v = m.value();
          if (v.kind() != Kind::Object) return malformed("target entry");
          TargetFile file;
          auto length = need_u64(v, "length");
          if (!length) return std::unexpected(length.error());
          file.length = *length;
          auto h = need(v, "hashes", Kind::Object);
          if (!h) return std::unexpected(h.error());
          auto hashes = read_hashes(*h);
          if (!hashes) return std::unexpected(hashes.error());
          file.hashes = std::move(*hashes);
          if (auto custom = find(v, "custom")) {
            if (custom->kind() != Kind::Object) return malformed("custom is not an object");
            file.custom_json = json::compact_text(*custom);
          }
          t.targets.emplace(std::string(m.key), std::move(file));
        }
        auto delegations = find(s, "delegations");
        if (!delegations) return {};
        if (delegations->kind() != Kind::Object) return malformed("delegations");
        if (find(*delegations, "succinct_roles")) return malformed("succinct roles unsupported");
        auto keys = need(*delegations, "keys", Kind::Object);
        if (!keys) return std::unexpected(keys.error());
        auto read = read_keys(*keys);
        if (!read) return std::unexpected(read.error());
        t.delegation_keys = std::move(*read);
        auto roles = need(*delegations, "roles", Kind::Array);
        if (!roles) return std::unexpected(roles.error());
        std::set<std::string> names;
        for (const Value r : roles->items()) {
          if (r.kind() != Kind::Object) return malformed("delegated role");
          DelegatedRole role;
          auto name = need_string(r, "name");
          if (!name) return std::unexpected(name.error());
          const bool top_level =
              *name == "root" || *name == "timestamp" || *name == "snapshot" || *name == "targets";
          if (name->empty() || top_level || !names.insert(*name).second) {
            return malformed("role name");
          }
          role.name = std::move(*name);
          auto keys_of_role = read_role_keys(r);
          if (!keys_of_role) return std::unexpected(keys_of_role.error());
          role.keys = std::move(*keys_of_role);
          auto terminating = need(r, "terminating", Kind::Bool);
          if (!terminating) return std::unexpected(terminating.error());
          role.terminating = terminating->boolean();
          auto paths = find(r, "paths");
          auto prefixes = find(r, "path_hash_prefixes");
          if (paths && prefixes) return malformed("paths and path_hash_prefixes together");
          using Slot = std::optional<std::vector<std::string>>*;
          const std::pair<Slot, std::optional<Value>> lists[] = {
              {&role.paths, paths}, {&role.path_hash_prefixes, prefixes}};
          for (const auto& [slot, value] : lists) {
            if (!value) continue;
            if (value->kind() != Kind::Array) return malformed("role paths");
            auto list = string_array(*value);
            if (!list) return std::unexpected(list.error());
            *slot = std::move(*list);
          }
          t.delegations.push_back(std::move(role));
        }
        return {};
      });
}

bool threshold_met(const Envelope& envelope, const std::map<std::string, Key>& keys,
                   const RoleKeys& role, KeyChecks& checks) {
  // The signatures under each key id, in their order; only a stored root has more than one.
  std::multimap<std::string_view, std::span<const std::uint8_t>> signatures_of;
  for (const Signature& s : envelope.signatures) signatures_of.emplace(s.keyid, s.bytes);
  // The listed ids that carry a signature, each of which may yet add a signer: once those left
  // cannot make up the threshold, none of them is tried.
  std::vector<std::pair<const std::string*, const Key*>> signed_ids;
  for (const std::string& keyid : role.keyids) {
    const auto key = keys.find(keyid);
    if (key != keys.end() && signatures_of.contains(keyid)) {
      signed_ids.emplace_back(&keyid, &key->second);
    }
  }
  SignedBytes message(crypto::bytes_of(envelope.canonical_signed));
  std::set<std::string> counted;
  for (std::size_t at = 0; at < signed_ids.size(); ++at) {
    const std::size_t left = signed_ids.size() - at;
    if (counted.size() >= role.threshold || counted.size() + left < role.threshold ||
        checks.abandoned() || checks.exhausted()) {
      break;
    }
    const auto& [keyid, key] = signed_ids[at];
    auto signer = checks.signer_name(*keyid, *key);
    if (!signer || counted.contains(*signer)) continue;
    const auto [first, end] = signatures_of.equal_range(*keyid);
    for (auto signature = first; signature != end && !checks.abandoned(); ++signature) {
      if (!signature->second.empty() && checks.verifies(*keyid, *key, message, signature->second)) {
        counted.insert(std::move(*signer));
        break;
      }
    }
  }
  return counted.size() >= role.threshold && !checks.abandoned() && !checks.exhausted();
}

bool threshold_met(const Envelope& envelope, const std::map<std::string, Key>& keys,
                   const RoleKeys& role) {
  KeyChecks checks;
  return threshold_met(envelope, keys, role, checks);
}

bool hashes_match(const Hashes& hashes, std::string_view bytes) {
  bool known = false;
  for (const auto& [algorithm, digest] : hashes) {
    std::string actual;
    if (algorithm == "sha256") {
      actual = kelvo_support::hex::encode(crypto::sha256(crypto::bytes_of(bytes)));
    } else if (algorithm == "sha512") {
      actual = kelvo_support::hex::encode(crypto::sha512(crypto::bytes_of(bytes)));
    } else {
      continue;
    }
    if (actual != digest) return false;
    known = true;
  }
  return known;
}

}  // namespace kelvo_tuf
