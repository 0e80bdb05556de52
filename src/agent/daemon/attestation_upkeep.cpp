// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/daemon_steps.hpp"

namespace kelvo_agent::daemon {

Task<void> attestation_upkeep(DaemonRuntime&, const kelvo_support::Timestamp&) { co_return; }

void attestation_session_opened(DaemonRuntime&, const kelvo_support::Timestamp&) {}
void attestation_node_refused(DaemonRuntime&) {}

void publish_attestation_view(DaemonRuntime&) {}

}  // namespace kelvo_agent::daemon
