// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/daemon_steps.hpp"

namespace kelvo_agent::daemon {

void check_native_consent(DaemonRuntime&) {}

Task<std::expected<void, std::string>> sense_capabilities(DaemonRuntime&) {
  co_return std::unexpected(std::string("capability sensing is not built in yet"));
}

Task<void> rescan_and_advertise(DaemonRuntime&) { co_return; }

}  // namespace kelvo_agent::daemon
