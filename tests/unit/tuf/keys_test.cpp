// What a load learns of its keys is kept by key, not by the ids that list it: a key listed under
// many ids, and an RSA modulus under many exponents, has its checks run once, and only once a
// signature verifies under it. Every verification and check is counted, and what comes to
// nothing against the load's bound.
#include "tuf/keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/fixture.hpp"
#include "tuf/metadata.hpp"
#include "unit/tuf/test_keys.hpp"

namespace kelvo_tuf {
namespace {

struct SignedListing {
  std::string keyid;
  testing::Listed key;
  std::vector<std::uint8_t> signature;
};

struct SignedRole {
  Envelope envelope;
  std::map<std::string, Key> keys;
  RoleKeys role;
};

SignedRole role_of(const std::string& message, const std::vector<SignedListing>& listings,
                   std::uint64_t threshold) {
  SignedRole out{{message, {}}, {}, {{}, threshold}};
  for (const SignedListing& listing : listings) {
    out.envelope.signatures.push_back({listing.keyid, listing.signature});
    out.keys.emplace(listing.keyid,
                     Key{listing.key.keytype, listing.key.scheme, listing.key.public_value});
    out.role.keyids.push_back(listing.keyid);
  }
  return out;
}

// `count` keys of `family` ("ed25519", "ecdsa" or "rsa", of 16,384 bits) with signatures of their
// size that verify under none of them.
std::vector<SignedListing> unverified_listings(const std::string& family, std::size_t count) {
  std::vector<SignedListing> out;
  auto add = [&out, &family](const testing::Listed& key, std::vector<std::uint8_t> signature) {
    out.push_back({family + std::to_string(out.size()), key, std::move(signature)});
  };
  if (family == "ed25519") {
    for (auto& unverified : testing::unverified_ed25519(count)) {
      add(unverified.key, std::move(unverified.signature));
    }
  } else if (family == "ecdsa") {
    for (std::size_t i = 0; i < count; ++i) {
      const testing::EcdsaKey ecdsa;
      add(ecdsa.listed(ecdsa.spki), ecdsa.listed(ecdsa.spki).sign("other bytes"));
    }
  } else {
    for (auto& unverified : testing::unverified_large_rsa(count)) {
      add(unverified.key, std::move(unverified.signature));
    }
  }
  return out;
}

// The prime's signatures are made with the private exponent it gives, so they verify under it
// and reach its checks; signatures of the right size that no key made reach none.
TEST(KeyChecks, EachKeyAndEachRsaModulusIsCheckedOnceAndOnlyForASignatureThatVerifies) {
  const std::string message = "signed bytes";
  const std::string prime = kelvo_test::fixture_text("keys/rsa-prime-16384.hex");
  const testing::Listed prime_f4 = testing::prime_rsa(prime, 65537).value();
  const testing::Listed prime_3 = testing::prime_rsa(prime, 3).value();
  const std::vector<std::uint8_t> by_prime_f4 = prime_f4.sign(message);
  const std::vector<std::uint8_t> by_prime_3 = prime_3.sign(message);
  const std::vector<std::uint8_t> prime_sized(2048, 0x5a);
  const std::vector<std::uint8_t> ed25519_sized(64, 0x5a);
  const testing::Ed25519Key ed;
  const testing::Ed25519Key other_ed;
  struct Row {
    const char* what;
    std::vector<SignedListing> listings;
    std::uint64_t threshold;
    bool met;
    std::size_t keys_checked;
    std::size_t rsa_moduli_checked;
  };
  const std::vector<Row> rows = {
      {"a 16,384-bit prime under two exponents, each in PEM and in hex",
       {{"a", prime_f4, by_prime_f4},
        {"b", testing::spelled_in_hex(prime_f4), by_prime_f4},
        {"c", prime_3, by_prime_3},
        {"d", testing::spelled_in_hex(prime_3), by_prime_3}},
       1,
       false,
       2,
       1},
      {"the prime under two ids beside a key that signs",
       {{"a", ed.listed(), ed.listed().sign(message)},
        {"b", prime_f4, by_prime_f4},
        {"c", prime_f4, by_prime_f4}},
       2,
       false,
       2,
       1},
      {"the prime with signatures of its size that it did not make",
       {{"a", prime_f4, prime_sized}, {"b", prime_3, prime_sized}},
       1,
       false,
       0,
       0},
      {"one Ed25519 key under three ids with signatures it did not make",
       {{"a", ed.listed(), ed25519_sized},
        {"b", ed.listed(), ed25519_sized},
        {"c", ed.listed(true), ed25519_sized}},
       1,
       false,
       0,
       0},
      {"two Ed25519 keys that sign",
       {{"a", ed.listed(), ed.listed().sign(message)},
        {"b", other_ed.listed(true), other_ed.listed(true).sign(message)}},
       2,
       true,
       2,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const SignedRole r = role_of(message, row.listings, row.threshold);
    KeyChecks checks;
    EXPECT_EQ(threshold_met(r.envelope, r.keys, r.role, checks), row.met);
    EXPECT_EQ(checks.keys_checked(), row.keys_checked);
    EXPECT_EQ(checks.rsa_moduli_checked(), row.rsa_moduli_checked);
    EXPECT_FALSE(checks.exhausted());
  }
}

// Keys are tried in the role's order until the threshold is met, or until those left with a
// signature could no longer meet it.
TEST(KeyChecks, OnlyAsManySignaturesAreTriedAsTheThresholdCanUse) {
  const std::string message = "signed bytes";
  std::vector<testing::Ed25519Key> eds(4);
  auto listings = [&](std::vector<bool> signs) {
    std::vector<SignedListing> out;
    for (std::size_t i = 0; i < signs.size(); ++i) {
      const testing::Listed key = eds[i].listed();
      out.push_back({"k" + std::to_string(i), key,
                     signs[i] ? key.sign(message) : std::vector<std::uint8_t>(64, 0x5a)});
    }
    return out;
  };
  struct Row {
    const char* what;
    std::vector<bool> signs;
    std::uint64_t threshold;
    bool met;
    std::size_t verifications;
  };
  const std::vector<Row> rows = {
      {"four that sign, threshold 2", {true, true, true, true}, 2, true, 2},
      {"none signs, threshold 4", {false, false, false, false}, 4, false, 1},
      {"the first of four does not sign, threshold 4", {false, true, true, true}, 4, false, 1},
      {"the first of four does not sign, threshold 3", {false, true, true, true}, 3, true, 4},
      {"none signs, threshold 1", {false, false, false, false}, 1, false, 4},
      {"the middle two of four do not sign, threshold 3", {true, false, false, true}, 3, false, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const SignedRole r = role_of(message, listings(row.signs), row.threshold);
    KeyChecks checks;
    EXPECT_EQ(threshold_met(r.envelope, r.keys, r.role, checks), row.met);
    EXPECT_EQ(checks.verifications(), row.verifications);
  }
}

// Ten large keys whose signatures do not verify cost ten equal verifications; under a bound of
// three and a half of them the fourth is not done, and from then on nothing verifies, not even a
// key that signs.
TEST(KeyChecks, WorkPastTheBoundIsNotDoneAndEndsEveryLaterCheck) {
  const std::string message = "signed bytes";
  std::vector<SignedListing> unverified;
  for (auto& key : testing::unverified_large_rsa(10)) {
    unverified.push_back(
        {"large-" + std::to_string(unverified.size()), key.key, std::move(key.signature)});
  }
  const SignedRole large = role_of(message, unverified, 1);
  KeyChecks unbounded;
  EXPECT_FALSE(threshold_met(large.envelope, large.keys, large.role, unbounded));
  ASSERT_EQ(unbounded.verifications(), 10U);
  EXPECT_FALSE(unbounded.exhausted());
  const std::uint64_t each = unbounded.work_spent() / 10;

  KeyChecks bounded(nullptr, each * 3 + each / 2);
  EXPECT_FALSE(threshold_met(large.envelope, large.keys, large.role, bounded));
  EXPECT_EQ(bounded.verifications(), 3U);
  EXPECT_TRUE(bounded.exhausted());
  EXPECT_LE(bounded.work_spent(), each * 3 + each / 2);

  const testing::Ed25519Key ed;
  const SignedRole signed_role =
      role_of(message, {{"ed", ed.listed(), ed.listed().sign(message)}}, 1);
  EXPECT_FALSE(threshold_met(signed_role.envelope, signed_role.keys, signed_role.role, bounded));
  EXPECT_EQ(bounded.verifications(), 3U);
  KeyChecks fresh;
  EXPECT_TRUE(threshold_met(signed_role.envelope, signed_role.keys, signed_role.role, fresh));
}

// Signatures that count take nothing from the bound, however many and however costly; one that
// comes to nothing takes its whole verification.
TEST(KeyChecks, OnlyWorkThatComesToNothingTakesFromTheBound) {
  const std::string message = "signed bytes";
  std::vector<SignedListing> signing;
  for (int i = 0; i < 10; ++i) {
    const testing::Listed key = testing::Ed25519Key().listed();
    signing.push_back({"k" + std::to_string(i), key, key.sign(message)});
  }
  std::vector<SignedListing> with_junk = signing;
  const testing::Unverified junk = testing::unverified_ed25519(1).front();
  with_junk.insert(with_junk.begin(), {"junk", junk.key, junk.signature});

  KeyChecks measure;
  const SignedRole junk_alone = role_of(message, {with_junk.front()}, 1);
  EXPECT_FALSE(threshold_met(junk_alone.envelope, junk_alone.keys, junk_alone.role, measure));
  const std::uint64_t one_failure = measure.work_wasted();
  ASSERT_GT(one_failure, 0U);
  EXPECT_EQ(one_failure, measure.work_spent());

  struct Row {
    const char* what;
    std::vector<SignedListing> listings;
    std::uint64_t failures_allowed;
    bool met;
    bool exhausted;
  };
  const std::vector<Row> rows = {
      {"ten keys that sign, under a bound of one failure", signing, 1, true, false},
      {"a junk signature, then ten that sign, under a bound of two failures", with_junk, 2, true,
       false},
      {"a junk signature, then ten that sign, under a bound of one failure", with_junk, 1, false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const SignedRole r = role_of(message, row.listings, 10);
    KeyChecks checks(nullptr, one_failure * row.failures_allowed);
    EXPECT_EQ(threshold_met(r.envelope, r.keys, r.role, checks), row.met);
    EXPECT_EQ(checks.exhausted(), row.exhausted);
    EXPECT_EQ(checks.work_wasted(), row.listings.size() > 10 ? one_failure : 0U);
  }
}

// An Ed25519 verification hashes the signed bytes under each key; RSA and ECDSA ones verify over
// their digest, taken once. Over 4 MiB, sixteen Ed25519 keys whose signatures do not verify pass a
// bound that the same number of RSA or ECDSA keys stay far within; over a few bytes none does.
TEST(KeyChecks, EachVerificationCountsTheBytesItHashes) {
  const std::string short_message = "signed bytes";
  const std::string long_message(4 << 20, 'm');
  auto keys_of = [](const std::string& family) { return unverified_listings(family, 16); };
  // Ten failed Ed25519 verifications over 4 MiB.
  KeyChecks measure;
  const SignedRole measured = role_of(long_message, keys_of("ed25519"), 1);
  EXPECT_FALSE(threshold_met(measured.envelope, measured.keys, measured.role, measure));
  const std::uint64_t bound = measure.work_wasted() / 16 * 10;
  struct Row {
    const char* family;
    bool long_message;
    bool exhausted;
  };
  const Row rows[] = {
      {"ed25519", true, true}, {"ed25519", false, false}, {"ecdsa", true, false},
      {"ecdsa", false, false}, {"rsa", true, false},      {"rsa", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.family) + (row.long_message ? " over 4 MiB" : " over 12 bytes"));
    const std::string& message = row.long_message ? long_message : short_message;
    const SignedRole r = role_of(message, keys_of(row.family), 1);
    KeyChecks checks(nullptr, bound);
    EXPECT_FALSE(threshold_met(r.envelope, r.keys, r.role, checks));
    EXPECT_EQ(checks.exhausted(), row.exhausted);
    EXPECT_EQ(checks.verifications(), row.exhausted ? 10U : 16U);
  }
}

// RSA and ECDSA keys verify over the signed part's digest, taken once for all of them: the
// verification that takes it counts it, as waste too when it comes to nothing, as an Ed25519 one
// counts the bytes it hashes. So a signature that does not verify wastes all it spent, and 4 MiB
// more to sign over costs the first key of each family the same, and each later key the same
// again only for Ed25519.
TEST(KeyChecks, ADigestIsCountedOnceAndAsWasteWhenItComesToNothing) {
  const std::string short_message = "signed bytes";
  const std::string long_message(4 << 20, 'm');
  auto wasted = [](const std::string& message, const std::vector<SignedListing>& listings) {
    const SignedRole r = role_of(message, listings, 1);
    KeyChecks checks;
    EXPECT_FALSE(threshold_met(r.envelope, r.keys, r.role, checks));
    EXPECT_EQ(checks.verifications(), listings.size());
    EXPECT_EQ(checks.work_wasted(), checks.work_spent());
    return checks.work_wasted();
  };
  const std::vector<SignedListing> ed25519 = unverified_listings("ed25519", 1);
  const std::uint64_t longer = wasted(long_message, ed25519) - wasted(short_message, ed25519);
  ASSERT_GT(longer, 0U);
  struct Row {
    const char* family;
    std::uint64_t hashings;  // of the signed part by four keys
  };
  const Row rows[] = {{"ed25519", 4}, {"ecdsa", 1}, {"rsa", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.family);
    const std::vector<SignedListing> keys = unverified_listings(row.family, 4);
    const std::vector<SignedListing> first(keys.begin(), keys.begin() + 1);
    EXPECT_EQ(wasted(long_message, first) - wasted(short_message, first), longer);
    EXPECT_EQ(wasted(long_message, keys) - wasted(short_message, keys), longer * row.hashings);
  }
}

}  // namespace
}  // namespace kelvo_tuf
