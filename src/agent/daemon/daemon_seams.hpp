#pragma once

// What the daemon frame calls but does not own: each service is one narrow function, its
// subsystem in the daemon and a scripted double in tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent/base/daemon_receipt.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/base/membership.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/doors/drain_signals.hpp"
#include "agent/host/contribution.hpp"
#include "agent/lanes/halt_modes.hpp"
#include "agent/updater/exec_into.hpp"
#include "agent_core/protocol/device_credential.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent_core::client {
class AgentClient;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::app_operation_reconciler {
class AppOperationReconciler;
}  // namespace kelvo_agent::app_operation_reconciler

namespace kelvo_agent::consume {
struct ConsumeContext;
}  // namespace kelvo_agent::consume

namespace kelvo_agent::model_list {
struct ModelListBookkeeping;
struct ModelListContext;
}  // namespace kelvo_agent::model_list

namespace kelvo_agent::daemon {

namespace fs = std::filesystem;
using Emit = std::function<void(std::string_view event, const boost::json::object& fields)>;

// The device credential every hub call of this process reads at the moment it calls; an adopted
// identity replaces it for all of them at once, the control doors' hub access included.
class CredentialCell {
 public:
  explicit CredentialCell(kelvo_agent_core::protocol::DeviceCredential credential,
                          std::shared_ptr<control::HubAccessCell> follower = nullptr)
      : credential_(std::move(credential)), follower_(std::move(follower)) {}
  kelvo_agent_core::protocol::DeviceCredential get() const;
  void set(kelvo_agent_core::protocol::DeviceCredential credential);

 private:
  mutable std::mutex mutex_;
  kelvo_agent_core::protocol::DeviceCredential credential_;
  std::shared_ptr<control::HubAccessCell> follower_;
};

// ---- release halt --------------------------------------------------------------------------

// The lanes module owns the halt's documents, states and modes; the daemon only chooses the
// stored state at start and the hooks its halted mode and running re-read use.
struct HaltServices {
  std::function<std::optional<halt::HaltState>(const fs::path& state_dir, std::string_view version,
                                               std::string_view since, const Emit& emit)>
      halted_at_start;
  std::function<halt::HaltHooks(const fs::path& state_dir, std::string_view version, Emit emit,
                                std::function<void()> disarm)>
      hooks;
};

// ---- updates -------------------------------------------------------------------------------

struct UpdateTick {
  const contribution::PolicyState& policy;
  bool busy = false;
  bool session_held = false;
  bool beat_accepted = false;
  bool version_refused = false;
};

struct UpdateServices {
  std::function<std::optional<updater::ExecRequest>(const fs::path& state_dir, const Emit& emit)>
      launch_gate;
  std::function<void(const fs::path& state_dir, kelvo_agent::Citizenship citizenship,
                     control::ControlState* control, const Emit& emit)>
      start;
  std::function<void(const contribution::PolicyState& policy, control::ControlState* control)>
      package_tick;
  std::function<Task<std::optional<updater::ExecRequest>>(const UpdateTick& tick,
                                                          control::ControlState* control)>
      tick;
  // Phase back to idle, outcome "exec_failed" with the message, state written.
  std::function<void(std::string_view message)> exec_failed;
  // Returns only on failure, with the message.
  std::function<std::string(const updater::ExecRequest& request,
                            std::optional<std::span<const std::uint8_t>> handoff)>
      exec;
};

// ---- local doors, storage, model list ------------------------------------------------------

struct DoorInputs {
  fs::path run_directory;
  fs::path policy_path;
  std::shared_ptr<control::ControlState> control;
  DrainSignals drain_signals;
  std::shared_ptr<CredentialCell> credential;
  const kelvo_agent_core::client::AgentClient* hub = nullptr;
  Emit emit;
  // Where the door servers run once bound.
  boost::asio::io_context* io = nullptr;
  // The hub as the control doors reach it; the engine door's listings and runs use it.
  std::shared_ptr<control::HubAccessCell> hub_access;
  // Where the doors' connections do their file work (their journal commits).
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // Where binding and unbinding do theirs (the discovery file): the cycle's pool.
  std::shared_ptr<boost::asio::thread_pool> file_work;
};

// The app gateway and the engine doors together, as the cycle and the drain see them.
class LocalDoors {
 public:
  virtual ~LocalDoors() = default;
  // Binds and unbinds to match the policy (none loaded: nothing wanted).
  virtual Task<void> reconcile(const contribution::PolicyState& policy) = 0;
  // Unbinds every door: what the drain does before its hub steps.
  virtual Task<void> unbind() = 0;
  // The loopback ports the engine door listens on now; engine discovery skips them.
  virtual std::vector<std::uint16_t> engine_door_ports() { return {}; }
};

struct StorageBookkeeping;
struct StorageContext;

// ---- diagnostics ---------------------------------------------------------------------------

struct DiagnosticsServices {
  std::function<void(const fs::path& state_dir, const fs::path& policy_path)> arm;
  std::function<void()> disarm;
  // Writes what the collection still holds and ends its writer: the run's very end.
  std::function<void()> close;
  std::function<void(std::string_view phase)> set_marker_phase;
  std::function<void(const contribution::PolicyState& policy)> apply_policy;
  // "mode", "basis", "hookArmed".
  std::function<boost::json::object()> started_view;
  // Keeps a redacted copy of each event while armed.
  ReceiptObserver observer;
  // The status answer's summary; the started view stands in while none is given.
  std::function<boost::json::object()> view;
  // The owner's diagnostics verbs; none leaves them unavailable.
  std::shared_ptr<control::DiagnosticsVerbs> verbs;
  // Where the collection's own events go; given before `arm`.
  std::function<void(Emit emit)> bind_events;

