// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>
#include <utility>

#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "support/digest.hpp"
#include "support/file_access.hpp"

namespace kelvo_agent::daemon {

namespace {

// Removes the released shards and accounts the stores again: file work, for the blocking pool.
void release_shards(DaemonRuntime& runtime,
                    const std::vector<kelvo_agent_core::protocol::CollectionRelease>& releases) {
  const auto shards =
      runtime.state_dir / std::string(kelvo_agent_core::protocol::kCollectionShardsDirectory);
  for (const auto& release : releases) {
    const std::string& digest = release.shard_file_sha256;
    bool found = false;
    // Only the exact digest form names a file, so the hub's text can never reach outside the
    // store.
    if (kelvo_support::is_sha256_digest_text(digest)) {
      const auto name = digest.substr(kelvo_support::kSha256DigestPrefix.size()) + ".shard";
      const auto removed = kelvo_support::file_access::remove_file(shards / name);
      found = removed && *removed;
    }
    runtime.emit("collection-shard-released", {{"sourceId", release.source_id.to_string()},
                                               {"shardIndex", release.shard_index},
                                               {"shardFileSha256", digest},
                                               {"found", found}});
  }
  const StorageContext storage{.state_dir = runtime.state_dir,
                               .utc = [] { return kelvo_support::Timestamp::now(); },
                               .free_space = free_space_of,
                               .control = runtime.control,
                               .emit = runtime.events};
  account_storage(runtime.storage, storage, runtime.policy.state());
}

}  // namespace

Task<void> release_collection_shards(DaemonRuntime& runtime) {
  auto releases = std::exchange(runtime.collection_releases, {});
  if (releases.empty()) co_return;
  auto releasing = on_pool(runtime, [&runtime, &releases] { release_shards(runtime, releases); });
  co_await std::move(releasing);
}

}  // namespace kelvo_agent::daemon
