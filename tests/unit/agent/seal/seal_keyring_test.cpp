#include "agent/seal/seal_keyring.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "agent/linux_state/linux_state.hpp"
#include "agent_core/seal/shamir.hpp"
#include "support/os_error.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace keyring = kelvo_agent::seal_keyring;
namespace shamir = kelvo_agent_core::shamir;

// A secret store that keeps items in memory and can refuse.
class MemoryStore final : public kelvo_agent::linux_state::DeviceSecretStore {
 public:
  using CustodyError = kelvo_agent::linux_state::CustodyError;
  std::expected<void, CustodyError> create(const kelvo_support::Uuid& reference,
                                           std::span<const std::uint8_t> secret) const override {
    if (items.contains(reference)) return std::unexpected(CustodyError::Conflict);
    items[reference] = std::string(secret.begin(), secret.end());
    return {};
  }
  std::expected<void, CustodyError> delete_item(const kelvo_support::Uuid& reference) const override {
    items.erase(reference);
    return {};
  }
  std::expected<kelvo_support::SecretBytes, CustodyError> read(
      const kelvo_support::Uuid& reference) const override {
    auto found = items.find(reference);
    if (found == items.end()) return std::unexpected(CustodyError::Missing);
    return kelvo_support::SecretBytes::copy_of(
        {reinterpret_cast<const std::uint8_t*>(found->second.data()), found->second.size()});
  }
  std::expected<void, CustodyError> replace(const kelvo_support::Uuid&,
                                            std::span<const std::uint8_t>) const override {
    return std::unexpected(CustodyError::Unavailable);
  }
  mutable std::map<kelvo_support::Uuid, std::string> items;
};

