// The pool keyring in the desktop Secret Service through the real executable: a real keyring
// daemon on a private session bus, found where the agent looks for it (with_user_bus.sh).

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>

#include "agent_core/seal/shamir.hpp"
#include "integration/seal_support.hpp"
#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/keyring_session.hpp"
#include "support/needs.hpp"

namespace {

namespace fs = std::filesystem;
namespace shamir = kelvo_agent_core::shamir;
using kelvo_seal_test::Device;
using kelvo_test::slurp;

constexpr std::string_view kItemLabel = "label = Kelvo Compute Agent pool keyring";

// What secret-tool finds for the pool keyring item of a keyring reference.
std::string keyring_item(const std::string& reference) {
  return kelvo_test::command_output(
      "secret-tool search --all application kelvo-compute-agent namespace pool-keyring "
      "state-reference '" +
      reference + "' 2>&1");
}

// Every regular file below the directory, one after the other.
std::string all_files(const fs::path& directory) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) all += slurp(entry.path());
  }
  return all;
}

std::string pool_key(const std::vector<std::string>& codes) {
  std::vector<shamir::Share> shares;
  for (const auto& code : codes) shares.push_back(shamir::parse_recovery_code(code).value());
  auto secret = shamir::combine_shares(shares).value();
  return std::string(secret.span().begin(), secret.span().end());
}

std::string inventory() {
  return R"({"policy":{"chosenDeviceIds":["33333333-3333-4333-8333-333333333333",)"
         R"("44444444-4444-4444-8444-444444444444"],"ignoreRules":["build/**"]},"revisions":[)"
         R"({"path":"notes.txt","clock":{"33333333-3333-4333-8333-333333333333":1},"kind":"file",)"
         R"("sealedObjectSha256":")" +
         std::string(64, 'c') + R"("}]})";
}

// A device whose custody is the Secret Service of the private session.
class KeyringDevice : public Device {
 public:
  KeyringDevice() {
    env()["KELVO_LINUX_DEVICE_CUSTODY"] = "secret-service";
    env()["DBUS_SESSION_BUS_ADDRESS"] = kelvo_test::user_bus_address();
  }

  std::string reference() const {
    const auto pointer = boost::json::parse(slurp(state_dir() / "pool-keyring.json"));
    return std::string(pointer.at("keyringReference").as_string());
  }

  kelvo_test::Finished decommission() {
    auto confirmed = env();
    confirmed["KELVO_DECOMMISSION_CONFIRM_NODE_ID"] = "33333333-3333-4333-8333-333333333333";
    confirmed["KELVO_CONFIRMED_REVOKED_NODE_ID"] = "33333333-3333-4333-8333-333333333333";
    confirmed["KELVO_ALLOW_LOCAL_DECOMMISSION"] = "1";
    confirmed["KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD"] = "1";
    confirmed["KELVO_AGENT_JOURNAL_PATH"] = (state_dir() / "work-journal.json").string();
    const fs::path program = LUMAVESTE_AGENT_PATH;
    return kelvo_test::run_process(program, {program.string(), "decommission-local-state"},
                                   confirmed);
  }
};

class SealKeyringSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    KELVO_NEED(std::getenv("KELVO_TEST_RUNTIME_ROOT") != nullptr && bus != nullptr &&
                   bus == kelvo_test::user_bus_address(),
               "needs the user bus session of with_user_bus.sh");
  }
};

TEST_F(SealKeyringSecretService, InitRecoverSyncAndForgetKeepTheKeyInTheKeyringAlone) {
  KeyringDevice first;
  const auto made = first.run({"keyring", "init"});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto record = boost::json::parse(made.out).as_object();
  EXPECT_EQ(record.at("custody"), "desktop-secret-service");
  std::vector<std::string> codes;
  for (const auto& code : record.at("recoveryCodes").as_array()) {
    codes.emplace_back(code.as_string());
  }
  ASSERT_EQ(codes.size(), 3u);
  const std::string key = pool_key({codes[0], codes[1]});
  const std::string first_reference = first.reference();
  EXPECT_EQ(record.at("keyringReference").as_string(), first_reference);
  EXPECT_NE(keyring_item(first_reference).find(kItemLabel), std::string::npos)
      << keyring_item(first_reference);

  // The codes are shown once: a second init refuses and prints none.
  const auto again = first.run({"keyring", "init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  for (const auto& code : codes) EXPECT_EQ(again.err.find(code), std::string::npos);

  const std::string key_base64 = kelvo_support::base64::encode_standard(
      {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  const std::string key_hex =
      kelvo_support::hex::encode({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  const auto holds_no_secret = [&](const fs::path& directory) {
    const std::string files = all_files(directory);
    EXPECT_EQ(files.find(key_base64), std::string::npos) << directory;
    EXPECT_EQ(files.find(key_hex), std::string::npos) << directory;
    for (const auto& code : codes) EXPECT_EQ(files.find(code), std::string::npos) << directory;
    EXPECT_FALSE(fs::exists(directory / "pool-keyring-secret.json"));
    EXPECT_FALSE(fs::exists(directory / "pool-keyring-pending"));
  };
  holds_no_secret(first.state_dir());
  EXPECT_EQ(made.out.find(key_base64), std::string::npos);

  const std::string policy = [&] {
    const auto digest = first.run({"sync", "policy-digest"}, inventory());
    EXPECT_EQ(digest.status, 0) << digest.err;
    return std::string(boost::json::parse(digest.out).at("policySha256").as_string());
  }();
  const auto put = first.run({"sync", "put", "docs", policy, "--expect", "absent"}, inventory());
  ASSERT_EQ(put.status, 0) << put.err;
  const std::string envelope(boost::json::parse(put.out).at("envelopeSha256").as_string());

  // Another state directory of the same identity rebuilds the key from codes 1 and 3.
  KeyringDevice second;
  const auto rebuilt = second.run({"keyring", "recover"}, codes[0] + "\n" + codes[2] + "\n");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out.find(key_base64), std::string::npos);
  const std::string second_reference = second.reference();
  EXPECT_NE(second_reference, first_reference);
  EXPECT_NE(keyring_item(second_reference).find(kItemLabel), std::string::npos);
  EXPECT_NE(keyring_item(first_reference).find(kItemLabel), std::string::npos)
      << "the first keyring's item stays";
  holds_no_secret(second.state_dir());

  const fs::path slots = second.state_dir() / "folder-sync-metadata";
  fs::create_directory(slots);
  fs::permissions(slots, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& entry : fs::directory_iterator(first.state_dir() / "folder-sync-metadata")) {
    if (entry.path().extension() == ".ciphertext") {
      fs::copy_file(entry.path(), slots / entry.path().filename());
    }
  }
  const auto inspected = second.run({"sync", "inspect", "docs", policy});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(boost::json::parse(inspected.out).at("envelopeSha256").as_string(), envelope);

  for (auto* device : {&first, &second}) {
    const std::string reference = device->reference();
    const auto done = device->decommission();
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(keyring_item(reference).find("label"), std::string::npos) << reference;
    for (const auto* name :
         {"pool-keyring.json", "pool-keyring-secret.json", "pool-keyring-pending"}) {
      EXPECT_FALSE(fs::exists(device->state_dir() / name)) << name;
    }
  }
}

}  // namespace
