// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/daemon_steps.hpp"

namespace kelvo_agent::daemon {

Task<Outcome> work_step(DaemonRuntime& runtime) {
  auto done = co_await runtime.seams.work_step();
  if (!done) co_return std::unexpected(CommandError::message(std::move(done.error())));
  co_return Outcome{};
}

}  // namespace kelvo_agent::daemon
