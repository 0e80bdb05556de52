#include "agent/cli/diagnostics_command.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <iostream>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/control/control_client.hpp"
#include "agent/control/control_socket_path.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/lanes/package_update.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::chrono::seconds kDiagnosticsReadLimit{30};
constexpr std::size_t kDiagnosticsAnswerCap = 1 << 20;

// Days since 1970-01-01 to the proleptic Gregorian year and day of the year (1 to 366).
std::pair<std::int64_t, std::int64_t> year_and_day(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy_march = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy_march + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // March 1 is day 60 of a common year; the March-based count wraps into the next year.
  const std::int64_t day = doy_march >= 306 ? doy_march - 305 : doy_march + 60 + (leap ? 1 : 0);
  return {year, day};
}

// The expiry as its parts in the offset it was written with.
bj::array lease_parts(const kelvo_support::Timestamp& at) {
  const std::int64_t offset_seconds = std::int64_t{at.offset_minutes()} * 60;
  const std::int64_t local = at.unix_seconds() + offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const auto [year, day] = year_and_day(days);
  return bj::array{year,
                   day,
                   second_of_day / 3600,
                   second_of_day / 60 % 60,
                   second_of_day % 60,
                   at.nanos(),
                   at.offset_minutes() / 60,
                   at.offset_minutes() % 60,
                   0};
}

bj::object identity_summary(const std::optional<fs::path>& state_path) {
  if (!state_path) return bj::object{{"status", "not-configured"}};
  const auto loaded = linux_state::load(*state_path);
  if (!loaded) return bj::object{{"status", "unreadable"}};
  return bj::object{
      {"credentialExpiresAt", loaded->credential_expires_at},
      {"credentialState", loaded->credential_state == identity::CredentialState::PendingActivation
                              ? "pending_activation"
                              : "active"},
      {"nodeId", loaded->node_id.to_string()},
      {"organizationId", loaded->organization_id.to_string()},
      {"poolId", loaded->pool_id.to_string()},
      {"schemaVersion", loaded->schema_version},
      {"status", "enrolled-state-present"}};
}

bj::object work_summary(const std::optional<fs::path>& journal_path) {
  if (!journal_path) return bj::object{{"status", "not-configured"}};
  const auto loaded = journal::load(*journal_path);
  if (!loaded) return bj::object{{"status", "unreadable"}};
  if (!*loaded) return bj::object{{"status", "none"}};
  const auto& grant = (*loaded)->grant();
  std::string phase(journal::phase_tag((*loaded)->phase));
  std::ranges::replace(phase, '_', '-');
  return bj::object{{"assignmentId", grant.assignment_id.to_string()},
                    {"jobId", grant.job_id.to_string()},
                    {"leaseExpiresAt", lease_parts(grant.lease_expires_at)},
                    {"nodeId", grant.node_id.to_string()},
                    {"phase", phase},
                    {"status", "pending"}};
}

std::optional<fs::path> path_from(std::string_view name) {
  if (auto value = text_environment(name)) return fs::path(*value);
  return std::nullopt;
}

std::expected<bj::value, CommandError> socket_request(const fs::path& socket_path,
                                                      bj::object request) {
  auto answer = control_client::ask_daemon(socket_path, std::move(request), kDiagnosticsReadLimit,
                                           kDiagnosticsAnswerCap);
  if (answer) return std::move(*answer);
  return std::unexpected(CommandError::message(std::move(answer.error())));
}

}  // namespace

std::expected<fs::path, std::string> owner_control_socket_path() {
  return mcp::resolve_control_socket_path();
}

bj::value diagnostics_report(const std::optional<fs::path>& journal_path,
                             const std::optional<fs::path>& state_path) {
  return bj::object{{"agentVersion", build_info::kAgentVersion},
                    {"architecture", package_update::build_architecture()},
                    {"credentialIncluded", false},
                    {"hostContentInspected", false},
                    {"identity", identity_summary(state_path)},
                    {"logsIncluded", false},
                    {"operatingSystem", "linux"},
                    {"product", build_info::kProduct},
                    {"releaseSequence", build_info::kReleaseSequence},
                    {"releaseState", build_info::kReleaseState},
                    {"schemaVersion", "kelvo.agent-diagnostics/1"},
                    {"sourceSha", build_info::source_sha()},
                    {"work", work_summary(journal_path)}};
}

