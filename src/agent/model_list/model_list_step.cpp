// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "agent/control/control.hpp"
#include "agent/model_list/model_list.hpp"

namespace kelvo_agent::model_list {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kHandOverEvery = 40;

enum class Finish : int { HandedOver, Stopped };

// What the blocking hand-over, the stop and the waiting step share; any of them may go first.
struct Race {
  explicit Race(const asio::any_io_executor& executor) : finished(executor, 2) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code, Finish)> finished;
  std::mutex mutex;
  std::optional<HandOverOutcome> outcome;
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Starts the hand-over on the pool; its end is sent on the race's channel.
void start_hand_over(asio::thread_pool& blocking, const std::shared_ptr<Race>& race,
                     std::filesystem::path state_dir, kelvo_agent::LaneReader read_lane,
                     std::string target) {
  asio::post(blocking, [race, state_dir = std::move(state_dir), read_lane = std::move(read_lane),
                        target = std::move(target)] {
    auto outcome = hand_over_from_lane(state_dir, state_dir, read_lane, target);
    {
      std::lock_guard lock(race->mutex);
      race->outcome = std::move(outcome);
    }
    race->finished.try_send(boost::system::error_code{}, Finish::HandedOver);
  });
}

HandOverOutcome taken(Race& race) {
  std::lock_guard lock(race.mutex);
  return std::move(*race.outcome);
}

HandOverOutcome abandoned() {
  return std::unexpected(HandOverError{HandOverErrorKind::Failed, "the hand-over was abandoned"});
}

}  // namespace

std::optional<Report> report_of(const HandOverOutcome& outcome) {
  if (!outcome && outcome.error().kind == HandOverErrorKind::NoHub) return std::nullopt;
  return Report{
      .event = outcome ? "model-list-handed-over" : "model-list-not-handed-over",
      .fields = outcome_facts(outcome),
      .change_key = outcome ? outcome->sha256 : boost::json::serialize(outcome_facts(outcome))};
}

asio::awaitable<HandOverOutcome> hand_over_in_background(
    std::shared_ptr<asio::thread_pool> blocking, std::filesystem::path state_dir,
    kelvo_agent::LaneReader read_lane, std::string target) {
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  start_hand_over(*blocking, race, std::move(state_dir), std::move(read_lane), std::move(target));
  const auto [error, finish] = co_await race->finished.async_receive(kTuple);
  if (error) co_return abandoned();
  co_return taken(*race);
}

asio::awaitable<void> hand_over_model_list(ModelListBookkeeping& bookkeeping,
                                           const ModelListContext& context,
                                           std::uint64_t cycle_count) {
  if (bookkeeping.tried && cycle_count % kHandOverEvery != 0) co_return;
  bookkeeping.tried = true;
  if (context.citizenship != kelvo_agent::Citizenship::Home || !context.blocking) co_return;

  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  auto give_up = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::uint64_t> waiter;
  if (context.stop) {
    // Registered before the flag is read, so a stop in between is not lost.
    waiter = context.stop->notifier.add_waiter([race, give_up] {
      give_up->store(true);
      race->finished.try_send(boost::system::error_code{}, Finish::Stopped);
    });
    if (context.stop->stopping.load()) {
      context.stop->notifier.remove_waiter(*waiter);
      co_return;
    }
  }
  const kelvo_agent::LaneReader read_lane =
      context.lane_sources
          ? membership::lane_reader(*context.lane_sources,
                                    std::shared_ptr<const std::atomic<bool>>(give_up))
          : context.read_lane;
  start_hand_over(*context.blocking, race, context.state_dir, read_lane,
                  model_list_target(context.env));

  asio::steady_timer limit(executor, context.limit);
  auto first = co_await (race->finished.async_receive(kTuple) || limit.async_wait(kTuple));
  if (waiter) context.stop->notifier.remove_waiter(*waiter);
  // Past the limit nobody takes the list: the read gives its thread back.
  give_up->store(true);

  HandOverOutcome outcome;
  if (first.index() == 0) {
    const auto [error, finish] = std::get<0>(first);
    // A stop leaves the hand-over where it stands: nothing reported, nothing kept.
    if (error || finish == Finish::Stopped) co_return;
    outcome = taken(*race);
  } else {
    outcome = std::unexpected(HandOverError{
        HandOverErrorKind::Failed,
        "the lane did not answer within " + std::to_string(context.limit.count()) + " s"});
  }

  auto report = report_of(outcome);
  if (!report || bookkeeping.last_facts == report->change_key) co_return;
  if (context.emit) context.emit(report->event, report->fields);
  bookkeeping.last_facts = std::move(report->change_key);
}

}  // namespace kelvo_agent::model_list
