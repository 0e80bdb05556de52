// The client against repositories built by the Node fixture: good lanes, and each attack of the
// update framework's threat list refused with the error a caller can tell apart.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.hpp"
#include "support/fixture.hpp"
#include "support/held_lock.hpp"
#include "support/hex.hpp"
#include "support/hex_bytes.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "tuf/datastore.hpp"
#include "unit/tuf/test_keys.hpp"
#include "unit/tuf/tuf_test_support.hpp"

namespace kelvo_tuf {
namespace {

using testing::Lane;

// What one step must yield: the target's bytes, no such target, or an error.
struct Outcome {
  enum class Is { Bytes, Missing, Failure } is = Is::Bytes;
  std::string bytes;
  ErrorKind kind = ErrorKind::Other;
  std::string role;  // Expired, OlderVersion
  std::uint64_t trusted = 0;
  std::uint64_t offered = 0;
  std::string message_part;  // Other
};

Outcome bytes(std::string b) {
  Outcome o;
  o.bytes = std::move(b);
  return o;
}
Outcome missing() {
  Outcome o;
  o.is = Outcome::Is::Missing;
  return o;
}
Outcome failure(ErrorKind kind) {
  Outcome o;
  o.is = Outcome::Is::Failure;
  o.kind = kind;
  return o;
}
Outcome expired(std::string role) {
  Outcome o = failure(ErrorKind::Expired);
  o.role = std::move(role);
  return o;
}
Outcome older(std::string role, std::uint64_t trusted, std::uint64_t offered) {
  Outcome o = failure(ErrorKind::OlderVersion);
  o.role = std::move(role);
  o.trusted = trusted;
  o.offered = offered;
  return o;
}
Outcome refused(std::string part) {
  Outcome o = failure(ErrorKind::Other);
  o.message_part = std::move(part);
  return o;
}

struct Step {
  int state;
  std::string target;
  Outcome expect;
};

struct Case {
  std::string name;
  std::string scenario;
  std::vector<Step> steps;
};

std::string describe(const std::expected<std::optional<std::string>, Error>& got) {
  if (!got) return "error: " + got.error().to_string();
  if (!*got) return "missing";
  return "bytes: " + **got;
}

std::expected<std::optional<std::string>, Error> run_step(Lane& lane, const Step& step) {
  if (auto loaded = lane.load(step.state); !loaded) return std::unexpected(loaded.error());
  auto found = lane.client().find_target(step.target);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  auto read = lane.client().read_target(**found);
  if (!read) return std::unexpected(read.error());
  return std::optional<std::string>(std::move(*read));
}

void check(const Outcome& want, const std::expected<std::optional<std::string>, Error>& got) {
  switch (want.is) {
    case Outcome::Is::Bytes:
      ASSERT_TRUE(got && *got) << describe(got);
      EXPECT_EQ(**got, want.bytes);
      return;
    case Outcome::Is::Missing:
      ASSERT_TRUE(got && !*got) << describe(got);
      return;
    case Outcome::Is::Failure:
      ASSERT_FALSE(got) << describe(got);
      EXPECT_EQ(got.error().kind, want.kind) << got.error().to_string();
      if (want.kind == ErrorKind::Expired || want.kind == ErrorKind::OlderVersion) {
        EXPECT_EQ(got.error().role, want.role);
      }
      if (want.kind == ErrorKind::OlderVersion) {
        EXPECT_EQ(got.error().trusted_version, want.trusted);
        EXPECT_EQ(got.error().offered_version, want.offered);
      }
      if (want.kind == ErrorKind::Other) {
        EXPECT_NE(got.error().message.find(want.message_part), std::string::npos)
            << got.error().message;
      }
      return;
  }
}

const std::string kSigs = "signature threshold not met";
const std::string kTooLarge = "download exceeds its limit";
const std::string kForgedId = "malformed metadata: key id is not the hash of its key";
const std::string kSignsTwice = "malformed metadata: a key id signs more than once";

std::vector<Case> cases() {
  return {
      {"three key types and escaped names",
       "basic",
       {{0, "a.txt", bytes("alpha")},
        {0, "dir/b c.txt", bytes("bravo")},
        {1, "a.txt", bytes("alpha two")},
        {1, "nothing.txt", missing()}}},
      {"plain names", "plain_names", {{0, "pkg/tool.bin", bytes("tool bytes")}}},
      {"timestamp rollback",
       "rollback",
       {{1, "a.txt", bytes("alpha")}, {0, "a.txt", older("timestamp", 2, 1)}}},
      {"snapshot rollback",
       "rollback",
       {{1, "a.txt", bytes("alpha")}, {2, "a.txt", older("snapshot", 2, 1)}}},
      {"targets rollback",
       "rollback",
       {{1, "a.txt", bytes("alpha")}, {3, "a.txt", older("targets", 2, 1)}}},
      {"root that skips a version",
       "root_not_next",
       {{0, "a.txt", bytes("alpha")}, {1, "a.txt", refused("version differs")}}},
      {"root replayed as the next",
       "root_not_next",
       {{0, "a.txt", bytes("alpha")}, {2, "a.txt", older("root", 1, 1)}}},
      {"root rotations one by one",
       "rotation",
       {{0, "a.txt", bytes("alpha")}, {1, "a.txt", bytes("alpha")}, {2, "a.txt", bytes("alpha")}}},
      {"root rotations in one load", "rotation", {{2, "a.txt", bytes("alpha")}}},
      {"new root without the old root's keys",
       "root_bad_signers",
       {{0, "a.txt", bytes("alpha")}, {1, "a.txt", refused(kSigs)}}},
      {"new root without its own keys", "root_bad_signers", {{2, "a.txt", refused(kSigs)}}},
      {"frozen timestamp",
       "freeze",
       {{0, "a.txt", bytes("alpha")}, {1, "a.txt", expired("timestamp")}}},
      {"frozen snapshot", "freeze", {{2, "a.txt", expired("snapshot")}}},
      {"frozen targets", "freeze", {{3, "a.txt", expired("targets")}}},
      {"frozen root", "freeze", {{4, "a.txt", expired("root")}}},
      {"old targets under a new name", "mix_and_match", {{2, "a.txt", refused("version")}}},
      {"old snapshot under a new name", "mix_and_match", {{3, "a.txt", refused("hashes differ")}}},
      {"endless timestamp", "endless", {{1, "a.txt", refused(kTooLarge)}}},
      {"endless root", "endless", {{2, "a.txt", refused(kTooLarge)}}},
      {"snapshot past its signed length", "endless", {{3, "a.txt", refused(kTooLarge)}}},
      {"target past its signed length", "endless", {{4, "a.txt", refused(kTooLarge)}}},
      {"target bytes changed",
       "arbitrary",
       {{0, "a.txt", bytes("alpha")}, {1, "a.txt", refused("hashes differ")}}},
      {"targets signed by a stranger", "arbitrary", {{2, "a.txt", refused(kSigs)}}},
      {"fast-forward, then recovery by timestamp key rotation",
       "fast_forward",
       {{0, "a.txt", bytes("alpha")},
        {1, "a.txt", bytes("alpha")},
        {2, "a.txt", older("timestamp", 1000, 2)},
        {3, "a.txt", bytes("alpha")}}},
      {"recovery by adding a timestamp key",
       "fast_forward_added_key",
       {{0, "a.txt", bytes("alpha")}, {1, "a.txt", bytes("alpha")}, {2, "a.txt", bytes("alpha")}}},
      {"threshold met", "threshold", {{0, "a.txt", bytes("alpha")}}},
      {"threshold one short", "threshold", {{1, "a.txt", refused(kSigs)}}},
      {"one key's signature twice", "threshold", {{2, "a.txt", refused(kSignsTwice)}}},
      {"one key under two ids", "key_alias", {{0, "a.txt", refused(kSigs)}}},
      {"new root lists a key under an id not its hash",
       "key_id_mismatch",
       {{0, "a.txt", bytes("alpha")}, {1, "a.txt", refused(kForgedId)}}},
      {"delegation key under an id not its hash",
       "key_id_mismatch",
       {{2, "d/x", refused(kForgedId)}}},
      {"snapshot signed longer than its bound",
       "oversized",
       {{0, "a.txt", bytes("alpha")},
        {1, "a.txt", refused(kTooLarge)},
        {5, "a.txt", bytes("alpha")}}},
      {"true snapshot longer than its bound",
       "oversized",
       {{0, "a.txt", bytes("alpha")},
        {2, "a.txt", refused(kTooLarge)},
        {5, "a.txt", bytes("alpha")}}},
      {"targets signed longer than its bound", "oversized", {{3, "a.txt", refused(kTooLarge)}}},
      {"delegated role signed longer than its bound",
       "oversized",
       {{4, "d/x", refused(kTooLarge)}, {4, "a.txt", bytes("alpha")}, {5, "d/x", bytes("from D")}}},
      {"pre-order: the first delegation's child wins",
       "delegations",
       {{0, "dir/x1", bytes("from A1")}, {0, "top.txt", bytes("top")}}},
      {"terminating role ends the search",
       "delegations",
       {{0, "dir/b", bytes("from B")}, {0, "dir/c", missing()}, {0, "dir/t1", missing()}}},
      {"wildcards never cross a slash", "delegations", {{0, "dir/sub/z", missing()}}},
      {"paths are checked along the chain", "delegations", {{0, "other/q", missing()}}},
      {"hash prefix delegation", "delegations", {{0, "h/one", bytes("from H")}}},
      {"delegated threshold",
       "delegations",
       {{0, "two/t", refused(kSigs)}, {1, "two/t", bytes("from T2")}}},
      {"expired delegated role on the way",
       "delegations",
       {{1, "dir/x1", bytes("from A1")}, {1, "dir/b", expired("delegated-targets")}}},
  };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Attacks : public ::testing::TestWithParam<Case> {};

TEST_P(Attacks, EachStepYieldsItsOutcome) {
  Lane lane(GetParam().scenario);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = GetParam().steps[i];
    check(step.expect, run_step(lane, step));
  }
}

INSTANTIATE_TEST_SUITE_P(Repositories, Attacks, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) {
                           std::string name;
                           for (char c : param_info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// Whether libcrypto alone, with no check of the key's own, finds `signature` good for `key`.
bool libcrypto_verifies(const Key& key, std::string_view message,
                        const std::vector<std::uint8_t>& signature) {
  std::vector<std::uint8_t> der;
  if (key.public_value.starts_with("-----BEGIN")) {
    std::string body;
    const std::string_view pem = key.public_value;
    const std::size_t begin = pem.find('\n');
    const std::size_t end = pem.find("-----END");
    for (const char c : pem.substr(begin, end - begin)) {
      if (c != '\n' && c != '\r') body.push_back(c);
    }
    der = kelvo_support::base64::decode_standard(body).value();
  } else {
    der = kelvo_support::hex::decode(key.public_value).value();
  }
  const bool ed25519 = key.type == "ed25519";
  EVP_PKEY* parsed = nullptr;
  if (ed25519 && der.size() == 32) {
    parsed = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, der.data(), der.size());
  } else {
    const unsigned char* cursor = der.data();
    parsed = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  }
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(parsed, EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  EVP_PKEY_CTX* settings = nullptr;
  if (!owned || EVP_DigestVerifyInit(context.get(), &settings, ed25519 ? nullptr : EVP_sha256(),
                                     nullptr, owned.get()) != 1) {
    return false;
  }
  if (key.type == "rsa" &&
      (EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(settings, RSA_PSS_SALTLEN_AUTO) != 1)) {
    return false;
  }
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Every signature of a root role's key on the roots in `metadata` verifies under that key with
// libcrypto alone: what a forged listing signs is a real signature for its key, so the client's
// refusal of it is the key's and not the signature's. How many were checked.
int expect_root_signatures_verify(const std::filesystem::path& metadata) {
  int checked = 0;
  for (int version = 1;
       std::filesystem::exists(metadata / (std::to_string(version) + ".root.json")); ++version) {
    auto root = parse_root(testing::read_file(metadata / (std::to_string(version) + ".root.json")));
    if (!root) {
      ADD_FAILURE() << root.error().to_string();
      return checked;
    }
    const auto& listed = root->signed_part.roles.at("root").keyids;
    for (const Signature& signature : root->envelope.signatures) {
      if (std::find(listed.begin(), listed.end(), signature.keyid) == listed.end()) continue;
      EXPECT_TRUE(libcrypto_verifies(root->signed_part.keys.at(signature.keyid),
                                     root->envelope.canonical_signed, signature.bytes))
          << "root " << version << ", key " << signature.keyid;
      ++checked;
    }
  }
  return checked;
}

struct Rotation {
  std::vector<testing::Listed> keys;
  std::uint64_t threshold;
};

const std::vector<std::string> kAllRoles = {"root", "timestamp", "snapshot", "targets", "D"};
const std::vector<std::string> kTopRoles = {"root", "timestamp", "snapshot", "targets"};

// Keys a role lists, under a threshold, and whether a client must find it met. A forged listing's
// signatures are made without the private key a real key needs (forge.js).
struct Listing {
  std::string what;
  std::vector<testing::Listed> keys;
  std::uint64_t threshold;
  bool met;
  std::vector<Rotation> rotations = {};
  std::vector<std::string> roles = kAllRoles;
  bool forged = false;
};

// The repositories of a spec's list (keyed.js), built by the fixture in `work`.
std::filesystem::path keyed_spec(const std::string& repositories, const testing::ScratchDir& work) {
  const auto repos = work.path() / "repos";
  std::ofstream(work.path() / "spec.json") << R"({"repositories":[)" + repositories + "]}";
  const std::string node = KELVO_NODE;
  const std::string fixture = KELVO_TUF_FIXTURE;
  EXPECT_EQ(std::system((node + " " + fixture + "/keyed.js " +
                         (work.path() / "spec.json").string() + " " + repos.string())
                            .c_str()),
            0);
  return repos;
}

// One repository for each listing and role, "listing<i>-<role>", built by the fixture in `work`.
std::filesystem::path keyed_repositories(const std::vector<Listing>& listings,
                                         const testing::ScratchDir& work) {
  std::string spec;
  for (std::size_t i = 0; i < listings.size(); ++i) {
    std::string rotations = "[";
    for (const Rotation& rotation : listings[i].rotations) {
      rotations += std::string(rotations.size() == 1 ? "" : ",") + R"({"threshold":)" +
                   std::to_string(rotation.threshold) + R"(,"keys":)" +
                   testing::spec_keys(rotation.keys) + "}";
    }
    rotations += "]";
    for (const std::string& role : listings[i].roles) {
      spec += std::string(spec.empty() ? "" : ",") + R"({"name":"listing)" + std::to_string(i) +
              "-" + role + R"(","role":")" + role + R"(","threshold":)" +
              std::to_string(listings[i].threshold) + R"(,"keys":)" +
              testing::spec_keys(listings[i].keys) + R"(,"rotations":)" + rotations + "}";
    }
  }
  return keyed_spec(spec, work);
}

// Loads every repository of the listings and checks its outcome: "from D" read through every
// role when the listing must be met, else the signature count refused at the role (at the root,
// for a rotation). How many loaded.
int expect_listings(const std::vector<Listing>& listings, const std::filesystem::path& repos) {
  int loaded = 0;
  for (std::size_t i = 0; i < listings.size(); ++i) {
    if (listings[i].forged) {
      SCOPED_TRACE(listings[i].what + ": its signatures under libcrypto alone");
      EXPECT_GT(expect_root_signatures_verify(repos / ("listing" + std::to_string(i) + "-root") /
                                              "0" / "metadata"),
                0);
    }
    for (const std::string& role : listings[i].roles) {
      SCOPED_TRACE(listings[i].what + " for " + role);
      Lane lane("listing" + std::to_string(i) + "-" + role, repos);
      const auto got = lane.fetch_target(0, "d/x");
      if (listings[i].met) {
        EXPECT_EQ(got.value_or(got ? "" : got.error().to_string()), "from D");
        loaded += got.has_value() ? 1 : 0;
      } else {
        const std::string refused = listings[i].rotations.empty() ? role : "root";
        EXPECT_EQ(got ? "read " + *got : got.error().message, kSigs + ": " + refused);
      }
    }
  }
  return loaded;
}

// Every role in turn lists keys the test made, each listing signed for by its signer, under a
// threshold: a threshold of 2 is met only by two different signers, and only by keys someone
// must hold the private key of. One signer stands behind two spellings of one point, behind one
// RSA modulus under two exponents, or behind an Ed25519 key A and A + T for T of order 8; anyone
// signs for RSA keys of exponent 1 and for the Ed25519 neutral point in either spelling. Each
// forged listing's signatures verify under its key with libcrypto, so a refusal is the count and
// not a key that fails to verify. Top-level roles also rotate through further root versions.
TEST(Client, ThresholdsCountSignersNotTheirListings) {
  const testing::RsaModulus rsa;
  const testing::RsaModulus other_rsa;
  const testing::EcdsaKey ecdsa;
  const testing::EcdsaKey other_ecdsa;
  const testing::Ed25519Key ed;
  const testing::Ed25519Key other_ed;
  const testing::Ed25519Key third_ed;
  // The secret keys of RFC 8032's first two tests.
  const testing::Ed25519Key rfc_first(
      kelvo_test::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const testing::Ed25519Key rfc_second(
      kelvo_test::unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  const testing::Der rsa_f4 = rsa.spki(65537);
  const testing::Der rsa_f4_lambda = rsa.spki(65537, true);
  const testing::Der rsa_3 = rsa.spki(3);
  const std::vector<Listing> listings = {
      {"(n, e) and (n, e + lambda(n)), one signature copied",
       {rsa.listed(rsa_f4, 65537, true), rsa.listed(rsa_f4_lambda, 65537, true)},
       2,
       false},
      {"(n, 65537) and (n, 3)",
       {rsa.listed(rsa_f4, 65537, true), rsa.listed(rsa_3, 3, true)},
       2,
       false},
      {"one point uncompressed and compressed",
       {ecdsa.listed(ecdsa.spki, true), ecdsa.listed(ecdsa.with_point(0x02))},
       2,
       false},
      {"one Ed25519 key in hex and in PEM", {ed.listed(), ed.listed(true)}, 2, false},
      {"A and A + T", {ed.listed(), ed.plus_torsion()}, 2, false, {}, kAllRoles, true},
      {"A + T alone", {ed.plus_torsion()}, 1, false, {}, kAllRoles, true},
      {"(n, 1) alone", {rsa.exponent_one()}, 1, false, {}, kAllRoles, true},
      {"(n, 1) beside another RSA key",
       {other_rsa.listed(other_rsa.spki(65537)), rsa.exponent_one()},
       2,
       false,
       {},
       kAllRoles,
       true},
      {"the neutral point", {testing::ed25519_neutral(true)}, 1, false, {}, kAllRoles, true},
      {"the neutral point as y = p + 1",
       {testing::ed25519_neutral(false)},
       1,
       false,
       {},
       kAllRoles,
       true},
      {"the neutral point in both spellings",
       {testing::ed25519_neutral(true), testing::ed25519_neutral(false)},
       2,
       false,
       {},
       kAllRoles,
       true},
      {"the neutral point beside an Ed25519 key",
       {testing::ed25519_neutral(true), other_ed.listed()},
       2,
       false,
       {},
       kAllRoles,
       true},
      // The holder of A signs the next root under A and A + T, then rotates to a key of its own.
      {"root rotated to A and A + T, then by their one holder alone",
       {other_ed.listed()},
       1,
       false,
       {{{ed.listed(), ed.plus_torsion()}, 2}, {{third_ed.listed()}, 1}},
       {"root"},
       true},
      {"two RSA keys",
       {rsa.listed(rsa_3, 3, true), other_rsa.listed(other_rsa.spki(3), 3, true)},
       2,
       true},
      {"two ECDSA keys, one compressed",
       {ecdsa.listed(ecdsa.with_point(0x02)), other_ecdsa.listed(other_ecdsa.spki, true)},
       2,
       true},
      {"an RSA and an ECDSA key",
       {rsa.listed(rsa_f4, 65537, true), ecdsa.listed(ecdsa.spki)},
       2,
       true},
      {"(n, e + lambda(n)) alone", {rsa.listed(rsa_f4_lambda, 65537, true)}, 1, true},
      {"(n, 3) alone", {rsa.listed(rsa_3, 3, true)}, 1, true},
      {"compressed point alone", {ecdsa.listed(ecdsa.with_point(0x02))}, 1, true},
      {"two Ed25519 keys", {ed.listed(), other_ed.listed()}, 2, true},
      {"an Ed25519 key in PEM and another in hex", {ed.listed(true), other_ed.listed()}, 2, true},
      {"an Ed25519, an ECDSA and an RSA key",
       {ed.listed(true), ecdsa.listed(ecdsa.with_point(0x02)), rsa.listed(rsa_3, 3)},
       3,
       true},
      {"RFC 8032's first key", {rfc_first.listed()}, 1, true},
      {"RFC 8032's first two keys, one in PEM",
       {rfc_first.listed(), rfc_second.listed(true)},
       2,
       true},
      {"one Ed25519 key in hex and PEM, and another",
       {ed.listed(), ed.listed(true), other_ed.listed()},
       2,
       true},
      {"A beside A + T, the neutral point and (n, 1)",
       {ed.listed(), ed.plus_torsion(), testing::ed25519_neutral(true), rsa.exponent_one()},
       1,
       true,
       {},
       kAllRoles,
       true},
      {"rotated from Ed25519 to RSA and ECDSA, then to the first key in PEM and another",
       {ed.listed()},
       1,
       true,
       {{{rsa.listed(rsa_f4), ecdsa.listed(ecdsa.spki, true)}, 2},
        {{ed.listed(true), rfc_second.listed()}, 2}},
       kTopRoles},
      {"rotated from ECDSA to RFC 8032's first key",
       {other_ecdsa.listed(other_ecdsa.spki)},
       1,
       true,
       {{{rfc_first.listed(true)}, 1}},
       kTopRoles},
  };
  const testing::ScratchDir work;
  const int loaded = expect_listings(listings, keyed_repositories(listings, work));
  std::cout << "legitimate repositories loaded: " << loaded << "\n";
}

// Moduli whose factors anyone finds stand for no signer: beside a key of its own, the holder of
// that one key meets no threshold of 2 for a targets role, nor for the root it would rotate to.
// Each forged signature verifies under its modulus with libcrypto alone (checked on the roots).
TEST(Client, FactorableRsaModuliCountForNoOne) {
  const testing::Ed25519Key holder;
  const testing::Ed25519Key first_root;
  const testing::Ed25519Key next_root;
  const std::pair<const char*, testing::Factorable> moduli[] = {
      {"a prime modulus", testing::Factorable::Prime},
      {"n = p^2", testing::Factorable::Square},
      {"n = p^3", testing::Factorable::Cube},
      {"n = 3q", testing::Factorable::TimesThree},
      {"n = 65521q", testing::Factorable::TimesSmallPrime},
  };
  std::vector<Listing> listings;
  for (const auto& [what, kind] : moduli) {
    const testing::Listed factored = testing::factorable_rsa(kind);
    listings.push_back({std::string(what) + " beside a real key",
                        {holder.listed(), factored},
                        2,
                        false,
                        {},
                        {"targets"}});
    listings.push_back(
        {std::string("root rotated to ") + what + " and a real key, then by its holder",
         {first_root.listed()},
         1,
         false,
         {{{holder.listed(), factored}, 2}, {{next_root.listed()}, 1}},
         {"root"},
         true});
  }
  const testing::ScratchDir work;
  expect_listings(listings, keyed_repositories(listings, work));
}

// A delegating role may list any key. One whose modulus is a 16,384-bit prime (tests/fixtures/
// keys) is refused however many ids and exponents list it, after a single check of its modulus,
// which takes about a second (bench/tuf_key_checks_bench.cpp) where the library's full primality
// test took minutes.
TEST(Client, ADelegatedKeyWithALargePrimeModulusIsRefusedAfterOneCheck) {
  const testing::Ed25519Key holder;
  const std::string prime = kelvo_test::fixture_text("keys/rsa-prime-16384.hex");
  const testing::Listed f4 = testing::prime_rsa(prime, 65537).value();
  const testing::Listed three = testing::prime_rsa(prime, 3).value();
  const std::vector<Listing> listings = {
      {"the prime under two exponents, each in PEM and in hex, beside a real key",
       {holder.listed(), f4, testing::spelled_in_hex(f4), three, testing::spelled_in_hex(three)},
       2,
       false,
       {},
       {"D"}},
  };
  const testing::ScratchDir work;
  Lane lane("listing0-D", keyed_repositories(listings, work));
  const auto started = std::chrono::steady_clock::now();
  const auto got = lane.fetch_target(0, "d/x");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got ? "read " + *got : got.error().message, kSigs + ": D");
  EXPECT_EQ(lane.client().key_checks().rsa_moduli_checked(), 1U);
  std::cout << "refused in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

// A delegating role may list many large keys whose signatures, of the right size, verify under
// none. Under threshold 1 each is tried, at the cost of one verification and not of its
// modulus's checks (bench/tuf_key_checks_bench.cpp: 100 such keys, and 2,500 in a 10 MiB
// document), all of it wasted, while the genuine roles before it waste nothing. Under a bound of
// wasted work a tenth of theirs, the search ends at the bound, which its refusal names.
TEST(Client, ADelegatedRoleOfManyLargeKeysThatDidNotSignIsRefusedWithoutTheirChecks) {
  std::vector<testing::Listed> keys;
  for (auto& unverified : testing::unverified_large_rsa(100)) keys.push_back(unverified.key);
  const std::vector<Listing> listings = {
      {"100 distinct 16,384-bit keys, none of which signed", keys, 1, false, {}, {"D"}},
  };
  const testing::ScratchDir work;
  const auto repos = keyed_repositories(listings, work);

  Lane lane("listing0-D", repos);
  ASSERT_TRUE(lane.load(0));
  EXPECT_EQ(lane.client().key_checks().work_wasted(), 0U);
  const auto found = lane.client().find_target("d/x");
  EXPECT_EQ(found ? "found" : found.error().message, kSigs + ": D");
  const KeyChecks& checks = lane.client().key_checks();
  EXPECT_EQ(checks.rsa_moduli_checked(), 0U);
  EXPECT_GE(checks.verifications(), 100U);
  EXPECT_FALSE(checks.exhausted());
  const std::uint64_t wasted = checks.work_wasted();

  Lane bounded("listing0-D", repos);
  bounded.limits.wasted_key_work = wasted / 10;
  const auto got = bounded.fetch_target(0, "d/x");
  EXPECT_EQ(got ? "read " + *got : got.error().message,
            "signature checks exceed the bound of one load: D");
  EXPECT_TRUE(bounded.client().key_checks().exhausted());
  EXPECT_LE(bounded.client().key_checks().work_wasted(), wasted / 10);
  EXPECT_LT(bounded.client().key_checks().verifications(), 20U);
}

// Repositories a lane may really publish all load: RSA keys of 2,048 and 4,096 bits under both
// usual exponents, keys no one holds listed beside good ones, a rotation from RSA keys to
// Ed25519 ones, and 400 distinct Ed25519 keys that must all sign.
TEST(Client, LegitimateListingsOfEveryKindLoad) {
  const testing::RsaModulus rsa_2048;
  const testing::RsaModulus other_2048;
  const testing::RsaModulus rsa_4096(4096);
  const testing::RsaModulus other_4096(4096);
  const testing::Ed25519Key ed;
  const testing::Ed25519Key other_ed;
  std::vector<testing::Listed> many;
  for (int i = 0; i < 400; ++i) many.push_back(testing::Ed25519Key().listed(i % 2 == 0));
  const std::vector<Listing> listings = {
      {"RSA 2,048 with e = 3 and e = 65537",
       {rsa_2048.listed(rsa_2048.spki(3), 3),
        other_2048.listed(other_2048.spki(65537), 65537, true)},
       2,
       true},
      {"RSA 4,096 with e = 3 and e = 65537",
       {rsa_4096.listed(rsa_4096.spki(3), 3, true), other_4096.listed(other_4096.spki(65537))},
       2,
       true},
      {"keys no one holds beside good ones",
       {testing::ed25519_neutral(true), rsa_2048.exponent_one(),
        testing::factorable_rsa(testing::Factorable::Prime), ed.listed(), other_ed.listed(true)},
       2,
       true,
       {},
       kAllRoles,
       true},
      {"rotated from RSA to Ed25519",
       {rsa_2048.listed(rsa_2048.spki(65537)), other_4096.listed(other_4096.spki(3), 3)},
       2,
       true,
       {{{ed.listed(), other_ed.listed(true)}, 2}},
       kTopRoles},
      {"400 distinct Ed25519 keys at threshold 400", many, 400, true, {}, {"root", "D"}},
  };
  const testing::ScratchDir work;
  const auto repos = keyed_repositories(listings, work);
  std::size_t expected = 0;
  for (const Listing& listing : listings) expected += listing.roles.size();
  EXPECT_EQ(static_cast<std::size_t>(expect_listings(listings, repos)), expected);
}

// Every key of these repositories is an RSA key of 16,384 bits, whose checks take about a second
// each (bench/tuf_key_checks_bench.cpp). A load checks each key once, however many roots, roles
// and rotations list it, and only as many signers as its thresholds ask for: no bound refuses the
// work of signatures that count. The first repository's root, of threshold 3, has its three keys
// replaced at root 2 and again at root 3, and the store holds root 2, as a node that loaded the
// lane then keeps it: the load checks root 1 by its own keys, the stored root 2 by its own, and
// root 3 by root 2's and its own. In the second every role has a key of its own, root 2 replaces
// the top-level ones, and ten delegations of threshold 2 overlap on the nine keys, the last of
// them holding the target, so that the search checks every one of them.
TEST(Client, RepositoriesOfLargeKeysLoadWithEachKeyCheckedOnce) {
  const std::vector<testing::Listed> keys = testing::large_rsa(9);
  auto of = [&keys](std::initializer_list<std::size_t> at) {
    std::vector<testing::Listed> out;
    for (const std::size_t i : at) out.push_back(keys[i]);
    return out;
  };
  const std::string replaced = R"({"name":"root-keys-replaced","role":"root","threshold":3,)" +
                               std::string(R"("keys":)") + testing::spec_keys(of({0, 1, 2})) +
                               R"(,"rotations":[)" + testing::spec_role(3, of({3, 4, 5})) + "," +
                               testing::spec_role(3, of({6, 7, 8})) + "]}";
  std::string delegations;
  for (std::size_t i = 1; i <= 9; ++i) {
    delegations += std::string(i == 1 ? "" : ",") + R"({"name":"D)" + std::to_string(i) +
                   R"(","threshold":2,"keys":)" + testing::spec_keys(of({i - 1, i % 9})) + "}";
  }
  const std::string every_role =
      R"({"name":"every-role","roles":{"root":)" + testing::spec_role(1, of({0})) +
      R"(,"timestamp":)" + testing::spec_role(1, of({1})) + R"(,"snapshot":)" +
      testing::spec_role(1, of({2})) + R"(,"targets":)" + testing::spec_role(1, of({3})) +
      R"(,"D":)" + testing::spec_role(2, of({4, 5})) + R"(},"rotations":[{"roles":{"root":)" +
      testing::spec_role(1, of({5})) + R"(,"timestamp":)" + testing::spec_role(1, of({6})) +
      R"(,"snapshot":)" + testing::spec_role(1, of({7})) + R"(,"targets":)" +
      testing::spec_role(1, of({8})) + R"(}}],"delegations":[)" + delegations + "]}";
  const testing::ScratchDir work;
  const auto repos = keyed_spec(replaced + "," + every_role, work);
  struct Row {
    const char* what;
    const char* repository;
    int stored_root;  // 0 for none
    std::uint64_t root;
  };
  const Row rows[] = {
      {"root keys replaced at roots 2 and 3, root 2 stored", "root-keys-replaced", 2, 3},
      {"every role's key, replaced at root 2, ten overlapping delegations", "every-role", 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Lane lane(row.repository, repos);
    if (row.stored_root != 0) {
      const auto stored = lane.store.path() / "root.json";
      std::ofstream(stored, std::ios::binary)
          << testing::read_file(repos / row.repository / "0" / "metadata" /
                                (std::to_string(row.stored_root) + ".root.json"));
      ::chmod(stored.c_str(), 0600);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto got = lane.fetch_target(0, "d/x");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.value_or(got ? "" : got.error().to_string()), "from D");
    const KeyChecks& checks = lane.client().key_checks();
    EXPECT_EQ(lane.client().versions().root, row.root);
    EXPECT_EQ(checks.rsa_moduli_checked(), keys.size());
    EXPECT_EQ(checks.work_wasted(), 0U);
    std::cout << row.what << ": loaded in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }
}

// A delegated role whose signatures all come to nothing is refused once they have wasted the
// bound of one load, however many keys it lists and however long its signed part: each Ed25519
// verification hashes the whole signed part, and is counted with what it hashes. 3,000 keys over
// 4 MiB would cost a client that counts only the keys' arithmetic half a minute.
TEST(Client, SignaturesThatComeToNothingOverALongSignedPartEndAtTheBound) {
  const testing::ScratchDir work;
  std::vector<testing::Listed> keys;
  for (auto& unverified : testing::unverified_ed25519(3000)) keys.push_back(unverified.key);
  const auto repos = keyed_spec(R"({"name":"long","role":"D","threshold":1,"padding":4194304,)" +
                                    std::string(R"("keys":)") + testing::spec_keys(keys) + "}",
                                work);
  Lane lane("long", repos);
  const auto started = std::chrono::steady_clock::now();
  const auto got = lane.fetch_target(0, "d/x");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got ? "read " + *got : got.error().message,
            "signature checks exceed the bound of one load: D");
  const KeyChecks& checks = lane.client().key_checks();
  EXPECT_TRUE(checks.exhausted());
  EXPECT_LE(checks.work_wasted(), kWastedKeyWorkOfOneLoad);
  EXPECT_GT(checks.verifications(), 10U);
  EXPECT_LT(checks.verifications(), 1000U);
  std::cout << "refused after " << checks.verifications() << " verifications in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST(Client, ConsistentNamesAndEscapingReachTheServer) {
  Lane lane("basic");
  ASSERT_TRUE(lane.load(0));
  auto found = lane.client().find_target("dir/b c.txt");
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE(lane.client().read_target(**found));
  const std::string last = lane.fetcher.urls.back();
  EXPECT_TRUE(last.starts_with(std::string(testing::kTargetsUrl) + "dir/"));
  EXPECT_TRUE(last.ends_with(".b%20c.txt")) << last;
  EXPECT_EQ(last.size(), testing::kTargetsUrl.size() + 4 + 64 + 10);
  EXPECT_EQ((*found)->custom_json, "{}");
  auto custom = lane.client().find_target("a.txt");
  ASSERT_TRUE(custom && *custom);
  EXPECT_EQ((*custom)->custom_json, R"({"kind":"doc","n":[1,2]})");
  EXPECT_EQ((*custom)->length, 5u);
  const Versions v = lane.client().versions();
  EXPECT_EQ(v.root, 1u);
  EXPECT_EQ(v.timestamp, 1u);
  EXPECT_EQ(v.snapshot, 1u);
  EXPECT_EQ(v.targets, 1u);
}

TEST(Client, OversizedDownloadsAreCutAtTheirLimit) {
  Lane lane("endless");
  ASSERT_FALSE(lane.load(1));
  EXPECT_LE(lane.fetcher.largest_read, lane.limits.timestamp_bytes + 4096);
  Lane tight("basic");
  tight.limits.timestamp_bytes = 100;
  auto loaded = tight.load(0);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find(kTooLarge), std::string::npos);
}

TEST(Client, SignedLengthsPastTheBoundAreRefusedUnreadAndNothingIsStored) {
  struct Row {
    int state;
    const char* target;
    const char* unasked;  // the file whose signed length is past its bound
  };
  const Row rows[] = {{1, "a.txt", "2.snapshot.json"},
                      {2, "a.txt", "3.snapshot.json"},
                      {3, "a.txt", "4.targets.json"},
                      {4, "d/x", "5.D.json"}};
  Lane lane("oversized");
  ASSERT_TRUE(lane.load(0));
  const std::string first_snapshot = testing::read_file(lane.store.path() / "snapshot.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.unasked);
    lane.fetcher.urls.clear();
    lane.fetcher.largest_read = 0;
    auto got = run_step(lane, {row.state, row.target, {}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              kTooLarge + ": " + std::string(testing::kMetadataUrl) + row.unasked);
    EXPECT_EQ(std::count(lane.fetcher.urls.begin(), lane.fetcher.urls.end(),
                         std::string(testing::kMetadataUrl) + row.unasked),
              0);
    EXPECT_LE(lane.fetcher.largest_read, lane.limits.snapshot_bytes);
    if (row.state <= 2) {
      EXPECT_EQ(testing::read_file(lane.store.path() / "snapshot.json"), first_snapshot);
    }
  }
}

// A stored root over its bound is refused instead, as every stored root that cannot be read.
TEST(Client, StoredFilesOverTheirBoundAreFetchedAgain) {
  // As a client that trusted a signed length, or had a larger bound, would have left them.
  const auto repo = testing::repos_dir() / "oversized";
  auto padded = [&](const char* file) {
    std::string text = testing::read_file(repo / "0" / "metadata" / file);
    return text + std::string((1 << 20) + 1 - text.size(), ' ');
  };
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"snapshot.json", testing::read_file(repo / "2" / "metadata" / "3.snapshot.json")},
      {"timestamp.json", padded("timestamp.json")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lane lane("oversized");
    ASSERT_TRUE(lane.load(0));
    const auto planted = lane.store.path() / row.name;
    std::ofstream(planted, std::ios::binary | std::ios::trunc) << row.bytes;
    ::chmod(planted.c_str(), 0600);
    for (int run = 0; run < 2; ++run) {
      auto loaded = lane.load(5);
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(lane.client().versions().snapshot, 6u);
    }
    EXPECT_LE(std::filesystem::file_size(planted), std::size_t{1} << 20);
  }
}

// A server that holds no key offers documents as large as the bounds admit, flooded with listed
// keys and with signatures that no key made (flood.js). No key is checked before it signs, an
// empty or malformed signature costs only its parse, and a key id signs once: each load ends,
// refused, once the document is read. A sanitized build under load takes up to ten seconds to
// read 10 MiB of JSON and hash 50,000 key ids, so their bound is wide, yet below the minutes a
// client that checks keys before they sign spends; the release build reads them in under a
// second (bench/tuf_flood_bench).
TEST(Client, KeylessFloodsAreRefusedWithinSeconds) {
  using std::chrono::seconds;
  struct Row {
    const char* what;
    int state;
    const char* target;
    std::string refusal;
    seconds limit;
  };
  const Row rows[] = {
      {"12,000 empty signatures on the next root, 1 MiB", 1, "a.txt", kSigs + ": root",
       seconds(10)},
      {"12,000 empty signatures on the timestamp, 1 MiB", 2, "a.txt", kSigs + ": timestamp",
       seconds(10)},
      {"the next root listing 3,000 signers of its own, 1,100 signing", 3, "a.txt",
       kSigs + ": root", seconds(10)},
      {"50,000 keys listed in unpinned targets, 10 MiB", 4, "a.txt", kSigs + ": targets",
       seconds(60)},
      {"49,000 signatures of targets under its real key id, 10 MiB", 5, "a.txt", kSignsTwice,
       seconds(60)},
      {"a delegated role of 30,000 keys and 20,000 signatures, 10 MiB", 6, "d/x", kSigs + ": D",
       seconds(60)},
  };
  {
    Lane genuine("floods");
    EXPECT_EQ(genuine.fetch_target(0, "d/x").value_or("refused"), "from D");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Lane lane("floods");
    const auto started = std::chrono::steady_clock::now();
    const auto got = lane.fetch_target(row.state, row.target);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got ? "read " + *got : got.error().message, row.refusal);
    EXPECT_LT(took, row.limit);
    std::cout << row.what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }
}

// A stop ends a load at the next signature or the next role, whatever remains of it.
TEST(Client, AbandonEndsTheLoadAtTheNextSignatureOrRole) {
  const std::string abandoned = "the load was abandoned";
  {
    SCOPED_TRACE("at the timestamp's signatures");
    Lane lane("basic");
    lane.fetcher.on_fetch = [&lane](std::string_view url) {
      if (url.ends_with("timestamp.json")) lane.abandon = true;
    };
    const auto loaded = lane.load(0);
    EXPECT_EQ(loaded ? "loaded" : loaded.error().message, abandoned);
    EXPECT_FALSE(
        std::any_of(lane.fetcher.urls.begin(), lane.fetcher.urls.end(),
                    [](const std::string& url) { return url.ends_with("snapshot.json"); }));
  }
  {
    SCOPED_TRACE("before a delegated role");
    Lane lane("delegations");
    ASSERT_TRUE(lane.load(0));
    const std::size_t asked = lane.fetcher.urls.size();
    lane.abandon = true;
    const auto found = lane.client().find_target("dir/x1");
    EXPECT_EQ(found ? "found" : found.error().message, abandoned);
    EXPECT_EQ(lane.fetcher.urls.size(), asked);
  }
}

// A stored file whose directory sync failed is told. A trusted root or timestamp that could not
// be made durable ends the load, and the next load, whose syncs pass, goes on from it; any other
// file in doubt leaves the load standing.
TEST(Client, MetadataWhoseDirectorySyncFailsIsToldAndARootOrTimestampStopsTheLoad) {
  struct Row {
    const char* scenario;
    int state;
    int failing_sync;  // the store directory's syncs in this load, counted from 1
    std::string file;
    bool loads;
  };
  const Row rows[] = {
      {"rotation", 1, 1, "root.json", false},     {"basic", 0, 1, "timestamp.json", false},
      {"basic", 0, 2, "snapshot.json", true},     {"basic", 0, 3, "targets.json", true},
      {"basic", 0, 4, "latest-known-time", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Lane lane(row.scenario);
    struct stat store {};
    ASSERT_EQ(::stat(lane.store.path().c_str(), &store), 0);
    int syncs = 0;
    {
      const kelvo_support::private_file::testing::DirectorySyncFault fault([&](int fd) {
        struct stat seen {};
        if (::fstat(fd, &seen) != 0 || seen.st_dev != store.st_dev || seen.st_ino != store.st_ino) {
          return 0;
        }
        return ++syncs == row.failing_sync ? EIO : 0;
      });
      const auto loaded = lane.load(row.state);
      if (row.loads) {
        EXPECT_TRUE(loaded) << loaded.error().to_string();
      } else {
        EXPECT_EQ(loaded ? "loaded" : loaded.error().message,
                  "trusted metadata could not be made durable: " + row.file + ": " +
                      kelvo_support::os_error_text(EIO));
      }
      ASSERT_EQ(lane.client().durability_doubts().size(), 1u);
      EXPECT_EQ(lane.client().durability_doubts()[0].path, lane.store.path() / row.file);
      EXPECT_EQ(lane.client().durability_doubts()[0].sys_errno, EIO);
    }
    const auto again = lane.load(row.state);
    EXPECT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(lane.client().durability_doubts().empty());
  }
}

TEST(Datastore, NothingOverTheBoundIsWrittenAndAnythingOverItReadsAsAbsent) {
  testing::ScratchDir dir;
  auto store = Datastore::open(dir.path());
  ASSERT_TRUE(store);
  const StoredFile file{"snapshot.json", 8};
  auto refused = store->write(file, "123456789");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "metadata store failed: the file is larger than allowed");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / file.name));
  ASSERT_TRUE(store->write(file, "12345678"));
  auto read = store->read(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "12345678");
  auto tighter = store->read({file.name, 7});
  ASSERT_TRUE(tighter);
  EXPECT_FALSE(*tighter);
}

