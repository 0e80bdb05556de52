#pragma once

// The daemon's self-update service: its configuration and home, the state it keeps across
// execs, the lane tasks, the tick, apply, rollback and the launch gate, its views, the control
// verbs and the `update` command.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/host/contribution.hpp"
#include "agent/lanes/package_update.hpp"
#include "agent/updater/exec_into.hpp"
#include "agent_core/update/update_client.hpp"
#include "agent_updater/deployment.hpp"
#include "support/blocking_pool.hpp"
#include "support/environment.hpp"
#include "support/json_record.hpp"
#include "support/private_file.hpp"
#include "support/time.hpp"

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::updater {

namespace fs = std::filesystem;
namespace deployment = kelvo_agent_updater::deployment;
// The package update's service speaks the same events, outcomes and refusals.
using halt::EventSink;
using package_update::OutcomeRecord;
using package_update::Refusal;

// ---- records ---------------------------------------------------------------------------------

struct CandidateRecord {
  std::string agent_version;
  std::uint64_t release_sequence = 0;
  std::string source_sha;
  std::string target_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CandidateRecord;
    return record<R>("CandidateRecord", UnknownKeys::Ignore,
                     required("agentVersion", &R::agent_version),
                     required("releaseSequence", &R::release_sequence),
                     required("sourceSha", &R::source_sha), required("targetName", &R::target_name),
                     required("sha256", &R::sha256), required("sizeBytes", &R::size_bytes));
  }
  friend bool operator==(const CandidateRecord&, const CandidateRecord&) = default;
};

struct StagedRecord {
  std::string agent_version;
  std::uint64_t release_sequence = 0;
  std::string source_sha;
  std::string target_name;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string path;
  std::string code_identity_basis;
  std::string staged_at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = StagedRecord;
    return record<R>(
        "StagedRecord", UnknownKeys::Ignore, required("agentVersion", &R::agent_version),
        required("releaseSequence", &R::release_sequence), required("sourceSha", &R::source_sha),
        required("targetName", &R::target_name), required("sha256", &R::sha256),
        required("sizeBytes", &R::size_bytes), required("path", &R::path),
        required("codeIdentityBasis", &R::code_identity_basis),
        required("stagedAt", &R::staged_at));
  }
  friend bool operator==(const StagedRecord&, const StagedRecord&) = default;
};

struct HoldRecord {
  std::uint64_t release_sequence = 0;
  std::string cause;
  std::string held_at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = HoldRecord;
    return record<R>("HoldRecord", UnknownKeys::Ignore,
                     required("releaseSequence", &R::release_sequence),
                     required("cause", &R::cause), required("heldAt", &R::held_at));
  }
  friend bool operator==(const HoldRecord&, const HoldRecord&) = default;
};

// Any JSON value, null included, kept as the value it was read as.
struct AnyValue {
  boost::json::value value;
  friend bool operator==(const AnyValue&, const AnyValue&) = default;
};

struct AppStagedRecord {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string package_version;
  std::uint64_t release_sequence = 0;
  std::string staged_at;
  AnyValue verification;

  static constexpr auto json_record();
  friend bool operator==(const AppStagedRecord&, const AppStagedRecord&) = default;
};

struct AppUpdateRecord {
  std::optional<AppStagedRecord> staged;
  std::optional<OutcomeRecord> last_outcome;

  static constexpr auto json_record();
  friend bool operator==(const AppUpdateRecord&, const AppUpdateRecord&) = default;
};

inline constexpr std::string_view kStateTag = "kelvo.agent-update-service/1";

struct UpdaterState {
  std::string schema_version = std::string(kStateTag);
  std::optional<std::string> last_check_at;
  std::optional<OutcomeRecord> last_outcome;
  std::optional<CandidateRecord> available;
  std::optional<StagedRecord> staged;
  std::optional<HoldRecord> hold;
  AppUpdateRecord app_update;

  static constexpr auto json_record();
  friend bool operator==(const UpdaterState&, const UpdaterState&) = default;
};

struct Probation {
  std::string started_at;
  std::string into_version;
  std::uint64_t into_release_sequence = 0;
  std::string into_sha256;
  std::uint32_t launches = 0;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = Probation;
    return record<R>("Probation", UnknownKeys::Ignore, required("startedAt", &R::started_at),
                     required("intoVersion", &R::into_version),
                     required("intoReleaseSequence", &R::into_release_sequence),
                     required("intoSha256", &R::into_sha256), required("launches", &R::launches));
  }
  friend bool operator==(const Probation&, const Probation&) = default;
};

