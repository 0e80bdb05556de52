#include "agent/journal/journal_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "agent/journal/work_journal.hpp"
#include "support/file_access.hpp"
#include "support/json_record.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::journal {
namespace {

namespace json = kelvo_support::json;
namespace file_access = kelvo_support::file_access;

std::unexpected<JournalFailure> fail(JournalError kind) {
  return std::unexpected(JournalFailure{kind, 0, {}});
}

std::unexpected<JournalFailure> io_failure(std::string_view operation) {
  return std::unexpected(JournalFailure{JournalError::Io, errno, std::string(operation)});
}

std::unexpected<JournalFailure> io_failure(std::string_view operation,
                                           const file_access::FileFailure& failure) {
  return std::unexpected(JournalFailure{
      JournalError::Io, failure.sys_errno != 0 ? failure.sys_errno : EIO, std::string(operation)});
}

constexpr mode_t kGroupOtherBits = 0077;

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::expected<void, JournalFailure> sync_directory(const std::filesystem::path& directory) {
  auto dir = file_access::open_directory(directory, file_access::Links::Follow);
  if (!dir) return io_failure("open work journal directory", dir.error());
  if (::fsync(dir->get()) != 0) return io_failure("sync work journal directory");
  return {};
}

// Load and store agree on the directory: a real one, not a symbolic link to one, closed to group
// and others, or others could swap the file in it.
std::expected<void, JournalFailure> private_directory(const std::filesystem::path& directory) {
  const auto meta = file_access::status(directory);
  if (!meta) return io_failure("inspect work journal directory", meta.error());
  if (meta->kind != file_access::Kind::Directory) return fail(JournalError::DirectoryNotReal);
  if ((meta->mode & kGroupOtherBits) != 0) return fail(JournalError::DirectoryNotPrivate);
  return {};
}

std::expected<void, JournalFailure> check_record(const WorkJournal& journal) {
  if (journal.schema_version != kWorkJournalSchemaVersion) {
    return fail(JournalError::UnsupportedVersion);
  }
  if (journal.node_id != journal.grant().node_id) return fail(JournalError::NodeMismatch);
  return {};
}

std::expected<std::optional<std::string>, JournalFailure> load_text(
    const std::filesystem::path& path) {
  // Another user's file, or one with a second name elsewhere, may change behind our back. A FIFO
  // planted at the path is refused on its descriptor without a wait; a file that grows past the
  // bound while read is refused as one that was too large.
  const uid_t owner[] = {::geteuid()};
  auto text = file_access::read_file(
      path,
      {.max_bytes = kMaxJournalBytes, .owners = owner, .private_mode = true, .one_link = true});
  if (!text) {
    const auto& failure = text.error();
    if (failure.kind == file_access::FileError::NotFound) return std::optional<std::string>();
    // A link may not be followed: the system's own refusal, as the open gives it.
    if (failure.kind == file_access::FileError::SymbolicLink || !file_access::refused(failure)) {
      return io_failure("open work journal", failure);
    }
    return fail(JournalError::NotPrivateFile);
  }
  const auto parent = path.parent_path();
  if (auto checked = private_directory(parent.empty() ? "." : parent); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<kelvo_support::private_file::Written, JournalFailure> store_text(
    const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail(JournalError::NoExplicitParent);
  if (auto checked = private_directory(parent); !checked) return std::unexpected(checked.error());
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_utf8(name)) {
    return fail(JournalError::FileNameNotUtf8);
  }
  if (text.size() > kMaxJournalBytes) return fail(JournalError::TooLarge);
  namespace private_file = kelvo_support::private_file;
  auto written = private_file::write_durable(path, text, {.directory_may_be_link = true});
  if (written) return *written;
  errno = written.error().sys_errno;
  switch (written.error().step) {
    case private_file::WriteStep::Directory:
      return io_failure("open work journal directory");
    case private_file::WriteStep::Create:
      return io_failure("create work journal temporary file");
    case private_file::WriteStep::Write:
      return io_failure("write work journal");
    case private_file::WriteStep::SyncFile:
    case private_file::WriteStep::Check:
      return io_failure("sync work journal temporary file");
    case private_file::WriteStep::Move:
      return io_failure("replace work journal");
    case private_file::WriteStep::Deadline:
      // Only a control verb's work sets a commit deadline, and none writes the work journal.
      errno = ETIME;
      return io_failure("replace work journal");
  }
  return io_failure("replace work journal");
}

}  // namespace

std::string_view message(JournalError error) {
  switch (error) {
    case JournalError::UnsupportedVersion:
      return "unsupported work journal version";
    case JournalError::NodeMismatch:
      return "work journal node does not match its assignment grant";
    case JournalError::NotPrivateFile:
      return "work journal must be a regular file, at most 1 MiB, without group/world access";
    case JournalError::NoExplicitParent:
      return "work journal requires an explicit parent directory";
    case JournalError::DirectoryNotPrivate:
      return "work journal directory must not permit group/world access";
    case JournalError::DirectoryNotReal:
      return "work journal directory must be a real directory, not a symbolic link or a file";
    case JournalError::FileNameNotUtf8:
      return "work journal requires a UTF-8 file name";
    case JournalError::TooLarge:
      return "work journal exceeds 1 MiB";
    case JournalError::ParentAbsent:
      return "work journal parent is absent";
    case JournalError::Io:
      return "work journal file operation failed";
    case JournalError::Json:
      return "work journal is not a valid record";
  }
  return "work journal error";
}

std::string JournalFailure::message() const {
  switch (kind) {
    case JournalError::Io:
      return detail + ": " + std::strerror(sys_errno);
    case JournalError::Json:
      return detail;
    default:
      return std::string(journal::message(kind));
  }
}

bool JournalFailure::transient() const {
  return kind == JournalError::Io && kelvo_support::passing_os_error(sys_errno);
}

std::expected<std::optional<WorkJournal>, JournalFailure> load(const std::filesystem::path& path) {
  auto text = load_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<WorkJournal>();
  auto journal = json::read<WorkJournal>(**text);
  if (!journal) {
    return std::unexpected(JournalFailure{JournalError::Json, 0, journal.error().to_string()});
  }
  if (auto checked = check_record(*journal); !checked) return std::unexpected(checked.error());
  return std::optional<WorkJournal>(std::move(*journal));
}

std::expected<kelvo_support::private_file::Written, JournalFailure> store(
    const std::filesystem::path& path, const WorkJournal& journal) {
  if (auto checked = check_record(journal); !checked) return std::unexpected(checked.error());
  return store_text(path, json::write(journal));
}

std::expected<void, JournalFailure> clear(const std::filesystem::path& path) {
  auto removed = file_access::remove_file(path);
  if (!removed) return io_failure("remove work journal", removed.error());
  if (!*removed) return {};
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail(JournalError::ParentAbsent);
  return sync_directory(parent);
}

std::expected<void, JournalFailure> check_directory(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail(JournalError::NoExplicitParent);
  auto checked = private_directory(parent);
  if (!checked && checked.error().kind == JournalError::Io && checked.error().sys_errno == ENOENT) {
    return {};
  }
  return checked;
}

bool names_one_file(const std::filesystem::path& identity, const std::filesystem::path& journal) {
  namespace fs = std::filesystem;
  if (identity.native() == journal.native()) return true;
  if (identity.lexically_normal() == journal.lexically_normal()) return true;
  const auto same = [](const fs::path& a, const fs::path& b) {
    const auto first = file_access::status(a, file_access::Links::Follow);
    const auto second = file_access::status(b, file_access::Links::Follow);
    return first && second && first->identity == second->identity;
  };
  if (same(identity, journal)) return true;
  const auto parent = [](const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
  };
  return identity.filename() == journal.filename() && same(parent(identity), parent(journal));
}

}  // namespace kelvo_agent::journal
