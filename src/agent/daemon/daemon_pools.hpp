#pragma once

// The daemon's threads for blocking work, one pool per kind, made in one place at the start of
// the run and handed down. A kind that waits long (a lane read on a slow origin) has threads of
// its own, so it never holds the threads another kind needs (a chat's journal commit).
//
// Kinds and their pools:
// - file: the start-up's, the cycle's and the drain's file work, one step at a time, with the
//   rotation, signing and binding jobs that run beside the cycle;
// - doors: the doors' file work, that is the app-operation journal's commits (the gateway's and
//   the reconciler's), the discovery files and the viewer gateway's broker;
// - lane: the daemon's own lane reads (the model list, the halt re-read), each of which may wait
//   on its origin until the lane transport's bounds;
// - policy: refreshes of the doors' shared copy of the owner's policy;
// - verbs: the control verbs' blocking work, family by family.

#include <functional>
#include <memory>
#include <string_view>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_support::blocking_pool {
class BoundedPool;
}  // namespace kelvo_support::blocking_pool

namespace kelvo_agent::control {
class VerbPools;
}  // namespace kelvo_agent::control

namespace kelvo_agent::daemon {

struct DaemonPools {
  std::shared_ptr<boost::asio::thread_pool> file;
  std::shared_ptr<boost::asio::thread_pool> doors;
  std::shared_ptr<boost::asio::thread_pool> lane;
  std::shared_ptr<kelvo_support::blocking_pool::BoundedPool> policy;
  std::shared_ptr<control::VerbPools> verbs;

  static DaemonPools make();

  // Drops the work not yet begun and waits for the running work of every pool, telling
  // `joining` the name of each pool before it waits for it; afterwards a share of a pool may be
  // let go on any thread. Blocking: never on an io thread.
  void stop_and_join(const std::function<void(std::string_view pool)>& joining = {}) const;
};

}  // namespace kelvo_agent::daemon
