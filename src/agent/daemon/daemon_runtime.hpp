#pragma once

// The running daemon's state, owned by the run loop's task. Private to the daemon's sources.

#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/background.hpp"
#include "agent/base/command_error.hpp"
#include "agent/base/daemon_receipt.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/benchmark/benchmark_cycles.hpp"
#include "agent/control/control.hpp"
#include "agent/daemon/attestation_upkeep.hpp"
#include "agent/daemon/daemon_seams.hpp"
#include "agent/daemon/storage_step.hpp"
#include "agent/doors/drain_signals.hpp"
#include "agent/engine_door/engine_door.hpp"
#include "agent/engine_door/engine_serve.hpp"
#include "agent/enrollment/credential_rotation.hpp"
#include "agent/host/contribution.hpp"
#include "agent/host/hardware_capabilities.hpp"
#include "agent/linux_state/credential_lifecycle.hpp"
#include "agent/membership/membership_runtime.hpp"
#include "agent/model_list/model_list.hpp"
#include "agent/work/work.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/heartbeat.hpp"
#include "agent_core/protocol/heartbeat_receipt.hpp"
#include "agent_core/protocol/lease.hpp"
#include "agent_core/protocol/session.hpp"
#include "agent_core/state/state.hpp"
#include "support/secret.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent::daemon {

inline constexpr auto kDrainBudget = std::chrono::seconds(10);
// How long into a stop a door request's writers still wait behind a slow disk: then they give up,
// so that the writer at work and their answers fit the drain's budget.
inline constexpr auto kDoorWritersAtStop = std::chrono::seconds(3);
// The end of the budget kept for what follows a step abandoned at the hub: the step's own
// unwinding, and the drain's local steps (reading the journal, unbinding the control socket, the
// streams' goodbyes), each of which a loaded machine may take a few hundred milliseconds over.
inline constexpr Clock::duration kLocalReserve = std::chrono::seconds(1);

struct BenchmarkHubAccess;

// The benchmark cycles with their next automatic attempts, made at the first benchmark step.
struct DaemonBenchmarks {
  benchmark::DiskBenchmarkCycle disk;
  benchmark::HostBandwidthCycle host_bandwidth;
  std::shared_ptr<BenchmarkHubAccess> access;
};

// What a running assignment holds of the node; the work path sets it while it runs.
// The reservation of the running assignment, which the offer subtracts: the work path keeps it.
using ActiveLease = work::ExecutionRecord;

struct DaemonRuntime {
  DaemonSeams& seams;
  EventSink events;

  // Identity and hub link.
  kelvo_support::Uuid node_id;
  kelvo_support::Uuid pool_id;
  std::shared_ptr<const kelvo_agent_core::client::AgentClient> hub;
  std::shared_ptr<CredentialCell> credential;
  kelvo_support::Timestamp credential_expires_at;
  bool credential_expired = false;
  kelvo_support::SecretBytes identity_handoff;
  kelvo_agent_core::state::AgentMachine machine;

  // Paths and settings.
  std::filesystem::path state_path, state_dir, journal_path, policy_path;
  std::optional<std::filesystem::path> control_socket_path;
  // The socket file this daemon made; the drain removes that one only.
  std::shared_ptr<control::OwnedSocketFile> control_socket_file = nullptr;
  std::uint64_t cycle_seconds = 15;
  bool disk_benchmark_enabled = false;
  bool host_bandwidth_benchmark_enabled = false;

  // Shared signals.
  StopObjects stop;
  std::shared_ptr<DrainCauseWatch> drain_cause_sender;
  DrainSignals drain_signals;
  std::optional<std::pair<Clock::time_point, DrainCause>> drain_started;
  // Set when a drain runs; a failed exec takes it back.
  bool drained = false;
  bool control_socket_unbound = false;

  // Components.
  contribution::PolicyWatch policy;
  membership::MembershipRuntime membership;
  std::shared_ptr<control::ControlState> control;
  std::unique_ptr<LocalDoors> doors;
  // Where the cycle's and the drain's file work runs.
  std::shared_ptr<boost::asio::thread_pool> blocking = nullptr;
  // Where the daemon's own lane reads run, which may wait long on the origin; without one the
  // model list is never handed over.
  std::shared_ptr<boost::asio::thread_pool> lane = nullptr;
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();

  // Bookkeeping of the cycle.
  std::uint64_t cycle_count = 0;
  StorageBookkeeping storage{};
  model_list::ModelListBookkeeping model_list{};
  bool version_refused = false;
  bool hub_claim_requested = false;
  bool hub_disk_benchmark_requested = false;
  std::optional<DaemonBenchmarks> benchmarks{};
  // The halt re-read of each cycle; made at the first cycle from the halt seam.
  std::optional<halt::RunningHalt> running_halt{};

  // The hub conversation. The session step opens and renews the session and beats; the
  // eligibility and capability steps feed the beat; the work step and the upkeep read whether
  // this cycle beat.
  credential_lifecycle::HubLink hub_link{};
  std::optional<kelvo_agent_core::protocol::AgentSession> session{};
  bool session_held = false;
  bool beat_accepted = false;
  bool light_beat_accepted = false;
  std::uint64_t heartbeat_sequence = 0;
  std::optional<std::string> ineligible_label{};
  std::optional<kelvo_agent_core::protocol::CapabilityVector> capabilities{};
  std::vector<kelvo_agent_core::protocol::CollectionRelease> collection_releases{};
  bool advertise_requested = false;

