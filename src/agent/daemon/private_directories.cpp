#include "agent/daemon/private_directories.hpp"

#include <algorithm>

#include "agent/base/cli_environment.hpp"
#include "agent/diagnostics/diagnostics_store.hpp"
#include "agent/linux_service/linux_service.hpp"
#include "agent/membership/legal.hpp"
#include "agent/model_list/model_list.hpp"
#include "agent/updater/updater.hpp"
#include "support/private_file.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_agent::daemon {

namespace fs = std::filesystem;

std::vector<WriteDirectory> private_write_directories(
    const fs::path& state_dir, const fs::path& journal_path, const fs::path& policy_path,
    const std::optional<fs::path>& run_directory,
    const kelvo_support::environment::EnvLookup& env) {
  std::vector<WriteDirectory> found;
  // A directory two writers share is swept once, as deep as either needs.
  const auto add = [&found](const fs::path& path, int depth) {
    if (path.empty()) return;
    const fs::path normal = path.lexically_normal();
    const auto same = std::find_if(found.begin(), found.end(),
                                   [&normal](const WriteDirectory& d) { return d.path == normal; });
    if (same == found.end()) {
      found.push_back({normal, depth});
    } else {
      same->depth = std::max(same->depth, depth);
    }
  };
  // The identity and its custody, membership, Home leave records, the app, agent and tool
  // registries, lane documents and package updates with their update state, the halt, sealed
  // access and folder sync, attestation keys, the theater hand-off; diagnostics by default.
  add(state_dir, 4);
  add(journal_path.parent_path(), 0);
  // The contribution policy the policy verbs rewrite.
  add(policy_path.parent_path(), 0);
  // The app gateway's discovery file.
  if (run_directory) add(*run_directory, 0);
  // The personal support configuration: legal acceptance by default, the theater's permissions,
  // provider keys staged for crews.
  if (auto support = kelvo_theater_policy::personal_support_directory(env)) {
    add(*support / "config", 1);
  }
  // The self-update service's state, probation and deployment record, its signed metadata.
  add(updater::resolve_home(state_dir, env), 1);
  // Crash records, incidents, the receipt ring and reports, and the ledger of those sent.
  add(diagnostics::resolve_home(env("KELVO_DIAGNOSTICS_HOME"), state_dir), 1);
  if (auto legal = legal::record_path_from_environment(env)) add(legal->parent_path(), 0);
  // The signed metadata of the staging command's lane.
  if (auto metadata = checked_path_environment(PathVariable::UpdateMetadataPath, env);
      metadata && *metadata) {
    add(fs::path(**metadata), 0);
  }
  // The model list a hub living beside this node takes.
  if (auto list = model_list::hub_lane_list_path(state_dir); list && *list) {
    add((*list)->parent_path(), 0);
  }
  // The Linux service's enrolment receipt.
  add(fs::path(linux_service::kReceiptPath).parent_path(), 0);
  return found;
}

void sweep_write_directories(const std::vector<WriteDirectory>& directories) {
  for (const WriteDirectory& directory : directories) {
    kelvo_support::private_file::sweep_temporaries(directory.path, directory.depth);
  }
}

}  // namespace kelvo_agent::daemon
