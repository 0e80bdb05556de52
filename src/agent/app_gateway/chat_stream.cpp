// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/chat_stream.hpp"

#include <utility>

#include "agent/app_gateway/sse_frames.hpp"
#include "agent/app_gateway/sticky_routing.hpp"
#include "agent/base/wake.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using consume::CoreRefusal;
using kelvo_support::Uuid;

// Sleeps `interval`, or less when the drain cause changes or the client leaves meanwhile.
asio::awaitable<void> wait_or_drain(std::chrono::milliseconds interval,
                                    const daemon::DrainSignals& drain) {
  kelvo_agent::Wake wake;
  if (drain.watch) wake.watch(drain.watch->changed());
  if (drain.client) wake.watch(drain.client->changed());
  // A cause sent, or a client gone, before the watch began would otherwise cost a whole interval.
  if (!drain.cause() && !drain.client_gone()) (void)co_await wake.wait_for(interval);
}

asio::awaitable<void> keep_poll(asio::awaitable<ChatPollResult> poll,
                                std::optional<ChatPollResult>& into) {
  into = co_await std::move(poll);
}

// One hub read, dropped with its transfer when the client leaves or the drain begins meanwhile;
// `cut` says which came first, when one did.
struct RacedPoll {
  std::optional<ChatPollResult> polled;
  std::optional<kelvo_agent::WaitCut> cut;
};

asio::awaitable<RacedPoll> poll_unless_cut(const ChatPoller& poll, std::uint64_t after,
                                           const daemon::DrainSignals& drain) {
  std::optional<ChatPollResult> polled;
  // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
  auto race = kelvo_agent::unless_cut(keep_poll(poll(after), polled), drain.client, drain.watch);
  const auto cut = co_await std::move(race);
  co_return RacedPoll{std::move(polled), cut};
}

// Never written: nobody is left to read it.
Answer client_gone_answer() { return answer_of(refusal(400, "app_client_gone")); }

std::optional<Uuid> operation_of(const std::optional<AppOperationAccess>& access) {
  if (!access) return std::nullopt;
  return access->operation_id();
}

void remember_sticky(const std::optional<StickyHandOff>& sticky, std::string_view answer) {
  if (sticky && sticky->store) sticky->store->remember(sticky->conversation, answer, sticky->model);
}

// The engine door has no look-up route: its answer names none.
Answer timeout_answer(Flavour flavour, const ChatWait& wait, std::chrono::seconds waited) {
  std::string message =
      "no accepted output within " + std::to_string(waited.count()) + "s; the run continues";
  if (wait.resumable) message += " \u2014 poll " + resume_path(flavour, wait.job_id);
  if (flavour == Flavour::OpenAi) {
    return JsonAnswer{504, bj::value(openai_error_body("chat_completion_timeout", message))};
  }
  return JsonAnswer{504, bj::value(anthropic_error_body(504, "chat_completion_timeout", message))};
}

Answer draining_answer(Flavour flavour, const ChatWait& wait, daemon::DrainCause cause) {
  const auto word = daemon::drain_cause_text(cause);
  const auto& job_id = wait.job_id;
  const auto resume = resume_path(flavour, job_id);
  const std::string message = wait.resumable
                                  ? "the daemon is " + std::string(word) +
                                        "; the run continues \u2014 resume with GET " + resume
                                  : kelvo_agent::unresumable_drain_message(word);
  if (flavour == Flavour::Anthropic) {
    return JsonAnswer{503, bj::value(anthropic_error_body(503, "daemon_draining", message))};
  }
  auto body = openai_error_body("daemon_draining", message);
  body["error"].as_object()["type"] = "api_error";
  bj::object kelvo{{"cause", word}, {"jobId", job_id.to_string()}};
  if (wait.resumable) kelvo["resume"] = resume;
  body["kelvo"] = std::move(kelvo);
  return JsonAnswer{503, bj::value(std::move(body))};
}