  // Local engines: owner refusals kept across discoveries, the engines the last discovery found
  // (the work path asks them), the asks in flight per engine port, and the last
  // "engine-models-discovered" fields, emitted again only when they change.
  std::shared_ptr<engine_door::OwnerCache> owner_cache =
      std::make_shared<engine_door::OwnerCache>();
  std::vector<work::EnginePort> engine_ports{};
  std::shared_ptr<engine_serve::EngineResidency> engine_residency =
      std::make_shared<engine_serve::EngineResidency>();
  std::optional<boost::json::object> engines_reported{};

  // The work path's view of this runtime, made at its first use (daemon_journal.cpp).
  std::optional<work::WorkContext> work{};

  // Session backoff and credential upkeep: when the next opening may be tried, the credential's
  // assumed life, and the rotation and swap running beside the cycle.
  std::optional<kelvo_support::Timestamp> session_retry_at{};
  std::optional<std::uint64_t> session_backoff_seconds{};  // none: `cycle_seconds`
  std::chrono::nanoseconds credential_lifetime = std::chrono::seconds(2'592'000);
  std::optional<kelvo_support::Timestamp> last_rotation_attempt{};
  std::optional<credential_lifecycle::LastRotation> rotation_outcome{};
  bool alternate_retained = false;
  std::optional<kelvo_support::Timestamp> alternate_expires_at{};
  Spawned<std::expected<credential_rotation::RotationOutcome, std::string>> rotation_task{};
  Spawned<std::expected<identity::IdentityRecord, std::string>> swap_task{};
  // The cycle whose expired-credential reminder went out, so a cycle reminds once.
  std::uint64_t expiry_reminded_cycle = 0;

  // Eligibility, capabilities and the claim pace. The host is read through `sensing` (its root
  // and probe commands), so tests can stand a fixture tree in for the machine.
  hardware::SensingSources sensing{};
  contribution::HostReadings host_readings{};
  std::string eligibility_text = "eligible";
  std::optional<std::string> last_eligibility{};
  std::optional<kelvo_support::Timestamp> capabilities_sensed_at{};
  // Fetches lane documents (a worker's curated manifest, the model list) from the signed lane.
  kelvo_agent::LaneReader read_lane{};
  std::uint64_t claim_interval_seconds = cycle_seconds;
  kelvo_support::Timestamp next_claim_at = kelvo_support::Timestamp::now();

  // Beats, offer and attestation upkeep.
  AttestationLedger challenge_ledger{};
  Spawned<SigningOutcome> signing_task{};
  std::optional<attestation_identity::MeasuredCodeIdentity> code_identity{};
  std::optional<kelvo_support::Timestamp> last_challenge_at{};
  std::optional<kelvo_support::Timestamp> last_answer_at{};
  std::optional<std::string> attestation_error{};
  Spawned<BindingOutcome> binding_task{};
  std::optional<kelvo_support::Uuid> serving_key_settled_for{};
  std::optional<kelvo_support::Uuid> custody_missing_noted_for{};
  std::optional<kelvo_support::Timestamp> attestation_key_seen_at{};

  void emit(std::string_view event, const boost::json::object& fields) const {
    events(event, fields);
  }

  // The first call of the process fixes the drain's reference instant and says "draining".
  void note_drain(DrainCause cause);
  // After an error the run ends with, an offered assignment is not handed back: the error left
  // it journalled for the next start, which resumes it.
  enum class DrainKind { Stop, AfterError };
  Task<Outcome> drain(DrainCause cause, DrainKind kind = DrainKind::Stop);
  // Removes the control socket file once, on the file pool, and says so.
  Task<void> unbind_control_socket();
  // What is left of the drain budget.
  Clock::duration remaining_budget() const;
  // What a step that waits on the hub may spend: the budget less the part kept for the local
  // steps after it, so that the drain ends within the budget whatever the hub does.
  Clock::duration hub_budget() const;
  // What a step that touches no hub may spend: what is left, and at least a moment for its
  // local reads even once the budget is spent.
  Clock::duration local_budget() const;

  Task<Outcome> submit_ready_journal();
  Task<Outcome> release_offered_journal(std::string cause,
                                        kelvo_agent_core::protocol::AssignmentReleaseReason reason);
  // The work path's entry points, which the work step calls (claim.cpp until they land).
  Task<Outcome> accept_grant(const kelvo_agent_core::protocol::AssignmentGrant& grant);
  Task<Outcome> execute_offered_journal();
};

// The run's end when a background task it cannot go on without has failed: names the task.
Outcome task_failure(const FailedTask& failed);

// Runs `step` within `budget`; an overrun is reported and yields false.
Task<bool> drain_bounded(const DaemonRuntime& runtime, std::string_view step_name,
                         Clock::duration budget, DrainCause cause, Task<void> step);

// The cycle until the run ends.
Task<Outcome> run_cycle(DaemonRuntime& runtime);

struct HaltedInputs {
  DaemonSeams& seams;
  EventSink events;
  halt::HaltState current;
  Clock::duration sleep = std::chrono::seconds(15);
  std::filesystem::path state_dir;
  StopObjects stop;
  std::shared_ptr<control::ControlState> control;
  // Where its lane reads run; none: a pool of the halted mode's own.
  std::shared_ptr<boost::asio::thread_pool> lane = nullptr;
  // Where it writes the halt state and removes the run marker; none: in place.
  std::shared_ptr<boost::asio::thread_pool> files = nullptr;
};

// The daemon of a halted release: no hub, no work, until a stop (success) or a stored lift
// (StartAgain).
Task<Outcome> run_halted(HaltedInputs inputs);

}  // namespace kelvo_agent::daemon
