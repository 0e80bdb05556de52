#pragma once

// The private files of the attestation and serving keys: guarded bounded reads, writes that a
// crash cannot tear, and the one lock under which the attestation pair changes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

namespace kelvo_agent::key_files {

enum class ReadRefusal {
  Missing,
  Os,          // errno holds the cause
  NotRegular,  // a symbolic link, a directory, a device...
  SeveralLinks,
  ForeignOwner,
  NotPrivate,  // group or other permission bits
  TooLarge,
};

struct ReadFailure {
  ReadRefusal refusal;
  int sys_errno = 0;
};

// Reads `directory/name` as the one guarded private-file read does (a real private directory,
// a regular single-link file of the effective user closed to group and others, no final link,
// at most `max_bytes`), with the refusals the key readers tell apart.
std::expected<std::string, ReadFailure> read_private(const std::filesystem::path& directory,
                                                     std::string_view name, std::size_t max_bytes);

// Writes `directory/name` (mode 0600) whole and durably through the private-file writer: with
// `replace` over what is there, without it only where the name is free (EEXIST otherwise).
// Returns 0, the errno of the failed step, or kPastDeadline.
int write_private(const std::filesystem::path& directory, std::string_view name,
                  std::string_view content, bool replace);

// Renames `from` over `to` inside one directory and syncs the directory; 0 or the errno.
int install(const std::filesystem::path& directory, std::string_view from, std::string_view to);

// Removes a file; a missing one is not an error. 0 or the errno.
int remove(const std::filesystem::path& directory, std::string_view name);

// A write given up at its caller's commit deadline: nothing was changed, and the caller is busy.
inline constexpr int kPastDeadline = -1;

// The system's text for an errno, or the private file's sentence for kPastDeadline.
std::string os_text(int sys_errno);

// An exclusive advisory lock on a lock file in the directory, held while the object lives.
// EWOULDBLOCK when another process kept it for the whole of the state lock's patience.
class DirectoryLock {
 public:
  static std::expected<DirectoryLock, int> acquire(const std::filesystem::path& directory,
                                                   std::string_view name);

 private:
  explicit DirectoryLock(kelvo_support::UniqueFd fd) : fd_(std::move(fd)) {}
  kelvo_support::UniqueFd fd_;
};

// The same text indented by two spaces per level, a space after each colon and no line feed
// after the last brace, for compact JSON that our own writer produced.
std::string pretty(std::string_view compact_json);

}  // namespace kelvo_agent::key_files