// An error frame ends the stream whether or not it could be written.
asio::awaitable<std::error_code> end_with_error(StreamSink& sink,
                                                const std::optional<AppOperationAccess>& access,
                                                std::string frame) {
  auto written = co_await write_app_stream(sink, frame, access);
  (void)written;
  co_return sink.shutdown();
}

// The drain's error frame ends the stream, counted once among the streams told.
asio::awaitable<std::error_code> end_draining(StreamSink& sink,
                                              const std::optional<AppOperationAccess>& access,
                                              const SseFrameContext& frames,
                                              daemon::DrainCause cause, bool resumable,
                                              const daemon::DrainSignals& drain) {
  auto ended = co_await end_with_error(
      sink, access, draining_frame(frames, daemon::drain_cause_text(cause), resumable));
  if (drain.told_streams) drain.told_streams->fetch_add(1);
  co_return ended;
}

}  // namespace

asio::awaitable<ChatPollResult> poll_chat_with_access(consume::ConsumeContext context, Uuid job_id,
                                                      std::uint64_t after,
                                                      std::optional<AppOperationAccess> access) {
  if (access) {
    // The app gate and the journal's recovery wait on writers that sync files: off the io thread.
    auto preparing = kelvo_support::blocking_pool::run_or_here(
        context.blocking, consume::request_step(context, [&] { return access->prepare_output(); }));
    if (auto ready = co_await std::move(preparing); !ready) {
      co_return std::unexpected(ready.error());
    }
  }
  if (!context.hub) co_return std::unexpected(CoreRefusal::named("consume_unavailable"));
  auto polled = co_await consume::chat_poll_core(context, job_id, after);
  if (access) {
    if (auto ok = access->check_output(); !ok) co_return std::unexpected(ok.error());
  }
  if (!polled) co_return polled;
  if (polled->status.job_id != job_id || polled->slice.job_id != job_id) {
    co_return std::unexpected(CoreRefusal::named("app_operation_receipt_invalid"));
  }
  co_return polled;
}

bool run_ended(std::string_view job_state, consume::RunWaiter waiter) {
  return consume::ended_without_output(job_state, waiter, consume::RunWork::Chat);
}

Answer run_ended_answer(Flavour flavour, std::string_view job_state) {
  const std::string code = "llm_run_" + std::string(job_state);
  constexpr std::string_view kMessage = "the run ended before any output was accepted";
  if (flavour == Flavour::OpenAi)
    return JsonAnswer{409, bj::value(openai_error_body(code, kMessage))};
  return JsonAnswer{409, bj::value(anthropic_error_body(409, code, kMessage))};
}

asio::awaitable<Answer> long_poll(ChatWait wait, Flavour flavour, daemon::DrainSignals drain,
                                  ChatPoller poll, ChatTiming timing) {
  const auto deadline = timing.now() + timing.long_poll_wait;
  for (;;) {
    // A client that gave up costs no further hub read.
    if (drain.client_gone()) co_return client_gone_answer();
    auto raced = co_await poll_unless_cut(poll, 0, drain);
    if (raced.cut == kelvo_agent::WaitCut::ClientLeft || drain.client_gone()) {
      co_return client_gone_answer();
    }
    // A hub read the drain cut, or cut off at the stop, is the drain's to answer.
    if (auto cause = drain.cause(); cause && (raced.cut || !*raced.polled)) {
      co_return draining_answer(flavour, wait, *cause);
    }
    if (!raced.polled) co_return client_gone_answer();
    auto& polled = *raced.polled;
    if (!polled) co_return refusal_in(std::move(polled.error()), flavour);
    const auto& [status, slice] = *polled;
    if (slice.done) {
      remember_sticky(wait.sticky, slice.appended);
      const FinishedChat chat{wait.job_id,
                              wait.model,
                              slice.appended,
                              slice.truncated.value_or(false),
                              slice.tokens_generated,
                              wait.routing,
                              slice.prompt_custody};
      auto body =
          flavour == Flavour::OpenAi ? openai_completion_json(chat) : anthropic_message_json(chat);
      co_return JsonAnswer{
          200, bj::value(chat_operation_json(std::move(body), operation_of(wait.access)))};
    }
    if (run_ended(status.job_state, wait.waiter())) {
      co_return run_ended_answer(flavour, status.job_state);
    }
    if (timing.now() > deadline) {
      co_return timeout_answer(flavour, wait, timing.long_poll_wait);
    }
    if (auto cause = drain.cause()) co_return draining_answer(flavour, wait, *cause);
    // The drain wakes the wait at once: a daemon on its way out answers before it leaves.
    co_await wait_or_drain(timing.interval, drain);
    if (auto cause = drain.cause()) co_return draining_answer(flavour, wait, *cause);
  }
}

