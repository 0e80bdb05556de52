#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/unique_fd.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "support/secret.hpp"

namespace kelvo_agent::linux_state {

// Custody files are never larger than this.
inline constexpr std::size_t kMaxCustodyFile = 65536;

using FileDescriptor = kelvo_support::UniqueFd;

// A private directory verified when opened and again around every file operation: a real
// directory owned by the effective user, closed to group and others, still the same inode.
// All file access is relative to the held descriptor and never follows symbolic links.
class Directory {
 public:
  static std::expected<Directory, CustodyError> open(const std::filesystem::path& path);

  std::expected<void, CustodyError> recheck() const;
  std::expected<FileDescriptor, CustodyError> open_file(std::string_view name, bool create) const;
  // The empty lock file `name`, made (and synced into the directory) when missing; not yet locked.
  std::expected<FileDescriptor, CustodyError> open_lock(std::string_view name) const;
  std::expected<kelvo_support::SecretBytes, CustodyError> read(std::string_view name) const;
  std::expected<void, CustodyError> write(std::string_view name,
                                          std::span<const std::uint8_t> bytes,
                                          bool create_new) const;
  std::expected<bool, CustodyError> exists(std::string_view name) const;
  std::expected<void, CustodyError> remove(std::string_view name) const;
  std::expected<void, CustodyError> sync() const;

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  Directory(std::filesystem::path path, FileDescriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  FileDescriptor fd_;
};

// Takes an exclusive advisory lock, polling every millisecond for up to one second.
std::expected<void, CustodyError> lock_within(const FileDescriptor& lock);

// Compares two paths component by component, so "a//b/./" equals "a/b".
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kelvo_agent::linux_state
