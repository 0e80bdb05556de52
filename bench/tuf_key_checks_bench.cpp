// What the checks of an RSA key that signs cost, by modulus: sound ones of each size, the
// 16,384-bit prime of tests/fixtures/keys, one whose only small factor is the last prime trial
// division tries, and that prime listed under four key ids in one load. Then what a delegated
// role costs that lists 100, or 2,500 (a 10 MiB document), distinct 16,384-bit keys, each with a
// signature of its size that does not verify, under the bound of wasted work. Then a threshold
// of three 16,384-bit keys that sign, and 2,000 Ed25519 keys whose signatures do not verify over
// a 4 MiB signed part.
//
//   build/release/bench/kelvo_tuf_key_checks_bench

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "tuf/keys.hpp"
#include "tuf/metadata.hpp"
#include "unit/tuf/test_keys.hpp"

namespace {

namespace crypto = kelvo_support::crypto;
using Bytes = std::vector<std::uint8_t>;

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("libcrypto: ") + what);
}

Bn word(unsigned long w) {
  Bn n(BN_new());
  need(n && BN_set_word(n.get(), w) == 1, "BN_set_word");
  return n;
}

Bn prime(int bits) {
  Bn p(BN_new());
  need(p && BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr) == 1, "prime");
  return p;
}

// The product of `count` primes of `bits` bits, times `factor`.
Bn product(int count, int bits, unsigned long factor = 1) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn n = word(factor);
  for (int i = 0; i < count; ++i)
    need(BN_mul(n.get(), n.get(), prime(bits).get(), ctx.get()) == 1, "BN_mul");
  return n;
}

Bn fixture_prime() {
  std::ifstream in(std::string(KELVO_FIXTURE_DIR) + "/keys/rsa-prime-16384.hex");
  std::ostringstream text;
  text << in.rdbuf();
  BIGNUM* n = nullptr;
  need(BN_hex2bn(&n, text.str().c_str()) > 0, "the fixture prime");
  return Bn(n);
}

// (n, e) as a SubjectPublicKeyInfo, whatever n is.
Bytes spki(const BIGNUM* n, unsigned long e) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  const Bn exponent = word(e);
  need(build && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
           OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1,
       "params");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  need(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
           EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
       "EVP_PKEY_fromdata");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  need(length > 0, "i2d_PUBKEY");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// One key's checks, with nothing learnt before.
void check_modulus(benchmark::State& state, const Bytes& der, bool taken) {
  for (auto _ : state) {
    const bool got = crypto::RsaPssPublicKey::from_spki_der(der).has_value();
    if (got != taken) state.SkipWithError("unexpected verdict");
  }
}

void BM_RsaChecks_Sound2048(benchmark::State& state) {
  static const Bytes der = spki(product(2, 1024).get(), 65537);
  check_modulus(state, der, true);
}
void BM_RsaChecks_Sound4096(benchmark::State& state) {
  static const Bytes der = spki(product(2, 2048).get(), 65537);
  check_modulus(state, der, true);
}
// Sixteen primes cost what two do: trial division, the roots and one Fermat test.
void BM_RsaChecks_Sound16384(benchmark::State& state) {
  static const Bytes der = spki(product(16, 1024).get(), 65537);
  check_modulus(state, der, true);
}
void BM_RsaChecks_Prime16384(benchmark::State& state) {
  static const Bytes der = spki(fixture_prime().get(), 65537);
  check_modulus(state, der, false);
}
// 262139, the largest prime below 2^18, times large primes: the whole trial division and no more.
void BM_RsaChecks_TrialDivision16384(benchmark::State& state) {
  static const Bytes der = spki(product(16, 1022, 262139).get(), 65537);
  check_modulus(state, der, false);
}
void BM_RsaChecks_TrialDivision2048(benchmark::State& state) {
  static const Bytes der = spki(product(2, 1015, 262139).get(), 65537);
  check_modulus(state, der, false);
}

// A load that meets the prime under four key ids, two exponents each in PEM and hex, each with a
// signature that verifies under it (made with the private exponent the prime gives): the modulus
// is checked once.
void BM_LoadMeetsPrime16384UnderFourIds(benchmark::State& state) {
  static const std::string message = "signed bytes";
  kelvo_tuf::Envelope envelope{message, {}};
  std::map<std::string, kelvo_tuf::Key> keys;
  kelvo_tuf::RoleKeys role{{}, 1};
  std::ifstream in(std::string(KELVO_FIXTURE_DIR) + "/keys/rsa-prime-16384.hex");
  std::string prime;
  in >> prime;
  for (const unsigned long e : {65537UL, 3UL}) {
    const auto pem = kelvo_tuf::testing::prime_rsa(prime, e).value();
    const Bytes signature = pem.sign(message);
    for (const auto& listed : {pem, kelvo_tuf::testing::spelled_in_hex(pem)}) {
      const std::string id = "listing-" + std::to_string(keys.size());
      keys.emplace(id, kelvo_tuf::Key{listed.keytype, listed.scheme, listed.public_value});
      envelope.signatures.push_back({id, signature});
      role.keyids.push_back(id);
    }
  }
  for (auto _ : state) {
    kelvo_tuf::KeyChecks checks;
    if (kelvo_tuf::threshold_met(envelope, keys, role, checks)) state.SkipWithError("met");
    if (checks.rsa_moduli_checked() != 1) state.SkipWithError("not checked exactly once");
  }
}