// The private JSON file of a record: none when the path does not exist.
std::expected<std::optional<UpdaterState>, std::string> read_state_file(const fs::path& path);
std::expected<std::optional<Probation>, std::string> read_probation_file(const fs::path& path);
// A write that took the record's name is done; the result says whether its durability is in doubt.
using RecordWritten = std::expected<kelvo_support::private_file::Written, std::string>;
RecordWritten write_state_file(const fs::path& path, const UpdaterState& state);
RecordWritten write_probation_file(const fs::path& path, const Probation& probation);

// A record's value form: its keys, sorted when printed.
boost::json::value value_form(const CandidateRecord& record);
boost::json::value value_form(const StagedRecord& record);
boost::json::value value_form(const HoldRecord& record);
boost::json::value value_form(const OutcomeRecord& record);
boost::json::value value_form(const AppStagedRecord& record);
boost::json::value value_form(const Probation& record);

std::string now_text(const kelvo_support::Timestamp& now = kelvo_support::Timestamp::now());
// The first 240 characters.
std::string bounded(std::string_view text);
// A refusal event's fields: the code as "cause", the detail cut to 240 characters and, when the
// detail names what the owner must do, that remedy whole.
boost::json::object refusal_fields(std::string_view code, std::string_view detail);
// A recorded outcome as views show it, with the remedy its cause names, if any.
boost::json::value outcome_view(const std::optional<OutcomeRecord>& outcome);

// ---- identity and home -----------------------------------------------------------------------

enum class LaunchedVia : std::uint8_t { Direct, Trampoline, Restart, Rollback };
std::string_view launched_via_text(LaunchedVia via);
LaunchedVia launched_via_from(std::optional<std::string> value);

struct RunningIdentity {
  std::string agent_version;
  std::string source_sha;
  fs::path executable;  // "unknown" when it cannot be named
  std::uint64_t release_sequence = 0;
  LaunchedVia launched_via = LaunchedVia::Direct;

  // This process, with KELVO_UPDATE_LAUNCHED_VIA read from `environment`.
  static RunningIdentity sense(const kelvo_support::environment::EnvLookup& environment);
  boost::json::object view() const;
};

struct Layout {
  fs::path home, metadata, staging, versions, current;

  static Layout at(const fs::path& home);
  // Its record writes report a durability in doubt on `emit`, as every private writer does.
  std::expected<deployment::DeploymentManager, std::string> manager(
      deployment::StepObserver observer = {}, const EventSink& emit = {}) const;
  std::expected<fs::path, std::string> current_executable() const;
};

fs::path resolve_home(const fs::path& state_directory,
                      const kelvo_support::environment::EnvLookup& environment);
std::expected<void, std::string> ensure_directory(const fs::path& path, unsigned mode);
bool same_file(const fs::path& a, const fs::path& b);
std::expected<std::string, std::string> sha256_of(const fs::path& path);

// ---- configuration -------------------------------------------------------------------------

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);
std::uint64_t check_interval_from(const std::optional<std::string>& value);
std::uint64_t stable_after_from(const std::optional<std::string>& value);
std::string ring_from(const std::optional<std::string>& value);

struct LaneConfig {
  std::string ring = "pilot";
  std::expected<std::string, std::string> origin = std::unexpected(std::string());
  std::expected<kelvo_agent_core::update::TrustAnchor, std::string> trust_anchor =
      std::unexpected(std::string());
  std::uint64_t check_interval_seconds = 21'600;
  std::uint64_t stable_after_seconds = 120;
  bool allow_insecure_loopback = false;
};

enum class Power : std::uint8_t { Mains, Battery, Unknown };

// What the service reads from outside, as constructor arguments; production takes the defaults.
struct UpdateOptions {
  EventSink emit = [](std::string_view, const boost::json::object&) {};
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  std::function<kelvo_support::Timestamp()> clock = [] { return kelvo_support::Timestamp::now(); };
  fs::path installed_root = "/usr/local/share/lumaveste/update-root.json";
  fs::path build_info = "/usr/local/share/lumaveste/build-info.json";
  fs::path installed_agent = "/usr/local/bin/lumaveste-agent";
  // None: this process, sensed.
  std::optional<RunningIdentity> running;
};

// ---- the service -----------------------------------------------------------------------------

enum class TaskKind : std::uint8_t { Check, Stage, AppStage };
std::string_view task_kind_name(TaskKind kind);