// A load that another process holds the store for ends within the patience, and says why.
TEST(Datastore, AStoreHeldElsewhereIsRefusedWithinThePatience) {
  testing::ScratchDir dir;
  {
    auto first = Datastore::open(dir.path());
    ASSERT_TRUE(first);
  }
  kelvo_test::HeldLock holder(dir.path() / ".lock");
  auto refused = Datastore::open(dir.path(), std::chrono::milliseconds(100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "metadata store failed: another process holds the metadata store's lock");
  holder.release();
  EXPECT_TRUE(Datastore::open(dir.path(), std::chrono::milliseconds(100)));
}

// Loads of one store inside this process take turns: a second load waits for the first to end
// within its patience, and one that runs out of patience does not blame another process.
TEST(Datastore, LoadsInOneProcessTakeTurnsWithinThePatience) {
  testing::ScratchDir dir;
  std::optional<std::expected<Datastore, kelvo_tuf::Error>> first(Datastore::open(dir.path()));
  ASSERT_TRUE(*first);
  auto refused = Datastore::open(dir.path(), std::chrono::milliseconds(50));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "metadata store failed: an earlier load in this process still holds the metadata "
            "store");
  std::thread finishing([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.reset();
  });
  auto second = Datastore::open(dir.path(), std::chrono::seconds(20));
  finishing.join();
  ASSERT_TRUE(second) << second.error().message;
  // The turn passes on when the holder goes, here as well.
  std::thread third([&dir] {
    auto waited = Datastore::open(dir.path(), std::chrono::seconds(20));
    EXPECT_TRUE(waited) << waited.error().message;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  second = std::unexpected(kelvo_tuf::Error::other("released", ""));
  third.join();
}

TEST(Client, RotationsStopAtTheLimit) {
  Lane lane("rotation");
  lane.limits.max_root_rotations = 2;
  // State 2 needs three rotations; after two the client goes on with root 3, whose timestamp
  // key no longer signs.
  auto loaded = lane.load(2);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "signature threshold not met: timestamp");
  const std::string next = std::string(testing::kMetadataUrl) + "4.root.json";
  EXPECT_EQ(std::count(lane.fetcher.urls.begin(), lane.fetcher.urls.end(), next), 0);
  lane.limits.max_root_rotations = 1;
  EXPECT_TRUE(lane.load(2));
  EXPECT_EQ(lane.client().versions().root, 4u);
}

TEST(Client, DelegationSearchStopsAtTheRoleLimit) {
  Lane lane("delegations");
  for (const std::size_t limit : {1u, 2u}) {  // "dir/x1" sits in A1, below A
    lane.limits.max_delegated_roles = limit;
    ASSERT_TRUE(lane.load(0));
    auto found = lane.client().find_target("dir/x1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), limit == 2) << limit;
  }
}

TEST(Client, ClockBeforeTheLatestKnownTimeFailsAsSuch) {
  Lane lane("basic");
  ASSERT_TRUE(lane.load(0));
  lane.clock.advance_seconds(-1);
  auto loaded = lane.load(0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::ClockBehind);

  // The read re-checks the clock and the targets expiry after the load.
  lane.clock.advance_seconds(1);
  ASSERT_TRUE(lane.load(0));
  auto found = lane.client().find_target("a.txt");
  ASSERT_TRUE(found && *found);
  lane.clock.advance_seconds(-1);
  auto behind = lane.client().read_target(**found);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().kind, ErrorKind::ClockBehind);
  lane.clock.advance_seconds(31 * 24 * 3600);
  auto late = lane.client().read_target(**found);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Expired);
  EXPECT_EQ(late.error().role, "targets");
}

