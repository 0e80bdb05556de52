#include "tuf/keys.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"

namespace kelvo_tuf {
namespace {

namespace crypto = kelvo_support::crypto;
using Bytes = std::vector<std::uint8_t>;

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

std::optional<Bytes> pem_body(std::string_view pem) {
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

// The public key's bytes however the document spelled them (PEM or hex, any type alias): the
// raw 32 bytes of an Ed25519 key, the SubjectPublicKeyInfo of the others.
std::optional<Bytes> key_material(const Key& key, KeyFamily family) {
  const bool pem = key.public_value.starts_with("-----BEGIN");
  auto der = pem ? pem_body(key.public_value) : kelvo_support::hex::decode(key.public_value);
  if (!der || family != KeyFamily::Ed25519 || !pem) return der;
  // The key's 32 bytes close its fixed 12-byte SubjectPublicKeyInfo header.
  static constexpr std::uint8_t kHeader[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  if (der->size() != 44 || !std::equal(std::begin(kHeader), std::end(kHeader), der->begin())) {
    return std::nullopt;
  }
  der->erase(der->begin(), der->begin() + 12);
  return der;
}

std::string named(std::string_view family, std::span<const std::uint8_t> signer) {
  return std::string(family) + ":" + kelvo_support::hex::encode(crypto::sha256(signer));
}

// The longest DER ECDSA-Sig-Value over P-256: two 33-byte integers under their headers.
constexpr std::size_t kLongestEcdsaSignature = 72;
constexpr std::size_t kShortestEcdsaSignature = 8;

}  // namespace

using Verifier =
    std::variant<crypto::Ed25519PublicKey, crypto::EcdsaP256PublicKey, crypto::RsaPssPublicKey>;
// A key as a first signature meets it, its checks still to run; ECDSA points are checked as they
// are read, which costs no more than one verification.
using Unchecked = std::variant<std::monostate, crypto::Ed25519UncheckedKey,
                               crypto::EcdsaP256PublicKey, crypto::RsaPssUncheckedKey>;

namespace {

// The work of the families that take no exponent of the key's choosing, in the units of RSA's
// (crypto::BitWork), as measured beside it: an Ed25519 verification and the check of its point,
// an ECDSA point's reading and check, and an ECDSA verification of a digest.
constexpr crypto::BitWork kEd25519MatchWork = crypto::BitWork{1} << 28;
constexpr crypto::BitWork kEd25519CheckWork = crypto::BitWork{1} << 33;
constexpr crypto::BitWork kEcdsaReadWork = crypto::BitWork{1} << 30;
constexpr crypto::BitWork kEcdsaVerifyWork = crypto::BitWork{1} << 28;
// SHA-256 or SHA-512 of one byte, about 2 ns: a verification over megabytes costs far more in
// hashing than in its arithmetic.
constexpr crypto::BitWork kHashWorkPerByte = crypto::BitWork{1} << 13;
// What an Ed25519 verification hashes beside the signed bytes: R and the key.
constexpr std::size_t kEd25519HashedPrefix = 64;

crypto::BitWork hash_work(std::size_t bytes) {
  return static_cast<crypto::BitWork>(bytes) * kHashWorkPerByte;
}

}  // namespace

const crypto::Sha256Digest& SignedBytes::sha256() {
  if (!sha256_) sha256_ = crypto::sha256(bytes_);
  return *sha256_;
}

// Who signs for a key and the key ready to verify with, learnt in three steps. The first reads
// the key's bytes and costs little; the second takes the key as far as a verification needs
// (an ECDSA point is checked here); the third, once a signature verifies under it, runs the
// checks that tell whether anyone must hold a private key for it, which take milliseconds for
// Ed25519 keys and for RSA ones up to a second.
struct KeyChecks::Entry {
  KeyFamily family = KeyFamily::Unknown;
  Bytes material;
  std::optional<std::string> name;
  // The sizes a signature by the key can have.
  std::size_t shortest_signature = 0;
  std::size_t longest_signature = 0;
  // One verification's work beside the hashing of what it covers.
  crypto::BitWork verify_arithmetic = 0;
  bool read = false;
  Unchecked unchecked;
  bool checked = false;
  std::optional<Verifier> verifier;

  // `material` as key_material read it; empty when it could not be read.
  Entry(KeyFamily key_family, Bytes key_bytes)
      : family(key_family), material(std::move(key_bytes)) {
    switch (family) {
      case KeyFamily::Ed25519:
        if (material.size() != 32) return;
        name = named("ed25519", material);
        shortest_signature = longest_signature = 64;
        verify_arithmetic = kEd25519MatchWork;
        return;
      case KeyFamily::EcdsaP256:
        if (auto point = crypto::p256_spki_point(material)) {
          name = named("ecdsa-p256", *point);
          shortest_signature = kShortestEcdsaSignature;
          longest_signature = kLongestEcdsaSignature;
          verify_arithmetic = kEcdsaVerifyWork;
        }
        return;
      case KeyFamily::RsaPss:
        if (auto numbers = crypto::rsa_spki_numbers(material)) {
          name = named("rsa", numbers->modulus);
          shortest_signature = longest_signature = numbers->modulus.size();
          verify_arithmetic =
              crypto::rsa_match_work(numbers->modulus.size() * 8, numbers->exponent_bits);
        }
        return;
      case KeyFamily::Unknown:
        return;
    }
  }

  // What reading the key for its first verification costs.
  crypto::BitWork read_work() const { return family == KeyFamily::EcdsaP256 ? kEcdsaReadWork : 0; }

  // Whether the key verifies over the SHA-256 of the signed bytes rather than over the bytes.
  bool over_digest() const { return family == KeyFamily::EcdsaP256 || family == KeyFamily::RsaPss; }

  // What one verification over `message` costs, with the hashing it does: an Ed25519 one hashes
  // the bytes, the others take their digest unless one was taken before them.
  crypto::BitWork verify_work(const SignedBytes& message) const {
    const std::size_t size = message.bytes().size();
    if (!over_digest()) return verify_arithmetic + hash_work(kEd25519HashedPrefix + size);
    return verify_arithmetic + (message.hashed() ? 0 : hash_work(size));
  }

  // The second step, once; leaves `unchecked` empty when the key cannot be verified with.
  void read_key() {
    if (read) return;
    read = true;
    switch (family) {
      case KeyFamily::Ed25519:
        if (auto k = crypto::Ed25519UncheckedKey::from_raw(material)) {
          unchecked.emplace<crypto::Ed25519UncheckedKey>(std::move(*k));
        }
        break;
      case KeyFamily::EcdsaP256:
        if (auto k = crypto::EcdsaP256PublicKey::from_spki_der(material)) {
          unchecked.emplace<crypto::EcdsaP256PublicKey>(std::move(*k));
        }
        break;
      case KeyFamily::RsaPss:
        if (auto k = crypto::RsaPssUncheckedKey::from_spki_der(material)) {
          unchecked.emplace<crypto::RsaPssUncheckedKey>(std::move(*k));
        }
        break;
      case KeyFamily::Unknown:
        break;
    }
  }

  // What the read key's checks cost unless run already.
  crypto::BitWork check_work(const crypto::RsaModulusChecks& moduli) const {
    return std::visit(
        [&moduli](const auto& k) -> crypto::BitWork {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, crypto::Ed25519UncheckedKey>) return kEd25519CheckWork;
          if constexpr (std::is_same_v<K, crypto::RsaPssUncheckedKey>) return k.check_work(moduli);
          return 0;
        },
        unchecked);
  }

  // Whether `signature` verifies under the read key, before its checks.
  bool matches(SignedBytes& message, std::span<const std::uint8_t> signature) const {
    return std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, crypto::Ed25519UncheckedKey>) {
            return k.matches(message.bytes(), signature);
          } else if constexpr (std::is_same_v<K, crypto::EcdsaP256PublicKey>) {
            return k.verify_sha256_digest(message.sha256(), signature);
          } else if constexpr (std::is_same_v<K, crypto::RsaPssUncheckedKey>) {
            return k.matches_sha256_digest(message.sha256(), signature);
          } else {
            return false;
          }
        },
        unchecked);
  }

  // The third step, once: none when no one need hold a private key to sign for the key.
  const std::optional<Verifier>& check(crypto::RsaModulusChecks& moduli) {
    if (checked) return verifier;
    read_key();
    checked = true;
    Unchecked key = std::exchange(unchecked, std::monostate{});
    std::visit(
        [&](auto&& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, crypto::Ed25519UncheckedKey>) {
            if (auto sound = std::move(k).checked()) verifier.emplace(std::move(*sound));
          } else if constexpr (std::is_same_v<K, crypto::EcdsaP256PublicKey>) {
            verifier.emplace(std::move(k));
          } else if constexpr (std::is_same_v<K, crypto::RsaPssUncheckedKey>) {
            if (auto sound = std::move(k).checked(moduli)) verifier.emplace(std::move(*sound));
          }
        },
        std::move(key));
    return verifier;
  }

  // One verification under the checked key.
  bool verify(SignedBytes& message, std::span<const std::uint8_t> signature) const {
    return std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, crypto::Ed25519PublicKey>) {
            return k.verify(message.bytes(), signature);
          } else {
            return k.verify_sha256_digest(message.sha256(), signature);
          }
        },
        *verifier);
  }
};