struct StagedAgentUpdate {
  kelvo_agent_core::update::StagedUpdate staged;
  kelvo_agent_core::update::AgentUpdateDescriptor descriptor;
  std::string basis;
};
struct StagedAppPackage {
  kelvo_agent_core::update::StagedUpdate staged;
  std::string package_version;
  std::uint64_t release_sequence = 0;
  boost::json::value verification;
};
using CheckResult =
    std::variant<kelvo_agent_core::update::AgentUpdateCheck, kelvo_agent_core::update::UpdateError>;
using StageResult = std::expected<StagedAgentUpdate, std::string>;
using AppStageResult = std::expected<StagedAppPackage, std::string>;
using TaskOutcome = std::variant<CheckResult, StageResult, AppStageResult>;

struct TickContext {
  control::ControlState* control = nullptr;
  contribution::PolicyState policy;
  Power power = Power::Unknown;
  bool journal_pending = false;
  bool sealed_work_in_flight = false;
  bool keychain_work_in_flight = false;
  bool session_open = false;
  bool heartbeat_accepted = false;
  bool control_available = false;
  bool hub_refused_version = false;
};

class UpdateService {
 public:
  static UpdateService start(const fs::path& state_directory, UpdateOptions options = {});

  std::expected<kelvo_agent_core::update::UpdateClient, std::string> client() const;
  void refresh_tree();
  // Writes the state file; false when it could not be written (and that was told).
  bool persist();
  void record_outcome(std::string code, std::optional<std::string> cause);

  bool spawn_check();
  bool spawn_stage();
  bool spawn_app_stage();
  // Runs `body` apart as the one background task; its outcome waits for `consume_task`. The
  // spawns above build their bodies from the lane.
  void start_task(TaskKind kind, std::function<TaskOutcome()> body);
  void consume_task();

  // Blocking work of apply and rollback is run through `blocking`, which may be synchronous. It
  // ends with nothing, or with the text of the exception the work ended with.
  using BlockingEnd = std::expected<void, std::string>;
  using Blocking = std::function<boost::asio::awaitable<BlockingEnd>(std::function<void()>)>;
  // Runs each blocking step on the service's own threads while the awaiting task waits on its
  // timer; a stop that abandons the wait leaves the step to end before the service goes.
  Blocking file_work() const;
  boost::asio::awaitable<std::expected<ExecRequest, Refusal>> apply_staged(bool explicit_apply,
                                                                           Blocking blocking);
  boost::asio::awaitable<std::expected<ExecRequest, Refusal>> rollback(Blocking blocking);
  std::expected<deployment::DeploymentManager, std::string> ensure_seeded() const;
  std::expected<void, std::string> seed(std::string_view event) const;

  boost::asio::awaitable<std::optional<ExecRequest>> tick(TickContext context, Blocking blocking);
  void tell_step_failed(std::string_view step, const BlockingEnd& ended) const;
  // What a tick goes on to do once its file work is done: a rollback or an apply to await, or
  // the restart it asked for.
  enum class TickStep : std::uint8_t { Publish, Rollback, Apply, AutoApply };
  struct TickPlan {
    TickStep step = TickStep::Publish;
    std::optional<ExecRequest> request;
  };
  // The tick's file work before the apply or rollback: probation, the finished task, the
  // requests, the next task and what to apply. Blocking: `tick` runs it through its `blocking`.
  TickPlan plan_tick(const TickContext& context);
  void mark_stable_if_due(const TickContext& context);
  ExecRequest restart_request() const;
  void publish_views(control::ControlState* control, const contribution::PolicyState& policy) const;
  boost::json::object view(const contribution::PolicyState& policy) const;
  // After a failed exec: idle again, the outcome recorded and written.
  void exec_failed(std::string_view message);

  const UpdaterState& state() const { return state_; }
  UpdaterState& state() { return state_; }
  const std::optional<Probation>& probation() const { return probation_; }
  const Layout& layout() const { return layout_; }
  const LaneConfig& lane() const { return lane_; }
  const RunningIdentity& running() const { return running_; }
  std::string_view activity() const { return activity_; }
  bool task_running() const { return task_ != nullptr; }
  // Whether the background task has an outcome for `consume_task` to take.
  bool task_finished() const;
  const std::optional<std::string>& home_error() const { return home_error_; }
  kelvo_support::Timestamp next_automatic_check_at() const { return next_check_at_; }
  // Tests move the service's own time; production never calls it.
  void set_started(std::chrono::steady_clock::time_point started) { started_ = started; }
  void set_running(RunningIdentity running) { running_ = std::move(running); }

  struct Task;

