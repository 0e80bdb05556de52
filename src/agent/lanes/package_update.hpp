#pragma once

// The home daemon's checking and staging of the agent's operating-system package: records and
// state file, the lane tasks, the service the daemon loop ticks, and its verbs and command.

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/base/membership.hpp"
#include "agent/host/contribution.hpp"
#include "agent/lanes/halt_modes.hpp"
#include "agent/lanes/lane_documents.hpp"
#include "agent_core/update/package_descriptors.hpp"
#include "support/blocking_pool.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::package_update {

namespace update = kelvo_agent_core::update;

struct CandidateRecord {
  std::string kind;
  std::string package_version;
  std::string agent_version;
  std::uint64_t release_sequence = 0;
  std::string source_sha;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CandidateRecord;
    return record<R>("CandidateRecord", UnknownKeys::Ignore, required("kind", &R::kind),
                     required("packageVersion", &R::package_version),
                     required("agentVersion", &R::agent_version),
                     required("releaseSequence", &R::release_sequence),
                     required("sourceSha", &R::source_sha), required("sha256", &R::sha256),
                     required("sizeBytes", &R::size_bytes));
  }
  friend bool operator==(const CandidateRecord&, const CandidateRecord&) = default;
};

struct CheckRecord {
  std::string code;
  std::optional<std::string> cause;
  std::string at;
  std::optional<CandidateRecord> candidate;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CheckRecord;
    return record<R>("CheckRecord", UnknownKeys::Ignore, required("code", &R::code),
                     optional("cause", &R::cause, WhenNone::Omit), required("at", &R::at),
                     optional("candidate", &R::candidate, WhenNone::Omit));
  }
  friend bool operator==(const CheckRecord&, const CheckRecord&) = default;
};

struct StagedRecord {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string kind;
  std::string package_version;
  std::string agent_version;
  std::uint64_t release_sequence = 0;
  std::string staged_at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = StagedRecord;
    return record<R>("StagedRecord", UnknownKeys::Ignore, required("path", &R::path),
                     required("sha256", &R::sha256), required("sizeBytes", &R::size_bytes),
                     required("kind", &R::kind), required("packageVersion", &R::package_version),
                     required("agentVersion", &R::agent_version),
                     required("releaseSequence", &R::release_sequence),
                     required("stagedAt", &R::staged_at));
  }
  friend bool operator==(const StagedRecord&, const StagedRecord&) = default;
};

struct OutcomeRecord {
  std::string code;
  std::optional<std::string> cause;
  std::string at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = OutcomeRecord;
    return record<R>("OutcomeRecord", UnknownKeys::Ignore, required("code", &R::code),
                     optional("cause", &R::cause, WhenNone::Omit), required("at", &R::at));
  }
  friend bool operator==(const OutcomeRecord&, const OutcomeRecord&) = default;
};

inline constexpr std::string_view kStateTag = "kelvo.package-update/1";

struct PackageUpdateRecord {
  std::string schema_version;
  std::optional<CheckRecord> last_check;
  std::optional<StagedRecord> staged;
  std::optional<OutcomeRecord> last_outcome;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PackageUpdateRecord;
    return record<R>("PackageUpdateRecord", UnknownKeys::Ignore,
                     defaulted("schemaVersion", &R::schema_version),
                     optional("lastCheck", &R::last_check, WhenNone::Null),
                     optional("staged", &R::staged, WhenNone::Null),
                     optional("lastOutcome", &R::last_outcome, WhenNone::Null));
  }
  friend bool operator==(const PackageUpdateRecord&, const PackageUpdateRecord&) = default;
};

// A record's value form, its keys sorted.
template <class R>
boost::json::value value_form(const R& record);
extern template boost::json::value value_form(const CheckRecord&);
extern template boost::json::value value_form(const StagedRecord&);
extern template boost::json::value value_form(const OutcomeRecord&);
// The value form as events and views show it: beside a cause that tells of the stored trusted
// root's refusal, the remedy it names, whole where the cause is cut.
boost::json::value shown_form(const CheckRecord& record);
boost::json::value shown_form(const OutcomeRecord& record);

struct PackageTarget {
  std::string target;
  std::string operating_system;
  std::string architecture;
  std::string package_identity;
  std::string installer;
  friend bool operator==(const PackageTarget&, const PackageTarget&) = default;
};

// The upgrade code of this product's Windows Installer package.
inline constexpr std::string_view kMsiUpgradeCode = "3f0c5a9e-6b1d-4c8e-9a27-5d4e1b7c2f60";

std::expected<PackageTarget, std::string> package_target(std::string_view ring,
                                                         std::string_view operating_system,
                                                         std::string_view architecture);

// The build's own platform words.
std::string_view build_operating_system();
std::string_view build_architecture();
update::ReleaseIdentity running_identity();