TEST(Client, TransportFailureCarriesUrlAndCause) {
  Lane gone("basic");
  auto failed = gone.load(7);  // a state with no files: every request answers 404
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Transport);
  EXPECT_EQ(failed.error().url, std::string(testing::kMetadataUrl) + "timestamp.json");
  EXPECT_FALSE(failed.error().message.empty());
}

TEST(Client, StartsFromTheNewerOfShippedAndStoredRoot) {
  Lane lane("rotation");
  ASSERT_TRUE(lane.load(2));
  ASSERT_EQ(lane.client().versions().root, 4u);
  lane.fetcher.urls.clear();
  ASSERT_TRUE(lane.load(2));
  ASSERT_FALSE(lane.fetcher.urls.empty());
  EXPECT_EQ(lane.fetcher.urls.front(), std::string(testing::kMetadataUrl) + "5.root.json");
  EXPECT_TRUE(std::filesystem::exists(lane.store.path() / "targets.json"));
}

// The signature list of a stored document, and the document with another in its place.
std::string with_signatures(const std::string& document,
                            const std::function<std::string(const std::string&)>& change) {
  const std::string opening = R"("signatures":[)";
  const std::size_t begin = document.find(opening) + opening.size();
  const std::size_t end = document.find(']', begin);
  return document.substr(0, begin) + change(document.substr(begin, end - begin)) +
         document.substr(end);
}

