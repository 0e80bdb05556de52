#include "tuf/metadata.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace kelvo_tuf {
namespace {

namespace json = kelvo_support::json;
namespace crypto = kelvo_support::crypto;
using json::Kind;
using json::Value;

constexpr std::string_view kMalformed = "malformed metadata";

std::unexpected<Error> malformed(std::string_view what) {
  return std::unexpected(Error::other(kMalformed, what));
}

bool integer_lexeme(std::string_view lexeme) {
  std::size_t i = (!lexeme.empty() && lexeme[0] == '-') ? 1 : 0;
  if (i == lexeme.size()) return false;
  return std::all_of(lexeme.begin() + static_cast<std::ptrdiff_t>(i), lexeme.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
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
      out.push_back('"');
      for (const char c : value.string()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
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
      for (const json::Member m : value.members()) members.push_back(m);
      std::sort(members.begin(), members.end(),
                [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i && members[i].key == members[i - 1].key) return false;
        if (i) out.push_back(',');
        out.push_back('"');
        for (const char c : members[i].key) {
          if (c == '"' || c == '\\') out.push_back('\\');
          out.push_back(c);
        }
        out += "\":";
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

std::optional<std::vector<std::uint8_t>> pem_body(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const std::size_t begin = pem.find(kBegin);
  const std::size_t end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::nullopt;
  }
  std::string body;
  for (const char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r') body.push_back(c);
  }
  return kelvo_support::base64::decode_standard(body);
}

std::optional<std::vector<std::uint8_t>> spki_der(std::string_view text) {
  if (text.starts_with("-----BEGIN")) return pem_body(text);
  return kelvo_support::hex::decode(text);
}

enum class KeyFamily : std::uint8_t { Ed25519, EcdsaP256, RsaPss, Unknown };

KeyFamily family_of(const Key& key) {
  if (key.type == "ed25519" && key.scheme == "ed25519") return KeyFamily::Ed25519;
  if ((key.type == "ecdsa" || key.type == "ecdsa-sha2-nistp256") &&
      key.scheme == "ecdsa-sha2-nistp256") {
    return KeyFamily::EcdsaP256;
  }
  if (key.type == "rsa" && key.scheme == "rsassa-pss-sha256") return KeyFamily::RsaPss;
  return KeyFamily::Unknown;
}

// The public key's bytes however the document spelled them (PEM or hex, any type alias): the
// raw 32 bytes of an Ed25519 key, the SubjectPublicKeyInfo of the others.
std::optional<std::vector<std::uint8_t>> key_material(const Key& key) {
  auto der = spki_der(key.public_value);
  if (!der || family_of(key) != KeyFamily::Ed25519 || !key.public_value.starts_with("-----BEGIN")) {
    return der;
  }
  // The key's 32 bytes close its fixed 12-byte SubjectPublicKeyInfo header.
  static constexpr std::uint8_t kHeader[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  if (der->size() != 44 || !std::equal(std::begin(kHeader), std::end(kHeader), der->begin())) {
    return std::nullopt;
  }
  der->erase(der->begin(), der->begin() + 12);
  return der;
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
    key.identity = public_key_identity(key);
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

// Parses the envelope and hands the signed part to `read`.
template <class T, class Read>
std::expected<Parsed<T>, Error> parse_envelope(std::string_view text, Read read) {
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
  auto canonical = canonical_json(*signed_part);
  if (!canonical) return std::unexpected(canonical.error());
  out.envelope.canonical_signed = std::move(*canonical);
  for (const Value s : signatures->items()) {
    if (s.kind() != Kind::Object) return malformed("signature");
    auto keyid = need_string(s, "keyid");
    auto sig = need_string(s, "sig");
    if (!keyid || !sig) return malformed("signature fields");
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

}  // namespace

std::expected<std::string, Error> canonical_json(Value value) {
  std::string out;
  if (!write_canonical(value, out)) {
    return malformed("not canonical JSON (repeated key or non-integer number)");
  }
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
  return parse_envelope<RootMetadata>(
      text, [](Value s, RootMetadata& root) -> std::expected<void, Error> {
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
      });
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

std::optional<std::string> public_key_identity(const Key& key) {
  const auto material = key_material(key);
  if (!material) return std::nullopt;
  std::expected<std::vector<std::uint8_t>, crypto::CryptoError> canonical =
      std::unexpected(crypto::CryptoError::WrongKeyType);
  std::string_view family;
  switch (family_of(key)) {
    case KeyFamily::Ed25519:
      // Only a canonical point of the prime-order subgroup: its 32 bytes then name one scalar.
      if (crypto::Ed25519PublicKey::from_raw(*material)) canonical = *material;
      family = "ed25519";
      break;
    case KeyFamily::EcdsaP256: {
      auto parsed = crypto::EcdsaP256PublicKey::from_spki_der(*material);
      if (parsed) canonical = parsed->uncompressed_point();
      family = "ecdsa-p256";
      break;
    }
    case KeyFamily::RsaPss: {
      auto parsed = crypto::RsaPssPublicKey::from_spki_der(*material);
      if (parsed) canonical = parsed->modulus();
      family = "rsa";
      break;
    }
    case KeyFamily::Unknown:
      return std::nullopt;
  }
  if (!canonical) return std::nullopt;
  return std::string(family) + ":" + kelvo_support::hex::encode(crypto::sha256(*canonical));
}

bool signature_valid(const Key& key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
  const auto material = key_material(key);
  if (!material) return false;
  switch (family_of(key)) {
    case KeyFamily::Ed25519: {
      auto k = crypto::Ed25519PublicKey::from_raw(*material);
      return k && k->verify(message, signature);
    }
    case KeyFamily::EcdsaP256: {
      auto k = crypto::EcdsaP256PublicKey::from_spki_der(*material);
      return k && k->verify_sha256(message, signature);
    }
    case KeyFamily::RsaPss: {
      auto k = crypto::RsaPssPublicKey::from_spki_der(*material);
      return k && k->verify_sha256(message, signature);
    }
    case KeyFamily::Unknown:
      break;
  }
  return false;
}

bool threshold_met(const Envelope& envelope, const std::map<std::string, Key>& keys,
                   const RoleKeys& role) {
  std::set<std::string> counted;
  const auto message = crypto::bytes_of(envelope.canonical_signed);
  for (const std::string& keyid : role.keyids) {
    const auto key = keys.find(keyid);
    if (key == keys.end() || !key->second.identity || counted.contains(*key->second.identity)) {
      continue;
    }
    for (const Signature& s : envelope.signatures) {
      if (s.keyid == keyid && signature_valid(key->second, message, s.bytes)) {
        counted.insert(*key->second.identity);
        break;
      }
    }
  }
  return counted.size() >= role.threshold;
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
