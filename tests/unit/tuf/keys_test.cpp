// What a load learns of its keys is kept by key, not by the ids that list it: a key listed under
// many ids, and an RSA modulus under many exponents, has its checks run once.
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

// Signatures of the right size that no key made reach each key's checks, as a listing under
// every id would make a load run them; real ones stop at a signer already counted.
TEST(KeyChecks, EachKeyAndEachRsaModulusIsCheckedOnceWhateverListsIt) {
  const std::string message = "signed bytes";
  const std::string prime = kelvo_test::fixture_text("keys/rsa-prime-16384.hex");
  const testing::Listed prime_f4 = testing::prime_rsa(prime, 65537).value();
  const testing::Listed prime_3 = testing::prime_rsa(prime, 3).value();
  const std::vector<std::uint8_t> prime_sized(2048, 0x5a);
  const std::vector<std::uint8_t> ed25519_sized(64, 0x5a);
  const testing::Ed25519Key ed;
  const testing::Ed25519Key other_ed;
  struct Listing {
    std::string keyid;
    testing::Listed key;
    std::vector<std::uint8_t> signature;
  };
  struct Row {
    const char* what;
    std::vector<Listing> listings;
    std::uint64_t threshold;
    bool met;
    std::size_t keys_checked;
    std::size_t rsa_moduli_checked;
  };
  const std::vector<Row> rows = {
      {"a 16,384-bit prime under two exponents, each in PEM and in hex",
       {{"a", prime_f4, prime_sized},
        {"b", testing::spelled_in_hex(prime_f4), prime_sized},
        {"c", prime_3, prime_sized},
        {"d", testing::spelled_in_hex(prime_3), prime_sized}},
       1,
       false,
       2,
       1},
      {"the prime under two ids beside a key that signs",
       {{"a", ed.listed(), ed.listed().sign(message)},
        {"b", prime_f4, prime_sized},
        {"c", prime_f4, prime_sized}},
       2,
       false,
       2,
       1},
      {"one Ed25519 key under three ids",
       {{"a", ed.listed(), ed25519_sized},
        {"b", ed.listed(), ed25519_sized},
        {"c", ed.listed(true), ed25519_sized}},
       1,
       false,
       1,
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
    Envelope envelope{message, {}};
    std::map<std::string, Key> keys;
    RoleKeys role{{}, row.threshold};
    for (const Listing& listing : row.listings) {
      envelope.signatures.push_back({listing.keyid, listing.signature});
      keys.emplace(listing.keyid,
                   Key{listing.key.keytype, listing.key.scheme, listing.key.public_value});
      role.keyids.push_back(listing.keyid);
    }
    KeyChecks checks;
    EXPECT_EQ(threshold_met(envelope, keys, role, checks), row.met);
    EXPECT_EQ(checks.keys_checked(), row.keys_checked);
    EXPECT_EQ(checks.rsa_moduli_checked(), row.rsa_moduli_checked);
  }
}

}  // namespace
}  // namespace kelvo_tuf
