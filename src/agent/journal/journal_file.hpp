#pragma once

// The file that holds the work journal: replaced whole through a private temporary sibling and
// one rename, so a reader sees the previous record or the next one and never a mix.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/journal/work_journal.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::journal {

// The record is bounded at 1 MiB, that value included.
inline constexpr std::size_t kMaxJournalBytes = 1024 * 1024;

enum class JournalError {
  UnsupportedVersion,
  NodeMismatch,
  NotPrivateFile,
  NoExplicitParent,
  DirectoryNotPrivate,
  FileNameNotUtf8,
  TooLarge,
  ParentAbsent,
  Io,
  Json,
  DirectoryNotReal,
};

// The fixed sentence of each variant; Io and Json carry their own text besides.
std::string_view message(JournalError error);

struct JournalFailure {
  JournalError kind;
  int sys_errno = 0;   // Io: the system's error number
  std::string detail;  // Io: the operation that failed; Json: the reader's error text

  // The fixed sentence, or for Io and Json the passed-on error text.
  std::string message() const;
  // A shortage of descriptors or memory: the journal is not known to be bad, and a later try
  // may read it.
  bool transient() const;
};

// No journal when nothing exists at the path. A symbolic link at the path is refused as an I/O
// error; the file must be regular, ours, single-link, closed to group and others and at most
// 1 MiB, in a real directory closed to group and others.
std::expected<std::optional<WorkJournal>, JournalFailure> load(const std::filesystem::path& path);

// Replaces the journal atomically and durably. The parent directory must be a real one (a
// symbolic link to one is refused, as load refuses it) closed to group and others; a symbolic
// link at the path is replaced, not followed. Once the new journal has the name it is stored,
// also when the directory sync after it failed (the result says so).
std::expected<kelvo_support::private_file::Written, JournalFailure> store(
    const std::filesystem::path& path, const WorkJournal& journal);

// Removes the journal (a symbolic link is removed itself) and flushes the directory; succeeds
// without touching the directory when there was nothing to remove.
std::expected<void, JournalFailure> clear(const std::filesystem::path& path);

// What store would refuse of the journal's directory, checked before anything is journalled, so
// a grant is never accepted into a journal that cannot be stored or loaded back. A directory that
// is not there yet passes.
std::expected<void, JournalFailure> check_directory(const std::filesystem::path& path);

// Two spellings of one file (a doubled slash, a link, "..") would let journal writes replace the
// identity; while one of them is absent, the parents are compared with the names.
bool names_one_file(const std::filesystem::path& identity, const std::filesystem::path& journal);

}  // namespace kelvo_agent::journal
