#pragma once

// The policy as the doors read it: one copy shared by every door thread, read again on a pool
// of its own and only when the file's metadata changed, so no door touches the file on an io
// thread.

#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/host/contribution.hpp"

namespace kelvo_support::blocking_pool {
class BoundedPool;
}  // namespace kelvo_support::blocking_pool

namespace kelvo_agent::contribution {

// Long enough for an lstat and a small read on a loaded machine; a door that waits longer
// answers from the last copy instead.
inline constexpr std::chrono::milliseconds kPolicyRefreshBound{500};

class SharedPolicy {
 public:
  // Refreshes on `pool` when given: the daemon's, which it stops and joins itself, so the end of
  // this copy waits for nothing on whatever thread lets it go. Without one, on a pool of its own.
  explicit SharedPolicy(std::filesystem::path path, uid_t running_user = geteuid(),
                        std::shared_ptr<kelvo_support::blocking_pool::BoundedPool> pool = nullptr);
  SharedPolicy(const SharedPolicy&) = delete;
  SharedPolicy& operator=(const SharedPolicy&) = delete;
  ~SharedPolicy();

  const std::filesystem::path& path() const;

  // Reads the file again when its metadata changed since the last look; one lstat otherwise.
  // Blocking: never on an io thread.
  void refresh();

  // The copy published last; no file work. Until the first refresh, a refusal. Asks the pool
  // for a refresh behind it, so a reader that never awaits `fresh` sees a change one read late.
  std::shared_ptr<const PolicyReading> current() const;

  // Refreshes on the policy's own pool and answers the copy published then. The last copy when
  // the pool has no room or the refresh does not end within `bound`; the refresh then ends on
  // its own and publishes for later readers.
  boost::asio::awaitable<std::shared_ptr<const PolicyReading>> fresh(
      std::chrono::milliseconds bound = kPolicyRefreshBound);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<kelvo_support::blocking_pool::BoundedPool> pool_;
};

// A pool sized for the refreshes of one policy file.
std::shared_ptr<kelvo_support::blocking_pool::BoundedPool> policy_refresh_pool();

// The shared copy when there is one; otherwise a read of `path` (a door served without a daemon).
std::shared_ptr<const PolicyReading> policy_reading(const SharedPolicy* shared,
                                                    const std::filesystem::path& path);

// As `SharedPolicy::fresh` when there is a shared copy; otherwise a read of `path` here (a door
// served without a daemon).
boost::asio::awaitable<std::shared_ptr<const PolicyReading>> fresh_reading(
    SharedPolicy* shared, std::filesystem::path path);

}  // namespace kelvo_agent::contribution
