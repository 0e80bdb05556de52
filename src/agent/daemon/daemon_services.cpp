#include <boost/asio/io_context.hpp>

#include "agent/account/account.hpp"
#include "agent/daemon/daemon_seams.hpp"
#include "agent/daemon/doors.hpp"
#include "agent/daemon/storage_step.hpp"
#include "agent/model_list/model_list.hpp"

namespace kelvo_agent::daemon {
namespace {

class RunningDoors final : public LocalDoors {
 public:
  explicit RunningDoors(LocalDoorRuntimes doors) : doors_(std::move(doors)) {}
  Task<void> reconcile(const contribution::PolicyState& policy) override {
    doors_.reconcile(policy);
    co_return;
  }
  Task<void> unbind() override {
    doors_.unbind();
    co_return;
  }

 private:
  LocalDoorRuntimes doors_;
};

std::unique_ptr<LocalDoors> prepare_running_doors(const DoorInputs& inputs) {
  // Without a context to serve on nothing could answer a bound door.
  if (inputs.io == nullptr) return DaemonSeams::stand_in().prepare_doors(inputs);
  return std::make_unique<RunningDoors>(
      prepare_local_doors(*inputs.io, DoorSetup{.run_directory = inputs.run_directory,
                                                .policy_path = inputs.policy_path,
                                                .theater_policy_path = std::nullopt,
                                                .control = inputs.control,
                                                .drain_signals = inputs.drain_signals,
                                                .emit = inputs.emit}));
}

Task<void> run_storage_step(StorageBookkeeping& bookkeeping, const StorageContext& context,
                            const contribution::PolicyState& policy) {
  storage_step(bookkeeping, context, policy);
  co_return;
}

}  // namespace

DaemonSeams DaemonSeams::this_build() {
  auto seams = stand_in();
  seams.prepare_doors = prepare_running_doors;
  seams.storage_step = run_storage_step;
  seams.hand_over_model_list = model_list::hand_over_model_list;
  seams.refresh_account = account::refresh_identity;
  return seams;
}

}  // namespace kelvo_agent::daemon
