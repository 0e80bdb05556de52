#include "agent/daemon/daemon_seams.hpp"

#include "agent/lanes/package_update.hpp"

namespace kelvo_agent::daemon {
namespace {

class InertDoors final : public LocalDoors {
 public:
  Task<void> reconcile(const contribution::PolicyState&) override { co_return; }
  Task<void> unbind() override { co_return; }
};

}  // namespace

kelvo_agent_core::protocol::DeviceCredential CredentialCell::get() const {
  std::lock_guard lock(mutex_);
  return credential_.clone();
}

void CredentialCell::set(kelvo_agent_core::protocol::DeviceCredential credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
}

DaemonSeams DaemonSeams::stand_in() {
  DaemonSeams seams;
  seams.halt.halted_at_start = [](const fs::path& state_dir, std::string_view version,
                                  std::string_view since, const Emit& emit) {
    return halt::halted_at_start(state_dir, version, since, emit);
  };
  seams.halt.hooks = [](const fs::path& state_dir, std::string_view version, Emit emit,
                        std::function<void()> disarm) {
    return halt::lane_hooks(state_dir, std::string(version), std::move(emit), std::move(disarm));
  };

  seams.updates.launch_gate = [](const fs::path&) -> std::optional<updater::ExecRequest> {
    return {};
  };
  // The service lives from `start` to the end of the run; the cycle ticks it.
  auto packages = std::make_shared<std::optional<package_update::PackageUpdateService>>();
  seams.updates.start = [packages](const fs::path& state_dir, membership::Citizenship citizenship,
                                   control::ControlState* control, const Emit& emit) {
    package_update::ServiceOptions options;
    options.emit = emit;
    *packages = package_update::PackageUpdateService::start(state_dir, citizenship,
                                                            std::move(options));
    (*packages)->publish_view(control, contribution::PolicyState{});
  };
  seams.updates.package_tick = [packages](const contribution::PolicyState& policy,
                                          control::ControlState* control) {
    if (*packages) (*packages)->tick(policy, control);
  };
  seams.updates.tick = [](const UpdateTick&,
                          control::ControlState*) -> Task<std::optional<updater::ExecRequest>> {
    co_return std::nullopt;
  };
  seams.updates.exec_failed = [](std::string_view) {};
  seams.updates.exec = [](const updater::ExecRequest& request,
                          std::optional<std::span<const std::uint8_t>> handoff) {
    return updater::exec_into(request, handoff);
  };

  seams.diagnostics.arm = [](const fs::path&, const fs::path&) {};
  seams.diagnostics.disarm = [] {};
  seams.diagnostics.set_marker_phase = [](std::string_view) {};
  seams.diagnostics.apply_policy = [](const contribution::PolicyState&) {};
  seams.diagnostics.started_view = [] {
    return boost::json::object{{"mode", "off"}, {"basis", "absent-default"}, {"hookArmed", false}};
  };

  seams.benchmarks.due = [](BenchmarkKind, const kelvo_support::Timestamp&) { return false; };
  seams.benchmarks.run = [](BenchmarkKind,
                            std::string_view) -> Task<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };

  seams.prepare_doors = [](const DoorInputs&) -> std::unique_ptr<LocalDoors> {
    return std::make_unique<InertDoors>();
  };
  seams.storage_step = [](const contribution::PolicyState&) -> Task<StorageStep> {
    co_return StorageStep{.accounted = true};
  };
  seams.hand_over_model_list = []() -> Task<std::optional<ModelListReport>> {
    co_return std::nullopt;
  };
  seams.tool_door_reconcile = [](control::ControlState&, bool) {};
  seams.reconciler_pass = [](control::ControlState&) -> Task<void> { co_return; };
  seams.resume_app_registry_revocations = [](control::ControlState&) {};
  seams.refresh_account = [](std::shared_ptr<control::ControlState>) -> Task<void> { co_return; };
  seams.sealed_file_lifecycle = [](fs::path, StopObjects stop,
                                   std::shared_ptr<control::ControlState>) -> Task<void> {
    co_await stop_notified(*stop.stop);
  };
  seams.start_viewer_gateway = [](const ViewerGatewayInputs&) -> std::optional<std::string> {
    return "theater_gateway_bind_failed";
  };
  seams.farewell = [](const kelvo_support::Timestamp&) -> Task<bool> { co_return false; };
  seams.work_step = []() -> Task<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };
  return seams;
}

}  // namespace kelvo_agent::daemon
