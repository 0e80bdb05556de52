// `seal sync` through the real executable: the compare-and-swap store, its lock and its checks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "agent_core/seal/folder_sync_metadata.hpp"
#include "integration/seal_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace metadata = kelvo_agent_core::folder_sync_metadata;
using kelvo_seal_test::Device;
using kelvo_seal_test::error_line;
using kelvo_test::slurp;

constexpr std::string_view kThisNode = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kOtherNode = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kThirdNode = "55555555-5555-4555-8555-555555555555";

std::string inventory(std::string_view first_device = kThisNode,
                      std::string_view secret_path = "Projects/plan-secret.txt",
                      std::string_view rule = "build/**") {
  return R"({"policy":{"chosenDeviceIds":[")" + std::string(first_device) + R"(",")" +
         std::string(kOtherNode) + R"("],"ignoreRules":[")" + std::string(rule) +
         R"("]},"revisions":[{"path":")" + std::string(secret_path) + R"(","clock":{")" +
         std::string(kThisNode) + R"(":3},"kind":"file","sealedObjectSha256":")" +
         std::string(64, 'c') + R"("},{"path":"old.txt","clock":{")" + std::string(kOtherNode) +
         R"(":1},"kind":"tombstone","sealedObjectSha256":null}]})";
}

std::string digest_of(const Device& device, const std::string& input) {
  const auto done = device.run({"sync", "policy-digest"}, input);
  EXPECT_EQ(done.status, 0) << done.err;
  return std::string(boost::json::parse(done.out).at("policySha256").as_string());
}

struct Receipt {
  int status = 0;
  std::uint64_t sequence = 0;
  std::string digest;
  std::string err;
};

Receipt put(const Device& device, const std::string& policy, const std::string& expected,
            const std::string& input, const std::string& folder = "docs") {
  const auto done = device.run({"sync", "put", folder, policy, "--expect", expected}, input);
  if (done.status != 0) return {done.status, 0, {}, done.err};
  const auto value = boost::json::parse(done.out);
  return {0, static_cast<std::uint64_t>(value.at("sequence").as_int64()),
          std::string(value.at("envelopeSha256").as_string()), {}};
}

std::string code_line(std::string_view code) { return error_line(code); }

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

fs::path only_slot(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".ciphertext" &&
        !entry.path().filename().string().starts_with(".pending-")) {
      return entry.path();
    }
  }
  return {};
}

TEST(SealSync, PolicyDigestNeedsNothingButItsInput) {
  const std::map<std::string, std::string> bare = {{"PATH", "/usr/bin:/bin"}};
  const auto done = Device::run_with(bare, {"sync", "policy-digest"}, inventory());
  ASSERT_EQ(done.status, 0) << done.err;
  const auto value = boost::json::parse(done.out).as_object();
  EXPECT_EQ(value.at("authority"), "owner-local-input-not-peer-authentication");
  EXPECT_EQ(value.at("schemaVersion"), "kelvo.folder-sync-policy-digest/1");
  EXPECT_TRUE(done.out.starts_with(R"({"authority":)"));
  // The revisions do not enter the digest; the rules and their order do.
  const auto other = Device::run_with(bare, {"sync", "policy-digest"},
                                      inventory(kThisNode, "elsewhere.txt"));
  EXPECT_EQ(other.out, done.out);
  EXPECT_NE(Device::run_with(bare, {"sync", "policy-digest"}, inventory(kThisNode, "a", "build"))
                .out,
            done.out);
  const std::string refused =
      error_line("the envelope could not be decoded: invalid folder metadata");
  EXPECT_EQ(Device::run_with(bare, {"sync", "policy-digest"}, std::string(524289, ' ')).err,
            refused);
  EXPECT_EQ(Device::run_with(bare, {"sync", "policy-digest"}, "").err, refused);
}

