#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/updater/updater.hpp"
#include "agent_core/update/update_error.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_support::json {

// A member that may hold any JSON value, null included.
template <>
struct Form<kelvo_agent::updater::AnyValue> {
  static ReadStatus read(Value v, kelvo_agent::updater::AnyValue& out) {
    out.value = value_from_compact(compact_text(v));
    return {};
  }
  static void write(Writer& w, const kelvo_agent::updater::AnyValue& in) {
    w.raw(write_value(in.value));
  }
};

}  // namespace kelvo_support::json

namespace kelvo_agent::updater {

namespace json = kelvo_support::json;

constexpr auto AppStagedRecord::json_record() {
  using namespace kelvo_support::json;
  using R = AppStagedRecord;
  return record<R>("AppStagedRecord", UnknownKeys::Ignore, required("path", &R::path),
                   required("sha256", &R::sha256), required("sizeBytes", &R::size_bytes),
                   required("packageVersion", &R::package_version),
                   required("releaseSequence", &R::release_sequence),
                   required("stagedAt", &R::staged_at), required("verification", &R::verification));
}

constexpr auto AppUpdateRecord::json_record() {
  using namespace kelvo_support::json;
  using R = AppUpdateRecord;
  return record<R>("AppUpdateRecord", UnknownKeys::Ignore,
                   optional("staged", &R::staged, WhenNone::Null),
                   optional("lastOutcome", &R::last_outcome, WhenNone::Null));
}

constexpr auto UpdaterState::json_record() {
  using namespace kelvo_support::json;
  using R = UpdaterState;
  return record<R>(
      "UpdaterState", UnknownKeys::Ignore, defaulted("schemaVersion", &R::schema_version),
      optional("lastCheckAt", &R::last_check_at, WhenNone::Null),
      optional("lastOutcome", &R::last_outcome, WhenNone::Null),
      optional("available", &R::available, WhenNone::Null),
      optional("staged", &R::staged, WhenNone::Null), optional("hold", &R::hold, WhenNone::Null),
      defaulted("appUpdate", &R::app_update));
}

namespace {

constexpr std::size_t kPrivateJsonLimit = 262'144;

// The file's bytes, none when it does not exist, or why it was refused.
std::expected<std::optional<std::string>, std::string> read_private_bytes(const fs::path& path) {
  namespace file_access = kelvo_support::file_access;
  const uid_t owners[] = {::geteuid()};
  auto read = file_access::read_file(path, {.max_bytes = kPrivateJsonLimit, .owners = owners});
  if (read) return std::optional<std::string>(std::move(*read));
  if (read.error().kind == file_access::FileError::NotFound) return std::optional<std::string>{};
  if (file_access::refused(read.error())) {
    return std::unexpected(path.string() + " is not a private bounded regular file");
  }
  return std::unexpected(kelvo_support::os_error_text(read.error().sys_errno));
}

template <class R>
std::expected<std::optional<R>, std::string> read_private_json(const fs::path& path) {
  auto bytes = read_private_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<R>{};
  auto parsed = json::read<R>(**bytes);
  if (!parsed) return std::unexpected(path.string() + ": " + parsed.error().to_string());
  return std::optional<R>(std::move(*parsed));
}

// Through a temporary name of this writer's own and a rename, so two writers of one record never
// write into each other's temporary.
template <class R>
RecordWritten write_private_json(const fs::path& path, const R& record) {
  const std::string text = json::write_indented(json::to_value(record), false) + "\n";
  auto written = kelvo_support::private_file::write_atomic(path, text);
  if (!written) return std::unexpected(kelvo_support::private_file::describe(written.error()));
  return *written;
}

template <class R>
boost::json::value sorted_value(const R& record) {
  return json::value_from_compact(json::write_sorted(json::to_value(record)));
}

}  // namespace

std::expected<std::optional<UpdaterState>, std::string> read_state_file(const fs::path& path) {
  return read_private_json<UpdaterState>(path);
}
std::expected<std::optional<Probation>, std::string> read_probation_file(const fs::path& path) {
  return read_private_json<Probation>(path);
}
RecordWritten write_state_file(const fs::path& path, const UpdaterState& state) {
  return write_private_json(path, state);
}
RecordWritten write_probation_file(const fs::path& path, const Probation& probation) {
  return write_private_json(path, probation);
}

boost::json::value value_form(const CandidateRecord& record) { return sorted_value(record); }
boost::json::value value_form(const StagedRecord& record) { return sorted_value(record); }
boost::json::value value_form(const HoldRecord& record) { return sorted_value(record); }
boost::json::value value_form(const OutcomeRecord& record) { return sorted_value(record); }
boost::json::value value_form(const AppStagedRecord& record) { return sorted_value(record); }
boost::json::value value_form(const Probation& record) { return sorted_value(record); }

std::string now_text(const kelvo_support::Timestamp& now) {
  std::string text = now.to_rfc3339();
  return text.empty() ? std::string("unknown") : text;
}

std::string bounded(std::string_view text) { return kelvo_agent_core::update::bounded_cause(text); }

boost::json::object refusal_fields(std::string_view code, std::string_view detail) {
  boost::json::object fields{{"cause", code}, {"detail", bounded(detail)}};
  kelvo_agent_core::update::add_stored_root_remedy(fields, detail);
  return fields;
}

boost::json::value outcome_view(const std::optional<OutcomeRecord>& outcome) {
  if (!outcome) return nullptr;
  boost::json::value shown = value_form(*outcome);
  if (outcome->cause && shown.is_object()) {
    kelvo_agent_core::update::add_stored_root_remedy(shown.as_object(), *outcome->cause);
  }
  return shown;
}

}  // namespace kelvo_agent::updater