namespace {

ChatPoller poller_of(const ChatWait& wait) {
  return [context = wait.context, job = wait.job_id,
          access = wait.access](std::uint64_t after) -> asio::awaitable<ChatPollResult> {
    return poll_chat_with_access(context, job, after, access);
  };
}

asio::awaitable<ChatPollResult> poll_telling(consume::ConsumeContext context, Uuid job_id,
                                             std::uint64_t after,
                                             std::optional<AppOperationAccess> access,
                                             std::optional<std::string> lookup) {
  auto polled =
      co_await poll_chat_with_access(std::move(context), job_id, after, std::move(access));
  if (!polled) {
    co_return std::unexpected(std::move(polled.error())
                                  .with_run_start(consume::RunStart::MayHaveStarted)
                                  .told_run_start(lookup));
  }
  co_return polled;
}

}  // namespace

ChatPoller run_start_poller(const ChatWait& wait, Flavour flavour) {
  std::optional<std::string> lookup;
  if (wait.resumable) lookup = resume_path(flavour, wait.job_id);
  return [context = wait.context, job = wait.job_id, access = wait.access,
          lookup = std::move(lookup)](std::uint64_t after) -> asio::awaitable<ChatPollResult> {
    return poll_telling(context, job, after, access, lookup);
  };
}

asio::awaitable<Answer> long_poll_openai(ChatWait wait, daemon::DrainSignals drain,
                                         ChatTiming timing) {
  auto poll = poller_of(wait);
  co_return co_await long_poll(std::move(wait), Flavour::OpenAi, std::move(drain), std::move(poll),
                               std::move(timing));
}

asio::awaitable<Answer> long_poll_anthropic(ChatWait wait, daemon::DrainSignals drain,
                                            ChatTiming timing) {
  auto poll = poller_of(wait);
  co_return co_await long_poll(std::move(wait), Flavour::Anthropic, std::move(drain),
                               std::move(poll), std::move(timing));
}

asio::awaitable<std::error_code> write_app_stream(StreamSink& sink, std::string_view bytes,
                                                  const std::optional<AppOperationAccess>& access) {
  if (access && !access->check_output()) {
    co_return std::make_error_code(std::errc::permission_denied);
  }
  co_return co_await sink.write(bytes);
}

asio::awaitable<std::error_code> stream_sse(SseJob job, StreamSink& sink,
                                            daemon::DrainSignals drain, ChatTiming timing) {
  // A stream begins once its run exists: a poll that fails says where the run is.
  auto poll = run_start_poller(job.wait, job.flavour);
  co_return co_await stream_chat(std::move(job), sink, std::move(drain), std::move(poll),
                                 std::move(timing));
}