struct Refusal {
  std::string code;
  std::string cause;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

using CheckResult = std::variant<update::PersonalPackageCheck, Refusal>;
using StageResult = std::variant<StagedRecord, Refusal>;

CheckRecord check_record(const CheckResult& result);
std::string now_text();

std::expected<PackageUpdateRecord, std::string> read_state_file(
    const std::filesystem::path& state_directory);
// An unusable file gives the empty record.
PackageUpdateRecord load_record(const std::filesystem::path& state_directory);
std::expected<void, std::string> write_state_file(const std::filesystem::path& state_directory,
                                                  const PackageUpdateRecord& record);

// ---- tasks ----

struct LaneClient {
  update::UpdateClient client;
  boost::json::object lane;
};
// `durability`, when given, is told of each trusted metadata file that may not survive a crash.
std::expected<LaneClient, Refusal> client(const std::filesystem::path& state_directory,
                                          const lane_documents::LaneSources& sources = {},
                                          update::MetadataDurabilityObserver durability = {});
void sweep_staging(const std::filesystem::path& staging, const std::filesystem::path& keep);

// `abandon`, when given, ends the lane's transfers soon after it turns true.
CheckResult check(const std::filesystem::path& state_directory, const PackageTarget& target,
                  const lane_documents::LaneSources& sources = {},
                  const std::atomic<bool>* abandon = nullptr,
                  update::MetadataDurabilityObserver durability = {});
StageResult stage(const std::filesystem::path& state_directory, const PackageTarget& target,
                  const lane_documents::LaneSources& sources = {},
                  const std::atomic<bool>* abandon = nullptr,
                  update::MetadataDurabilityObserver durability = {});

std::expected<std::filesystem::path, std::error_code> scratch_directory();

// `package-update lane-check [--stage]`: the record, or the error that ends the command.
std::expected<boost::json::object, std::string> lane_check(
    bool with_stage, const lane_documents::LaneSources& sources = {});

// ---- service ----

enum class PackageTaskKind : std::uint8_t { RequestedStage, AutomaticStage, Check };

struct TaskOutcome {
  std::variant<CheckResult, StageResult> value;
};

// Runs one task to its end on the service's own thread; `abandon` turns true when the service
// goes, and the task should end soon after.
using TaskRunner =
    std::function<TaskOutcome(PackageTaskKind, const std::filesystem::path&, const PackageTarget&,
                              const std::atomic<bool>& abandon)>;

struct ServiceOptions {
  halt::EventSink emit;
  std::function<kelvo_support::Timestamp()> clock = [] { return kelvo_support::Timestamp::now(); };
  // None: the lane tasks over `sources`.
  TaskRunner run_task;
  lane_documents::LaneSources sources;
};

class PackageUpdateService {
 public:
  static PackageUpdateService start(std::filesystem::path state_directory,
                                    kelvo_agent::Citizenship citizenship, ServiceOptions options);

  void tick(const contribution::PolicyState& policy, control::ControlState* control);
  void publish_view(control::ControlState* control, const contribution::PolicyState& policy) const;
  boost::json::value view(const contribution::PolicyState& policy) const;

  void record_outcome(std::string code, std::optional<std::string> cause);
  void persist();

  const PackageUpdateRecord& record() const { return record_; }
  bool task_running() const { return task_ != nullptr; }
  std::optional<PackageTaskKind> task_kind() const;
  const std::optional<std::string>& refused_candidate() const { return refused_candidate_; }
  kelvo_support::Timestamp next_check_at() const { return next_check_at_; }

  struct Task;

 private:
  PackageUpdateService(std::filesystem::path state_directory, ServiceOptions options)
      : state_directory_(std::move(state_directory)), options_(std::move(options)) {}

  void spawn(PackageTaskKind kind);
  void harvest();

  std::filesystem::path state_directory_;
  ServiceOptions options_;
  PackageUpdateRecord record_;
  std::variant<PackageTarget, std::string> target_;
  std::optional<std::string> refused_candidate_;
  kelvo_support::Timestamp next_check_at_;
  std::shared_ptr<Task> task_;
  bool check_requested_ = false;
  bool stage_requested_ = false;
  // The task runs here; the service joins it when it goes, after telling it to give up.
  std::unique_ptr<kelvo_support::blocking_pool::JoinedPool> pool_ =
      std::make_unique<kelvo_support::blocking_pool::JoinedPool>(1);
};

// ---- verbs and command ----

// The control answer to a "package-update-" verb.
boost::json::object respond(std::string_view verb, control::ControlState& state);

// The daemon's control socket, as mcp::resolve_control_socket_path finds it.
std::expected<std::filesystem::path, std::string> control_socket_path(
    const kelvo_support::environment::EnvLookup& environment =
        kelvo_support::environment::process_environment());

std::expected<boost::json::value, std::string> socket_request(
    std::string_view verb, const kelvo_support::environment::EnvLookup& environment =
                               kelvo_support::environment::process_environment());

lane_documents::CommandResult command(const std::vector<std::string>& arguments,
                                      const lane_documents::LaneSources& sources = {});

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::package_update
