#pragma once

// The work path of the daemon: a claimed grant journalled as offered, the checks and downloads
// that decide whether it runs, the supervised run with its lease kept alive, the result journalled
// and submitted, and the release of work the node may not keep.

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
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/child_runner/child_runner.hpp"
#include "agent/host/contribution.hpp"
#include "agent/journal/submission.hpp"
#include "agent/journal/work_journal.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "agent_core/protocol/heartbeat.hpp"
#include "agent_core/protocol/lease.hpp"
#include "agent_core/state/state.hpp"
#include "support/environment.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent_core::client {
class AgentClient;
class ClientError;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent {
struct StopSignal;
}  // namespace kelvo_agent

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::membership {
struct MembershipRuntime;
}  // namespace kelvo_agent::membership

namespace kelvo_agent::work {

namespace protocol = kelvo_agent_core::protocol;
template <class T>
using Task = boost::asio::awaitable<T>;

enum class WorkError {
  CapabilitiesNotSensed,
  ForeignJournal,
  EngineGrantWithoutReference,
  // The kinds below carry the text of the failure they pass on.
  Journal,
  Transition,
  Hub,
  Verification,
  Preparation,
  Engine,
};

struct WorkFailure {
  WorkError kind;
  std::string detail;
  // A shortage of descriptors or memory, not a fault of the journal: a later cycle tries again.
  bool passing = false;

  std::string message() const;
};

using Result = std::expected<void, WorkFailure>;

// What the heartbeat's capacity offer subtracts while an assignment runs.
struct ExecutionRecord {
  std::string kind_label;
  kelvo_support::Uuid assignment_id;
  std::uint64_t memory_bytes = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t accelerator_memory_bytes = 0;
  std::uint32_t cpu_logical_cores = 0;
  std::uint32_t accelerator_count = 0;
};

struct EnginePort {
  std::string engine;
  std::uint16_t port = 0;
};

struct EngineAnswer {
  std::string text;
  std::uint32_t tokens_generated = 0;
  bool truncated = false;
};
struct EngineRefusal {
  std::string code;
  boost::json::value detail;
};
using EngineOutcome = std::variant<EngineAnswer, EngineRefusal>;

// One non-streaming request to a local engine on 127.0.0.1:port (consent, owner and model
// checked again inside); cancelling the task cancels the request.
using AskEngine = std::function<Task<EngineOutcome>(
    const std::filesystem::path& policy_path, const protocol::EngineModelReference& reference,
    const kelvo_agent_core::llm_engine_runner::EnginePromptRequest& request, std::uint16_t port)>;

// What the work path needs of the daemon that runs it.
class DaemonServices {
 public:
  virtual ~DaemonServices() = default;
  virtual void event(std::string_view name, const boost::json::object& fields) = 0;
  // Whole outcome lines of a submission, written beside the events.
  virtual void outcome_lines(std::string_view text) = 0;
  // One beat with the current offer; false once the session is gone.
  virtual Task<bool> heartbeat_during_execution(const kelvo_support::Timestamp& now) = 0;
  virtual void note_drain(bool restarting) = 0;
  // Runs `step` within what is left of the drain budget; false when the budget ran out first.
  virtual Task<bool> drain_bounded(std::string_view step_name, Task<void> step) = 0;
  // Runs `step` unless the daemon's stop comes first; false when the stop won and the step was
  // dropped where it waited (or never started, with the stop already set).
  virtual Task<bool> until_stopped(Task<void> step) = 0;
};

// The per-tick readings that eligibility judges.
struct HostSignals {
  std::function<contribution::HostReadings()> read;
  contribution::LocalTimeProbe local_time;
};

// The daemon state the work path reads and changes. The daemon owns what the pointers name.
struct WorkContext {
  kelvo_support::Uuid node_id;
  std::filesystem::path journal_path;
  std::filesystem::path policy_path;
  const kelvo_agent_core::client::AgentClient* hub = nullptr;
  // Read at each call, so an adopted identity takes effect at once.
  std::function<protocol::DeviceCredential()> credential;
  kelvo_agent_core::state::AgentMachine* machine = nullptr;
  const std::optional<protocol::CapabilityVector>* capabilities = nullptr;
  membership::MembershipRuntime* membership = nullptr;
  contribution::PolicyWatch* policy = nullptr;
  std::shared_ptr<control::ControlState> control;
  std::shared_ptr<kelvo_agent::StopSignal> stop;
  std::uint64_t cycle_seconds = 15;
  boost::asio::thread_pool* blocking = nullptr;
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
  std::filesystem::path executable = "/proc/self/exe";
  std::function<kelvo_support::Timestamp()> now = &kelvo_support::Timestamp::now;
  HostSignals host;
  // Until local engines are discovered there are no ports and the engine is never asked.
  std::vector<EnginePort> engine_ports;
  AskEngine ask_engine;

  std::optional<ExecutionRecord> execution;
};

// ---- entry points of the cycle and the drain ---------------------------------------------

Task<Result> accept_grant(WorkContext& context, DaemonServices& services,
                          protocol::AssignmentGrant grant);
Task<Result> execute_offered_journal(WorkContext& context, DaemonServices& services);
Task<Result> release_offered_journal(WorkContext& context, DaemonServices& services,
                                     std::string cause, protocol::AssignmentReleaseReason reason);
Task<Result> submit_ready_journal(WorkContext& context, DaemonServices& services);

// ---- lease renewal -------------------------------------------------------------------------

// Halfway from `from` to `to`, in whole nanoseconds halved towards zero.
kelvo_support::Timestamp renewal_deadline(const kelvo_support::Timestamp& from,
                                          const kelvo_support::Timestamp& to);

struct Renewed {
  kelvo_support::Timestamp lease_expires_at;
};
struct Denied {
  std::string code;
  std::string_view reason;  // "assignment_cancelled", "lease_expired", "assignment_superseded"
};
struct Unavailable {
  std::string error;
};
using RenewalVerdict = std::variant<Renewed, Denied, Unavailable>;

RenewalVerdict renewal_verdict(
    const std::expected<kelvo_support::Timestamp, kelvo_agent_core::client::ClientError>& answer);

// ---- shared with the one-shot work cycle ---------------------------------------------------

// The largest fuel budget a grant's runtime buys, saturating.
std::uint64_t fuel_budget(std::uint64_t max_runtime_seconds);

// The child request for a verified grant: native with a spec, else WebAssembly with a module,
// else the hash manifest.
child_runner::ChildExecutionRequest child_request(
    const protocol::AssignmentGrant& grant, std::vector<std::uint8_t> input,
    std::optional<std::vector<std::uint8_t>> module,
    std::optional<std::vector<std::uint8_t>> native_spec,
    std::optional<std::filesystem::path> tool_path, std::uint64_t paced_seconds,
    std::filesystem::path executable);

// The ready journal of a child's result, metered; none for an outcome that carries no result.
// `downloaded` is the input's length plus the module's or the spec's.
std::optional<journal::WorkJournal> ready_journal(
    const kelvo_support::Uuid& node_id, const protocol::AssignmentGrant& grant,
    const child_runner::ChildExecutionOutcome& outcome, std::uint64_t runtime_milliseconds,
    std::uint64_t downloaded);

// Hands a ready phase to the journaled submitter of its kind.
journal::SubmissionResult submit_ready_phase(const journal::Submission& submission,
                                             const journal::WorkJournalPhase& phase);

// Whole milliseconds of `elapsed`, saturating.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed);

}  // namespace kelvo_agent::work
