#include <cerrno>

#include "agent/base/build_info.hpp"
#include "agent/lanes/package_update.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::package_update {
namespace {

namespace fs = std::filesystem;
namespace file_access = kelvo_support::file_access;

constexpr std::uint64_t kPackageLimit = 268'435'456;

std::string message_of(update::UpdateErrorKind kind) {
  return update::UpdateError::plain(kind).message();
}

// The descriptor against the target's platform words and product; the refusal's message.
std::expected<void, std::string> matches_target(const update::PersonalPackageDescriptor& d,
                                                const PackageTarget& target) {
  if (d.operating_system != target.operating_system || d.architecture != target.architecture) {
    return std::unexpected(
        message_of(update::UpdateErrorKind::PersonalPackageTargetPlatformMismatch));
  }
  const std::string* identity = nullptr;
  if (const auto* deb = std::get_if<update::DebianPackage>(&d.kind)) {
    identity = &deb->package_name;
  } else {
    identity = &std::get<update::WindowsMsiUnsigned>(d.kind).upgrade_code;
  }
  if (*identity != target.package_identity) {
    return std::unexpected(message_of(update::UpdateErrorKind::PersonalPackageProductMismatch));
  }
  return {};
}

std::string final_name(const update::PersonalPackageDescriptor& d) {
  if (const auto* deb = std::get_if<update::DebianPackage>(&d.kind)) {
    return "lumaveste_" + d.package_version + "_" + deb->architecture + ".deb";
  }
  return "Lumaveste-" + d.package_version + ".msi";
}

// Within the lane's package limit: the staged file was written under it.
std::optional<std::string> read_back(const fs::path& path) {
  auto bytes = file_access::read_file(path, {.max_bytes = kPackageLimit});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

boost::json::object stage_summary(const StageResult& result) {
  if (const auto* refusal = std::get_if<Refusal>(&result)) {
    boost::json::object out{{"staged", false},
                            {"code", refusal->code},
                            {"cause", update::bounded_cause(refusal->cause)}};
    update::add_stored_root_remedy(out, refusal->cause);
    return out;
  }
  const auto& staged = std::get<StagedRecord>(result);
  const fs::path path(staged.path);
  boost::json::object out{{"staged", true},
                          {"sha256", staged.sha256},
                          {"sizeBytes", staged.size_bytes},
                          {"packageVersion", staged.package_version},
                          {"releaseSequence", staged.release_sequence}};
  if (path.has_filename()) {
    out["fileName"] = kelvo_support::text::decode_lossy(path.filename().string());
  } else {
    out["fileName"] = nullptr;
  }
  if (auto bytes = read_back(path)) {
    out["readBackSha256"] = update::sha256_hex(*bytes);
    out["readBackBytes"] = bytes->size();
  } else {
    out["readBackSha256"] = nullptr;
    out["readBackBytes"] = nullptr;
  }
  return out;
}

}  // namespace

std::expected<LaneClient, Refusal> client(const fs::path& state_directory,
                                          const lane_documents::LaneSources& sources,
                                          update::MetadataDurabilityObserver durability) {
  const fs::path home = state_directory / "package-update";
  const fs::path metadata = home / "metadata";
  const fs::path staging = home / "staging";
  for (const fs::path& directory : {home, metadata, staging}) {
    if (auto made = lane_documents::ensure_private_directory(directory); !made) {
      return std::unexpected(Refusal{"failed", std::move(made.error())});
    }
  }
  auto made = lane_documents::package_client(metadata, staging, kPackageLimit, sources,
                                             std::move(durability));
  if (!made) {
    const bool unconfigured = made.error().kind == lane_documents::LaneErrorKind::Unconfigured;
    return std::unexpected(Refusal{unconfigured ? "unconfigured" : "failed", made.error().message});
  }
  return LaneClient{std::move(made->client), std::move(made->lane)};
}

void sweep_staging(const fs::path& staging, const fs::path& keep) {
  const auto entries = file_access::list_directory(staging);
  if (!entries) return;
  for (const file_access::Entry& entry : *entries) {
    const fs::path path = staging / entry.name;
    if (path == keep || entry.kind != file_access::Kind::Regular) continue;
    (void)file_access::remove_file(path);
  }
}

CheckResult check(const fs::path& state_directory, const PackageTarget& target,
                  const lane_documents::LaneSources& sources, const std::atomic<bool>* abandon,
                  update::MetadataDurabilityObserver durability) {
  auto lane = client(state_directory, sources, std::move(durability));
  if (!lane) return lane.error();
  auto outcome = lane->client.signed_target(target.target, abandon);
  if (auto* verdict = std::get_if<update::LaneVerdict>(&outcome)) {
    return update::PersonalPackageCheck{std::move(*verdict)};
  }
  if (const auto* error = std::get_if<update::UpdateError>(&outcome)) {
    const bool absent = error->kind() == update::UpdateErrorKind::TargetNotFound;
    return Refusal{absent ? "absent" : "failed", error->message()};
  }
  const auto& facts = std::get<update::SignedTargetFacts>(outcome);
  auto descriptor = update::parse_personal_package_descriptor(facts.custom);
  if (!descriptor) return Refusal{"failed", descriptor.error().message()};
  if (auto matched = matches_target(*descriptor, target); !matched) {
    return Refusal{"failed", matched.error()};
  }
  if (facts.length > lane->client.config().max_target_bytes) {
    return Refusal{"failed", message_of(update::UpdateErrorKind::TargetTooLarge)};
  }
  return update::compare_personal_package(update::personal_candidate(facts, std::move(*descriptor)),
                                          running_identity());
}

StageResult stage(const fs::path& state_directory, const PackageTarget& target,
                  const lane_documents::LaneSources& sources, const std::atomic<bool>* abandon,
                  update::MetadataDurabilityObserver durability) {
  auto lane = client(state_directory, sources, std::move(durability));
  if (!lane) {
    const bool unconfigured = lane.error().code == "unconfigured";
    return Refusal{unconfigured ? "package_update_unconfigured" : "package_update_stage_refused",
                   lane.error().cause};
  }
  auto fetched = lane->client.fetch_verified_target_with_custom(target.target, abandon);
  if (!fetched) {
    const bool absent = fetched.error().kind() == update::UpdateErrorKind::TargetNotFound;
    return Refusal{absent ? "package_update_absent" : "package_update_stage_refused",
                   fetched.error().message()};
  }
  const fs::path ready = fetched->staged.path;
  auto refuse = [&](std::string code, std::string cause) -> StageResult {
    (void)file_access::remove_file(ready);
    return Refusal{std::move(code), std::move(cause)};
  };
  auto descriptor = update::parse_personal_package_descriptor(fetched->custom);
  if (!descriptor) return refuse("package_update_stage_refused", descriptor.error().message());
  if (auto matched = matches_target(*descriptor, target); !matched) {
    return refuse("package_update_stage_refused", matched.error());
  }
  const std::uint64_t running = build_info::kReleaseSequence;
  if (descriptor->release_sequence <= running) {
    return refuse("package_update_not_newer",
                  "the lane's package is sequence " + std::to_string(descriptor->release_sequence) +
                      ", and this install runs " + std::to_string(running));
  }
  std::error_code ec;
  const fs::path final_path = fs::absolute(ready.parent_path() / final_name(*descriptor), ec);
  if (ec) return refuse("package_update_stage_refused", ec.message());
  if (auto moved = file_access::move(ready, final_path); !moved) {
    return refuse("package_update_stage_refused",
                  std::error_code(moved.error().sys_errno, std::generic_category()).message());
  }
  sweep_staging(ready.parent_path(), final_path);
  const bool debian = std::holds_alternative<update::DebianPackage>(descriptor->kind);
  return StagedRecord{
      final_path.string(),          fetched->staged.sha256,
      fetched->staged.size_bytes,   debian ? "kelvo-linux-deb/1" : "kelvo-windows-msi-unsigned/1",
      descriptor->package_version,  descriptor->agent_version,
      descriptor->release_sequence, now_text()};
}

std::expected<fs::path, std::error_code> scratch_directory() {
  return lane_documents::make_scratch_directory("lumaveste-package-update-");
}

std::expected<boost::json::object, std::string> lane_check(
    bool with_stage, const lane_documents::LaneSources& sources) {
  std::string ring = "pilot";
  if (auto value = sources.environment("KELVO_UPDATE_RING");
      value && kelvo_support::text::valid_utf8(*value)) {
    ring = std::move(*value);
  }
  auto target = package_target(ring, build_operating_system(), build_architecture());
  if (!target) return std::unexpected(target.error());
  auto scratch = scratch_directory();
  if (!scratch) {
    return std::unexpected("the verb's scratch state root could not be made: " +
                           scratch.error().message());
  }
  boost::json::object record{
      {"schemaVersion", "kelvo.package-update-lane-check/1"},
      {"target", target->target},
      {"running", boost::json::object{{"agentVersion", build_info::kAgentVersion},
                                      {"releaseSequence", build_info::kReleaseSequence}}}};
  if (auto lane = client(*scratch, sources)) {
    record["lane"] = std::move(lane->lane);
  } else {
    record["lane"] = nullptr;
  }
  record["check"] = shown_form(check_record(check(*scratch, *target, sources)));
  if (with_stage) record["stage"] = stage_summary(stage(*scratch, *target, sources));
  (void)file_access::remove_tree(*scratch);
  return record;
}

}  // namespace kelvo_agent::package_update
