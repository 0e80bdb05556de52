#pragma once

// What every consumption operation spends the pool through.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/consume/consume_inputs.hpp"
#include "support/uuid.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::control {
class ControlState;
class HubAccessCell;
}  // namespace kelvo_agent::control

namespace kelvo_agent {
class ClientPresence;
class DrainCauseWatch;
enum class DrainCause : std::uint8_t;
}  // namespace kelvo_agent

namespace kelvo_agent::consume {

// A finished pool embedding run, its vectors decoded in input order.
struct ServedEmbedding {
  kelvo_support::Uuid job_id;
  std::string model_digest;
  std::uint32_t dimensions = 0;
  std::vector<std::vector<float>> vectors;
  std::uint64_t tokens_embedded = 0;
  // "sealed" or "hub-readable", as the answer reports it.
  std::string_view prompt_custody = "sealed";
  std::uint32_t input_count = 0;
};

// Why an embedding gave no vectors, with the HTTP status a door answers it with and the request
// field at fault; the message is the code when the refusal had no cause.
struct EmbedRefusal {
  std::string code;
  std::string message;
  // 0 for a consumption refusal, which the door answers with its refusal table's status for the
  // code, as its chats do.
  std::uint16_t status = 0;
  std::optional<std::string_view> param;
  // Present for a refusal of the hub's limits, which is answered 429.
  std::optional<RefusalLimit> limit;
  // The hub's Retry-After when the hub failed as a server.
  std::optional<std::uint64_t> retry_after;
  // Whether a run may stand behind it; from_core keeps the refusal's own.
  RunStart run_start = RunStart::None;

  static EmbedRefusal from_core(const CoreRefusal& refusal);
  static EmbedRefusal bad(std::string code, std::string message, std::string_view param);
  static EmbedRefusal upstream(std::uint16_t status, std::string code, std::string message);
  // As CoreRefusal's: raised to `start`; told in the message, with the run's look-up if any.
  EmbedRefusal with_run_start(RunStart start) &&;
  EmbedRefusal told_run_start(std::optional<std::string_view> lookup = std::nullopt) &&;
  bool retry_is_safe() const { return consume::retry_is_safe(run_start, limit.has_value(), code); }
  friend bool operator==(const EmbedRefusal&, const EmbedRefusal&) = default;
};

struct ConsumeContext;

// Embeds inputs on the pool and waits for the vectors: model, inputs, custody.
using ServedEmbeddingFn =
    std::function<boost::asio::awaitable<std::expected<ServedEmbedding, EmbedRefusal>>(
        ConsumeContext, std::string, std::vector<std::string>, PromptCustodyChoice)>;

// Starts the run with the embed core, polls it every 500 ms for at most 180 s and decodes the
// vectors at the run's width. Its waits end, without a further hub read, once the context's
// client has gone.
boost::asio::awaitable<std::expected<ServedEmbedding, EmbedRefusal>> served_embedding(
    ConsumeContext context, std::string model, std::vector<std::string> inputs,
    PromptCustodyChoice custody);

// The daemon's hub access (each request takes the credential current when it begins) and its
// control state; without the state no sealed run can be prepared or opened. `embed` is how a
// question is embedded for retrieval; a door may hand in its own.
struct ConsumeContext {
  std::shared_ptr<control::HubAccessCell> hub;
  std::shared_ptr<control::ControlState> state;
  ServedEmbeddingFn embed = served_embedding;
  // The door client the request waits for; its waits end when it leaves. None outside a door.
  std::shared_ptr<const kelvo_agent::ClientPresence> client = nullptr;
  // The daemon's drain, which ends a door's waits too; none outside a door.
  std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain = nullptr;
  // Where the pin, input and result files are read and written; none: on the calling thread.
  boost::asio::any_io_executor blocking = {};
  // Until when the request's writers wait for the one at work on a file they need: set where a
  // door's request begins, from the request's own wait. None outside a door: the step's bound.
  std::optional<kelvo_support::writer_lock::Clock::time_point> writers_until = std::nullopt;
};

// Whether the daemon's drain has begun, as `drain` tells; false without one.
bool drain_begun(const std::shared_ptr<const kelvo_agent::DrainCauseWatch>& drain);

// `work` as a step of a request whose writers wait until `until`, and never for less than a
// step's own bound from when it runs (a guard's cancel may run late): the bound is the thread's
// own, so work handed to a pool takes it along and sets it where it runs. A step that begins once
// the daemon drains waits the step's bound only. Either gives way to the stop, which keeps a
// budget of its own. None: the step's bound.
template <class F>
auto request_step(std::optional<kelvo_support::writer_lock::Clock::time_point> until,
                  std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain, F work) {
  return [until, drain = std::move(drain),
          work = std::move(work)]() mutable -> std::invoke_result_t<F&> {
    namespace writer_lock = kelvo_support::writer_lock;
    std::optional<writer_lock::CallerBound> bound;
    if (until) {
      const auto step = writer_lock::Clock::now() + writer_lock::kStepBound;
      bound.emplace(drain_begun(drain) ? step : std::max(*until, step),
                    writer_lock::AtStop::GivesWay);
    }
    return work();
  };
}
template <class F>
auto request_step(const ConsumeContext& context, F work) {
  return request_step(context.writers_until, context.drain, std::move(work));
}

// "daemon_draining" for a door's request that started no run.
CoreRefusal nothing_started_draining(kelvo_agent::DrainCause cause);
// "daemon_draining" for a door's read of what exists already (an operation, a run, a group, an
// output): the stop loses nothing of it, and it is read again once the daemon is back.
CoreRefusal look_again_draining(kelvo_agent::DrainCause cause);
// "daemon_draining" for a door's request whose run-start post the drain cut short: the hub may
// have taken it, and the door has no look-up for it.
CoreRefusal run_may_have_started_draining(kelvo_agent::DrainCause cause);

// What a door's hub read that the drain cut short says: that it started nothing, or, for a read
// of what exists already, to look again.
enum class DrainedRead : std::uint8_t { NothingStarted, LookAgain };

// Runs a door's hub call that starts no run, unless the daemon's drain begins first: the call is
// then dropped with its transfer, and the refusal is "daemon_draining" in the words `told`
// chooses. Outside a door the call just runs.
boost::asio::awaitable<std::optional<CoreRefusal>> read_unless_drained(
    const ConsumeContext& context, boost::asio::awaitable<void> read,
    DrainedRead told = DrainedRead::NothingStarted);

// Runs a door's post that may start a run, unless the daemon's drain begins first: the cause
// then, and the post was dropped with its transfer; the hub may have taken it all the same.
// Without a drain to watch (outside a door) the post just runs.
boost::asio::awaitable<std::optional<kelvo_agent::DrainCause>> post_unless_drained(
    std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain, boost::asio::awaitable<void> post);

// One daemon event line, into the state's ring of receipts when there is a state.
void consume_event(const ConsumeContext& context, std::string_view event,
                   const boost::json::object& fields);

}  // namespace kelvo_agent::consume
