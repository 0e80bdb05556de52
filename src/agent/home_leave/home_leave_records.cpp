#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/home_leave/home_leave.hpp"
#include "support/file_access.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::home_leave {
namespace {

std::unexpected<std::string> os_failure(int error) {
  return std::unexpected(std::generic_category().message(error));
}

bool confirming(std::string_view status) {
  return status == "left" || status == "already-withdrawn";
}

fs::path sibling(const fs::path& operation, std::string_view extension) {
  std::string name = operation.filename().string();
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  return operation.parent_path() / (name + "." + std::string(extension));
}

}  // namespace

fs::path attempt_path(const fs::path& operation) { return sibling(operation, "attempt.json"); }
fs::path completion_path(const fs::path& operation) {
  return sibling(operation, "completed.json");
}

std::string stored_form(const Proof& proof) { return kelvo_support::json::write(proof); }

Result<std::optional<std::string>> read_private(const fs::path& path) {
  namespace file_access = kelvo_support::file_access;
  // One open without following a link or blocking; every check is made on its descriptor.
  const uid_t owners[] = {::getuid()};
  file_access::Status opened;
  auto read = file_access::read_file(
      path, {.max_bytes = kRecordBound, .owners = owners, .private_mode = true, .one_link = true},
      &opened);
  if (read) return std::optional<std::string>(std::move(*read));
  switch (read.error().kind) {
    case file_access::FileError::NotFound:
      return std::optional<std::string>{};
    case file_access::FileError::TooLarge:
      // Within the bound when opened: it grew while it was read.
      if (opened.size <= kRecordBound) {
        return std::unexpected(std::string("Home leave record too large"));
      }
      return std::unexpected(std::string("Home leave record is not a bounded regular file"));
    case file_access::FileError::SymbolicLink:
    case file_access::FileError::NotRegularFile:
      return std::unexpected(std::string("Home leave record is not a bounded regular file"));
    case file_access::FileError::SeveralLinks:
    case file_access::FileError::ForeignOwner:
    case file_access::FileError::FileNotPrivate:
      // The size is judged before privacy: an oversized file says so whatever its mode.
      if (opened.size > kRecordBound) {
        return std::unexpected(std::string("Home leave record is not a bounded regular file"));
      }
      return std::unexpected(std::string("Home leave record must be private to this user"));
    default:
      return os_failure(read.error().sys_errno);
  }
}

Result<std::optional<Proof>> read_proof(const fs::path& path) {
  auto bytes = read_private(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<Proof>{};
  auto proof = kelvo_support::json::read<Proof>(**bytes);
  if (!proof) return std::unexpected(proof.error().to_string());
  if (proof->schema_version != kProofTag || !confirming(proof->hub_status) ||
      proof->confirmed_at.empty()) {
    return std::unexpected(std::string("Home leave has no confirmed revocation receipt"));
  }
  return std::optional<Proof>(std::move(*proof));
}

Result<void> write_record(const fs::path& path, std::string_view bytes, InDoubt in_doubt) {
  const fs::path directory = path.parent_path();
  if (directory.empty()) {
    return std::unexpected(std::string("support bundle requires an explicit parent directory"));
  }
  const auto seen = kelvo_support::file_access::status(directory);
  if (!seen || seen->kind != kelvo_support::file_access::Kind::Directory ||
      (seen->mode & 077) != 0) {
    return std::unexpected(std::string("support bundle directory must be a private real directory"));
  }
  // Linked into place whole, so a kill never leaves a partial record to block the next run.
  auto made = kelvo_support::private_file::create_once(path, bytes);
  if (!made) {
    if (made.error().sys_errno != 0) return os_failure(made.error().sys_errno);
    return std::unexpected(kelvo_support::private_file::describe(made.error()));
  }
  // The step after a record runs only once the record is durable: a crash before its directory
  // is synced could take back a record the next run would have relied on.
  if (made->durability_in_doubt()) {
    std::string text = "Home leave record " + path.string() +
                       " may not survive a crash: its directory could not be synced (" +
                       std::generic_category().message(made->directory_sync_errno) + ")";
    if (in_doubt == InDoubt::Withdraw &&
        kelvo_support::private_file::remove_if_same(path, made->identity)) {
      text += "; it was withdrawn";
    }
    return std::unexpected(std::move(text));
  }
  return {};
}

Result<void> record_confirmed(const Scope& scope, std::string_view hub_status,
                              const WorkerEvidence& evidence, const fs::path& operation,
                              const std::function<std::string()>& now_text) {
  if (!confirming(hub_status)) {
    return std::unexpected(std::string("Hub did not confirm Home leave"));
  }
  const Proof proof{std::string(kProofTag), scope, now_text(), std::string(hub_status), evidence};
  return write_record(operation, stored_form(proof));
}

Result<void> mark_completed(const fs::path& operation, const Proof& proof) {
  return write_record(completion_path(operation), stored_form(proof));
}

}  // namespace kelvo_agent::home_leave
