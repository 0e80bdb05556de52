// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/daemon_steps.hpp"

namespace kelvo_agent::daemon {

Task<std::expected<bool, CommandError>> heartbeat(DaemonRuntime&, const kelvo_support::Timestamp&) {
  co_return false;
}

Task<bool> heartbeat_during_execution(DaemonRuntime&, const kelvo_support::Timestamp&) {
  co_return false;
}

Task<bool> farewell(DaemonRuntime& runtime, const kelvo_support::Timestamp& now) {
  co_return co_await runtime.seams.farewell(now);
}

}  // namespace kelvo_agent::daemon