 private:
  explicit UpdateService(UpdateOptions options) : options_(std::move(options)) {}
  void emit(std::string_view event, const boost::json::object& fields) const {
    options_.emit(event, fields);
  }
  std::string target_name(std::string_view file) const;
  using Receipt = std::expected<deployment::DeploymentReceipt, deployment::DeploymentError>;
  // What an apply has once the candidate's identity is read, the tree seeded under its lock and
  // the probation written.
  struct Prepared {
    deployment::DeploymentManager tree;
    std::string basis;
  };
  // What follows an apply or a rollback of the tree: its outcome read back, the probation, the
  // state file and the event. Blocking: run through the step's `blocking`.
  std::expected<ExecRequest, Refusal> finish_apply(const std::optional<Receipt>& receipt,
                                                   const StagedRecord& staged,
                                                   const fs::path& probation_path,
                                                   const std::string& basis, bool explicit_apply,
                                                   const BlockingEnd& applied);
  std::expected<ExecRequest, Refusal> finish_rollback(const deployment::DeploymentReceipt& from,
                                                      const deployment::DeploymentReceipt& to);
  // What a finished task leaves for after its record is written: the staged file that record no
  // longer names, removed only once it is written, and then what to tell.
  struct AfterRecord {
    std::optional<std::string> unnamed_file;
    std::optional<std::pair<std::string_view, boost::json::object>> told;
  };
  AfterRecord take_check(const CheckResult& result);
  AfterRecord take_stage(StageResult result);
  AfterRecord take_app_stage(AppStageResult result);
  std::optional<std::string> transport() const;

  UpdateOptions options_;
  Layout layout_;
  LaneConfig lane_;
  RunningIdentity running_;
  UpdaterState state_;
  fs::path state_path_;
  std::optional<Probation> probation_;
  std::optional<std::string> home_error_;
  std::optional<std::string> installed_package_version_;
  std::uint64_t installed_release_sequence_ = 0;
  std::chrono::steady_clock::time_point started_;
  kelvo_support::Timestamp next_check_at_;
  std::shared_ptr<Task> task_;
  TaskKind task_kind_ = TaskKind::Check;
  // The lane tasks and the file work run here; the service joins them when it goes, after
  // telling a lane read in flight to give up.
  std::unique_ptr<kelvo_support::blocking_pool::JoinedPool> pool_ =
      std::make_unique<kelvo_support::blocking_pool::JoinedPool>(2);
  std::optional<boost::json::object> tree_active_;
  std::optional<boost::json::object> tree_previous_;
  std::optional<std::string> deferred_blockers_;
  std::string activity_ = "idle";
  bool check_requested_ = false, stage_requested_ = false, apply_requested_ = false,
       rollback_requested_ = false, restart_requested_ = false, app_stage_requested_ = false;
};

std::vector<std::string> work_blockers(const TickContext& context);
std::vector<std::string> auto_apply_blockers(const TickContext& context, bool held, bool halted);
contribution::UpdateMode update_mode(const contribution::PolicyState& policy);

// ---- launch gate ---------------------------------------------------------------------------

struct GateOptions {
  EventSink emit = [](std::string_view, const boost::json::object&) {};
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  // For tests that stop the process inside the tree's operations.
  deployment::StepObserver observer;
  // None: this process, sensed.
  std::optional<RunningIdentity> running;
};

// True when this process runs the tree's current executable and that is the probation's artifact.
bool runs_probation_artifact(const Layout& layout, const RunningIdentity& running,
                             const Probation& probation);

std::optional<ExecRequest> launch_gate(const fs::path& state_directory, GateOptions options = {});

// ---- control verbs and the command -----------------------------------------------------------

boost::json::object respond(std::string_view verb, control::ControlState& state);

std::expected<boost::json::value, std::string> socket_request(const fs::path& socket_path,
                                                              std::string_view verb);

struct CommandOutput {
  std::optional<std::string> printed;
  std::optional<std::string> error;
};
// How long the sub-verbs that replace the executable watch for it to come back, and how often
// they ask.
struct RestartWatch {
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  // Often enough that a refusal, served at the daemon's next tick, ends the watch within a beat.
  std::chrono::milliseconds step = std::chrono::milliseconds(250);
};
// `update [status|check|stage|apply|rollback|restart|app-stage]`.
CommandOutput command(const std::vector<std::string>& arguments,
                      const kelvo_support::environment::EnvLookup& environment =
                          kelvo_support::environment::process_environment(),
                      RestartWatch watch = {});

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::updater
