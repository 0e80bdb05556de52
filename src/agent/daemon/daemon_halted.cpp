#include "agent/base/build_info.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::daemon {

Task<Outcome> run_halted(HaltedInputs inputs) {
  auto& seams = inputs.seams;
  auto hooks = seams.halt.hooks(inputs.state_dir, build_info::kAgentVersion, inputs.events,
                                [&seams] { seams.diagnostics.disarm(); });
  if (inputs.lane) hooks.blocking = inputs.lane;
  hooks.files = kelvo_support::blocking_pool::executor_of(inputs.files);
  const auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(inputs.sleep);
  // Made before it is awaited: g++ 12 mishandles the arguments of a call inside `co_await`.
  auto halted = halt::run_halted(std::move(inputs.current), inputs.state_dir, *inputs.stop.stop,
                                 std::string(build_info::kAgentVersion), inputs.control, sleep,
                                 std::move(hooks));
  auto ended = co_await std::move(halted);
  if (!ended) co_return std::unexpected(CommandError::start_again(std::move(ended.error().message)));
  co_return Outcome{};
}

}  // namespace kelvo_agent::daemon
