#include "tuf/metadata.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "unit/tuf/test_keys.hpp"
#include "unit/tuf/tuf_test_support.hpp"

namespace kelvo_tuf {
namespace {

std::expected<std::string, Error> canonical_of(std::string_view text) {
  auto doc = kelvo_support::json::Document::parse(text);
  if (!doc) return std::unexpected(Error::other("parse"));
  return canonical_json(doc->root());
}

TEST(CanonicalJson, SortsKeysAndEscapesOnlyQuoteAndBackslash) {
  struct Row {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Row rows[] = {
      {R"({"b":1,"a":[true,false,null],"A":"x"})", R"({"A":"x","a":[true,false,null],"b":1})"},
      {R"( { "k" : "line\nbreak\ttab \"q\" back\\slash \u00e9 /" } )",
       "{\"k\":\"line\nbreak\ttab \\\"q\\\" back\\\\slash \xc3\xa9 /\"}"},
      {R"({"z":{"y":1,"x":-2},"aa":0})", R"({"aa":0,"z":{"x":-2,"y":1}})"},
      {R"({"\u00e9":1,"z":2})", "{\"z\":2,\"\xc3\xa9\":1}"},
      {R"({"v":1.0})", nullptr},
      {R"({"v":1e3})", nullptr},
      {R"({"a":1,"a":1})", nullptr},
      {R"({"o":{"a":1,"a":2}})", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = canonical_of(row.in);
    if (row.out == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, row.out);
    }
  }
}

class Signed : public ::testing::Test {
 protected:
  std::string file(std::string_view name) {
    return testing::read_file(testing::repos_dir() / "basic" / "0" / "metadata" / name);
  }
};

TEST_F(Signed, EachKeyTypeVerifiesAndAnyChangeBreaksIt) {
  auto root = parse_root(file("1.root.json"));
  ASSERT_TRUE(root) << root.error().to_string();
  const RootMetadata& r = root->signed_part;
  auto ts = parse_timestamp(file("timestamp.json"));     // ECDSA P-256
  auto snap = parse_snapshot(file("1.snapshot.json"));   // RSA-PSS
  auto targets = parse_targets(file("1.targets.json"));  // ECDSA P-256
  ASSERT_TRUE(ts && snap && targets);
  EXPECT_TRUE(threshold_met(root->envelope, r.keys, r.roles.at("root")));  // Ed25519
  EXPECT_TRUE(threshold_met(ts->envelope, r.keys, r.roles.at("timestamp")));
  EXPECT_TRUE(threshold_met(snap->envelope, r.keys, r.roles.at("snapshot")));
  EXPECT_TRUE(threshold_met(targets->envelope, r.keys, r.roles.at("targets")));
  // Another role's keys do not sign for it.
  EXPECT_FALSE(threshold_met(ts->envelope, r.keys, r.roles.at("snapshot")));

  for (Envelope* envelope : {&root->envelope, &ts->envelope, &snap->envelope}) {
    Envelope changed = *envelope;
    changed.canonical_signed.back() = ' ';
    EXPECT_FALSE(threshold_met(changed, r.keys, r.roles.at("root")) ||
                 threshold_met(changed, r.keys, r.roles.at("timestamp")) ||
                 threshold_met(changed, r.keys, r.roles.at("snapshot")));
  }
}

TEST_F(Signed, UnknownKeyTypesNeverCount) {
  auto root = parse_root(file("1.root.json"));
  auto ts = parse_timestamp(file("timestamp.json"));
  ASSERT_TRUE(root && ts);
  const RoleKeys& role = root->signed_part.roles.at("timestamp");
  for (const auto& [type, scheme] : {std::pair{"ed448", "ecdsa-sha2-nistp256"},
                                     {"ecdsa", "ecdsa-sha2-nistp384"},
                                     {"rsa", "ecdsa-sha2-nistp256"}}) {
    auto keys = root->signed_part.keys;
    keys.at(role.keyids.front()).type = type;
    keys.at(role.keyids.front()).scheme = scheme;
    EXPECT_FALSE(threshold_met(ts->envelope, keys, role)) << type << " " << scheme;
  }
}

TEST_F(Signed, EachKeyCountsOnce) {
  auto root = parse_root(file("1.root.json"));
  auto ts = parse_timestamp(file("timestamp.json"));
  ASSERT_TRUE(root && ts);
  const std::string id = root->signed_part.roles.at("timestamp").keyids.front();
  auto keys = root->signed_part.keys;
  keys["alias"] = keys.at(id);
  Envelope doubled = ts->envelope;
  doubled.signatures.push_back(doubled.signatures.front());
  doubled.signatures.push_back({"alias", doubled.signatures.front().bytes});
  const RoleKeys twice{{id, id}, 2};
  const RoleKeys aliased{{id, "alias"}, 2};
  EXPECT_FALSE(threshold_met(doubled, keys, twice));
  EXPECT_FALSE(threshold_met(doubled, keys, aliased));
  EXPECT_TRUE(threshold_met(doubled, keys, RoleKeys{{id, "alias"}, 1}));
}

TEST_F(Signed, KeyIdsMustBeTheHashOfTheirKey) {
  const std::string good = file("1.root.json");
  auto root = parse_root(good);
  ASSERT_TRUE(root) << root.error().to_string();
  const std::string id = root->signed_part.roles.at("timestamp").keyids.front();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& forged : {std::string(64, 'a'), upper}) {
    std::string text = good;
    for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) {
      text.replace(at, id.size(), forged);
    }
    auto refused = parse_root(text);
    ASSERT_FALSE(refused) << forged;
    EXPECT_EQ(refused.error().message, "malformed metadata: key id is not the hash of its key");
  }

  // Two spellings of one key have two true ids and one identity.
  auto aliased = parse_root(
      testing::read_file(testing::repos_dir() / "key_alias" / "0" / "metadata" / "1.root.json"));
  ASSERT_TRUE(aliased) << aliased.error().to_string();
  const auto& ids = aliased->signed_part.roles.at("targets").keyids;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  const auto first = public_key_identity(aliased->signed_part.keys.at(ids[0]));
  ASSERT_TRUE(first);
  EXPECT_EQ(first, public_key_identity(aliased->signed_part.keys.at(ids[1])));
}

