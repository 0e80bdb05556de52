#include "agent/cli/status_report.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <cerrno>
#include <ostream>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent {
namespace status_report {

std::string_view identity_state_of(std::string_view schema_version) {
  constexpr std::array<std::string_view, 5> kEnrolled{
      "kelvo.agent-identity/1", "kelvo.linux-device-pointer/1", "kelvo.linux-device-envelope/1",
      "kelvo.agent-macos-identity-pointer/1", "kelvo.agent-windows-identity-pointer/1"};
  constexpr std::array<std::string_view, 2> kDecommission{"kelvo.agent-decommission-marker/1",
                                                          "kelvo.agent-decommission-marker/2"};
  for (const std::string_view tag : kEnrolled) {
    if (schema_version == tag) return "enrolled";
  }
  for (const std::string_view tag : kDecommission) {
    if (schema_version == tag) return "decommission-in-progress";
  }
  return "state-unreadable";
}

}  // namespace status_report

namespace {

std::string_view identity_state(const StatusSources& sources,
                                const std::optional<std::string>& state_path) {
  if (!state_path) return "not-configured";
  auto bytes = sources.read_state_bytes(*state_path);
  if (!bytes) {
    return bytes.error() == std::errc::no_such_file_or_directory ? "unenrolled"
                                                                 : "state-unreadable";
  }
  const auto probe = identity::read_state_version(*bytes);
  // The state file may hold the device credential: no copy outlives the probe.
  volatile char* wipe = bytes->data();
  for (std::size_t i = 0; i < bytes->size(); ++i) wipe[i] = 0;
  if (!probe) return "state-unreadable";
  return status_report::identity_state_of(probe->schema_version);
}

// Custody reports a missing state file as Missing: that is the "not found" of the status.
std::expected<std::string, std::error_code> custody_state_bytes(const std::filesystem::path& path) {
  auto bytes = linux_state::read_state_bytes(path);
  if (!bytes) {
    return std::unexpected(bytes.error() == linux_state::CustodyError::Missing
                               ? std::make_error_code(std::errc::no_such_file_or_directory)
                               : std::make_error_code(std::errc::io_error));
  }
  const auto span = bytes->span();
  return std::string(span.begin(), span.end());
}

std::string custody_label_of(const std::optional<std::filesystem::path>& state_path) {
  return linux_state::custody_label(state_path);
}

}  // namespace

StatusSources production_status_sources() {
  StatusSources sources;
  sources.read_state_bytes = custody_state_bytes;
  sources.custody_label = custody_label_of;
  return sources;
}

std::string status_record(const StatusSources& sources) {
  // A path that is not absolute and canonical is never read: its file is one that cannot be read,
  // and whether the journal exists cannot be told.
  const auto state_path = checked_path_environment(PathVariable::StatePath, sources.env);
  const auto journal_path = checked_path_environment(PathVariable::JournalPath, sources.env);

  // Custody names the file from the raw bytes of the variable, text or not.
  std::string custody;
  if (const std::optional<std::string> raw_state = sources.env("KELVO_AGENT_STATE_PATH");
      raw_state && !kelvo_support::environment::absolute_canonical_path(*raw_state)) {
    custody = linux_state::kCustodyUnreadable;
  } else {
    custody = sources.custody_label(raw_state ? std::optional<std::filesystem::path>(*raw_state)
                                              : std::nullopt);
  }

  boost::json::value journal_present = nullptr;
  if (journal_path && *journal_path) {
    namespace file_access = kelvo_support::file_access;
    const auto seen = file_access::status(**journal_path, file_access::Links::Follow);
    if (seen) {
      journal_present = true;
    } else if (seen.error().kind == file_access::FileError::NotFound ||
               seen.error().sys_errno == ENOTDIR) {
      journal_present = false;
    }
  }

  boost::json::object state;
  state["state"] = state_path ? identity_state(sources, *state_path) : "state-unreadable";
  boost::json::object record;
  record["agentVersion"] = build_info::kAgentVersion;
  record["commissioned"] = false;
  record["lanPlaneCompiled"] = false;
  record["listeningPublicly"] = false;
  record["platformCredentialCustody"] = custody;
  record["product"] = build_info::kProduct;
  record["releaseSequence"] = build_info::kReleaseSequence;
  record["releaseState"] = build_info::kReleaseState;
  record["sourceSha"] = build_info::source_sha();
  record["state"] = std::move(state);
  record["workJournalPresent"] = std::move(journal_present);
  return kelvo_support::json::write_sorted(record);
}

void status(const StatusSources& sources, std::ostream& out) {
  out << status_record(sources) << '\n';
  out.flush();
}

}  // namespace kelvo_agent
