#include "agent/daemon/daemon_pools.hpp"

#include <boost/asio/thread_pool.hpp>

#include "agent/control/control.hpp"
#include "agent/host/shared_policy.hpp"
#include "support/blocking_pool.hpp"
#include "support/io_thread.hpp"

namespace kelvo_agent::daemon {
namespace {

// The cycle runs one step at a time; the second thread serves the jobs that run beside it.
constexpr std::size_t kFileThreads = 2;
// Commits are short, but a burst of chats each makes a few, and a slow disk makes each wait.
constexpr std::size_t kDoorThreads = 4;
// A hand-over and a halt re-read may each wait on a slow origin at the same time.
constexpr std::size_t kLaneThreads = 2;

void stop_and_join_pool(boost::asio::thread_pool& pool) {
  pool.stop();
  pool.join();
}

}  // namespace

DaemonPools DaemonPools::make() {
  return DaemonPools{.file = std::make_shared<boost::asio::thread_pool>(kFileThreads),
                     .doors = std::make_shared<boost::asio::thread_pool>(kDoorThreads),
                     .lane = std::make_shared<boost::asio::thread_pool>(kLaneThreads),
                     .policy = contribution::policy_refresh_pool(),
                     .verbs = std::make_shared<control::VerbPools>()};
}

void DaemonPools::stop_and_join(const std::function<void(std::string_view pool)>& joining) const {
  kelvo_support::io_thread::blocking("joining a thread pool");
  const auto tell = [&joining](std::string_view pool) {
    if (joining) joining(pool);
  };
  tell("verb pools");
  if (verbs) verbs->stop();
  tell("door pool");
  if (doors) stop_and_join_pool(*doors);
  tell("policy pool");
  if (policy) policy->stop();
  tell("lane pool");
  if (lane) stop_and_join_pool(*lane);
  tell("file pool");
  if (file) stop_and_join_pool(*file);
}

}  // namespace kelvo_agent::daemon
