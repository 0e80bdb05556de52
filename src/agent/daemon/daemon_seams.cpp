#include "agent/daemon/daemon_seams.hpp"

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
  if (follower_) follower_->set_credential(credential.clone());
  credential_ = std::move(credential);
}

DaemonSeams DaemonSeams::stand_in() {
  DaemonSeams seams;
  seams.halt.halted_at_start = [](const fs::path&, std::string_view, std::string_view,
                                  const Emit&) -> std::optional<halt::HaltState> { return {}; };
  // Without a lane every read answers a document that changes nothing.
  seams.halt.hooks = [](const fs::path&, std::string_view, Emit emit,
                        std::function<void()> disarm) {
    halt::HaltHooks hooks;
    hooks.emit = std::move(emit);
    hooks.disarm = std::move(disarm);
    hooks.lane = [](std::optional<std::uint64_t>) -> halt::ReadLane {
      return [](const std::atomic<bool>&) -> std::expected<halt::LaneRead, halt::HaltReadError> {
        return halt::LaneRead{.document = {}, .verdict = halt::Verdict::Stale};
      };
    };
    return hooks;
  };

  seams.updates.launch_gate = [](const fs::path&,
                                 const Emit&) -> std::optional<updater::ExecRequest> { return {}; };
  seams.updates.start = [](const fs::path&, kelvo_agent::Citizenship, control::ControlState*,
                           const Emit&) {};
  seams.updates.package_tick = [](const contribution::PolicyState&, control::ControlState*) {};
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
  seams.diagnostics.close = [] {};
  seams.diagnostics.set_marker_phase = [](std::string_view) {};
  seams.diagnostics.apply_policy = [](const contribution::PolicyState&) {};
  seams.diagnostics.started_view = [] {
    return boost::json::object{{"mode", "off"}, {"basis", "absent-default"}, {"hookArmed", false}};
  };

  seams.prepare_doors = [](const DoorInputs&) -> std::unique_ptr<LocalDoors> {
    return std::make_unique<InertDoors>();
  };
  seams.storage_step = [](StorageBookkeeping&, const StorageContext&,
                          const contribution::PolicyState&) {};
  seams.hand_over_model_list = [](model_list::ModelListBookkeeping&,
                                  const model_list::ModelListContext&,
                                  std::uint64_t) -> Task<void> { co_return; };
  seams.tool_door_reconcile = [](control::ControlState&, bool) {};
  seams.reconciler_pass = [](app_operation_reconciler::AppOperationReconciler&,
                             const consume::ConsumeContext&) -> Task<void> { co_return; };
  seams.resume_app_registry_revocations = [](control::ControlState&) {};
  seams.refresh_account = [](control::HubAccess,
                             std::shared_ptr<control::ControlState>) -> Task<void> { co_return; };
  seams.sealed_file_lifecycle =
      [](fs::path, StopObjects stop, std::shared_ptr<control::ControlState>,
         boost::asio::any_io_executor) -> Task<void> { co_await stop_notified(*stop.stop); };
  seams.start_viewer_gateway = [](const ViewerGatewayInputs&) -> std::optional<std::string> {
    return "theater_gateway_bind_failed";
  };
  return seams;
}

}  // namespace kelvo_agent::daemon