asio::awaitable<std::error_code> stream_chat(SseJob job, StreamSink& sink,
                                             daemon::DrainSignals drain, ChatPoller poll,
                                             ChatTiming timing) {
  const auto& wait = job.wait;
  const auto& access = wait.access;
  if (access) {
    if (auto ok = access->check_output(); !ok) {
      const auto refused = framed_app_error(refusal_http(refusal_view(ok.error())), job.flavour);
      const auto& json = std::get<JsonAnswer>(refused);
      const auto bytes =
          json_response_bytes(json.status, json.body, AnswerHints{true, std::nullopt});
      auto written = co_await sink.write(bytes);
      (void)written;
      co_return sink.shutdown();
    }
  }
  const daemon::InProgress counted(drain.open_streams);
  const SseFrameContext frames{job.flavour, wait.job_id, wait.model};

  const auto head = sse_head();
  if (auto failed = co_await write_app_stream(sink, head, access)) co_return failed;
  const auto kelvo = stream_kelvo(wait.job_id, operation_of(access), wait.routing, job.notes);
  for (const auto& opening : opening_writes(frames, kelvo)) {
    if (auto failed = co_await write_app_stream(sink, opening, access)) co_return failed;
  }

  const auto deadline = timing.now() + kChatDeadline;
  std::uint64_t cursor = 0;
  std::optional<std::uint64_t> epoch;
  auto last_write = timing.now();
  std::optional<std::string> last_stage;
  std::string copy;
  for (;;) {
    auto raced = co_await poll_unless_cut(poll, cursor, drain);
    if (raced.cut == kelvo_agent::WaitCut::ClientLeft || drain.client_gone()) {
      co_return std::make_error_code(std::errc::connection_aborted);
    }
    // A hub read the drain cut, or cut off at the stop, is the drain's to tell.
    if (auto cause = drain.cause(); cause && (raced.cut || !*raced.polled)) {
      co_return co_await end_draining(sink, access, frames, *cause, wait.resumable, drain);
    }
    if (!raced.polled) co_return std::make_error_code(std::errc::connection_aborted);
    auto& polled = *raced.polled;
    if (!polled) {
      co_return co_await end_with_error(
          sink, access, refusal_error_frame(polled.error().code(), polled.error().cause()));
    }
    const auto& [status, slice] = *polled;
    if (slice.fence_epoch) {
      if (epoch && *epoch != *slice.fence_epoch) {
        co_return co_await end_with_error(sink, access, attempt_restarted_frame());
      }
      epoch = slice.fence_epoch;
    }
    if (!slice.appended.empty()) {
      cursor = slice.total_length;
      if (wait.sticky && copy.size() < kStickyCopyBound) copy += slice.appended;
      const auto text = text_frame(frames, slice.appended);
      if (auto failed = co_await write_app_stream(sink, text, access)) co_return failed;
      last_write = timing.now();
    }
    if (slice.done) {
      remember_sticky(wait.sticky, copy);
      const auto closing =
          final_frames(frames, slice.truncated.value_or(false), slice.tokens_generated);
      if (auto failed = co_await write_app_stream(sink, closing, access)) co_return failed;
      co_return sink.shutdown();
    }
    if (run_ended(status.job_state, wait.waiter())) {
      co_return co_await end_with_error(sink, access, run_ended_frame(status.job_state));
    }
    if (slice.total_length == 0) {
      const auto warming = warming_of(status, slice);
      const auto* stage = warming.if_contains("stage");
      std::string word = stage != nullptr && stage->is_string() ? std::string(stage->as_string())
                                                                : std::string("queued");
      if (last_stage != word) {
        last_stage = std::move(word);
        const auto frame = warming_frame(frames, warming);
        if (auto failed = co_await write_app_stream(sink, frame, access)) co_return failed;
        last_write = timing.now();
      }
    }
    if (timing.now() > deadline) co_return co_await end_with_error(sink, access, timeout_frame());
    if (std::chrono::duration_cast<std::chrono::seconds>(timing.now() - last_write) >=
        kKeepAliveIdle) {
      const auto frame = keepalive_frame(job.flavour);
      if (auto failed = co_await write_app_stream(sink, frame, access)) co_return failed;
      last_write = timing.now();
    }
    co_await wait_or_drain(timing.interval, drain);
    if (drain.client_gone()) co_return std::make_error_code(std::errc::connection_aborted);
    if (auto cause = drain.cause()) {
      co_return co_await end_draining(sink, access, frames, *cause, wait.resumable, drain);
    }
  }
}

}  // namespace kelvo_agent::app_gateway
