// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>

#include "agent/cli/build_info.hpp"
#include "agent/daemon/daemon_runtime.hpp"

namespace kelvo_agent::daemon {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kHaltReadBound = std::chrono::seconds(20);
constexpr std::uint64_t kRereadEvery = 20;
constexpr std::string_view kLiftedMessage = "the signed stop was lifted: starting again to resume";

Task<void> keep_read(Task<HaltRead> step, HaltRead& into) { into = co_await std::move(step); }

void publish(const HaltedInputs& inputs, const HaltState& state) {
  if (!inputs.control) return;
  inputs.control->update([&](control::ControlSnapshot& snapshot) { snapshot.halt = state.view; });
}

}  // namespace

Task<Outcome> run_halted(HaltedInputs inputs) {
  auto& halt = inputs.seams.halt;
  auto& stop = *inputs.stop.stop;
  publish(inputs, inputs.current);
  inputs.events("started-halted", inputs.current.view);
  std::uint64_t wakes = 0;
  std::optional<std::string> last_unread;

  for (;;) {
    if (inputs.stop.stopping()) break;
    co_await (sleep_for(inputs.sleep) || stop_notified(stop));
    if (inputs.stop.stopping()) break;
    if (++wakes % kRereadEvery != 0) continue;

    const auto now = kelvo_support::Timestamp::now().to_rfc3339();
    HaltRead read = HaltReadStopped{};
    const bool read_ran = co_await until_stopped(
        keep_read(halt.read_within(kHaltReadBound, stop, inputs.current.sequence, inputs.state_dir,
                                   build_info::kAgentVersion),
                  read),
        stop);
    if (!read_ran) continue;
    if (std::holds_alternative<HaltReadStopped>(read)) continue;
    if (const auto* unread = std::get_if<HaltUnread>(&read)) {
      auto text = boost::json::serialize(unread->facts);
      if (last_unread != text) {
        inputs.events("halt-unread", unread->facts);
        last_unread = std::move(text);
      }
      continue;
    }
    const auto& document = std::get<HaltDocument>(read);
    if (document.verdict == HaltVerdict::Stale || document.sequence == inputs.current.sequence) {
      continue;
    }
    if (document.verdict == HaltVerdict::DoesNotHaltThisInstall) {
      const auto lifted = halt.applied(document, false, build_info::kAgentVersion, now);
      const auto stored = halt.store_state(inputs.state_dir, lifted);
      inputs.events("halt-lifted", {{"sequence", lifted.sequence},
                                    {"stored", stored.has_value()},
                                    {"error", stored ? boost::json::value(nullptr)
                                                     : boost::json::value(stored.error())}});
      if (stored) {
        inputs.seams.diagnostics.disarm();
        co_return std::unexpected(CommandError::start_again(std::string(kLiftedMessage)));
      }
      continue;
    }
    auto renewed = halt.applied(document, true, build_info::kAgentVersion, now);
    if (auto stored = halt.store_state(inputs.state_dir, renewed); !stored) {
      inputs.events("halt-state-unwritten", {{"error", stored.error()}});
    }
    publish(inputs, renewed);
    inputs.events("halt-renewed", renewed.view);
    inputs.current = std::move(renewed);
  }

  inputs.seams.diagnostics.disarm();
  inputs.events("shutdown", {{"halted", true}, {"sequence", inputs.current.sequence}});
  co_return Outcome{};
}

}  // namespace kelvo_agent::daemon
