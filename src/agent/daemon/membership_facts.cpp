// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "agent/daemon/daemon_steps.hpp"
#include "agent/membership/membership_operations.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace asio = boost::asio;

// The lane fetch blocks for as long as the lane client allows; it runs on the lane pool (the
// blocking pool without one) so the stop and the control socket are still heard meanwhile.
Task<kelvo_agent::LaneOutcome> fetch_curated(DaemonRuntime& runtime, std::string target) {
  const auto read = [&runtime, &target] {
    return membership::fetch_lane_target(runtime.read_lane, runtime.state_dir, target,
                                         runtime.environment);
  };
  const auto& pool = runtime.lane ? runtime.lane : runtime.blocking;
  if (!pool) co_return read();
  kelvo_agent::LaneOutcome fetched;
  auto fetching = kelvo_support::blocking_pool::run_void(pool->get_executor(), [&] {
    try {
      fetched = read();
    } catch (const std::exception& error) {
      fetched = std::unexpected(
          kelvo_agent::LaneFailure{kelvo_agent::LaneFailureKind::Failed, error.what()});
    }
  });
  co_await std::move(fetching);
  co_return fetched;
}

}  // namespace

Task<void> refresh_membership_facts(DaemonRuntime& runtime) {
  auto& membership = runtime.membership;
  if (!membership::membership_facts_due(membership.citizenship,
                                        membership.curated_checked_at.has_value(),
                                        membership.post_work_countdown, runtime.cycle_count)) {
    co_return;
  }
  std::string target = membership::lane_target(membership::update_ring(runtime.environment),
                                               "commons-workloads.json");
  auto fetched = co_await fetch_curated(runtime, std::move(target));
  // The refresh reads the document already fetched.
  const kelvo_agent::LaneReader reader = [&fetched](const std::filesystem::path&,
                                                    std::string_view) { return fetched; };
  const membership::MembershipSteps steps{
      .blocking = runtime.blocking.get(),
      .events = [&runtime](std::string_view event,
                           boost::json::object fields) { runtime.emit(event, fields); },
      .publish =
          [&runtime](const boost::json::object& view) {
            if (!runtime.control) return;
            runtime.control->update(
                [&view](control::ControlSnapshot& snapshot) { snapshot.membership = view; });
          },
      .now_text = []() -> std::optional<std::string> {
        return kelvo_support::Timestamp::now().to_rfc3339();
      }};
  const auto bearer = runtime.credential->get();
  co_await membership::refresh_membership_facts(membership, steps, runtime.state_dir, reader,
                                                *runtime.hub, bearer, runtime.cycle_count);
}

}  // namespace kelvo_agent::daemon
