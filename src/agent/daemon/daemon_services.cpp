#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <stdexcept>

#include "agent/account/account.hpp"
#include "agent/app_gateway/chat_stream.hpp"
#include "agent/app_operations/app_operation_reconciler.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/daemon/daemon_seams.hpp"
#include "agent/daemon/storage_step.hpp"
#include "agent/diagnostics/diagnostics.hpp"
#include "agent/diagnostics/diagnostics_crash.hpp"
#include "agent/diagnostics/diagnostics_report.hpp"
#include "agent/doors/doors.hpp"
#include "agent/host/hardware.hpp"
#include "agent/lanes/package_update.hpp"
#include "agent/model_list/model_list.hpp"
#include "agent/sealed_webdav/sealed_webdav.hpp"
#include "agent/theater/viewer_gateway.hpp"
#include "agent/updater/exec_into.hpp"
#include "agent/updater/updater.hpp"
#include "support/blocking_pool.hpp"
#include "support/text.hpp"
#include "theater_policy/file_store.hpp"

namespace kelvo_agent::daemon {
namespace {

// Binding writes and removes the gateway's discovery file: the work goes to the cycle's pool,
// which the cycle and the drain await, so the doors are never reconciled twice at once.
class RunningDoors final : public LocalDoors {
 public:
  RunningDoors(LocalDoorRuntimes doors, std::shared_ptr<boost::asio::thread_pool> file_work)
      : doors_(std::move(doors)), file_work_(std::move(file_work)) {}
  Task<void> reconcile(const contribution::PolicyState& policy) override {
    auto reconciling = on_file_work([this, &policy] { doors_.reconcile(policy); });
    co_await std::move(reconciling);
  }
  Task<void> unbind() override {
    auto unbinding = on_file_work([this] { doors_.unbind(); });
    co_await std::move(unbinding);
  }
  std::vector<std::uint16_t> engine_door_ports() override {
    return doors_.engine_door().listening_ports();
  }

 private:
  Task<void> on_file_work(std::function<void()> work) {
    auto running = kelvo_support::blocking_pool::run_or_here(
        kelvo_support::blocking_pool::executor_of(file_work_), std::move(work));
    co_await std::move(running);
  }

