#include "agent/daemon/storage_step.hpp"

#include <chrono>
#include <utility>

#include "agent/control/control.hpp"
#include "agent/host/hardware.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace bj = boost::json;
using kelvo_support::Timestamp;

constexpr std::uint64_t kAccountingEvery = 4;

std::optional<std::uint64_t> budget_of(const contribution::PolicyState& policy) {
  if (policy.status != contribution::PolicyStatus::Loaded || !policy.policy) return std::nullopt;
  return policy.policy->storage_budget_bytes;
}

storage_budget::WallTime wall_time_of(const Timestamp& time) {
  return storage_budget::WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.unix_seconds()) + std::chrono::nanoseconds(time.nanos())));
}

std::string utc_text(const Timestamp& time) { return time.to_utc().to_rfc3339(); }

bj::object storage_view(const StorageBookkeeping& bookkeeping, const StorageContext& context,
                        const contribution::PolicyState& policy) {
  const auto budget = budget_of(policy);
  const auto usage = bookkeeping.usage.value_or(storage_budget::PoolStoreUsage{});
  const std::uint64_t budget_bytes = budget.value_or(0);
  const std::uint64_t used = usage.used_bytes();
  const auto free = context.free_space ? context.free_space(context.state_dir) : std::nullopt;
  return bj::object{
      {"accountedAt", bookkeeping.accounted_at ? bj::value(utc_text(*bookkeeping.accounted_at))
                                               : bj::value(nullptr)},
      {"budgetBytes", budget_bytes},
      {"consented", budget.has_value()},
      {"directory", context.state_dir.string()},
      {"entriesScanned", usage.entries_scanned},
      {"freeBytes", free ? bj::value(*free) : bj::value(nullptr)},
      {"labels", bj::object{{"absentMeans", "no-consent-zero-budget"},
                            {"consentAuthority", "contribution-policy-file"}}},
      {"lastEvent", bookkeeping.last_event},
      {"remainingBytes", budget_bytes > used ? budget_bytes - used : 0},
      {"stores", bj::object{{"collectionShardsBytes", usage.collection_shards_bytes},
                            {"lanBlobsBytes", usage.lan_blobs_bytes},
                            {"lanIncomingBytes", usage.lan_incoming_bytes},
                            {"llmModelsBytes", usage.llm_models_bytes},
                            {"sealedBytes", 0},
                            {"sealedChunks", 0}}},
      {"truncated", usage.truncated},
      {"usedBytes", used},
  };
}

}  // namespace

std::optional<std::uint64_t> free_space_of(const std::filesystem::path& path) {
  auto free = hardware::probe_storage_available_bytes(path.string());
  if (!free) return std::nullopt;
  return *free;
}

bj::object account_storage(StorageBookkeeping& bookkeeping, const StorageContext& context,
                           const contribution::PolicyState& policy) {
  bookkeeping.usage =
      storage_budget::account_pool_stores(storage_budget::PoolStores::beside(context.state_dir));
  bookkeeping.accounted_at = context.utc();
  auto view = storage_view(bookkeeping, context, policy);
  if (context.control) {
    context.control->update(
        [&view](control::ControlSnapshot& snapshot) { snapshot.storage = view; });
  }
  return view;
}

bool storage_step_due(bool policy_changed, const StorageBookkeeping& bookkeeping,
                      std::uint64_t cycle_count) {
  return policy_changed || !bookkeeping.usage || cycle_count % kAccountingEvery == 0;
}

void storage_step(StorageBookkeeping& bookkeeping, const StorageContext& context,
                  const contribution::PolicyState& policy) {
  account_storage(bookkeeping, context, policy);
  if (policy.status == contribution::PolicyStatus::Invalid) return;
  const std::uint64_t budget = budget_of(policy).value_or(0);
  const std::uint64_t used = bookkeeping.usage ? bookkeeping.usage->used_bytes() : 0;
  if (used <= budget) return;
  const std::uint64_t needed = used - budget;

  const Timestamp now = context.utc();
  const auto reclaimed = storage_budget::reclaim_over_budget(
      storage_budget::PoolStores::beside(context.state_dir), needed, wall_time_of(now));
  bj::object fields{
      {"trigger", "cycle"},
      {"bytesNeeded", needed},
      {"filesReclaimedBytes", reclaimed.freed_bytes},
      {"filesRemoved", reclaimed.files_removed},
      {"blobsMarkedBytes", 0},
      {"blobsMarked", 0},
      {"budgetBytes", budget},
      {"note", "marked blobs are removed by the store's collector on its next interval"},
  };
  if (context.emit) context.emit("storage-drained", fields);
  fields["kind"] = "drained";
  fields["at"] = utc_text(now);
  bookkeeping.last_event = std::move(fields);
  account_storage(bookkeeping, context, policy);
}

}  // namespace kelvo_agent::daemon
