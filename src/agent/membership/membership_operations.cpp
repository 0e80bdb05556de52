#include "agent/membership/membership_operations.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "agent/base/background.hpp"
#include "agent_core/client/client.hpp"
#include "support/blocking_pool.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::membership {
namespace {

namespace asio = boost::asio;

// Runs the observations on the blocking pool and resumes on the caller's executor.
asio::awaitable<std::vector<HomeView>> observe_on(asio::thread_pool& pool,
                                                   std::vector<std::string> paths) {
  std::optional<std::vector<HomeView>> result;
  std::exception_ptr failed;
  auto observing = kelvo_support::blocking_pool::run_void(
      pool.get_executor(), [&paths, &result] { result = observe_higher(paths); });
  try {
    co_await std::move(observing);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    HomeView ended;
    ended.error = "observing the higher daemons failed: " + failure_text(failed);
    co_return std::vector<HomeView>{ended};
  }
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<bool> arbitrate(MembershipRuntime& runtime, const MembershipSteps& steps,
                                std::optional<HomeRails> own, bool eligible,
                                std::function<bool(const HomeRails&)> reevaluate) {
  if (runtime.citizenship == Citizenship::Home) co_return eligible;
  std::vector<HomeView> observations;
  if (!runtime.higher_socket_paths.empty()) {
    if (steps.blocking != nullptr) {
      observations = co_await observe_on(*steps.blocking, runtime.higher_socket_paths);
    } else {
      observations = observe_higher(runtime.higher_socket_paths);
    }
  }
  const ArbitrationInputs inputs{own, eligible, std::move(reevaluate), steps.now_text};
  const bool verdict = apply_observations(runtime, std::move(observations), inputs, steps.events);
  if (steps.publish) steps.publish(runtime.view());
  co_return verdict;
}

std::optional<std::string_view> home_took_the_machine(MembershipRuntime& runtime) {
  if (runtime.citizenship == Citizenship::Home || runtime.higher_socket_paths.empty()) {
    return std::nullopt;
  }
  return preemption_cause(runtime, observe_higher(runtime.higher_socket_paths));
}

asio::awaitable<void> refresh_membership_facts(
    MembershipRuntime& runtime, const MembershipSteps& steps,
    const std::filesystem::path& state_dir, const LaneReader& reader,
    const kelvo_agent_core::client::AgentClient& client,
    const kelvo_agent_core::protocol::DeviceCredential& credential, std::uint64_t cycle) {
  if (!membership_facts_due(runtime.citizenship, runtime.curated_checked_at.has_value(),
                            runtime.post_work_countdown, cycle)) {
    co_return;
  }
  if (runtime.post_work_countdown > 0) --runtime.post_work_countdown;
  const std::optional<std::string> started = steps.now_text ? steps.now_text() : std::nullopt;
  refresh_curated(runtime, state_dir, reader, started, steps.events);

  std::optional<std::string> pool_error;
  std::optional<std::string> credits_error;
  auto pool = co_await client.pool_stats();
  if (pool) {
    boost::system::error_code parse_error;
    boost::json::value parsed = boost::json::parse(pool->compact, parse_error);
    if (!parse_error) runtime.pool = std::move(parsed);
  } else {
    pool_error = pool.error().message();
  }
  auto credits = co_await client.node_credits(credential);
  if (credits) {
    runtime.credits = kelvo_support::json::to_value(*credits);
  } else {
    credits_error = credits.error().message();
  }
  if (pool_error && credits_error) {
    runtime.facts_error = "pool-stats: " + *pool_error + "; credits: " + *credits_error;
  } else if (pool_error) {
    runtime.facts_error = "pool-stats: " + *pool_error;
  } else if (credits_error) {
    runtime.facts_error = "credits: " + *credits_error;
  } else {
    runtime.facts_error.reset();
  }
  runtime.facts_refreshed_at = started;
  if (steps.publish) steps.publish(runtime.view());
}

}  // namespace kelvo_agent::membership