using testing::Der;
using testing::EcdsaKey;
using testing::Listed;
using testing::RsaModulus;

// A root whose own role lists every key under its true id with a threshold of 2. Each signer
// signs the document once, and its one signature stands under every id it is behind.
std::expected<Parsed<RootMetadata>, Error> root_listing(const std::vector<Listed>& listed) {
  namespace crypto = kelvo_support::crypto;
  std::string keys;
  std::vector<std::string> ids;
  for (const Listed& key : listed) {
    std::string escaped;
    for (const char c : key.public_value) {
      escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    const std::string object = R"({"keytype":")" + key.keytype + R"(","keyval":{"public":")" +
                               escaped + R"("},"scheme":")" + key.scheme + R"("})";
    auto canonical = canonical_of(object);
    if (!canonical) return std::unexpected(canonical.error());
    ids.push_back(kelvo_support::hex::encode(crypto::sha256(crypto::bytes_of(*canonical))));
    keys += (keys.empty() ? "\"" : ",\"") + ids.back() + "\":" + object;
  }
  std::string id_list;
  for (const std::string& id : ids) id_list += (id_list.empty() ? "\"" : ",\"") + id + "\"";
  const std::string role = R"({"keyids":[)" + id_list + R"(],"threshold":2})";
  const std::string signed_part =
      R"({"_type":"root","spec_version":"1.0.0","version":1,"expires":"2030-01-01T00:00:00Z",)"
      R"("consistent_snapshot":true,"keys":{)" +
      keys + R"(},"roles":{"root":)" + role + R"(,"timestamp":)" + role + R"(,"snapshot":)" + role +
      R"(,"targets":)" + role + "}}";
  auto canonical = canonical_of(signed_part);
  if (!canonical) return std::unexpected(canonical.error());
  std::map<EVP_PKEY*, std::string> signed_by;
  std::string signatures;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto [signature, fresh] = signed_by.try_emplace(listed[i].signer.get());
    if (fresh) signature->second = kelvo_support::hex::encode(listed[i].sign(*canonical));
    signatures += std::string(signatures.empty() ? "" : ",") + R"({"keyid":")" + ids[i] +
                  R"(","sig":")" + signature->second + R"("})";
  }
  return parse_root(R"({"signatures":[)" + signatures + R"(],"signed":)" + signed_part + "}");
}

