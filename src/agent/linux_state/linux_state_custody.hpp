#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_directory.hpp"
#include "agent/linux_state/linux_state_records.hpp"

namespace kelvo_agent::linux_state {

// One custody operation: the verified state directory, the state file's name and, unless an
// observation found no lock file, the held custody lock. Released when the operation ends.
class Custody {
 public:
  static std::expected<Custody, CustodyError> acquire(const std::filesystem::path& state_path,
                                                      bool skip_migration_check);
  static std::expected<Custody, CustodyError> observe(const std::filesystem::path& state_path);

  std::expected<Envelope, CustodyError> read(const CustodyContext& context) const;
  std::expected<void, CustodyError> write(const Envelope& envelope,
                                          const CustodyContext& context) const;

  const Directory& directory() const { return directory_; }
  const std::string& name() const { return name_; }

 private:
  Custody(Directory directory, std::string name, FileDescriptor lock)
      : directory_(std::move(directory)), name_(std::move(name)), lock_(std::move(lock)) {}

  Directory directory_;
  std::string name_;
  FileDescriptor lock_;
};

// The state directory and the state file's name (valid UTF-8) of a state path.
std::expected<std::pair<Directory, std::string>, CustodyError> open_state_directory(
    const std::filesystem::path& state_path);

bool valid_utf8(std::string_view text);

}  // namespace kelvo_agent::linux_state
