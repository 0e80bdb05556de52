#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent/base/cli_environment.hpp"
#include "agent/membership/legal.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/private_file.hpp"
#include "support/text.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_agent::legal {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;

std::string system_text(int error_number) { return std::generic_category().message(error_number); }
std::string system_text(const file_access::FileFailure& failure) {
  return failure.sys_errno != 0 ? system_text(failure.sys_errno) : file_access::describe(failure);
}

std::string path_text(const fs::path& path) { return path.string(); }

// Creates the directory when it cannot be examined and refuses anything that is not a real
// directory. Only a directory made here is set to 0700: an existing one may be shared (a 1777
// scratch directory, a system one), so one open to others is refused and left as it is.
std::expected<void, std::string> ensure_private_directory(const fs::path& directory) {
  auto info = file_access::status(directory);
  bool created = false;
  if (!info) {
    // A directory made here is given 0700 on its descriptor as it is made.
    auto made =
        file_access::make_directory(directory, {.mode = 0700, .parents = false, .fresh = true});
    if (made) {
      created = true;
    } else if (made.error().sys_errno != EEXIST) {
      return std::unexpected(system_text(made.error()));
    }
    info = file_access::status(directory);
    if (!info) return std::unexpected(system_text(info.error()));
  }
  if (info->kind != file_access::Kind::Directory) {
    return std::unexpected(path_text(directory) + " is not a real directory");
  }
  if (!created && (info->mode & 077) != 0) {
    return std::unexpected(path_text(directory) +
                           " is open to group or others; it is left unchanged");
  }
  return {};
}

bool is_notice_name(std::string_view name) {
  return std::find(kNoticeNames.begin(), kNoticeNames.end(), name) != kNoticeNames.end();
}

}  // namespace

json::ReadStatus NoticesSeenForm::read(json::Value value, std::vector<NoticeSeen>& out) {
  if (value.kind() != json::Kind::Object) return std::unexpected(json::type_error(value, "a map"));
  out.clear();
  for (const json::Member member : value.members()) {
    const json::Value item = member.value();
    if (item.kind() != json::Kind::String) {
      auto error = json::type_error(item, "a string");
      error.prepend_key(member.key);
      return std::unexpected(std::move(error));
    }
    const std::string name(member.key);
    const auto at =
        std::lower_bound(out.begin(), out.end(), name,
                         [](const NoticeSeen& n, const std::string& k) { return n.name < k; });
    if (at != out.end() && at->name == name) {
      return std::unexpected(
          json::make_error(json::ErrorKind::DuplicateKey, item, "duplicate key \"" + name + "\""));
    }
    out.insert(at, NoticeSeen{name, std::string(item.string())});
  }
  return {};
}

void NoticesSeenForm::write(json::Writer& writer, const std::vector<NoticeSeen>& notices) {
  writer.begin_object();
  for (const NoticeSeen& notice : notices) {
    writer.key(notice.name);
    writer.string(notice.version);
  }
  writer.end_object();
}

std::string_view surface_word(Surface surface) { return json::word_text(surface); }

std::string_view RecordError::code() const {
  return kind == Kind::Malformed ? "legal_acceptance_malformed" : "legal_acceptance_unreadable";
}

std::string RecordError::display() const { return std::string(code()) + ": " + message; }

std::expected<fs::path, RecordPathError> record_path_from_environment(const EnvLookup& env) {
  const auto refused = [](const CommandError& error) {
    return std::unexpected(RecordPathError{error.display(), true});
  };
  const auto explicit_path = checked_path_environment(PathVariable::LegalAcceptancePath, env);
  if (!explicit_path) return refused(explicit_path.error());
  if (*explicit_path) return fs::path(**explicit_path);
  if (const auto support = kelvo_theater_policy::personal_support_directory(env)) {
    return *support / "config" / "legal-acceptance.json";
  }
  const auto state = checked_path_environment(PathVariable::StatePath, env);
  if (!state) return refused(state.error());
  if (*state) {
    const fs::path parent = fs::path(**state).parent_path();
    if (!parent.empty()) return parent / "legal-acceptance.json";
  }
  return std::unexpected(RecordPathError{
      "no place for the legal acceptance record: set HOME (or KELVO_LEGAL_ACCEPTANCE_PATH)"});
}

