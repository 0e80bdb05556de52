#include "agent/diagnostics/diagnostics_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <map>

#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"

namespace kelvo_agent::diagnostics {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;

std::unexpected<std::string> failed(int error_number) {
  return std::unexpected(kind_text(error_number));
}

}  // namespace

fs::path resolve_home(const std::optional<std::string>& configured, const fs::path& state_dir) {
  if (configured && !configured->empty() && kelvo_support::text::valid_utf8(*configured)) {
    return fs::path(*configured);
  }
  return state_dir / "diagnostics";
}

std::string kind_text(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENOSPC:
      return "no storage space";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EEXIST:
      return "entity already exists";
    default:
      break;
  }
  return "uncategorized error";
}

std::expected<void, std::string> ensure_directory(const fs::path& path) {
  auto made = file_access::make_directory(path, {.mode = 0700});
  if (made) return {};
  if (made.error().kind == file_access::FileError::DirectoryNotReal) {
    return std::unexpected("not a real directory");
  }
  return failed(made.error().sys_errno);
}

std::expected<std::optional<std::string>, std::string> read_private_bytes(const fs::path& path) {
  const uid_t owners[] = {::geteuid()};
  auto read = file_access::read_file(path, {.max_bytes = kPrivateJsonMaxBytes, .owners = owners});
  if (read) return std::optional<std::string>(std::move(*read));
  if (read.error().kind == file_access::FileError::NotFound) return std::optional<std::string>{};
  if (file_access::refused(read.error())) {
    return std::unexpected(std::string("not a private bounded regular file"));
  }
  return failed(read.error().sys_errno);
}

std::expected<std::optional<StagedReport>, std::string> read_staged_report(const fs::path& path) {
  StagedReport staged;
  auto read = file_access::read_file(path, {.max_bytes = kStagedReportMaxBytes}, &staged.seen);
  if (read) {
    staged.size = read->size();
    staged.sha256 = kelvo_agent_core::diagnostics::sha256_hex(*read);
    staged.bytes = std::move(*read);
    return std::optional<StagedReport>(std::move(staged));
  }
  switch (read.error().kind) {
    case file_access::FileError::NotFound:
      return std::optional<StagedReport>{};
    case file_access::FileError::TooLarge:
      // Refused on the descriptor's size, or grown past the bound while it was read.
      staged.size = std::max(staged.seen.size, kStagedReportMaxBytes + 1);
      return std::optional<StagedReport>(std::move(staged));
    default:
      break;
  }
  if (file_access::refused(read.error())) {
    return std::unexpected(path.filename().string() + ": " +
                           std::string(file_access::message(read.error().kind)));
  }
  return failed(read.error().sys_errno);
}

std::expected<std::optional<bj::value>, std::string> read_private_json(const fs::path& path) {
  auto bytes = read_private_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<bj::value>{};
  boost::system::error_code error;
  auto value = bj::parse(**bytes, error);
  if (error) return std::unexpected("not json");
  return std::optional<bj::value>(std::move(value));
}

std::expected<void, std::string> write_private_bytes(const fs::path& path, std::string_view bytes) {
  std::string whole(bytes);
  whole += '\n';
  auto written = kelvo_support::private_file::write_atomic(path, whole);
  if (!written) {
    if (written.error().sys_errno != 0) return failed(written.error().sys_errno);
    return std::unexpected(std::string(kelvo_support::private_file::message(written.error().kind)));
  }
  return {};
}

std::expected<void, std::string> write_private_json(const fs::path& path, const bj::value& value) {
  return write_private_bytes(path, kelvo_support::json::write_indented(value, true));
}

std::string rfc3339_text(const kelvo_support::Timestamp& at) {
  const auto utc = at.to_utc();
  // Years outside 0000 to 9999 have no RFC 3339 form.
  if (utc.unix_seconds() < -62167219200 || utc.unix_seconds() > 253402300799) {
    return "1970-01-01T00:00:00Z";
  }
  return utc.to_rfc3339();
}

bool remove_store_file(const fs::path& path) {
  const auto removed = file_access::remove_file(path);
  return removed && *removed;
}

void retire_files(const fs::path& home) {
  for (const char* name : {"run-marker.json", "crash.json", "ring.json", "previous-ring.json",
                           "incidents.json", "report.json"}) {
    remove_store_file(home / name);
  }
}

std::size_t prune_sent(const fs::path& home, const kelvo_support::Timestamp& now) {
  const fs::path sent_dir = home / "sent";
  const auto entries = file_access::list_directory(sent_dir);
  if (!entries) return 0;
  std::map<std::string, kelvo_support::Timestamp> sent_at;
  if (auto ledger = read_private_json(home / "ledger.json"); ledger && *ledger) {
    const auto* object = (*ledger)->if_object();
    const auto* sent = object ? object->if_contains("sent") : nullptr;
    if (sent != nullptr && sent->is_array()) {
      for (const auto& entry : sent->as_array()) {
        const auto* id = entry.is_object() ? entry.as_object().if_contains("reportId") : nullptr;
        const auto* at = entry.is_object() ? entry.as_object().if_contains("sentAt") : nullptr;
        if (id == nullptr || !id->is_string() || at == nullptr || !at->is_string()) continue;
        if (auto parsed = kelvo_support::Timestamp::parse_rfc3339(at->as_string())) {
          sent_at[std::string(id->as_string())] = *parsed;
        }
      }
    }
  }
  std::size_t removed = 0;
  for (const file_access::Entry& entry : *entries) {
    const std::string& name = entry.name;
    if (!kelvo_support::text::valid_utf8(name) || name.size() < 5 || !name.ends_with(".json")) {
      continue;
    }
    const auto id = name.substr(0, name.size() - 5);
    std::optional<std::int64_t> when;
    if (auto found = sent_at.find(id); found != sent_at.end()) {
      when = found->second.unix_seconds();
    } else {
      const auto info = file_access::status(sent_dir / name);
      if (!info || info->kind != file_access::Kind::Regular) continue;
      when = info->modified_seconds;
    }
    if (*when > now.unix_seconds()) continue;
    if (now.unix_seconds() - *when > kSentKeepSeconds && remove_store_file(sent_dir / name)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace kelvo_agent::diagnostics