Outcome diagnostics_command(const Invocation&) {
  const auto report =
      diagnostics_report(path_from("KELVO_AGENT_JOURNAL_PATH"), path_from("KELVO_AGENT_STATE_PATH"));
  std::cout << kelvo_support::json::write_sorted(report) << '\n';
  return {};
}

Outcome diagnostics_subverb_command(const Invocation& invocation) {
  const auto& arguments = invocation.handed;
  const std::string sub = arguments.empty() ? std::string() : arguments.front();
  auto socket_path = owner_control_socket_path();
  if (!socket_path) return std::unexpected(CommandError::message(std::move(socket_path.error())));
  bj::object request;
  if (sub == "status") {
    request = {{"verb", "status"}};
  } else if (sub == "show") {
    request = {{"verb", "diagnostics-show"}};
  } else if (sub == "send") {
    if (arguments.size() < 2) {
      return std::unexpected(CommandError::message(
          "usage: lumaveste-agent diagnostics send <sha256 of the bytes show printed>"));
    }
    request = {{"verb", "diagnostics-send"},
               {"diagnostics", bj::object{{"reportSha256", arguments[1]}}}};
  } else if (sub == "discard") {
    const bool include_sent = arguments.size() >= 2 && arguments[1] == "--include-sent";
    request = {{"verb", "diagnostics-discard"},
               {"diagnostics", bj::object{{"includeSent", include_sent}}}};
  } else {
    return std::unexpected(CommandError::message(
        "usage: lumaveste-agent diagnostics status|show|send <sha256>|discard [--include-sent]"));
  }
  auto answer = socket_request(*socket_path, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto line = kelvo_support::json::write_sorted(*answer);
  if (sub == "status") {
    // A null printed for a view the answer never held would read as "diagnostics say nothing".
    if (auto lacking = control_client::lacking_record(*socket_path, "status", *answer,
                                                      {"diagnosticsReporting"})) {
      return std::unexpected(CommandError::message(std::move(*lacking)));
    }
    const auto* reporting = kelvo_support::json::find_member(*answer, "diagnosticsReporting");
    std::cout << kelvo_support::json::write_sorted(
                     bj::object{{"diagnosticsReporting", *reporting},
                                {"schemaVersion", "kelvo.agent-diagnostics-cli/1"}})
              << '\n';
    return {};
  }
  if (sub == "show") {
    const auto* text = kelvo_support::json::find_member(*answer, "reportText");
    if (text == nullptr || !text->is_string()) {
      std::cout << line << '\n';
      return std::unexpected(CommandError::message("the daemon refused to build a report"));
    }
    std::cout << std::string_view(text->as_string());
    std::cout.flush();
    const auto* digest = kelvo_support::json::find_member(*answer, "sha256");
    const auto* size = kelvo_support::json::find_member(*answer, "sizeBytes");
    const auto* frozen = kelvo_support::json::find_member(*answer, "frozen");
    std::uint64_t bytes = 0;
    if (size != nullptr && size->is_uint64()) bytes = size->get_uint64();
    if (size != nullptr && size->is_int64() && size->get_int64() >= 0) {
      bytes = static_cast<std::uint64_t>(size->get_int64());
    }
    std::cerr << "sha256 "
              << (digest != nullptr && digest->is_string() ? std::string(digest->as_string())
                                                           : std::string())
              << " · " << bytes << " bytes · frozen "
              << (frozen != nullptr && frozen->is_bool() && frozen->get_bool() ? "true" : "false")
              << '\n';
    return {};
  }
  std::cout << line << '\n';
  if (sub == "send") {
    const auto* status = kelvo_support::json::find_member(*answer, "status");
    if (status == nullptr || *status != "ok") {
      return std::unexpected(CommandError::message("the daemon refused the send"));
    }
  }
  return {};
}

}  // namespace kelvo_agent