  LocalDoorRuntimes doors_;
  std::shared_ptr<boost::asio::thread_pool> file_work_;
};

// The owner's Theater permission store, where the viewer gateway's broker reads it too.
std::optional<fs::path> theater_policy_store() {
  auto directory = kelvo_theater_policy::FileStore::default_path(
      kelvo_support::environment::process_environment());
  if (!directory) return std::nullopt;
  return std::move(*directory);
}

// Lets the integration tests see a chat's one-piece wait end without waiting minutes; it can
// only shorten the gateway's own bound.
std::optional<std::chrono::seconds> chat_answer_wait() {
  const auto setting =
      kelvo_support::environment::process_environment()("KELVO_TEST_CHAT_ANSWER_WAIT_SECONDS");
  if (!setting) return std::nullopt;
  const auto seconds = kelvo_support::text::parse_unsigned(
      *setting, static_cast<std::uint64_t>(app_gateway::kLongPollWait.count()));
  if (!seconds || *seconds == 0) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

std::unique_ptr<LocalDoors> prepare_running_doors(const DoorInputs& inputs) {
  // Without a context to serve on nothing could answer a bound door.
  if (inputs.io == nullptr) return DaemonSeams::stand_in().prepare_doors(inputs);
  return std::make_unique<RunningDoors>(
      prepare_local_doors(*inputs.io, DoorSetup{.run_directory = inputs.run_directory,
                                                .policy_path = inputs.policy_path,
                                                .theater_policy_path = theater_policy_store(),
                                                .control = inputs.control,
                                                .drain_signals = inputs.drain_signals,
                                                .emit = inputs.emit,
                                                .hub = inputs.hub_access,
                                                .blocking = inputs.blocking,
                                                .chat_answer_wait = chat_answer_wait()}),
      inputs.file_work);
}

}  // namespace

namespace {

// The diagnostics collection of this process; an update exec leaves its marker as "handoff" so
// the new executable, in the same process, does not count the exec as an unclean end.
void join_diagnostics(DaemonSeams& seams) {
  diagnostics::CollectorOptions options;
  options.home_setting =
      kelvo_support::environment::process_environment()("KELVO_DIAGNOSTICS_HOME");
  options.origin = kelvo_support::environment::process_environment()("KELVO_DIAGNOSTICS_ORIGIN");
  // Only exactly "1" allows plain HTTP; "true" and the like do not.
  options.allow_insecure_loopback = kelvo_support::environment::process_environment()(
                                        "KELVO_DIAGNOSTICS_ALLOW_INSECURE_LOOPBACK") == "1";
  options.launched_via = std::string(updater::launched_via_text(updater::launched_via_from(
      kelvo_support::environment::process_environment()(updater::kLaunchedViaVariable))));
  auto collector = std::make_shared<diagnostics::Collector>(std::move(options));
  seams.diagnostics.bind_events = [collector](Emit emit) {
    collector->bind_events(std::move(emit));
  };
  seams.diagnostics.arm = [collector](const fs::path& state_dir, const fs::path& policy_path) {
    diagnostics::install_hook(*collector);
    collector->arm(state_dir, policy_path);
  };
  seams.diagnostics.disarm = [collector] { collector->disarm(); };
  seams.diagnostics.close = [collector] { collector->close(); };
  seams.diagnostics.set_marker_phase = [collector](std::string_view phase) {
    collector->set_marker_phase(phase);
  };
  seams.diagnostics.apply_policy = [collector](const contribution::PolicyState& policy) {
    collector->apply_policy(policy.policy);
  };
  seams.diagnostics.started_view = [collector] { return collector->started_view(); };
  seams.diagnostics.observer = [collector](const boost::json::object& record) {
    collector->observe_receipt(record);
  };
  diagnostics::SendSettings send_settings;
  // Read at every send, so the owner can set the origin without a restart.
  send_settings.origin = [] {
    return kelvo_support::environment::process_environment()("KELVO_DIAGNOSTICS_ORIGIN");
  };
  send_settings.allow_insecure_loopback = [] {
    return kelvo_support::environment::process_environment()(
               "KELVO_DIAGNOSTICS_ALLOW_INSECURE_LOOPBACK") == "1";
  };
  seams.diagnostics.verbs = diagnostics::make_verbs(collector, std::move(send_settings));
  seams.diagnostics.view = [collector] { return collector->view(); };
  seams.updates.exec = [collector, exec = seams.updates.exec](
                           const updater::ExecRequest& request,
                           std::optional<std::span<const std::uint8_t>> handoff) {
    collector->set_marker_phase("handoff");
    // The new image would start without the ring still on its way to the disk.
    collector->flush();
    return exec(request, handoff);
  };
}

}  // namespace

DaemonSeams DaemonSeams::this_build() {
  auto seams = stand_in();
  join_diagnostics(seams);
  seams.prepare_doors = prepare_running_doors;
  seams.storage_step = kelvo_agent::daemon::storage_step;
  seams.sealed_file_lifecycle = [](fs::path directory, StopObjects stop,
                                   std::shared_ptr<control::ControlState> control,
                                   boost::asio::any_io_executor files) -> Task<void> {
    const sealed_webdav::DoorLimits limits;
    co_await sealed_webdav::lifecycle(directory, control, stop.stop, limits, std::move(files));
  };
  seams.hand_over_model_list = model_list::hand_over_model_list;
  seams.refresh_account = account::refresh_identity;
  seams.reconciler_pass = [](app_operation_reconciler::AppOperationReconciler& reconciler,
                             const consume::ConsumeContext& context) -> Task<void> {
    co_await reconciler.tick(context);
  };
#ifdef KELVO_TEST_HOOKS
  // Lets the integration tests see an attempt that took nothing end without waiting minutes; it
  // can only shorten the journal's own wait.
  if (const auto setting = kelvo_support::environment::process_environment()(
          "KELVO_TEST_CALLER_RETRY_WAIT_SECONDS")) {
    const auto longest =
        std::chrono::duration_cast<std::chrono::seconds>(app_operations::kCallerRetryWait);
    const auto seconds =
        kelvo_support::text::parse_unsigned(*setting, static_cast<std::uint64_t>(longest.count()));
    if (seconds && *seconds > 0) seams.caller_retry_wait = std::chrono::seconds(*seconds);
  }
  // Lets the integration tests see a reconciler end by an exception, as a broken invariant would
  // end it.
  if (kelvo_support::environment::process_environment()("KELVO_TEST_RECONCILER_THROWS") == "1") {
    seams.reconciler_pass = [](app_operation_reconciler::AppOperationReconciler&,
                               const consume::ConsumeContext&) -> Task<void> {
      throw std::logic_error("the reconciler's test fault");
      co_return;
    };
  }
#endif
  seams.resume_app_registry_revocations = [](control::ControlState& control) {
    control.resume_app_registry_revocations();
  };
  // The app-operation authority is not joined yet; the gate asks what the control state knows.
  seams.start_viewer_gateway = [](const ViewerGatewayInputs& inputs) {
    return theater_gateway::start_configured(
        theater_gateway::StartInputs{.io = inputs.io,
                                     .blocking = inputs.blocking,
                                     .control = inputs.control,
                                     .stop = inputs.stop.stop,
                                     .policy_path = inputs.policy_path,
                                     .env = kelvo_support::environment::process_environment(),
                                     .authority = theater_gateway::control_authority});
  };
  seams.halt.halted_at_start = halt::halted_at_start;
  seams.halt.hooks = [](const fs::path& state_dir, std::string_view version, Emit emit,
                        std::function<void()> disarm) {
    return halt::lane_hooks(state_dir, std::string(version), std::move(emit), std::move(disarm));
  };
  // The service lives from `start` to the end of the run; the cycle ticks it.
  auto packages = std::make_shared<std::optional<package_update::PackageUpdateService>>();
  auto agent_updates = std::make_shared<std::optional<updater::UpdateService>>();
  seams.updates.launch_gate = [](const fs::path& state_dir, const Emit& emit) {
    updater::GateOptions options;
    options.emit = emit;
    return updater::launch_gate(state_dir, std::move(options));
  };
  seams.updates.tick =
      [agent_updates](const UpdateTick& tick,
                      control::ControlState* control) -> Task<std::optional<updater::ExecRequest>> {
    if (!*agent_updates) co_return std::nullopt;
    auto file_work = (*agent_updates)->file_work();
    // The power supply is read from the kernel's files.
    auto power = std::make_shared<hardware::PowerReading>();
    auto probing = file_work([power] { *power = hardware::HostProbe().probe_power(); });
    // A reading that threw leaves the power unknown, and is told.
    (*agent_updates)->tell_step_failed("power reading", co_await std::move(probing));
    updater::TickContext context{
        .control = control,
        .policy = tick.policy,
        .power =
            power->on_ac_power == true || power->battery_present == false
                ? updater::Power::Mains
                : (power->on_ac_power == false ? updater::Power::Battery : updater::Power::Unknown),
        .journal_pending = tick.busy,
        .sealed_work_in_flight = false,
        .keychain_work_in_flight = false,
        .session_open = tick.session_held,
        .heartbeat_accepted = tick.beat_accepted,
        .control_available = control != nullptr,
        .hub_refused_version = tick.version_refused};
    auto ticked = (*agent_updates)->tick(std::move(context), std::move(file_work));
    co_return co_await std::move(ticked);
  };
  seams.updates.exec_failed = [agent_updates](std::string_view message) {
    if (*agent_updates) (*agent_updates)->exec_failed(message);
  };
  seams.updates.start = [packages, agent_updates](
                            const fs::path& state_dir, kelvo_agent::Citizenship citizenship,
                            control::ControlState* control, const Emit& emit) {
    updater::UpdateOptions update_options;
    update_options.emit = emit;
    *agent_updates = updater::UpdateService::start(state_dir, std::move(update_options));
    (*agent_updates)->publish_views(control, contribution::PolicyState{});
    package_update::ServiceOptions options;
    options.emit = emit;
    *packages =
        package_update::PackageUpdateService::start(state_dir, citizenship, std::move(options));
    (*packages)->publish_view(control, contribution::PolicyState{});
  };
  seams.updates.package_tick = [packages](const contribution::PolicyState& policy,
                                          control::ControlState* control) {
    if (*packages) (*packages)->tick(policy, control);
  };
  return seams;
}

}  // namespace kelvo_agent::daemon