std::expected<std::string, CappedReadFailure> read_capped_regular_file(const fs::path& path) {
  auto fd = file_access::open_file(path);
  if (!fd) {
    const auto& failure = fd.error();
    if (failure.kind == file_access::FileError::SymbolicLink ||
        failure.kind == file_access::FileError::NotRegularFile) {
      return std::unexpected(CappedReadFailure{true, path_text(path) + " is not a regular file"});
    }
    return std::unexpected(CappedReadFailure{false, system_text(failure),
                                             failure.kind == file_access::FileError::NotFound});
  }
  std::string bytes(kRecordBound + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CappedReadFailure{false, system_text(errno)});
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

ReadResult read_record(const fs::path& path) {
  const std::string where = path_text(path);
  const auto malformed = [](std::string message) {
    return std::unexpected(RecordError{RecordError::Kind::Malformed, std::move(message)});
  };
  // What is at the path is judged on the descriptor the record is read from.
  auto bytes = read_capped_regular_file(path);
  if (!bytes) {
    if (bytes.error().missing) return std::optional<LegalAcceptance>{};
    if (bytes.error().not_regular) return malformed(bytes.error().message);
    return std::unexpected(
        RecordError{RecordError::Kind::Unreadable, where + ": " + bytes.error().message});
  }
  if (bytes->size() > kRecordBound) return malformed(where + " holds more than 4096 bytes");
  auto record = json::read<LegalAcceptance>(*bytes);
  if (!record) return malformed(where + ": " + record.error().to_string());
  if (auto problem = validate(*record)) return malformed(where + ": " + *problem);
  return std::optional<LegalAcceptance>(std::move(*record));
}

bool valid_version_word(std::string_view word) {
  if (word.empty() || word.size() > 32) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

std::optional<std::string> utc_time(std::string_view member, std::string_view value) {
  const auto time = kelvo_support::Timestamp::parse_rfc3339(value);
  if (!time)
    return std::string(member) + " is not RFC 3339: " + kelvo_support::text::debug_quoted(value);
  if (time->offset_minutes() != 0) {
    return std::string(member) + " is not UTC: " + kelvo_support::text::debug_quoted(value);
  }
  return std::nullopt;
}

std::optional<std::string> validate(const LegalAcceptance& record) {
  if (record.schema_version != kRecordSchema) {
    return "schemaVersion is " + kelvo_support::text::debug_quoted(record.schema_version) +
           ", kelvo.legal-acceptance/1 wanted";
  }
  const std::array<std::pair<std::string_view, const std::string*>, 4> words{{
      {"eula", &record.accepted.eula},
      {"terms", &record.accepted.terms},
      {"privacy", &record.accepted.privacy},
      {"credits", record.accepted.credits ? &*record.accepted.credits : nullptr},
  }};
  for (const auto& [key, word] : words) {
    if (word != nullptr && !valid_version_word(*word)) {
      return "accepted." + std::string(key) +
             " is not a version word: " + kelvo_support::text::debug_quoted(*word);
    }
  }
  if (auto problem = utc_time("acceptedAt", record.accepted_at)) return problem;
  if (record.credits_accepted_at) {
    if (!record.accepted.credits) {
      return std::string("creditsAcceptedAt is set but no Credits Terms are on record");
    }
    if (auto problem = utc_time("creditsAcceptedAt", *record.credits_accepted_at)) return problem;
  }
  for (const NoticeSeen& notice : record.notices_seen) {
    if (!is_notice_name(notice.name)) {
      return "noticesSeen names an unknown notice: " +
             kelvo_support::text::debug_quoted(notice.name);
    }
    if (!valid_version_word(notice.version)) {
      return "noticesSeen." + notice.name +
             " is not a version word: " + kelvo_support::text::debug_quoted(notice.version);
    }
  }
  const std::size_t length = kelvo_support::text::scalar_count(record.agent_version);
  if (length == 0 || length > 128) return std::string("agentVersion is empty or too long");
  return std::nullopt;
}

std::string serialize(const LegalAcceptance& record) {
  return json::write_indented(json::to_value(record), false) + '\n';
}

std::expected<void, std::string> ensure_record_directory(const fs::path& directory) {
  const fs::path parent = directory.parent_path();
  if (!parent.empty() && parent != directory &&
      !file_access::status(parent, file_access::Links::Follow)) {
    if (auto made = ensure_record_directory(parent); !made) return made;
  }
  if (auto made = ensure_private_directory(directory); !made) {
    return std::unexpected(path_text(directory) + ": " + made.error());
  }
  return {};
}

std::expected<void, std::string> write_record(const fs::path& path, const LegalAcceptance& record) {
  if (auto problem = validate(record)) return std::unexpected(std::move(*problem));
  const fs::path directory = path.parent_path();
  if (directory.empty()) return std::unexpected(path_text(path) + " has no parent directory");
  if (auto ready = ensure_record_directory(directory); !ready) return ready;
  if (const auto info = file_access::status(path);
      info && info->kind != file_access::Kind::Regular) {
    return std::unexpected(path_text(path) + " is not a regular file");
  }
  const std::string bytes = serialize(record);
  auto written =
      kelvo_support::private_file::write_durable(path, bytes, {.directory_may_be_link = true});
  if (!written)
    return std::unexpected(path_text(path) + ": " + system_text(written.error().sys_errno));
  return {};
}

}  // namespace kelvo_agent::legal
