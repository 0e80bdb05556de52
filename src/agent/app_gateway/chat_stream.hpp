#pragma once

// Waiting for a chat run's answer: one owner-checked poll of the run, the long polls that answer
// once with the finished chat, and the event stream that writes the text as it comes. Both end
// at a refusal, an ended run, their deadline or a daemon drain; the run itself goes on at the hub.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/app_gateway/compat_answers.hpp"
#include "agent/app_operations/app_operation_access.hpp"
#include "agent/consume/consume_chat.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_routing.hpp"
#include "agent/consume/run_states.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/drain_signals.hpp"
#include "agent/doors/gateway_http.hpp"
#include "agent_core/chat_prompt/chat_prompt.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_gateway {

class AutoStickyStore;

using app_operation_access::AppOperationAccess;
using ChatPollResult = std::expected<consume::ChatPollAnswer, consume::CoreRefusal>;

inline constexpr std::chrono::milliseconds kChatPollInterval{500};
// A stream may run this long; its events keep the client's connection alive.
inline constexpr std::chrono::seconds kChatDeadline{600};
// A long poll writes no byte before its answer, and clients commonly give up on a head after
// 300 s and then retry, which would start the run again: it answers well before that, leaving
// room for the hub exchange of its last poll.
inline constexpr std::chrono::seconds kLongPollWait{240};
// A door request's writers wait for the one at work as long as such a chat waits for its run, from
// the request's head on: the record of a run the hub took is kept, and the run answered, whenever
// the disk is merely slow. Only a disk that never finishes a write ends the wait.
inline constexpr std::chrono::seconds kRequestWritersWait = kLongPollWait;
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::size_t kStickyCopyBound = 262'144;

// What the waits read the time from; tests move it on without sleeping.
struct ChatTiming {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds interval = kChatPollInterval;
  std::chrono::seconds long_poll_wait = kLongPollWait;
};

// The conversation of a "pool/auto" chat and the model chosen for it, remembered once the
// answer is complete.
struct StickyHandOff {
  std::vector<kelvo_agent_core::chat_prompt::ChatMessage> conversation;
  std::string model;
  std::shared_ptr<AutoStickyStore> store;
};

// Everything a wait for one run needs besides the drain signals.
struct ChatWait {
  consume::ConsumeContext context;
  kelvo_support::Uuid job_id;
  // Written as "model" in the answer: the resolved digest, or the operation's on a replay.
  std::string model;
  std::optional<consume::RoutingEcho> routing;
  std::optional<StickyHandOff> sticky;
  std::optional<AppOperationAccess> access;
  // Whether the run is an app's, which this door looks up by its job id. The engine door's runs
  // belong to no app: a drain or a deadline there names no place to resume from, and they end
  // on the direct runs' states.
  bool resumable = true;

  consume::RunWaiter waiter() const {
    return resumable ? consume::RunWaiter::App : consume::RunWaiter::Direct;
  }
};

// One chat answer to stream; the connection hands it to `stream_sse`.
struct SseJob {
  ChatWait wait;
  RequestNotes notes;
  Flavour flavour = Flavour::OpenAi;
};

// One poll: the owner's output restored and checked around the core's poll, and the hub's
// answer checked to be about this run.
boost::asio::awaitable<ChatPollResult> poll_chat_with_access(
    consume::ConsumeContext context, kelvo_support::Uuid job_id, std::uint64_t after,
    std::optional<AppOperationAccess> access);

// A run in this state will never answer its waiter.
bool run_ended(std::string_view job_state, consume::RunWaiter waiter);
// 409 "llm_run_<state>": what a wait, or a look-up, answers for such a run.
Answer run_ended_answer(Flavour flavour, std::string_view job_state);

// The poll a wait makes; the gateway's is `poll_chat_with_access`.
using ChatPoller = std::function<boost::asio::awaitable<ChatPollResult>(std::uint64_t after)>;

// The poll of a run that exists, for the wait that started it or streams it: a poll that fails
// says the run may have started, with its look-up where the door has one.
ChatPoller run_start_poller(const ChatWait& wait, Flavour flavour);

boost::asio::awaitable<Answer> long_poll_openai(ChatWait wait, daemon::DrainSignals drain,
                                                ChatTiming timing = {});
boost::asio::awaitable<Answer> long_poll_anthropic(ChatWait wait, daemon::DrainSignals drain,
                                                   ChatTiming timing = {});
boost::asio::awaitable<Answer> long_poll(ChatWait wait, Flavour flavour, daemon::DrainSignals drain,
                                         ChatPoller poll, ChatTiming timing);

// The write half of the connection a stream owns.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // All of `bytes`, or the error that stopped it (write-zero when nothing was accepted).
  virtual boost::asio::awaitable<std::error_code> write(std::string_view bytes) = 0;
  virtual std::error_code shutdown() = 0;
};

// Writes `bytes` in full once the owner may still receive the output; a refused check writes
// nothing and is a permission-denied error whose message is the refusal's code.
boost::asio::awaitable<std::error_code> write_app_stream(
    StreamSink& sink, std::string_view bytes, const std::optional<AppOperationAccess>& access);

// Owns the rest of the connection; the result of the closing shutdown, or the write error.
boost::asio::awaitable<std::error_code> stream_sse(SseJob job, StreamSink& sink,
                                                   daemon::DrainSignals drain,
                                                   ChatTiming timing = {});
boost::asio::awaitable<std::error_code> stream_chat(SseJob job, StreamSink& sink,
                                                    daemon::DrainSignals drain, ChatPoller poll,
                                                    ChatTiming timing);

}  // namespace kelvo_agent::app_gateway
