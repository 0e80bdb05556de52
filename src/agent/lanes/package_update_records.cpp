#include <chrono>

#include "agent/base/build_info.hpp"
#include "agent/lanes/package_update.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::package_update {
namespace {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;

constexpr std::uint64_t kStateMaxBytes = 65'536;

std::string system_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

CandidateRecord candidate_record(const update::PersonalPackageCandidate& candidate) {
  const auto& d = candidate.descriptor;
  const bool debian = std::holds_alternative<update::DebianPackage>(d.kind);
  return CandidateRecord{debian ? "kelvo-linux-deb/1" : "kelvo-windows-msi-unsigned/1",
                         d.package_version,
                         d.agent_version,
                         d.release_sequence,
                         d.source_sha,
                         candidate.sha256,
                         candidate.length};
}

}  // namespace

template <class R>
boost::json::value value_form(const R& record) {
  return json::value_from_compact(json::write_sorted(json::to_value(record)));
}
template boost::json::value value_form(const CheckRecord&);
template boost::json::value value_form(const StagedRecord&);
template boost::json::value value_form(const OutcomeRecord&);

namespace {

template <class R>
boost::json::value with_remedy(const R& record) {
  boost::json::value shown = value_form(record);
  if (record.cause && shown.is_object()) {
    update::add_stored_root_remedy(shown.as_object(), *record.cause);
  }
  return shown;
}

}  // namespace

boost::json::value shown_form(const CheckRecord& record) { return with_remedy(record); }
boost::json::value shown_form(const OutcomeRecord& record) { return with_remedy(record); }

std::expected<PackageTarget, std::string> package_target(std::string_view ring,
                                                         std::string_view operating_system,
                                                         std::string_view architecture) {
  if (ring != "pilot" && ring != "stable" && ring != "internal") {
    return std::unexpected(std::string("the update ring is not one the lane has"));
  }
  if (operating_system == "macos") {
    return std::unexpected(std::string("the Mac's package rides the app update"));
  }
  const bool known_arch = architecture == "x86_64" || architecture == "aarch64";
  if (!known_arch || (operating_system != "linux" && operating_system != "windows")) {
    return std::unexpected(std::string("no personal package is built for this platform"));
  }
  const std::string ring_text(ring);
  if (operating_system == "linux") {
    const std::string arch(architecture);
    return PackageTarget{"channels/" + ring_text + "/linux/" + arch + "/kelvo-agent.deb", "linux",
                         arch, "lumaveste", "apt"};
  }
  const std::string arch = architecture == "aarch64" ? "arm64" : "x86_64";
  return PackageTarget{"channels/" + ring_text + "/windows/" + arch + "/kelvo-agent.msi", "windows",
                       arch, std::string(kMsiUpgradeCode), "msiexec"};
}

std::string_view build_operating_system() { return "linux"; }

std::string_view build_architecture() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

update::ReleaseIdentity running_identity() {
  return {std::string(build_info::source_sha()), build_info::kReleaseSequence};
}

std::string now_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return kelvo_support::Timestamp::from_unix(seconds.count(),
                                             static_cast<std::uint32_t>(nanos.count()))
      .to_rfc3339();
}

CheckRecord check_record(const CheckResult& result) {
  CheckRecord out;
  out.at = now_text();
  if (const auto* refusal = std::get_if<Refusal>(&result)) {
    out.code = refusal->code;
    out.cause = update::bounded_cause(refusal->cause);
    return out;
  }
  const auto& check = std::get<update::PersonalPackageCheck>(result);
  out.code = std::string(check.code());
  if (auto cause = check.cause()) out.cause = update::bounded_cause(*cause);
  if (const auto* ordered = std::get_if<update::OrderedPackage>(&check.value)) {
    out.candidate = candidate_record(ordered->candidate);
  }
  return out;
}

std::expected<PackageUpdateRecord, std::string> read_state_file(const fs::path& state_directory) {
  const fs::path path = state_directory / "package-update" / "state.json";
  auto bytes = lane_documents::read_small_file(path, kStateMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == lane_documents::SmallFileError::NotSmallFile) {
      return std::unexpected(std::string("not a regular file of at most 65536 bytes"));
    }
    return std::unexpected(system_text(bytes.error().sys_errno));
  }
  auto record = json::read<PackageUpdateRecord>(*bytes);
  if (!record) return std::unexpected(record.error().to_string());
  if (record->schema_version != kStateTag) return std::unexpected(std::string("another tag"));
  return std::move(*record);
}

PackageUpdateRecord load_record(const fs::path& state_directory) {
  if (auto record = read_state_file(state_directory)) return std::move(*record);
  PackageUpdateRecord empty;
  empty.schema_version = std::string(kStateTag);
  return empty;
}

std::expected<void, std::string> write_state_file(const fs::path& state_directory,
                                                  const PackageUpdateRecord& record) {
  const fs::path directory = state_directory / "package-update";
  if (auto made = lane_documents::ensure_private_directory(directory); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return lane_documents::replace_file(directory, "state.json",
                                      json::write_indented(json::to_value(record), false));
}

}  // namespace kelvo_agent::package_update