// The role's signature check under threshold 1, so that every key is tried, with nothing learnt
// before: each key costs one failed verification and none its modulus checks.
void delegated_role_of_unverified_keys(benchmark::State& state, std::size_t count) {
  kelvo_tuf::Envelope envelope{"the delegated role's signed bytes", {}};
  std::map<std::string, kelvo_tuf::Key> keys;
  kelvo_tuf::RoleKeys role{{}, 1};
  for (const auto& unverified : kelvo_tuf::testing::unverified_large_rsa(count)) {
    const std::string id = "key-" + std::to_string(keys.size());
    keys.emplace(id, kelvo_tuf::Key{unverified.key.keytype, unverified.key.scheme,
                                    unverified.key.public_value});
    envelope.signatures.push_back({id, unverified.signature});
    role.keyids.push_back(id);
  }
  for (auto _ : state) {
    kelvo_tuf::KeyChecks checks;
    if (kelvo_tuf::threshold_met(envelope, keys, role, checks)) state.SkipWithError("met");
    state.counters["moduli_checked"] = static_cast<double>(checks.rsa_moduli_checked());
  }
}
void BM_DelegatedRoleOf100Unverified16384BitKeys(benchmark::State& state) {
  delegated_role_of_unverified_keys(state, 100);
}
void BM_DelegatedRoleOf2500Unverified16384BitKeys(benchmark::State& state) {
  delegated_role_of_unverified_keys(state, 2500);
}

// A threshold of three 16,384-bit keys that sign, with nothing learnt before: three checks of a
// modulus, none of it wasted, whatever the bound of wasted work.
void BM_ThresholdOfThree16384BitKeysThatSign(benchmark::State& state) {
  static const std::string message = "signed bytes";
  static const auto role = [] {
    std::pair<kelvo_tuf::Envelope, std::map<std::string, kelvo_tuf::Key>> out{{message, {}}, {}};
    for (const auto& key : kelvo_tuf::testing::large_rsa(3)) {
      const std::string id = "key-" + std::to_string(out.second.size());
      out.second.emplace(id, kelvo_tuf::Key{key.keytype, key.scheme, key.public_value});
      out.first.signatures.push_back({id, key.sign(message)});
    }
    return out;
  }();
  kelvo_tuf::RoleKeys keys{{"key-0", "key-1", "key-2"}, 3};
  for (auto _ : state) {
    kelvo_tuf::KeyChecks checks;
    if (!kelvo_tuf::threshold_met(role.first, role.second, keys, checks)) {
      state.SkipWithError("not met");
    }
    if (checks.work_wasted() != 0) state.SkipWithError("wasted");
  }
}

// A role of Ed25519 keys whose signatures do not verify, over a 4 MiB signed part, under the
// bound of one load: each verification hashes the 4 MiB, and the bound ends them.
void BM_DelegatedRoleOf2000Ed25519KeysOver4MiB(benchmark::State& state) {
  static const auto role = [] {
    std::pair<kelvo_tuf::Envelope, std::map<std::string, kelvo_tuf::Key>> out{
        {std::string(4 << 20, 'p'), {}}, {}};
    for (auto& unverified : kelvo_tuf::testing::unverified_ed25519(2000)) {
      const std::string id = "key-" + std::to_string(out.second.size());
      out.second.emplace(id, kelvo_tuf::Key{unverified.key.keytype, unverified.key.scheme,
                                            unverified.key.public_value});
      out.first.signatures.push_back({id, std::move(unverified.signature)});
    }
    return out;
  }();
  kelvo_tuf::RoleKeys keys{{}, 1};
  for (const auto& [id, key] : role.second) keys.keyids.push_back(id);
  for (auto _ : state) {
    kelvo_tuf::KeyChecks checks;
    if (kelvo_tuf::threshold_met(role.first, role.second, keys, checks)) state.SkipWithError("met");
    state.counters["verifications"] = static_cast<double>(checks.verifications());
    state.counters["exhausted"] = checks.exhausted() ? 1 : 0;
  }
}

// The one modular exponentiation of the Fermat test, by itself.
void BM_FermatExponentiation16384(benchmark::State& state) {
  static const Bn n = fixture_prime();
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn exponent(BN_dup(n.get()));
  need(exponent && BN_sub_word(exponent.get(), 1) == 1, "n - 1");
  Bn power(BN_new());
  for (auto _ : state) {
    need(BN_mod_exp_mont_word(power.get(), 2, exponent.get(), n.get(), ctx.get(), nullptr) == 1,
         "BN_mod_exp_mont_word");
  }
}

BENCHMARK(BM_RsaChecks_Sound2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaChecks_Sound4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaChecks_Sound16384)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RsaChecks_Prime16384)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RsaChecks_TrialDivision2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaChecks_TrialDivision16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMeetsPrime16384UnderFourIds)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DelegatedRoleOf100Unverified16384BitKeys)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DelegatedRoleOf2500Unverified16384BitKeys)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ThresholdOfThree16384BitKeysThatSign)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DelegatedRoleOf2000Ed25519KeysOver4MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FermatExponentiation16384)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