namespace {

std::pair<KeyFamily, Bytes> public_bytes(const Key& key) {
  const KeyFamily family = family_of(key);
  if (family == KeyFamily::Unknown) return {family, {}};
  return {family, key_material(key, family).value_or(Bytes{})};
}

}  // namespace

struct KeyChecks::Learnt {
  std::map<std::pair<KeyFamily, Bytes>, std::unique_ptr<Entry>> by_key;
  std::map<std::string, Entry*, std::less<>> by_id;
  crypto::RsaModulusChecks rsa_moduli;
  std::uint64_t spent = 0;
  std::uint64_t wasted = 0;
  std::size_t verifications = 0;
  bool exhausted = false;
};

std::optional<std::string> public_key_identity(const Key& key) {
  auto [family, material] = public_bytes(key);
  KeyChecks::Entry entry(family, std::move(material));
  crypto::RsaModulusChecks moduli;
  if (!entry.name || !entry.check(moduli)) return std::nullopt;
  return entry.name;
}

KeyChecks::KeyChecks(const std::atomic<bool>* abandon, std::uint64_t waste_bound)
    : abandon_(abandon), waste_bound_(waste_bound), learnt_(std::make_unique<Learnt>()) {}
KeyChecks::KeyChecks(KeyChecks&&) noexcept = default;
KeyChecks& KeyChecks::operator=(KeyChecks&&) noexcept = default;
KeyChecks::~KeyChecks() = default;

