// The pool keyring in the desktop Secret Service, against the real keyring daemon that
// with_keyring.sh starts on a private session bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "agent/linux_state/linux_secret_service.hpp"
#include "agent/seal/seal_keyring.hpp"
#include "agent_core/seal/shamir.hpp"
#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/keyring_session.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace keyring = kelvo_agent::seal_keyring;
namespace shamir = kelvo_agent_core::shamir;
namespace secret_service = kelvo_agent::linux_secret_service;

std::string files_text(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

std::string search_reference(const std::string& reference) {
  return kelvo_test::command_output(
      "secret-tool search application kelvo-compute-agent namespace pool-keyring "
      "state-reference " +
      reference + " 2>&1");
}

// Forwards to the real store, except that the process dies as soon as an item is made.
class DiesAfterCreate final : public kelvo_agent::linux_state::DeviceSecretStore {
 public:
  explicit DiesAfterCreate(const secret_service::SecretServiceStore& real) : real_(real) {}
  std::expected<void, kelvo_agent::linux_state::CustodyError> create(
      const kelvo_support::Uuid& reference, std::span<const std::uint8_t> secret) const override {
    auto created = real_.create(reference, secret);
    ::raise(SIGKILL);
    return created;
  }
  std::expected<void, kelvo_agent::linux_state::CustodyError> delete_item(
      const kelvo_support::Uuid& reference) const override {
    return real_.delete_item(reference);
  }
  std::expected<kelvo_support::SecretBytes, kelvo_agent::linux_state::CustodyError> read(
      const kelvo_support::Uuid& reference) const override {
    return real_.read(reference);
  }
  std::expected<void, kelvo_agent::linux_state::CustodyError> replace(
      const kelvo_support::Uuid& reference, std::span<const std::uint8_t> secret) const override {
    return real_.replace(reference, secret);
  }

 private:
  const secret_service::SecretServiceStore& real_;
};

class PoolKeyringInSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("KELVO_TEST_RUNTIME_ROOT");
    KELVO_NEED(root != nullptr, "needs the keyring session of with_keyring.sh");
    secret_service::BusSettings settings;
    settings.runtime_root = root;
    const std::string address =
        "unix:path=" + (fs::path(root) / std::to_string(::geteuid()) / "bus").native();
    settings.environment = [address](std::string_view name) -> std::optional<std::string> {
      if (name == "DBUS_SESSION_BUS_ADDRESS") return address;
      return std::nullopt;
    };
    settings.item = {keyring::kItemLabel, keyring::kItemNamespace};
    store_.emplace(std::move(settings));
    context_.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KELVO_LINUX_DEVICE_CUSTODY") return "secret-service";
      return std::nullopt;
    };
    context_.secrets = &*store_;
    context_.now = [] { return kelvo_support::Timestamp::now(); };
  }

  std::optional<secret_service::SecretServiceStore> store_;
  keyring::KeyringContext context_;
};

TEST_F(PoolKeyringInSecretService, InitRecoverForgetLeaveTheKeyInNoFile) {
  kelvo_test::TempDir first;
  kelvo_test::TempDir second;
  auto made = keyring::init(first.path(), context_);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->keyring.custody, "desktop-secret-service");
  const std::string reference = made->keyring.keyring_reference.to_string();
  const std::string search =
      "secret-tool search application kelvo-compute-agent namespace pool-keyring "
      "state-reference " +
      reference + " 2>&1";
  EXPECT_NE(kelvo_test::command_output(search).find("label = Kelvo Compute Agent pool keyring"),
            std::string::npos)
      << kelvo_test::command_output(search);

  const std::string key_base64 = kelvo_support::base64::encode_standard(made->keyring.key.bytes());
  const std::string key_hex = kelvo_support::hex::encode(made->keyring.key.bytes());
  EXPECT_EQ(files_text(first.path()).find(key_base64), std::string::npos);
  EXPECT_EQ(files_text(first.path()).find(key_hex), std::string::npos);
  EXPECT_FALSE(fs::exists(first.path() / "pool-keyring-secret.json"));

  auto rebuilt = keyring::recover(
      second.path(),
      {std::string(made->recovery_codes[0].view()), std::string(made->recovery_codes[2].view())},
      context_);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  auto loaded = keyring::load(second.path(), context_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->key, made->keyring.key);
  EXPECT_EQ(files_text(second.path()).find(key_base64), std::string::npos);

  for (const auto* dir : {&first, &second}) {
    auto pointer = keyring::read_pointer(dir->path()).value();
    ASSERT_TRUE(pointer);
    EXPECT_TRUE(keyring::forget(dir->path(), context_).value());
    EXPECT_EQ(
        kelvo_test::command_output("secret-tool search namespace pool-keyring state-reference " +
                                   pointer->keyring_reference.to_string() + " 2>&1")
            .find("label"),
        std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir->path()));
  }
}

// A kill between making the item and writing its pointer leaves an item only the pending note
// names; the next init or recover under the lock deletes it before making its own.
TEST_F(PoolKeyringInSecretService, AnItemLeftByAKilledStoreIsDeletedByTheNextRun) {
  kelvo_test::TempDir source;
  auto made = keyring::init(source.path(), context_);
  ASSERT_TRUE(made) << made.error().message;
  const std::vector<std::string> codes{std::string(made->recovery_codes[0].view()),
                                       std::string(made->recovery_codes[2].view())};
  ASSERT_TRUE(keyring::forget(source.path(), context_).value());
  const DiesAfterCreate dying(*store_);
  for (const bool recovering : {false, true}) {
    SCOPED_TRACE(recovering ? "recover" : "init");
    kelvo_test::TempDir dir;
    const auto run = [&](const keyring::KeyringContext& context) {
      return recovering ? keyring::recover(dir.path(), codes, context).has_value()
                        : keyring::init(dir.path(), context).has_value();
    };
    keyring::KeyringContext killed = context_;
    killed.secrets = &dying;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(run(killed) ? 0 : 1);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);

    ASSERT_FALSE(fs::exists(dir.path() / "pool-keyring.json"));
    std::ifstream note(dir.path() / "pool-keyring-pending");
    std::string orphan;
    ASSERT_TRUE(std::getline(note, orphan));
    EXPECT_NE(search_reference(orphan).find("label = Kelvo Compute Agent pool keyring"),
              std::string::npos);

    ASSERT_TRUE(run(context_));
    EXPECT_EQ(search_reference(orphan).find("label"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "pool-keyring-pending"));
    auto loaded = keyring::load(dir.path(), context_);
    ASSERT_TRUE(loaded && *loaded);
    // Recovery rebuilds the key of the codes; init makes a new one.
    EXPECT_EQ((*loaded)->key == made->keyring.key, recovering);
    ASSERT_TRUE(keyring::forget(dir.path(), context_).value());
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
