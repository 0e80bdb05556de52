// How long the update client takes to refuse the floods of a server that holds no key and the
// roles whose signatures come to nothing, how long it takes to load lanes whose every key is an
// RSA key of 16,384 bits, and what the checks of a key that does sign cost.
//
//   build/release/bench/kelvo_tuf_flood_bench [rounds]
//
// The floods come from the repository fixture (tests/fixtures/tuf_repo/flood.js), the other
// repositories from its keyed.js with keys of the update client tests' key maker, written once
// into a scratch directory; each round loads each state with a fresh store.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "unit/tuf/test_keys.hpp"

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

// User and system CPU time of the process so far.
double cpu_milliseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Took {
  double wall_ms = 0;
  double cpu_ms = 0;
  std::string outcome;
};

// One load of `state` of `scenario` and the search for `target`, from a fresh store that holds
// the state's root `stored_root` when it is not 0; its times and outcome.
Took load_once(const fs::path& scenario, int state, std::string_view target, int stored_root,
               const fs::path& store, const kelvo_support::Timestamp& now) {
  fs::remove_all(store);
  fs::create_directories(store);
  fs::permissions(store, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path metadata = scenario / std::to_string(state) / "metadata";
  if (stored_root != 0) {
    const fs::path root = store / "root.json";
    std::ofstream(root, std::ios::binary)
        << read_file(metadata / (std::to_string(stored_root) + ".root.json"));
    ::chmod(root.c_str(), 0600);
  }
  DirectoryFetcher fetcher(scenario / std::to_string(state));
  const FixedClock clock(now);
  kelvo_tuf::ClientConfig config{read_file(metadata / "1.root.json"),
                                 std::string(kMetadataUrl),
                                 std::string(kTargetsUrl),
                                 store,
                                 {}};
  kelvo_tuf::Client client(std::move(config), fetcher, clock);
  const auto started = Clock::now();
  const double cpu_started = cpu_milliseconds();
  std::string outcome;
  if (auto loaded = client.load(); !loaded) {
    outcome = loaded.error().to_string();
  } else if (auto found = client.find_target(target); !found) {
    outcome = found.error().to_string();
  } else {
    outcome = *found ? "found" : "missing";
  }
  return {milliseconds(Clock::now() - started), cpu_milliseconds() - cpu_started, outcome};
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

// The repositories of keyed.js: lanes whose every key is 16,384 bits, and delegated roles whose
// signatures come to nothing, over long signed parts or under long exponents.
std::string keyed_spec() {
  namespace t = kelvo_tuf::testing;
  const std::vector<t::Listed> large = t::large_rsa(9);
  auto of = [&large](std::initializer_list<std::size_t> at) {
    std::vector<t::Listed> out;
    for (const std::size_t i : at) out.push_back(large[i]);
    return out;
  };
  auto keys_of = [](std::vector<t::Unverified> unverified) {
    std::vector<t::Listed> out;
    for (auto& u : unverified) out.push_back(std::move(u.key));
    return out;
  };
  std::string spec = R"({"repositories":[)";
  spec += R"({"name":"root-keys-replaced","role":"root","threshold":3,"keys":)" +
          t::spec_keys(of({0, 1, 2})) + R"(,"rotations":[)" + t::spec_role(3, of({3, 4, 5})) + "," +
          t::spec_role(3, of({6, 7, 8})) + "]},";
  std::string overlapping;
  for (std::size_t i = 1; i <= 9; ++i) {
    overlapping += std::string(i == 1 ? "" : ",") + R"({"name":"D)" + std::to_string(i) +
                   R"(","threshold":2,"keys":)" + t::spec_keys(of({i - 1, i % 9})) + "}";
  }
  spec += R"({"name":"every-role","roles":{"root":)" + t::spec_role(1, of({0})) +
          R"(,"timestamp":)" + t::spec_role(1, of({1})) + R"(,"snapshot":)" +
          t::spec_role(1, of({2})) + R"(,"targets":)" + t::spec_role(1, of({3})) + R"(,"D":)" +
          t::spec_role(2, of({4, 5})) + R"(},"rotations":[{"roles":{"root":)" +
          t::spec_role(1, of({5})) + R"(,"timestamp":)" + t::spec_role(1, of({6})) +
          R"(,"snapshot":)" + t::spec_role(1, of({7})) + R"(,"targets":)" +
          t::spec_role(1, of({8})) + R"(}}],"delegations":[)" + overlapping + "]},";
  spec += R"({"name":"ed25519-over-5-mib","role":"D","threshold":1,"padding":5242880,"keys":)" +
          t::spec_keys(keys_of(t::unverified_ed25519(20000))) + "},";
  // 2^64 - 59, the largest prime below 2^64.
  spec += R"({"name":"rsa-64-bit-exponents","role":"D","threshold":1,"keys":)" +
          t::spec_keys(keys_of(t::unverified_large_rsa(2400, 18446744073709551557UL))) + "},";
  spec += R"({"name":"rsa-100-unsigned","role":"D","threshold":1,"keys":)" +
          t::spec_keys(keys_of(t::unverified_large_rsa(100))) + "}";
  return spec + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path scratch =
      fs::temp_directory_path() / ("kelvo-tuf-flood-bench-" + std::to_string(::getpid()));
  const std::string node = KELVO_NODE;
  const std::string fixture = KELVO_TUF_FIXTURE;
  const std::string build = node + " " + fixture + "/build.js " + scratch.string() + " floods";
  fs::create_directories(scratch / "keyed");
  std::ofstream(scratch / "spec.json") << keyed_spec();
  const std::string keyed = node + " " + fixture + "/keyed.js " + (scratch / "spec.json").string() +
                            " " + (scratch / "keyed").string();
  if (std::system(build.c_str()) != 0 || std::system(keyed.c_str()) != 0) {
    std::cerr << "the repository fixture failed (node and its packages are needed)\n";
    return 1;
  }
  auto now_of = [](const fs::path& dir) {
    return kelvo_support::Timestamp::parse_rfc3339(read_file(dir / "now")).value();
  };
  const auto floods_now = now_of(scratch);
  const auto keyed_now = now_of(scratch / "keyed");

  struct Row {
    const char* what;
    std::string scenario;
    int state;
    const char* target;
    int stored_root = 0;
  };
  const std::string floods = (scratch / "floods").string();
  auto keyed_row = [&scratch](const char* what, const char* name, int stored_root = 0) {
    return Row{what, (scratch / "keyed" / name).string(), 0, "d/x", stored_root};
  };
  const Row rows[] = {
      {"genuine state", floods, 0, "d/x"},
      {"next root, 12,000 empty signatures (1 MiB)", floods, 1, "a.txt"},
      {"timestamp, 12,000 empty signatures (1 MiB)", floods, 2, "a.txt"},
      {"next root listing 3,000 signers, 1,100 signing (1 MiB)", floods, 3, "a.txt"},
      {"targets listing 50,000 keys (10 MiB)", floods, 4, "a.txt"},
      {"targets, 49,000 signatures under its key id (10 MiB)", floods, 5, "a.txt"},
      {"delegated role, 30,000 keys, 20,000 signatures (10 MiB)", floods, 6, "d/x"},
      keyed_row("delegated role, 20,000 Ed25519 keys over 5 MiB", "ed25519-over-5-mib"),
      keyed_row("delegated role, 2,400 RSA 16,384 keys, 64-bit exponents", "rsa-64-bit-exponents"),
      keyed_row("delegated role, 100 RSA 16,384 keys that did not sign", "rsa-100-unsigned"),
      keyed_row("RSA 16,384 root keys replaced at 2 and 3, root 2 stored", "root-keys-replaced", 2),
      keyed_row("every key RSA 16,384, one rotation, ten delegations", "every-role"),
  };
  std::printf("%-58s %9s %9s %9s  %s\n", "load", "best ms", "worst ms", "CPU ms", "outcome");
  for (const Row& row : rows) {
    double best = 1e300;
    double worst = 0;
    double cpu = 1e300;
    std::string outcome;
    const auto& now = row.scenario == floods ? floods_now : keyed_now;
    for (int i = 0; i < rounds; ++i) {
      Took took =
          load_once(row.scenario, row.state, row.target, row.stored_root, scratch / "store", now);
      best = std::min(best, took.wall_ms);
      worst = std::max(worst, took.wall_ms);
      cpu = std::min(cpu, took.cpu_ms);
      outcome = std::move(took.outcome);
    }
    std::printf("%-58s %9.1f %9.1f %9.1f  %s\n", row.what, best, worst, cpu, outcome.c_str());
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