// Each signature's hexadecimal text passed through `change`.
std::string with_each_sig(std::string signatures, const std::function<void(std::string&)>& change) {
  const std::string opening = R"("sig":")";
  for (std::size_t at = signatures.find(opening); at != std::string::npos;
       at = signatures.find(opening, at + 1)) {
    const std::size_t begin = at + opening.size();
    std::string sig = signatures.substr(begin, signatures.find('"', begin) - begin);
    change(sig);
    signatures.replace(begin, sig.size(), sig);
  }
  return signatures;
}

const std::string kStoredRootRemedy =
    "restore that file: cp a copy to a new name beside it, chmod 600 that and mv -T it over the "
    "file (cp onto it would follow a link or block on a pipe); or make the shipped trusted root "
    "the repository's current one and then remove that file";

// A load builds on the root a previous load stored, so the holder of a key that a later root
// retired signs nothing the client takes. A stored root that cannot be read, or that its own keys
// did not sign, ends the load with an error naming its file, and is left as it is: going back to
// the shipped root instead would load the retired key's forged chain, as a node that never stored
// a root does. A root stored by an earlier client with a key id's signature repeated, which it
// checked then, still loads, with one signature of each key id that verifies counted.
TEST(Client, AStoredRootThatCannotBeReadEndsTheLoadAndLetsNoRetiredKeyIn) {
  namespace pf = kelvo_support::private_file;
  using Change = std::function<void(const std::filesystem::path& root)>;
  auto rewrite = [](std::function<std::string(const std::string&)> change) -> Change {
    return [change](const std::filesystem::path& root) {
      const std::string text = change(testing::read_file(root));
      std::ofstream(root, std::ios::binary | std::ios::trunc) << text;
    };
  };
  auto signatures = [&rewrite](std::function<std::string(const std::string&)> change) {
    return rewrite([change](const std::string& root) { return with_signatures(root, change); });
  };
  const std::string unreadable = "the stored trusted root cannot be read: ";
  struct Row {
    const char* what;
    bool stored;    // a load of state 1 stored root 2 first
    Change change;  // then this befell it
    int state;
    std::string outcome;  // what the load of `state` read, or its error after the file's name
    bool names_file = false;
    std::uint64_t wasted_key_work = kWastedKeyWorkOfOneLoad;  // the bound of the second load
  };
  const std::vector<Row> rows = {
      {"none stored, the genuine rotation", false, nullptr, 1, "read alpha"},
      {"none stored, the retired key's forged root 2", false, nullptr, 2, "read evil"},
      {"root 2 stored, the forged root 2", true, nullptr, 2, kSigs + ": timestamp"},
      {"root 2 stored with each signature repeated", true,
       signatures([](const std::string& list) { return list + "," + list; }), 1, "read alpha"},
      {"root 2 stored with a copy of each signature zeroed before it, the forged root 2", true,
       signatures([](const std::string& list) {
         return with_each_sig(list, [](std::string& sig) { sig.assign(sig.size(), '0'); }) + "," +
                list;
       }),
       2, kSigs + ": timestamp"},
      {"root 2 cut short, the forged root 2", true,
       rewrite([](const std::string& root) { return root.substr(0, root.size() / 2); }), 2,
       "malformed metadata: not JSON", true},
      {"root 2 replaced by text that is not JSON", true,
       rewrite([](const std::string&) { return std::string("not json"); }), 1,
       "malformed metadata: not JSON", true},
      {"root 2 past its bound", true, rewrite([](const std::string& root) {
         return root + std::string((1 << 20) + 1 - root.size(), ' ');
       }),
       2, std::string(pf::message(pf::FileError::TooLarge)), true},
      {"root 2 with every signature altered", true, signatures([](const std::string& list) {
         return with_each_sig(list, [](std::string& sig) { sig[0] = sig[0] == '0' ? '1' : '0'; });
       }),
       2, kSigs + ": root", true},
      // 200 altered signatures under its one key waste past a bound of 2^35, which leaves room
      // for the checks of the shipped root's keys.
      {"root 2 with its signatures altered and repeated past the bound of wasted work", true,
       signatures([](const std::string& list) {
         const std::string altered =
             with_each_sig(list, [](std::string& sig) { sig[0] = sig[0] == '0' ? '1' : '0'; });
         std::string repeated = altered;
         for (int i = 1; i < 200; ++i) repeated += "," + altered;
         return repeated;
       }),
       2, "signature checks exceed the bound of one load: root", true,
       kWastedKeyWorkOfOneLoad >> 8},
      {"root 2 readable by others", true,
       [](const std::filesystem::path& root) { ::chmod(root.c_str(), 0644); }, 2,
       std::string(pf::message(pf::FileError::FileNotPrivate)), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Lane lane("retired_root_key");
    const auto root = lane.store.path() / "root.json";
    if (row.stored) {
      ASSERT_TRUE(lane.load(1));
    }
    if (row.change) row.change(root);
    lane.limits.wasted_key_work = row.wasted_key_work;
    lane.fetcher.urls.clear();
    const std::string before = row.stored ? testing::read_file(root) : "";
    const auto got = lane.fetch_target(row.state, "a.txt");
    const std::string outcome = got ? "read " + *got : got.error().message;
    if (!row.names_file) {
      EXPECT_EQ(outcome, row.outcome);
      continue;
    }
    EXPECT_EQ(outcome, unreadable + root.string() + ": " + row.outcome + "; " + kStoredRootRemedy);
    EXPECT_EQ(testing::read_file(root), before);
    EXPECT_EQ(lane.fetcher.urls.size(), 0U);
  }
}

// What stands at the stored root's name in place of the file is refused, and left as it is: a
// link to a good copy, a pipe, a second name of a good copy, a good copy that others may read.
// The remedy's own steps, run as the owner would, mend each: a copy made beside the name, made
// private and renamed over it, after which root 2 is trusted again and the retired key's forged
// root 2 refused. cp onto the name itself would write through the link or the second name, or
// wait for a reader of the pipe, and leave the name refused.
TEST(Client, TheStoredRootRemedysStepsMendWhatStandsAtItsName) {
  namespace pf = kelvo_support::private_file;
  namespace fs = std::filesystem;
  using Befall = std::function<void(const fs::path& root, const fs::path& copy)>;
  struct Row {
    const char* what;
    Befall befall;
    pf::FileError refused;
  };
  const Row rows[] = {
      {"a link to a good copy",
       [](const fs::path& root, const fs::path& copy) { fs::create_symlink(copy, root); },
       pf::FileError::SymbolicLink},
      {"a pipe", [](const fs::path& root, const fs::path&) { ::mkfifo(root.c_str(), 0600); },
       pf::FileError::NotRegularFile},
      {"a second name of a good copy",
       [](const fs::path& root, const fs::path& copy) { fs::create_hard_link(copy, root); },
       pf::FileError::SeveralLinks},
      {"a good copy that others may read",
       [](const fs::path& root, const fs::path& copy) {
         fs::copy_file(copy, root);
         ::chmod(root.c_str(), 0644);
       },
       pf::FileError::FileNotPrivate},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Lane lane("retired_root_key");
    ASSERT_TRUE(lane.load(1));
    const testing::ScratchDir saved;
    const fs::path root = lane.store.path() / "root.json";
    const fs::path copy = saved.path() / "root-copy.json";
    fs::copy_file(root, copy);
    const std::string good = testing::read_file(copy);
    fs::remove(root);
    row.befall(root, copy);

    const auto refused = lane.fetch_target(2, "a.txt");
    const std::string refusal = refused ? "read " + *refused : refused.error().message;
    EXPECT_TRUE(refusal.starts_with("the stored trusted root cannot be read: " + root.string() +
                                    ": " + std::string(pf::message(row.refused))))
        << refusal;
    EXPECT_TRUE(refusal.ends_with("; " + kStoredRootRemedy)) << refusal;
    const std::string steps = "cd '" + lane.store.path().string() + "' && cp '" + copy.string() +
                              "' root.json.new && chmod 600 root.json.new && mv -T root.json.new "
                              "root.json";
    ASSERT_EQ(std::system(steps.c_str()), 0);
    const auto mended = lane.fetch_target(2, "a.txt");
    EXPECT_EQ(mended ? "read " + *mended : mended.error().message, kSigs + ": timestamp");
    EXPECT_EQ(testing::read_file(root), good);
    EXPECT_EQ(testing::read_file(copy), good);
  }
}

// Logs which client fetched, pausing briefly so that unlocked loads would interleave.
class LoggingFetcher final : public Fetcher {
 public:
  LoggingFetcher(char id, std::filesystem::path state, std::string& log, std::mutex& mutex)
      : id_(id), log_(log), mutex_(mutex) {
    inner_.serve(std::move(state));
  }
  std::expected<std::string, FetchFailure> fetch(std::string_view url,
                                                 std::size_t max_bytes) override {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(id_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return inner_.fetch(url, max_bytes);
  }

 private:
  char id_;
  testing::DirectoryFetcher inner_;
  std::string& log_;
  std::mutex& mutex_;
};

TEST(Client, TwoLoadsOfOneStoreNeverInterleave) {
  testing::ScratchDir store;
  const auto state = testing::repos_dir() / "rotation" / "2";
  const std::string root =
      testing::read_file(testing::repos_dir() / "rotation/0/metadata/1.root.json");
  testing::FakeClock clock(testing::fixture_now());
  std::string log;
  std::mutex mutex;
  auto run = [&](char id) {
    LoggingFetcher fetcher(id, state, log, mutex);
    Client client({root, std::string(testing::kMetadataUrl), std::string(testing::kTargetsUrl),
                   store.path(), Limits{}},
                  fetcher, clock);
    return client.load().has_value();
  };
  bool a = false;
  bool b = false;
  std::thread first([&] { a = run('a'); });
  std::thread second([&] { b = run('b'); });
  first.join();
  second.join();
  EXPECT_TRUE(a && b);
  // One client's fetches all come before the other's.
  std::size_t switches = 0;
  for (std::size_t i = 1; i < log.size(); ++i) switches += log[i] != log[i - 1];
  EXPECT_EQ(switches, 1u) << log;
}

// Runs `body` in a child process and returns its exit status.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Client, AnotherProcessRefusesARollbackItNeverSaw) {
  Lane lane("rollback");
  const int child = in_child([&] { return lane.load(1) ? 0 : 1; });
  ASSERT_TRUE(WIFEXITED(child) && WEXITSTATUS(child) == 0);
  auto loaded = lane.load(0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::OlderVersion);
  EXPECT_EQ(loaded.error().role, "timestamp");
}

TEST(Client, KilledLoadsLeaveAUsableStoreThatStillRefusesRollback) {
  Lane lane("rollback");
  ASSERT_TRUE(lane.load(1));
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      while (lane.load(1)) {
      }
      ::_exit(1);
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the loading child stopped by itself";
    auto rollback = lane.load(0);
    ASSERT_FALSE(rollback) << "round " << i;
    ASSERT_EQ(rollback.error().kind, ErrorKind::OlderVersion) << rollback.error().to_string();
    ASSERT_TRUE(lane.load(1)) << "round " << i;
  }
}