TEST(SealSync, PutChainsSnapshotsAndRefusesEveryStaleOrForeignExpectation) {
  Device device;
  const std::string policy = digest_of(device, inventory());
  EXPECT_EQ(device.run({"sync", "inspect", "docs", policy}).err,
            error_line("folder metadata requires an existing pool keyring"));
  ASSERT_EQ(device.run({"keyring", "init"}).status, 0);
  EXPECT_EQ(device.run({"sync", "inspect", "docs", policy}).err,
            code_line("folder_metadata_store_unavailable"));

  const auto first = put(device, policy, "absent", inventory());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.sequence, 1u);
  const fs::path store = device.state_dir() / "folder-sync-metadata";
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / ".coordination-lock"), 0600u);
  EXPECT_EQ(fs::file_size(store / ".coordination-lock"), 0u);
  const fs::path slot = only_slot(store);
  ASSERT_FALSE(slot.empty());
  EXPECT_EQ(mode_of(slot), 0600u);
  const std::string first_bytes = slurp(slot);
  EXPECT_EQ(metadata::envelope_digest(first_bytes), first.digest);
  EXPECT_EQ(device.run({"sync", "inspect", "docs", policy}).out,
            R"({"schemaVersion":"kelvo.folder-sync-metadata-receipt/1","sequence":1,)"
            R"("envelopeSha256":")" +
                first.digest +
                R"(","revisionCount":2,"chosenDeviceCount":2,"rollbackResistant":false})"
                "\n");

  const auto second = put(device, policy, first.digest, inventory());
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.sequence, 2u);
  const std::string second_bytes = slurp(slot);
  // Inventory paths and rules never show in the slot.
  for (const auto* hidden : {"plan-secret", "Projects", "build/**", "old.txt"}) {
    EXPECT_EQ(second_bytes.find(hidden), std::string::npos) << hidden;
  }

  struct Case {
    const char* what;
    std::string policy, expected, input, folder, err;
  };
  const std::string other_policy = digest_of(device, inventory(kThisNode, "a", "cache/**"));
  const std::vector<Case> refused = {
      {"absent over a slot", policy, "absent", inventory(), "docs",
       code_line("folder_metadata_preimage_conflict")},
      {"stale digest", policy, first.digest, inventory(), "docs",
       code_line("folder_metadata_preimage_conflict")},
      {"digest with no slot", policy, first.digest, inventory(), "music",
       code_line("folder_metadata_preimage_conflict")},
      {"uppercase digest", policy, std::string(64, 'A'), inventory(), "docs",
       code_line("folder_metadata_invalid")},
      {"63 digits", policy, std::string(63, 'a'), inventory(), "docs",
       code_line("folder_metadata_invalid")},
      {"policy other than the inventory's", other_policy, second.digest, inventory(), "docs",
       code_line("folder_metadata_invalid")},
      {"this device not chosen", digest_of(device, inventory(kThirdNode, "x", "y")), "absent",
       inventory(kThirdNode, "x", "y"), "docs", code_line("folder_metadata_invalid")},
      {"bad folder id", policy, "absent", inventory(), "no.dots",
       code_line("folder_metadata_invalid")},
  };
  for (const auto& c : refused) {
    const auto done = put(device, c.policy, c.expected, c.input, c.folder);
    EXPECT_EQ(done.status, 1) << c.what;
    EXPECT_EQ(done.err, c.err) << c.what;
    EXPECT_EQ(slurp(slot), second_bytes) << c.what;
  }
  // A policy other than the one sealed under cannot open the slot.
  const auto changed = put(device, other_policy, second.digest, inventory(kThisNode, "a", "cache/**"));
  EXPECT_EQ(changed.err, code_line("folder_metadata_invalid"));
  EXPECT_EQ(device.run({"sync", "inspect", "docs", other_policy}).err,
            code_line("folder_metadata_invalid"));
  EXPECT_EQ(slurp(slot), second_bytes);
}

TEST(SealSync, RefusalsBeforeTheStoreTouchNothingOnDisk) {
  Device device;
  ASSERT_EQ(device.run({"keyring", "init"}).status, 0);
  const std::string policy = digest_of(device, inventory());
  EXPECT_EQ(put(device, policy, std::string(63, 'a'), inventory()).err,
            code_line("folder_metadata_invalid"));
  EXPECT_EQ(put(device, std::string(64, 'f'), "absent", inventory()).err,
            code_line("folder_metadata_invalid"));
  EXPECT_EQ(put(device, policy, "absent", "{").err,
            error_line("the envelope could not be decoded: invalid folder metadata"));
  EXPECT_FALSE(fs::exists(device.state_dir() / "folder-sync-metadata"));
}

TEST(SealSync, AnotherDeviceOfTheSameIdentityOpensACopiedSlot) {
  Device first;
  const auto codes = boost::json::parse(first.run({"keyring", "init"}).out).at("recoveryCodes");
  const std::string policy = digest_of(first, inventory());
  const auto made = put(first, policy, "absent", inventory());
  ASSERT_EQ(made.status, 0) << made.err;

  Device second;
  const std::string typed = std::string(codes.at(0).as_string()) + "\n" +
                            std::string(codes.at(2).as_string()) + "\n";
  ASSERT_EQ(second.run({"keyring", "recover"}, typed).status, 0);
  const fs::path from = first.state_dir() / "folder-sync-metadata";
  const fs::path to = second.state_dir() / "folder-sync-metadata";
  fs::create_directory(to);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path slot = only_slot(from);
  fs::copy_file(slot, to / slot.filename());
  const auto inspected = second.run({"sync", "inspect", "docs", policy});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(boost::json::parse(inspected.out).at("envelopeSha256").as_string(), made.digest);

  // A keyring from another split opens nothing.
  Device stranger;
  ASSERT_EQ(stranger.run({"keyring", "init"}).status, 0);
  fs::create_directory(stranger.state_dir() / "folder-sync-metadata");
  fs::permissions(stranger.state_dir() / "folder-sync-metadata", fs::perms::owner_all,
                  fs::perm_options::replace);
  fs::copy_file(slot, stranger.state_dir() / "folder-sync-metadata" / slot.filename());
  EXPECT_EQ(stranger.run({"sync", "inspect", "docs", policy}).err,
            code_line("folder_metadata_invalid"));
}

TEST(SealSync, AHeldLockMakesTheNextOperationBusyAfterAboutASecond) {
  Device device;
  ASSERT_EQ(device.run({"keyring", "init"}).status, 0);
  const std::string policy = digest_of(device, inventory());
  ASSERT_EQ(put(device, policy, "absent", inventory()).status, 0);
  const fs::path lock = device.state_dir() / "folder-sync-metadata" / ".coordination-lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  const auto done = device.run({"sync", "inspect", "docs", policy});
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(done.err, code_line("folder_metadata_store_busy"));
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(device.run({"sync", "inspect", "docs", policy}).status, 0);
}

}  // namespace
