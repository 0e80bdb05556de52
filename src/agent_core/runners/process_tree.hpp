#pragma once

// Ending every process below a given one, whatever session or group it moved to: a group or
// session kill misses a descendant that called setsid, so the tree is walked by parent ids.

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace kelvo_agent_core::process_tree {

// Every live process whose chain of parents reaches `root` (not `root` itself), each after
// its parent.
std::vector<pid_t> live_descendants(pid_t root);

// Sends SIGKILL to every live process whose chain of parents reaches `root` (not to `root`
// itself), walking again until a walk finds none left alive or `limit` has passed. Returns true
// when the last walk found nothing alive.
bool kill_descendants(pid_t root, std::chrono::milliseconds limit);

// Sends SIGKILL to every live member of the session led by `session`.
void kill_session(pid_t session);

// Kills everything below this process and reaps its children until none is left or `limit`
// has passed. Meant for a process that is the subreaper of its descendants, so that orphans
// come back to it to be reaped. Returns true when no child is left.
bool end_own_descendants(std::chrono::milliseconds limit);

}  // namespace kelvo_agent_core::process_tree