// The class of an outcome, as both clients' outcomes are compared.
std::string outcome_class(const std::expected<std::optional<std::string>, Error>& got) {
  if (got) return *got ? "bytes" : "missing";
  switch (got.error().kind) {
    case ErrorKind::Expired:
      return "expired";
    case ErrorKind::OlderVersion:
      return "version";
    case ErrorKind::ClockBehind:
      return "clock";
    case ErrorKind::Transport:
      return "transport";
    case ErrorKind::Other:
      break;
  }
  return got.error().message.find("version differs") != std::string::npos ? "version" : "other";
}

// Where the two clients part, and why ours is right.
struct Difference {
  const char* case_name;
  std::size_t step;
  const char* ours;
  const char* theirs;
};
const std::vector<Difference> kDifferences = {
    // "Update the root role", step 4, and "Document formats" (KEYID): each key contributes one
    // signature, and a key's id is the digest of its canonical form. tuf-js counts key ids, so
    // one key listed under a second id meets a threshold of two alone.
    {"one key under two ids", 0, "other", "bytes"},
    // "Update the root role", step 11: rotated timestamp or snapshot keys drop the stored
    // timestamp and snapshot. tuf-js keeps them and drops them only when they no longer verify,
    // so a recovery that leaves the stolen key listed stays locked at the forged version.
    {"recovery by adding a timestamp key", 2, "bytes", "version"},
    // "Document formats" (KEYID): clients must compute each key id and check it. tuf-js takes
    // the id the document gives.
    {"new root lists a key under an id not its hash", 1, "other", "bytes"},
    {"delegation key under an id not its hash", 0, "other", "bytes"},
    // The endless-data attack: the timestamp key alone must not make the client hold more than
    // its own snapshot limit. tuf-js reads up to whatever length the timestamp signs.
    {"true snapshot longer than its bound", 1, "other", "bytes"},
};