  boost::json::object status_view() const { return view ? view() : started_view(); }
};

// ---- the rest ------------------------------------------------------------------------------

struct ViewerGatewayInputs {
  std::shared_ptr<control::ControlState> control;
  StopObjects stop;
  boost::asio::io_context* io = nullptr;
  // Where the gateway's broker calls run.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  fs::path policy_path;
};

struct DaemonSeams {
  HaltServices halt;
  UpdateServices updates;
  DiagnosticsServices diagnostics;
  std::function<std::unique_ptr<LocalDoors>(const DoorInputs& inputs)> prepare_doors;
  // Called when an accounting is due; the bookkeeping is the daemon's. File work throughout: the
  // cycle runs it on its blocking pool.
  std::function<void(StorageBookkeeping& bookkeeping, const StorageContext& context,
                     const contribution::PolicyState& policy)>
      storage_step;
  // Every cycle; the step decides itself whether a hand-over is due and what to report.
  std::function<Task<void>(model_list::ModelListBookkeeping& bookkeeping,
                           const model_list::ModelListContext& context, std::uint64_t cycle_count)>
      hand_over_model_list;
  std::function<void(control::ControlState& control, bool enabled)> tool_door_reconcile;
  // One reconciler pass of uncertain app operations; the reconciler keeps its place in the
  // journal from pass to pass.
  std::function<Task<void>(app_operation_reconciler::AppOperationReconciler& reconciler,
                           const consume::ConsumeContext& context)>
      reconciler_pass;
  // How long what took nothing at the hub waits for its caller's retry; none keeps the journal's
  // own wait. Only the tests' builds shorten it.
  std::optional<std::chrono::milliseconds> caller_retry_wait;
  std::function<void(control::ControlState& control)> resume_app_registry_revocations;
  std::function<Task<void>(control::HubAccess hub, std::shared_ptr<control::ControlState> control)>
      refresh_account;
  // Runs until the stop; its file work goes to `files`.
  std::function<Task<void>(fs::path directory, StopObjects stop,
                           std::shared_ptr<control::ControlState> control,
                           boost::asio::any_io_executor files)>
      sealed_file_lifecycle;
  // None when the gateway runs; otherwise the refusal code.
  std::function<std::optional<std::string>(const ViewerGatewayInputs& inputs)> start_viewer_gateway;

  // Inert services: no halt, no lane, no doors, no exec request, diagnostics off.
  static DaemonSeams stand_in();
  // The stand-ins with the services this build has joined in: the local doors, the storage
  // step, the model list hand-over and the account refresh; the signed halt and the package
  // updates over the lane.
  static DaemonSeams this_build();
};

}  // namespace kelvo_agent::daemon