keyring::KeyringContext context_for(std::string_view custody, const MemoryStore* store = nullptr) {
  keyring::KeyringContext context;
  context.environment = [custody = std::string(custody)](std::string_view name)
      -> std::optional<std::string> {
    if (name == "KELVO_LINUX_DEVICE_CUSTODY") return custody;
    return std::nullopt;
  };
  context.secrets = store;
  context.now = [] { return kelvo_support::Timestamp::from_unix(1'800'000'000); };
  return context;
}

using kelvo_test::slurp;

// Two of a fresh keyring's recovery codes, as an owner types them back.
std::vector<std::string> two_codes(const keyring::PoolKeyringInit& made) {
  return {std::string(made.recovery_codes[0].view()), std::string(made.recovery_codes[1].view())};
}

std::string status_error(const fs::path& dir) {
  const auto report = keyring::status(dir, context_for("headless-file"));
  EXPECT_FALSE(report.at("present").as_bool());
  return report.contains("error") ? std::string(report.at("error").as_string()) : std::string();
}

TEST(SealKeyring, InitRecoverForgetOnFiles) {
  kelvo_test::TempDir dir;
  const auto context = context_for("headless-file");
  auto made = keyring::init(dir.path(), context);
  ASSERT_TRUE(made) << made.error().message;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shamir::parse_recovery_code(made->recovery_codes[i].view()).value().x, i + 1);
  }
  EXPECT_EQ(slurp(dir.path() / "pool-keyring.json"),
            R"({"schemaVersion":"kelvo.pool-keyring-pointer/1","keyringReference":")" +
                made->keyring.keyring_reference.to_string() +
                R"(","custody":"development-file-0600-only","createdAt":"2027-01-15T08:00:00Z"})");
  const std::string pointer_before = slurp(dir.path() / "pool-keyring.json");
  auto again = keyring::init(dir.path(), context);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "a pool keyring already exists on this device; recovery codes are shown only at "
            "creation");
  EXPECT_EQ(slurp(dir.path() / "pool-keyring.json"), pointer_before);
  EXPECT_EQ(keyring::recover(dir.path(), {"not read"}, context).error().message,
            "a pool keyring already exists on this device");

  EXPECT_EQ(keyring::forget(dir.path(), context).value(), true);
  EXPECT_FALSE(fs::exists(dir.path() / "pool-keyring.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "pool-keyring-secret.json"));
  EXPECT_EQ(keyring::forget(dir.path(), context).value(), false);

  const std::vector<std::string> lines = {"", std::string(made->recovery_codes[1].view()), "   ",
                                          std::string(made->recovery_codes[2].view())};
  auto rebuilt = keyring::recover(dir.path(), lines, context);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_NE(rebuilt->keyring_reference, made->keyring.keyring_reference);
  EXPECT_EQ(rebuilt->key, made->keyring.key);
  EXPECT_EQ(keyring::load(dir.path(), context).value()->key, made->keyring.key);
}

TEST(SealKeyring, BrokenFilesAreReportedNotTrusted) {
  const auto context = context_for("headless-file");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  const std::string not_private =
      "the pool keyring file must be a private regular file within its bound";
  const std::vector<Case> cases = {
      {"mode 0640", [](const fs::path& d) { ::chmod((d / "pool-keyring.json").c_str(), 0640); },
       not_private},
      {"too large",
       [](const fs::path& d) {
         std::ofstream(d / "pool-keyring.json", std::ios::app) << std::string(1100, ' ');
       },
       not_private},
      {"second link",
       [](const fs::path& d) { fs::create_hard_link(d / "pool-keyring.json", d / "copy.json"); },
       not_private},
      {"symbolic link",
       [](const fs::path& d) {
         fs::rename(d / "pool-keyring.json", d / "real.json");
         fs::create_symlink(d / "real.json", d / "pool-keyring.json");
       },
       not_private},
      {"version 2",
       [](const fs::path& d) {
         auto text = slurp(d / "pool-keyring.json");
         text.replace(text.find("pointer/1"), 9, "pointer/2");
         std::ofstream(d / "pool-keyring.json", std::ios::trunc) << text;
       },
       "unsupported pool keyring pointer version"},
  };
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    ASSERT_TRUE(keyring::init(dir.path(), context));
    c.spoil(dir.path());
    EXPECT_EQ(status_error(dir.path()), c.error) << c.what;
    EXPECT_EQ(keyring::load(dir.path(), context).error().message, c.error) << c.what;
    EXPECT_FALSE(keyring::forget(dir.path(), context)) << c.what;
    EXPECT_TRUE(fs::exists(dir.path() / "pool-keyring-secret.json")) << c.what;
  }
  kelvo_test::TempDir extra;
  ASSERT_TRUE(keyring::init(extra.path(), context));
  auto text = slurp(extra.path() / "pool-keyring.json");
  text.insert(text.size() - 1, R"(,"extra":1)");
  std::ofstream(extra.path() / "pool-keyring.json", std::ios::trunc) << text;
  EXPECT_NE(status_error(extra.path()).find("unknown field `extra`"), std::string::npos);

  kelvo_test::TempDir missing;
  ASSERT_TRUE(keyring::init(missing.path(), context));
  kelvo_test::TempDir other;
  ASSERT_TRUE(keyring::init(other.path(), context));
  fs::remove(missing.path() / "pool-keyring-secret.json");
  EXPECT_EQ(keyring::load(missing.path(), context).error().message,
            "the pool keyring secret file is missing");
  EXPECT_TRUE(keyring::status(missing.path(), context).at("present").as_bool());
  fs::copy_file(other.path() / "pool-keyring-secret.json",
                missing.path() / "pool-keyring-secret.json");
  EXPECT_EQ(keyring::load(missing.path(), context).error().message,
            "the pool keyring secret file does not match the pointer");
  // With only the pointer left, forget removes it.
  fs::remove(missing.path() / "pool-keyring-secret.json");
  EXPECT_EQ(keyring::forget(missing.path(), context).value(), true);
  EXPECT_FALSE(fs::exists(missing.path() / "pool-keyring.json"));
}

TEST(SealKeyring, AFailedStoreLeavesNothingThatBlocksTheNextOne) {
  kelvo_test::TempDir dir;
  const auto context = context_for("headless-file");
  // The pointer's name is taken by a directory: the pointer cannot be written.
  fs::create_directory(dir.path() / "pool-keyring.json");
  auto key = kelvo_agent_core::seal::SealKey::generate().value();
  EXPECT_FALSE(keyring::store(dir.path(), kelvo_support::Uuid::generate_v4(), key, context));
  EXPECT_FALSE(fs::exists(dir.path() / "pool-keyring-secret.json"));
  fs::remove(dir.path() / "pool-keyring.json");
}

