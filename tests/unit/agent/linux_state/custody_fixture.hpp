#pragma once

// Shared pieces of the custody tests: a private temporary directory, valid identities and an
// in-file secret store that survives a forked child being killed.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/slurp.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_test {

namespace fs = std::filesystem;
using kelvo_agent::identity::IdentityRecord;
using kelvo_agent::linux_state::CustodyError;
using kelvo_support::SecretBytes;
using kelvo_support::Timestamp;
using kelvo_support::Uuid;

// Private (0700) and named by its canonical path, as custody refuses anything less. Not the
// shared TempDir: one executable links both, and one class name must have one definition.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-custody-XXXXXX").native();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(made);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~PrivateTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

  fs::path subdir(std::string_view name, fs::perms perms = fs::perms::owner_all) const {
    auto dir = path_ / name;
    fs::create_directory(dir);
    fs::permissions(dir, perms, fs::perm_options::replace);
    return dir;
  }

 private:
  fs::path path_;
};

// Writes a file the way a person would: plain open, then the mode asked for.
inline void write_file(const fs::path& path, std::string_view content,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(path, perms, fs::perm_options::replace);
}

// A device credential in the older form, distinct per seed.
inline std::string credential(char seed) {
  return std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
         "3b241101-e2bb-4255-8caf-4136c566a962." + std::string(43, seed);
}

inline IdentityRecord identity(char seed = 'a') {
  IdentityRecord record;
  record.organization_id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  record.pool_id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  record.node_id = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  record.credential = credential(seed);
  record.credential_expires_at = "2030-01-01T00:00:00Z";
  return record;
}

// Secret items kept as files named by their state reference, so that a forked child's
// changes stay visible to the parent. Failures can be queued per operation.
class FileSecretStore final : public kelvo_agent::linux_state::DeviceSecretStore {
 public:
  explicit FileSecretStore(fs::path dir) : dir_(std::move(dir)) {}

  std::optional<CustodyError> fail_create;
  std::optional<CustodyError> fail_replace;
  std::optional<CustodyError> fail_read;

  std::expected<void, CustodyError> create(const Uuid& reference,
                                           std::span<const std::uint8_t> secret) const override {
    if (fail_create) return std::unexpected(*fail_create);
    if (fs::exists(item(reference))) return std::unexpected(CustodyError::Conflict);
    write_file(item(reference), text(secret));
    return {};
  }
  std::expected<void, CustodyError> delete_item(const Uuid& reference) const override {
    fs::remove(item(reference));
    return {};
  }
  std::expected<SecretBytes, CustodyError> read(const Uuid& reference) const override {
    if (fail_read) return std::unexpected(*fail_read);
    if (!fs::exists(item(reference))) return std::unexpected(CustodyError::Missing);
    const auto content = slurp(item(reference));
    return SecretBytes::copy_of(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  }
  std::expected<void, CustodyError> replace(const Uuid& reference,
                                            std::span<const std::uint8_t> secret) const override {
    if (fail_replace) return std::unexpected(*fail_replace);
    if (!fs::exists(item(reference))) return std::unexpected(CustodyError::Missing);
    write_file(item(reference), text(secret));
    return {};
  }

  std::optional<std::string> content(const Uuid& reference) const {
    if (!fs::exists(item(reference))) return std::nullopt;
    return slurp(item(reference));
  }
  std::size_t count() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  void put(const Uuid& reference, std::string_view content) const {
    write_file(item(reference), content);
  }

 private:
  static std::string text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  fs::path item(const Uuid& reference) const { return dir_ / reference.to_string(); }

  fs::path dir_;
};

using Environment = std::map<std::string, std::string>;

inline kelvo_agent::linux_state::CustodyContext context(
    const kelvo_agent::linux_state::DeviceSecretStore& store, Environment env = {},
    Timestamp now = *Timestamp::parse_rfc3339("2026-06-01T00:00:00Z")) {
  kelvo_agent::linux_state::CustodyContext ctx;
  ctx.environment = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ctx.secrets = &store;
  ctx.now = [now] { return now; };
  return ctx;
}

inline std::string text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.span().data()), bytes.size()};
}

}  // namespace kelvo_test
