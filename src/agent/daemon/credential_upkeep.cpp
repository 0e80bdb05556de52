// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/daemon_steps.hpp"

namespace kelvo_agent::daemon {

Task<void> collect_credential_tasks(DaemonRuntime&) { co_return; }

void maybe_start_rotation(DaemonRuntime&, const kelvo_support::Timestamp&) {}

}  // namespace kelvo_agent::daemon