// A secret whose pointer is gone may be the device's only copy of the pool key: creation and
// recovery refuse to write over it, and leave it byte for byte; once the owner moves it away,
// creation goes ahead.
TEST(SealKeyring, ASecretWithoutItsPointerBlocksCreationAndStays) {
  kelvo_test::TempDir source;
  const auto context = context_for("headless-file");
  auto made = keyring::init(source.path(), context).value();
  const std::vector<std::string> lines = two_codes(made);
  const std::string orphan = slurp(source.path() / "pool-keyring-secret.json");
  const std::string exists = kelvo_support::os_error_text(EEXIST);
  struct Case {
    std::string what;
    std::function<std::optional<std::string>(const fs::path&)> create;
  };
  const std::vector<Case> cases = {
      {"init",
       [&](const fs::path& d) -> std::optional<std::string> {
         auto result = keyring::init(d, context);
         if (result) return std::nullopt;
         return result.error().message;
       }},
      {"recover", [&](const fs::path& d) -> std::optional<std::string> {
         auto result = keyring::recover(d, lines, context);
         if (result) return std::nullopt;
         return result.error().message;
       }}};
  for (const auto& c : cases) {
    kelvo_test::TempDir dir;
    const auto secret = dir.path() / "pool-keyring-secret.json";
    std::ofstream(secret, std::ios::binary) << orphan;
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    EXPECT_EQ(c.create(dir.path()), exists) << c.what;
    EXPECT_EQ(slurp(secret), orphan) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "pool-keyring.json")) << c.what;
    fs::rename(secret, dir.path() / "moved-away.json");
    EXPECT_EQ(c.create(dir.path()), std::nullopt) << c.what;
    EXPECT_TRUE(keyring::load(dir.path(), context).value().has_value()) << c.what;
  }
}

TEST(SealKeyring, SecretServiceCustodyKeepsTheKeyOutOfEveryFile) {
  kelvo_test::TempDir dir;
  MemoryStore store;
  const auto context = context_for("secret-service", &store);
  auto made = keyring::init(dir.path(), context);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->keyring.custody, "desktop-secret-service");
  EXPECT_FALSE(fs::exists(dir.path() / "pool-keyring-secret.json"));
  ASSERT_EQ(store.items.size(), 1u);
  EXPECT_EQ(store.items.begin()->first, made->keyring.keyring_reference);
  EXPECT_EQ(keyring::load(dir.path(), context).value()->key, made->keyring.key);
  EXPECT_EQ(keyring::status(dir.path(), context).at("custody"), "desktop-secret-service");
  EXPECT_TRUE(keyring::forget(dir.path(), context).value());
  EXPECT_TRUE(store.items.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "pool-keyring.json"));
}

// How long a forked run of `operation` takes when nothing stops it.
std::chrono::microseconds uninterrupted(const std::function<bool(const fs::path&)>& operation,
                                        const fs::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(operation(dir) ? 0 : 1);
  ::waitpid(child, nullptr, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Kills a forked run of `operation` at a random moment within its usual span, many times;
// after each kill the directory holds no keyring or a whole one, and a rerun succeeds or finds it.
void kill_loop(const std::function<bool(const fs::path&)>& operation, const fs::path& dir,
               int rounds, const std::function<void()>& between) {
  std::mt19937 random(7);
  const auto context = context_for("headless-file");
  const auto span = uninterrupted(operation, dir);
  between();
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      operation(dir);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count() + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool pointer = fs::exists(dir / "pool-keyring.json");
    auto loaded = keyring::load(dir, context);
    const bool secret = fs::exists(dir / "pool-keyring-secret.json");
    if (pointer && loaded) {
      ASSERT_TRUE(loaded->has_value()) << round;
    } else {
      if (!pointer && secret) {
        // Killed between the secret and its pointer: the secret stays and blocks the rerun
        // until the owner removes it, as a secret whose pointer was lost would.
        const std::string left = slurp(dir / "pool-keyring-secret.json");
        ASSERT_FALSE(operation(dir)) << round;
        ASSERT_EQ(slurp(dir / "pool-keyring-secret.json"), left) << round;
        fs::remove(dir / "pool-keyring-secret.json");
      }
      // Nothing, or an interrupted pointer: the rerun clears what the killed run left and
      // makes a whole keyring.
      ASSERT_TRUE(operation(dir)) << round;
      ASSERT_TRUE(keyring::load(dir, context).value().has_value()) << round;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      ASSERT_TRUE(name == "pool-keyring.json" || name == "pool-keyring-secret.json") << name;
    }
    between();
  }
}

TEST(SealKeyring, KilledInitAndRecoverNeverLeaveAStrayFile) {
  kelvo_test::TempDir dir;
  const auto context = context_for("headless-file");
  auto made = keyring::init(dir.path(), context).value();
  const std::vector<std::string> lines = two_codes(made);
  const auto forget = [&] { (void)keyring::forget(dir.path(), context); };
  forget();
  kill_loop([&](const fs::path& d) { return keyring::init(d, context).has_value(); }, dir.path(),
            110, forget);
  kill_loop([&](const fs::path& d) { return keyring::recover(d, lines, context).has_value(); },
            dir.path(), 110, [&] {
              ASSERT_EQ(keyring::load(dir.path(), context).value()->key, made.keyring.key);
              forget();
            });
}

}  // namespace
