#pragma once

// The daemon's side of the pool stores: accounting into the storage view, and the cycle's step
// that drains the stores to the owner's storage budget.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/base/daemon_emit.hpp"
#include "agent/host/contribution.hpp"
#include "agent_core/storage_budget/storage_budget.hpp"
#include "support/time.hpp"

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::daemon {

namespace storage_budget = kelvo_agent_core::storage_budget;

// What the daemon keeps between accountings.
struct StorageBookkeeping {
  std::optional<storage_budget::PoolStoreUsage> usage;
  std::optional<kelvo_support::Timestamp> accounted_at;
  // The record of the last reclaim; null until there is one.
  boost::json::value last_event;
};

using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Free bytes for this process on the file system holding the path; none when it cannot be read.
std::optional<std::uint64_t> free_space_of(const std::filesystem::path& path);

struct StorageContext {
  std::filesystem::path state_dir;
  std::function<kelvo_support::Timestamp()> utc = [] { return kelvo_support::Timestamp::now(); };
  FreeSpaceProbe free_space = free_space_of;
  // None without a control socket: the view is then dropped.
  std::shared_ptr<control::ControlState> control;
  Emit emit;
};

// Measures the stores, keeps the result and publishes the storage view, which it returns.
boost::json::object account_storage(StorageBookkeeping& bookkeeping, const StorageContext& context,
                                    const contribution::PolicyState& policy);

// After a policy change, before the first accounting, and every 4th cycle.
bool storage_step_due(bool policy_changed, const StorageBookkeeping& bookkeeping,
                      std::uint64_t cycle_count);

// Accounts the stores and, when they hold more than the budget, reclaims and reports it. A
// policy that cannot be read grants no budget, but deletes nothing while it stays unreadable:
// a typo must not cost the owner every model.
void storage_step(StorageBookkeeping& bookkeeping, const StorageContext& context,
                  const contribution::PolicyState& policy);

}  // namespace kelvo_agent::daemon