TEST(Oracle, TufJsAgreesOnEveryStateSequence) {
  testing::ScratchDir work;
  const auto repos = work.path() / "repos";
  const std::string fixture = KELVO_TUF_FIXTURE;
  const std::string node = KELVO_NODE;
  ASSERT_EQ(std::system((node + " " + fixture + "/build.js " + repos.string()).c_str()), 0);

  std::string plan = "[";
  const auto all = cases();
  for (const Case& c : all) {
    if (plan.size() > 1) plan += ",";
    plan += R"({"scenario":")" + c.scenario + R"(","steps":[)";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (i) plan += ",";
      std::string target;
      kelvo_support::json::append_escaped(target, c.steps[i].target);
      plan += R"({"state":)" + std::to_string(c.steps[i].state) + R"(,"target":)" + target + "}";
    }
    plan += "]}";
  }
  plan += "]";
  std::ofstream(work.path() / "plan.json") << plan;
  const auto out = work.path() / "out.json";
  ASSERT_EQ(std::system((node + " " + fixture + "/oracle.js " + repos.string() + " " +
                         (work.path() / "plan.json").string() + " > " + out.string())
                            .c_str()),
            0);
  const std::string text = testing::read_file(out);
  auto doc = kelvo_support::json::Document::parse(text);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->root().size(), all.size());

  for (std::size_t c = 0; c < all.size(); ++c) {
    Lane lane(all[c].scenario, repos);
    lane.clock.set(kelvo_support::Timestamp::now());
    const auto theirs = doc->root().item(c);
    for (std::size_t i = 0; i < all[c].steps.size(); ++i) {
      const auto ours = run_step(lane, all[c].steps[i]);
      const std::string their_class(theirs.item(i).member(0).value().string());
      const std::string their_detail(theirs.item(i).member(1).value().string());
      std::string our_class = outcome_class(ours);
      bool listed = false;
      for (const Difference& d : kDifferences) {
        if (all[c].name == d.case_name && i == d.step && our_class == d.ours &&
            their_class == d.theirs) {
          listed = true;
        }
      }
      if (listed) continue;
      EXPECT_EQ(our_class, their_class) << all[c].name << ", step " << i << ": ours "
                                        << describe(ours) << "; tuf-js " << their_detail;
      if (our_class == "bytes" && their_class == "bytes") {
        EXPECT_EQ(**ours, their_detail) << all[c].name << ", step " << i;
      }
    }
  }
}