KeyChecks::Entry& KeyChecks::entry(const std::string& keyid, const Key& key) {
  if (const auto known = learnt_->by_id.find(keyid); known != learnt_->by_id.end()) {
    return *known->second;
  }
  auto [slot, fresh] = learnt_->by_key.try_emplace(public_bytes(key));
  if (fresh) slot->second = std::make_unique<Entry>(slot->first.first, slot->first.second);
  learnt_->by_id.emplace(keyid, slot->second.get());
  return *slot->second;
}

bool KeyChecks::may_waste(std::uint64_t work) {
  if (learnt_->exhausted || work > waste_bound_ - learnt_->wasted) {
    learnt_->exhausted = true;
    return false;
  }
  return true;
}

bool KeyChecks::wasted(std::uint64_t work) {
  learnt_->wasted += work;
  if (learnt_->wasted > waste_bound_) learnt_->exhausted = true;
  return false;
}

std::optional<std::string> KeyChecks::signer_name(const std::string& keyid, const Key& key) {
  return entry(keyid, key).name;
}

bool KeyChecks::verifies(const std::string& keyid, const Key& key, SignedBytes& message,
                         std::span<const std::uint8_t> signature) {
  Entry& e = entry(keyid, key);
  if (!e.name || signature.size() < e.shortest_signature ||
      signature.size() > e.longest_signature || abandoned() || (e.checked && !e.verifier)) {
    return false;
  }
  // Until it verifies, and the key's checks pass, the attempt may come to nothing: its
  // verification, with the hashing it does, is made only while that fits in the bound. A key's
  // checks run once it matched, and then once a load, whatever is left of the bound, so that no
  // signer that counts is refused; checks that fail may pass the bound by themselves.
  const crypto::BitWork read = e.read ? 0 : e.read_work();
  const crypto::BitWork verify = e.verify_work(message);
  if (!may_waste(read + verify)) return false;
  if (!e.read) {
    learnt_->spent += read;
    e.read_key();
    if (std::holds_alternative<std::monostate>(e.unchecked)) {
      e.checked = true;  // unreadable: verifies nothing
      return wasted(read);
    }
  }
  learnt_->spent += verify;
  ++learnt_->verifications;
  if (e.checked) return e.verify(message, signature) || wasted(verify);
  if (!e.matches(message, signature)) return wasted(read + verify);
  const crypto::BitWork check = e.check_work(learnt_->rsa_moduli);
  learnt_->spent += check;
  return e.check(learnt_->rsa_moduli).has_value() || wasted(read + verify + check);
}

bool KeyChecks::abandoned() const { return abandon_ != nullptr && abandon_->load(); }

std::size_t KeyChecks::keys_checked() const {
  return static_cast<std::size_t>(
      std::count_if(learnt_->by_key.begin(), learnt_->by_key.end(),
                    [](const auto& key) { return key.second->checked; }));
}

std::size_t KeyChecks::rsa_moduli_checked() const { return learnt_->rsa_moduli.checked(); }

bool KeyChecks::exhausted() const { return learnt_->exhausted; }

std::size_t KeyChecks::verifications() const { return learnt_->verifications; }

std::uint64_t KeyChecks::work_spent() const { return learnt_->spent; }

std::uint64_t KeyChecks::work_wasted() const { return learnt_->wasted; }

}  // namespace kelvo_tuf