// A threshold of 2 counts distinct signers: two spellings of one key, or two RSA exponents over
// one modulus, under two true ids, count once, while two different keys count twice.
TEST(KeyIdentity, TwoListingsOfOneSignerMeetNoThresholdOfTwo) {
  const EcdsaKey ecdsa;
  const EcdsaKey other_ecdsa;
  const RsaModulus rsa;
  const RsaModulus other_rsa;
  const Der rsa_spki = rsa.spki(65537);
  ASSERT_EQ(ecdsa.spki.size(), 91u);
  ASSERT_EQ(rsa_spki[1], 0x82);  // a 2048-bit key's outer length takes two bytes
  struct Case {
    const char* what;
    Listed first;
    Listed second;
    bool met;
  };
  const Case cases[] = {
      {"ECDSA: hex and PEM", ecdsa.listed(ecdsa.spki), ecdsa.listed(ecdsa.spki, true), false},
      {"ECDSA: uncompressed and compressed point", ecdsa.listed(ecdsa.spki),
       ecdsa.listed(ecdsa.with_point(0x02)), false},
      {"ECDSA: uncompressed and hybrid point", ecdsa.listed(ecdsa.spki),
       ecdsa.listed(ecdsa.with_point(0x06)), false},
      {"ECDSA: compressed and hybrid point", ecdsa.listed(ecdsa.with_point(0x02)),
       ecdsa.listed(ecdsa.with_point(0x06), true), false},
      {"ECDSA: short and long DER length", ecdsa.listed(ecdsa.spki),
       ecdsa.listed(ecdsa.long_length()), false},
      {"RSA: hex and PEM", rsa.listed(rsa_spki), rsa.listed(rsa_spki, 65537, true), false},
      {"RSA: minimal and padded DER length", rsa.listed(rsa_spki),
       rsa.listed(RsaModulus::padded_length(rsa_spki)), false},
      // One signature, copied, verifies under both.
      {"RSA: (n, e) and (n, e + lambda(n))", rsa.listed(rsa_spki),
       rsa.listed(rsa.spki(65537, true), 65537, true), false},
      // The owner of n signs under each with the private exponent that goes with it.
      {"RSA: (n, 65537) and (n, 3)", rsa.listed(rsa_spki), rsa.listed(rsa.spki(3), 3), false},
      {"two ECDSA keys", ecdsa.listed(ecdsa.spki), other_ecdsa.listed(other_ecdsa.spki), true},
      {"two ECDSA keys, one compressed", ecdsa.listed(ecdsa.with_point(0x02)),
       other_ecdsa.listed(other_ecdsa.spki), true},
      {"two RSA keys", rsa.listed(rsa_spki),
       other_rsa.listed(RsaModulus::padded_length(other_rsa.spki(65537))), true},
      {"two RSA keys with exponent 3", rsa.listed(rsa.spki(3), 3),
       other_rsa.listed(other_rsa.spki(3), 3), true},
      {"an ECDSA and an RSA key", ecdsa.listed(ecdsa.long_length()), rsa.listed(rsa_spki), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = root_listing({c.first, c.second});
    ASSERT_TRUE(root) << root.error().to_string();
    const RootMetadata& r = root->signed_part;
    const auto& ids = r.roles.at("root").keyids;
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_NE(ids[0], ids[1]);
    // Each spelling on its own verifies, so a refusal is the count, not a broken signature.
    for (const std::string& id : ids) {
      EXPECT_TRUE(threshold_met(root->envelope, r.keys, RoleKeys{{id}, 1})) << id;
    }
    EXPECT_EQ(threshold_met(root->envelope, r.keys, r.roles.at("root")), c.met);
  }
}

TEST_F(Signed, MalformedDocumentsAreRefused) {
  const std::string good = file("timestamp.json");
  ASSERT_TRUE(parse_timestamp(good));
  struct Row {
    const char* what;
    std::string text;
  };
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  const Row rows[] = {
      {"not JSON", good.substr(0, good.size() - 1)},
      {"wrong type", replaced(R"("_type":"timestamp")", R"("_type":"snapshot")")},
      {"repeated key",
       replaced(R"("_type":"timestamp")", R"("_type":"timestamp","_type":"timestamp")")},
      {"fractional version", replaced(R"("version":1,"expires")", R"("version":1.0,"expires")")},
      {"version zero", replaced(R"("version":1,"expires")", R"("version":0,"expires")")},
      {"negative version", replaced(R"("version":1,"expires")", R"("version":-1,"expires")")},
      {"spec version 2", replaced(R"("spec_version":"1.)", R"("spec_version":"2.)")},
      {"expiry without zone", replaced(R"(Z","meta")", R"(","meta")")},
      {"signatures not a list", replaced(R"("signatures":[)", R"("signatures":{"x":[)") + "}"},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(parse_timestamp(row.text)) << row.what;
  }
}

TEST(TargetsDocument, DelegationsAndTargetsAreReadStrictly) {
  auto document = [](std::string_view targets, std::string_view delegations) {
    return std::string(R"({"signatures":[],"signed":{"_type":"targets","spec_version":"1.0",)") +
           R"("version":3,"expires":"2030-01-01T00:00:00Z","targets":)" + std::string(targets) +
           (delegations.empty() ? "" : R"(,"delegations":)" + std::string(delegations)) + "}}";
  };
  const std::string file = R"({"a":{"length":1,"hashes":{"sha256":"AB"},"custom":{"x":[1]}}})";
  auto role = [](std::string_view name, std::string_view extra) {
    return R"({"name":")" + std::string(name) +
           R"(","keyids":[],"threshold":1,"terminating":false)" + std::string(extra) + "}";
  };
  auto delegations = [](std::string roles) { return R"({"keys":{},"roles":[)" + roles + "]}"; };

  auto good =
      parse_targets(document(file, delegations(role("r", R"(,"paths":["a/*"])") + "," +
                                               role("h", R"(,"path_hash_prefixes":["ab"])"))));
  ASSERT_TRUE(good) << good.error().to_string();
  const TargetFile& a = good->signed_part.targets.at("a");
  EXPECT_EQ(a.hashes.at("sha256"), "ab");  // lower case whatever the document wrote
  EXPECT_EQ(a.custom_json, R"({"x":[1]})");
  ASSERT_EQ(good->signed_part.delegations.size(), 2u);
  EXPECT_EQ(good->signed_part.delegations[0].name, "r");

  struct Row {
    const char* what;
    std::string text;
  };
  const Row rows[] = {
      {"custom not an object",
       document(R"({"a":{"length":1,"hashes":{"sha256":"ab"},"custom":[]}})", "")},
      {"no hashes", document(R"({"a":{"length":1,"hashes":{}}})", "")},
      {"negative length", document(R"({"a":{"length":-1,"hashes":{"sha256":"ab"}}})", "")},
      {"paths and prefixes",
       document(file, delegations(role("r", R"(,"paths":[],"path_hash_prefixes":[])")))},
      {"top-level name", document(file, delegations(role("targets", R"(,"paths":["*"])")))},
      {"repeated role", document(file, delegations(role("r", R"(,"paths":["*"])") + "," +
                                                   role("r", R"(,"paths":["*"])")))},
      {"succinct roles", document(file, R"({"keys":{},"succinct_roles":{}})")},
      {"threshold zero", document(file, delegations(R"({"name":"r","keyids":[],"threshold":0,)"
                                                    R"("terminating":false,"paths":["*"]})"))},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(parse_targets(row.text)) << row.what;
  }
}

TEST(Hashes, KnownAlgorithmsMustAllMatchAndOneMustBeKnown) {
  const std::string sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string sha512_abc =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
  EXPECT_TRUE(hashes_match({{"sha256", sha256_abc}}, "abc"));
  EXPECT_TRUE(hashes_match({{"sha256", sha256_abc}, {"sha512", sha512_abc}}, "abc"));
  EXPECT_TRUE(hashes_match({{"sha256", sha256_abc}, {"md7", "00"}}, "abc"));
  EXPECT_FALSE(hashes_match({{"sha256", sha256_abc}, {"sha512", sha256_abc}}, "abc"));
  EXPECT_FALSE(hashes_match({{"md7", "00"}}, "abc"));
  EXPECT_FALSE(hashes_match({{"sha256", sha256_abc}}, "abd"));
}

}  // namespace
}  // namespace kelvo_tuf