// Signals on a pipe and stops for good when asked for one URL.
class StoppingFetcher final : public Fetcher {
 public:
  StoppingFetcher(std::filesystem::path state, std::string stop_at, int signal_fd)
      : stop_at_(std::move(stop_at)), signal_fd_(signal_fd) {
    inner_.serve(std::move(state));
  }
  std::expected<std::string, FetchFailure> fetch(std::string_view url,
                                                 std::size_t max_bytes) override {
    if (url.ends_with(stop_at_)) {
      (void)!::write(signal_fd_, "x", 1);
      while (true) ::pause();
    }
    return inner_.fetch(url, max_bytes);
  }

 private:
  testing::DirectoryFetcher inner_;
  std::string stop_at_;
  int signal_fd_;
};

TEST(Client, RecoveryKilledAfterTheNewRootLeavesNoForgedTimestamp) {
  // After a forged timestamp of version 1000 the repository adds a timestamp key (root 2). A
  // load killed once root 2 is stored, while it looks for root 3, must not leave the forged
  // timestamp for the next load, which would no longer see a key change.
  Lane lane("fast_forward_added_key");
  ASSERT_TRUE(lane.load(0));
  ASSERT_TRUE(lane.load(1));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    StoppingFetcher fetcher(testing::repos_dir() / "fast_forward_added_key" / "2", "/3.root.json",
                            fds[1]);
    Client client({lane.shipped_root, std::string(testing::kMetadataUrl),
                   std::string(testing::kTargetsUrl), lane.store.path(), Limits{}},
                  fetcher, lane.clock);
    (void)client.load();
    ::_exit(1);
  }
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto recovered = lane.load(2);
  ASSERT_TRUE(recovered) << recovered.error().to_string();
}

}  // namespace
}  // namespace kelvo_tuf
