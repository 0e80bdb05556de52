// How long the update client takes to refuse the floods of a server that holds no key, and what
// the checks of a key that does sign cost.
//
//   build/release/bench/kelvo_tuf_flood_bench [rounds]
//
// The floods come from the repository fixture (tests/fixtures/tuf_repo/flood.js), written once
// into a scratch directory; each round loads each flooded state with a fresh store.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "tuf/client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMetadataUrl = "https://lane.bench/metadata/";
constexpr std::string_view kTargetsUrl = "https://lane.bench/targets/";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DirectoryFetcher final : public kelvo_tuf::Fetcher {
 public:
  explicit DirectoryFetcher(fs::path state) : state_(std::move(state)) {}
  std::expected<std::string, kelvo_tuf::FetchFailure> fetch(std::string_view url,
                                                            std::size_t max_bytes) override {
    const bool metadata = url.starts_with(kMetadataUrl);
    const fs::path file = state_ / (metadata ? "metadata" : "targets") /
                          std::string(url.substr((metadata ? kMetadataUrl : kTargetsUrl).size()));
    if (!fs::is_regular_file(file)) {
      return std::unexpected(
          kelvo_tuf::FetchFailure{kelvo_tuf::FetchFailureKind::NotFound, std::string(url), "404"});
    }
    std::string bytes = read_file(file);
    if (bytes.size() > max_bytes) {
      return std::unexpected(kelvo_tuf::FetchFailure{kelvo_tuf::FetchFailureKind::TooLarge,
                                                     std::string(url), "too large"});
    }
    return bytes;
  }

 private:
  fs::path state_;
};

class FixedClock final : public kelvo_tuf::Clock {
 public:
  explicit FixedClock(kelvo_support::Timestamp now) : now_(now) {}
  kelvo_support::Timestamp now() const override { return now_; }

 private:
  kelvo_support::Timestamp now_;
};

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One load of `state` and the search for `target`, from a fresh store; its time and outcome.
std::pair<double, std::string> load_once(const fs::path& scenario, int state,
                                         std::string_view target, const fs::path& store,
                                         const kelvo_support::Timestamp& now) {
  fs::remove_all(store);
  fs::create_directories(store);
  fs::permissions(store, fs::perms::owner_all, fs::perm_options::replace);
  DirectoryFetcher fetcher(scenario / std::to_string(state));
  const FixedClock clock(now);
  kelvo_tuf::ClientConfig config{read_file(scenario / "0" / "metadata" / "1.root.json"),
                                 std::string(kMetadataUrl),
                                 std::string(kTargetsUrl),
                                 store,
                                 {}};
  kelvo_tuf::Client client(std::move(config), fetcher, clock);
  const auto started = Clock::now();
  std::string outcome;
  if (auto loaded = client.load(); !loaded) {
    outcome = loaded.error().to_string();
  } else if (auto found = client.find_target(target); !found) {
    outcome = found.error().to_string();
  } else {
    outcome = *found ? "found" : "missing";
  }
  return {milliseconds(Clock::now() - started), outcome};
}

template <class F>
double best_of(int rounds, F work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto started = Clock::now();
    work();
    best = std::min(best, milliseconds(Clock::now() - started));
  }
  return best;
}

std::vector<std::uint8_t> rsa_spki(int bits) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path scratch =
      fs::temp_directory_path() / ("kelvo-tuf-flood-bench-" + std::to_string(::getpid()));
  const std::string build = std::string(KELVO_NODE) + " " + KELVO_TUF_FIXTURE + "/build.js " +
                            scratch.string() + " floods";
  if (std::system(build.c_str()) != 0) {
    std::cerr << "the repository fixture failed (node and its packages are needed)\n";
    return 1;
  }
  const fs::path scenario = scratch / "floods";
  const auto now = kelvo_support::Timestamp::parse_rfc3339(read_file(scratch / "now")).value();

  struct Flood {
    const char* what;
    int state;
    const char* target;
  };
  const Flood floods[] = {
      {"genuine state", 0, "d/x"},
      {"next root, 12,000 empty signatures (1 MiB)", 1, "a.txt"},
      {"timestamp, 12,000 empty signatures (1 MiB)", 2, "a.txt"},
      {"next root listing 3,000 signers, 1,100 signing (1 MiB)", 3, "a.txt"},
      {"targets listing 50,000 keys (10 MiB)", 4, "a.txt"},
      {"targets, 49,000 signatures under its key id (10 MiB)", 5, "a.txt"},
      {"delegated role, 30,000 keys, 20,000 signatures (10 MiB)", 6, "d/x"},
  };
  std::printf("%-58s %10s %10s  %s\n", "load", "best ms", "worst ms", "outcome");
  for (const Flood& flood : floods) {
    double best = 1e300;
    double worst = 0;
    std::string outcome;
    for (int i = 0; i < rounds; ++i) {
      auto [took, said] = load_once(scenario, flood.state, flood.target, scratch / "store", now);
      best = std::min(best, took);
      worst = std::max(worst, took);
      outcome = std::move(said);
    }
    std::printf("%-58s %10.1f %10.1f  %s\n", flood.what, best, worst, outcome.c_str());
  }

  // What the checks of a key cost once it signs, once per key per load.
  namespace crypto = kelvo_support::crypto;
  const std::vector<std::uint8_t> base_point = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  const int checks = 200;
  const double ed25519 =
      best_of(rounds,
              [&] {
                for (int i = 0; i < checks; ++i) {
                  (void)crypto::ed25519_point_fault(std::span(base_point).first<32>());
                }
              }) /
      checks;
  std::printf("\n%-58s %10.3f ms\n", "Ed25519 point check (subgroup and encoding)", ed25519);
  for (const int bits : {2048, 4096}) {
    const auto spki = rsa_spki(bits);
    const double rsa = best_of(rounds, [&] { (void)crypto::RsaPssPublicKey::from_spki_der(spki); });
    std::printf(
        "%-58s %10.3f ms\n",
        ("RSA key checks, " + std::to_string(bits) + " bits (modulus and exponent)").c_str(), rsa);
  }
  fs::remove_all(scratch);
  return 0;
}
