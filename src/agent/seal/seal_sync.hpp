#pragma once

// `seal sync`: this device's sealed folder metadata in the coordination directory beside the
// agent state, replaced only under its lock and only when the caller names the envelope it
// replaces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/seal/seal_cli.hpp"
#include "agent_core/seal/folder_sync_metadata.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::seal_sync {

namespace metadata = kelvo_agent_core::folder_sync_metadata;

inline constexpr std::string_view kDirectoryName = "folder-sync-metadata";
inline constexpr std::string_view kLockName = ".coordination-lock";
inline constexpr std::size_t kMaxSlotFile = 720896;

enum class SyncError : std::uint8_t { Invalid, Unavailable, Busy, Conflict, OutcomeUnknown };

std::string_view message(SyncError error);
std::string_view debug_name(SyncError error);

template <class T>
using Result = std::expected<T, SyncError>;

struct Receipt {
  std::string schema_version{"kelvo.folder-sync-metadata-receipt/1"};
  std::uint64_t sequence = 0;
  std::string envelope_sha256;
  std::uint64_t revision_count = 0;
  std::uint64_t chosen_device_count = 0;
  bool rollback_resistant = false;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Receipt>("Receipt", UnknownKeys::Refuse,
                           required("schemaVersion", &Receipt::schema_version),
                           required("sequence", &Receipt::sequence),
                           required("envelopeSha256", &Receipt::envelope_sha256),
                           required("revisionCount", &Receipt::revision_count),
                           required("chosenDeviceCount", &Receipt::chosen_device_count),
                           required("rollbackResistant", &Receipt::rollback_resistant));
  }
};

// An absolute path walked from "/" one component at a time without following links; the last
// directory must be 0700 and the user's.
Result<kelvo_support::UniqueFd> open_directory(const std::filesystem::path& path);

// The open store: its directory and its lock file, locked for as long as this lives.
class Directory {
 public:
  static Result<Directory> open(const std::filesystem::path& state_directory, bool create);

  Result<void> recheck() const;
  Result<std::optional<std::string>> read(const std::string& name) const;
  Result<void> publish(const std::string& name, std::string_view bytes) const;

 private:
  Directory(std::filesystem::path path, kelvo_support::UniqueFd directory,
            kelvo_support::UniqueFd lock)
      : path_(std::move(path)), directory_(std::move(directory)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  kelvo_support::UniqueFd directory_;
  kelvo_support::UniqueFd lock_;
};

std::optional<std::string> slot(const metadata::Binding& binding);

Result<Receipt> read(const std::filesystem::path& state_directory,
                     const metadata::SealKey& key, const metadata::Binding& binding);
Result<Receipt> write(const std::filesystem::path& state_directory,
                      const metadata::SealKey& key, const metadata::Binding& binding,
                      const std::optional<std::string>& expected,
                      const metadata::Inventory& inventory);

seal_cli::Outcome sync_metadata(const std::string& subcommand,
                                const std::vector<std::string>& words,
                                const seal_cli::SealHost& host);

}  // namespace kelvo_agent::seal_sync
