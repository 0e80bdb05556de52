// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/chat_routes.hpp"

#include <boost/json/array.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "agent/app_gateway/chat_retrieval.hpp"
#include "agent/app_gateway/chat_stream.hpp"
#include "agent/app_gateway/compat_readers.hpp"
#include "agent/app_gateway/gateway_execution.hpp"
#include "agent/app_gateway/gateway_files.hpp"
#include "agent/app_gateway/sse_frames.hpp"
#include "agent/app_gateway/sticky_routing.hpp"
#include "agent/app_operations/app_operation_execution.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_resolve.hpp"
#include "agent/consume/consume_retrieval_helpers.hpp"
#include "agent/control/hub_access.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace ops = app_operations;
namespace session_ns = app_operation_session;
namespace execution = app_operation_execution;
using app_operation_session::AppOperationSession;
using app_operation_session::AppPreparation;
using app_operation_session::ExistingOperation;
using consume::CoreRefusal;
using kelvo_agent_core::chat_prompt::ChatMessage;
using kelvo_support::Uuid;

constexpr std::size_t kPromptBound = 65'536;
constexpr std::string_view kRunPendingCode = "chat_run_pending";
// About two of the hub's stream slices.
constexpr std::uint64_t kRunPendingRetryAfterSeconds = 2;

std::string_view route_label(Flavour flavour) {
  return flavour == Flavour::OpenAi ? "openai-chat/1" : "anthropic-chat/1";
}

// What makes two requests the same chat; the stream flag is not part of it.
bj::value chat_intent(const CompatChatRequest& request, Flavour flavour) {
  bj::array collections;
  for (const auto& name : request.collections) collections.emplace_back(name);
  bj::array messages;
  for (const auto& message : request.messages) {
    messages.emplace_back(
        bj::array{bj::value(kelvo_agent_core::chat_prompt::role_word(message.role)),
                  bj::value(message.content)});
  }
  return bj::object{
      {"collections", std::move(collections)},
      {"maxTokens", request.max_tokens_or_default()},
      {"messages", std::move(messages)},
      {"model", request.model},
      {"pin", request.pin ? bj::value(*request.pin) : bj::value(nullptr)},
      {"preferFastest", request.prefer_fastest},
      {"promptCustody", request.hub_readable ? "hub-readable" : "sealed"},
      {"route", route_label(flavour)},
      {"task", request.task_type ? bj::value(*request.task_type) : bj::value(nullptr)},
      {"temperatureMilli", request.temperature_or_default()},
  };
}

// A read of a run that exists failed for now, so its look-up can tell the outcome later.
bool unread_for_now(const CoreRefusal& refused) {
  return refused.limit().has_value() || refused.code() == "consume_hub_unreachable" ||
         refused.code() == "daemon_draining" || refused.hub_fault_status().has_value();
}

consume::ConsumeContext consume_context(const daemon::AppGatewayContext& context) {
  return gateway_consume(context);
}

// The provider-shaped answer of a refusal the gateway's status table maps.
Answer framed_core(const CoreRefusal& refused, Flavour flavour) {
  return framed_app_error(refusal_http(refusal_view(refused)), flavour);
}

Answer error_answer(Flavour flavour, std::uint16_t status, std::string_view code,
                    std::string_view message, std::optional<std::string_view> param) {
  if (flavour == Flavour::OpenAi) {
    return JsonAnswer{status, bj::value(openai_error_body(code, message, param))};
  }
  return JsonAnswer{status, bj::value(anthropic_error_body(status, code, message))};
}

// A chat whose hub submission is not confirmed yet, or whose wait the drain ended first: an error
// the libraries raise and do not retry, naming where the outcome is read.
Answer pending_app_chat(const AppOperationSession& session, Flavour flavour,
                        const daemon::DrainSignals& drain) {
  auto view = existing_app_operation(session);
  if (auto* refused = std::get_if<Refusal>(&view)) return framed_app_error(*refused, flavour);
  auto pending = pending_of(std::get<bj::object>(view), session.operation_id());
  pending.drained = drain.cause();
  // Once the run is known its own look-up answers with the text.
  if (const auto* job = pending.job_id.if_string()) {
    if (const auto id = Uuid::parse(*job)) pending.resume = resume_path(flavour, *id);
  }
  return pending_operation_answer(pending, flavour);
}

// An answer from an operation an earlier request with the same key created.
// `retryable` is set when the library may ask again because the post sent nothing.
asio::awaitable<Answer> retry_app_chat(ExistingOperation existing, bool stream, Flavour flavour,
                                       ChatTiming timing, daemon::DrainSignals drain,
                                       bool& retryable) {
  const auto& session = existing.session;
  auto executed = co_await execute_app_operation(session);
  if (auto* refused = std::get_if<Refusal>(&executed)) {
    const auto* code = refused->body.if_contains("code");
    retryable = !refused->hints.no_retry && code != nullptr && code->is_string() &&
                consume::asks_again(code->as_string());
    co_return framed_app_error(*refused, flavour);
  }
  const auto& fields = std::get<bj::object>(executed);
  const auto* job_text = fields.if_contains("jobId");
  std::optional<Uuid> job_id;
  if (job_text != nullptr && job_text->is_string()) job_id = Uuid::parse(job_text->as_string());
  if (!job_id) co_return pending_app_chat(session, flavour, drain);
  auto access = co_await app_operation_access::AppOperationAccess::from_operation(
      session.policy_path(), session.context(), session.token_id(), *job_id, session.operation_id(),
      session.pool_id(), ops::OperationKind::LlmRun);
  if (!access) co_return framed_core(access.error(), flavour);
  const auto* digest = fields.if_contains("modelDigest");
  ChatWait wait{
      session.context(),
      *job_id,
      digest != nullptr && digest->is_string() ? std::string(digest->as_string()) : std::string(),
      std::nullopt,
      std::nullopt,
      std::move(*access)};
  if (stream) {
    co_return std::make_shared<SseJob>(SseJob{std::move(wait), RequestNotes{}, flavour});
  }
  // A drain ends a replay as it ends the first wait: with where to resume.
  if (flavour == Flavour::OpenAi) {
    co_return co_await long_poll_openai(std::move(wait), std::move(drain), std::move(timing));
  }
  co_return co_await long_poll_anthropic(std::move(wait), std::move(drain), std::move(timing));
}

// The attribution a chat's prepared request carries: its retrieval child's parent, when one
// was prepared, else the request's own.
std::expected<std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution>, CoreRefusal>
retrieval_parent_attribution(
    const AppPreparation& preparation,
    std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> requested) {
  const auto& session = preparation.session();
  auto journal = session_ns::open_journal(session.context());
  if (!journal) return std::unexpected(journal.error());
  auto child = (*journal)->prepared_retrieval_child_attribution(
      session.token_id(), session.pool_id(), session.operation_id());
  if (!child) return std::unexpected(session_ns::journal_refusal(child.error()));
  if (!*child) return requested;
  return **child;
}

struct Started {
  std::string custody;
  std::optional<std::size_t> sealed_to;
  Uuid job_id;
  // None on the engine door, whose runs belong to no app.
  std::optional<AppOperationAccess> access;
  kelvo_agent_core::protocol::ConsumeLlmRunCreateReceipt receipt;
};
struct Pending {
  AppOperationSession session;
};
using StartOutcome = std::variant<Started, Pending, CoreRefusal>;

// Stores the prepared chat in the operation, posts it once and binds the owner to the run.
asio::awaitable<StartOutcome> finish_chat_start(
    AppPreparation preparation, consume::ChatRequest request,
    std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution, Flavour flavour) {
  const auto& reserved = preparation.session();
  if (auto ok = reserved.check(); !ok) co_return ok.error();
  const bool hub_readable = request.custody == consume::PromptCustodyChoice::HubReadable;
  auto prepared = co_await consume::prepare_chat_core(reserved.context(), std::move(request));
  if (!prepared) co_return prepared.error();
  prepared->app_attribution = std::move(attribution);
  auto recipients = prepared->sealed_recipient_count();
  if (!recipients) co_return recipients.error();
  ops::PreparedChatText text(kelvo_support::json::write(*prepared));

  const auto blocking = reserved.blocking();
  std::expected<AppOperationSession, CoreRefusal> committed =
      std::unexpected(CoreRefusal::named("app_operation_journal_unavailable"));
  co_await session_ns::on_blocking(reserved.context(), blocking, [&] {
    committed = std::move(preparation).commit(ops::PreparedOperation(std::move(text)));
  });
  if (!committed) co_return committed.error();
  const auto session = std::move(*committed);

  std::expected<std::optional<ops::Submission>, CoreRefusal> begun =
      std::unexpected(CoreRefusal::named("app_operation_journal_unavailable"));
  co_await session_ns::on_blocking(session.context(), blocking,
                                   [&] { begun = session.begin_explicit_submit(); });
  if (!begun) co_return begun.error();
  if (!*begun) co_return Pending{session};

  auto outcome = co_await execution::submit(std::move(**begun), session);
  // One a run may stand behind says so with the operation's look-up.
  if (const auto* refused = std::get_if<execution::Refused>(&outcome)) {
    co_return CoreRefusal(refused->refusal)
        .told_run_start(operation_lookup(session.operation_id()));
  }
  if (std::holds_alternative<execution::Journaled>(outcome)) co_return Pending{session};
  const auto* run =
      std::get_if<execution::SubmittedLlmRun>(&std::get<execution::SubmittedOperation>(outcome));
  if (run == nullptr) co_return CoreRefusal::named("app_operation_receipt_invalid");
  auto access = co_await app_operation_access::AppOperationAccess::from_operation(
      session.policy_path(), session.context(), session.token_id(), run->job_id,
      session.operation_id(), session.pool_id(), ops::OperationKind::LlmRun);
  // The run exists: a hub that cannot be read now, or the drain, leaves it to its look-up, never
  // to a library's retry.
  if (!access && unread_for_now(access.error())) co_return Pending{session};
  if (!access) {
    co_return std::move(access.error())
        .with_run_start(consume::RunStart::MayHaveStarted)
        .told_run_start(resume_path(flavour, run->job_id));
  }
  co_return Started{hub_readable ? "hub-readable" : "sealed", *recipients, run->job_id,
                    std::move(*access), run->receipt};
}

// The engine door's start: straight to the consumption core, which mints its own hub key, so
// a repeat is a new run.
asio::awaitable<StartOutcome> door_chat_start(consume::ConsumeContext context,
                                              consume::ChatRequest request) {
  auto started = co_await consume::chat_start_core(std::move(context), std::move(request));
  if (!started) co_return std::move(started.error());
  co_return Started{started->custody, started->sealed_to, started->receipt.job_id, std::nullopt,
                    started->receipt};
}

struct Resolved {
  std::string digest;
  std::string prompt_format;
  std::optional<consume::RoutingEcho> routing;
  std::optional<StickyHandOff> sticky;
};

asio::awaitable<std::expected<Resolved, CoreRefusal>> resolve_chat_model(
    const CompatChatRequest& request, const daemon::AppGatewayContext& context) {
  const auto hub = context.hub->current();
  if (request.model != consume::kAutoAlias) {
    auto chosen = co_await consume::resolve_model_core(hub, request.model);
    if (!chosen) co_return std::unexpected(chosen.error());
    co_return Resolved{chosen->digest, chosen->prompt_format, std::nullopt, std::nullopt};
  }
  std::optional<std::string> remembered;
  if (context.sticky) remembered = context.sticky->recall(request.messages);
  auto decided = co_await consume::resolve_auto_core(hub, request.messages, request.task_type,
                                                     request.pin, remembered);
  if (!decided) co_return std::unexpected(decided.error());
  co_return Resolved{decided->model, decided->prompt_format, decided->routing(),
                     StickyHandOff{request.messages, decided->model, context.sticky}};
}

ChatTiming chat_timing(const daemon::AppGatewayContext& context) {
  ChatTiming timing;
  if (context.chat_answer_wait) timing.long_poll_wait = *context.chat_answer_wait;
  return timing;
}

// `app` is none on the engine door: no attribution, no journal, every ask sealed, and a named
// model's answer echoes how it was chosen.
asio::awaitable<Answer> compat_chat_answer(const RequestHead& head, BodySource& source,
                                           const daemon::AppGatewayContext& context,
                                           const apps::AuthedApp* app, Flavour flavour,
                                           bool& retryable) {
  auto read = co_await source.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  if (!context.control) co_return refusal_in(CoreRefusal::named("consume_unavailable"), flavour);
  const CustodyCaller caller = app != nullptr
                                   ? CustodyCaller{CustodyCaller::Kind::App, app->token_id}
                                   : CustodyCaller{CustodyCaller::Kind::EngineDoor, std::nullopt};
  const auto citizenship = context.control->membership();
  auto checked =
      flavour == Flavour::OpenAi
          ? read_openai_chat_request(std::get<std::string>(read), citizenship, caller)
          : read_anthropic_messages_request(std::get<std::string>(read), citizenship, caller);
  if (!checked) co_return std::move(checked.error());
  auto request = std::move(*checked);
  if (!context.hub) co_return refusal_in(CoreRefusal::named("consume_unavailable"), flavour);
  const auto consume_ctx = consume_context(context);

  std::optional<AppPreparation> preparation;
  std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution;
  if (app != nullptr) {
    session_ns::ReserveRequest reserve{
        context.policy_path,
        consume_ctx,
        app->token_id,
        ops::OperationKind::LlmRun,
        std::make_shared<const bj::value>(chat_intent(request, flavour)),
        head.idempotency_key,
        std::nullopt,
        context.blocking};
    auto reserved = co_await session_ns::reserve(std::move(reserve));
    if (!reserved) {
      retryable = reserved.error().retry_is_safe();
      co_return refusal_in(std::move(reserved.error()), flavour);
    }
    if (auto* existing = std::get_if<ExistingOperation>(&*reserved)) {
      auto again = co_await retry_app_chat(std::move(*existing), request.stream, flavour,
                                           chat_timing(context), context.drain, retryable);
      // A rate limit held under the key: the retry the library makes after it posts again.
      retryable = retryable || answer_status(again) == 429;
      co_return again;
    }
    preparation.emplace(std::move(std::get<AppPreparation>(*reserved)));

    kelvo_agent_core::protocol::ConsumeAppAttribution requested{app->token_id, std::nullopt};
    if (!app->app_name.empty()) requested.declared_name = app->app_name;
    auto parent = retrieval_parent_attribution(*preparation, std::move(requested));
    if (!parent) co_return refusal_in(std::move(parent.error()), flavour);
    attribution = std::move(*parent);
  }

  // A client that has gone starts no run; its reservation is let go with the preparation.
  if (context.drain.client_gone()) co_return answer_of(refusal(400, "app_client_gone"));
  // No run exists yet: a drain ends the model's resolution where it waits on the hub.
  std::optional<std::expected<Resolved, CoreRefusal>> resolving;
  auto resolution = consume::read_unless_drained(
      consume_ctx, kelvo_agent::keep_result(resolve_chat_model(request, context), resolving));
  if (auto drained = co_await std::move(resolution)) {
    co_return refusal_in(std::move(*drained), flavour);
  }
  auto& resolved = *resolving;
  if (!resolved) {
    retryable = resolved.error().retry_is_safe();
    co_return refusal_in(std::move(resolved.error()), flavour);
  }
  if (!resolved->routing && app == nullptr) {
    resolved->routing = consume::named_model_routing(request.model, std::nullopt);
  }
  const auto format = kelvo_agent_core::chat_prompt::from_label(resolved->prompt_format);
  std::optional<consume::Retrieval> retrieval;
  auto conversation = request.messages;
  if (!request.collections.empty()) {
    const auto retrieval_caller =
        app != nullptr
            ? consume::RetrievalCaller{consume::RetrievalCaller::Kind::App, app->token_id}
            : consume::RetrievalCaller{consume::RetrievalCaller::Kind::EngineDoor, {}};
    std::optional<AppOperationSession> chat_session;
    if (preparation) chat_session = preparation->session();
    auto answering = answer_with_collections(
        consume_ctx,
        ChatCollectionsAsk{request.collections, std::move(conversation), format,
                           std::move(chat_session), attribution, retrieval_caller,
                           request.hub_readable ? consume::PromptCustodyChoice::HubReadable
                                                : consume::PromptCustodyChoice::Sealed},
        flavour);
    auto knowledge = co_await std::move(answering);
    if (!knowledge) {
      // A retrieval the drain cut short started no chat.
      if (auto cause = context.drain.cause()) {
        co_return refusal_in(consume::nothing_started_draining(*cause), flavour);
      }
      co_return std::move(knowledge.error());
    }
    conversation = std::move(knowledge->messages);
    retrieval = std::move(knowledge->retrieval);
    if (!resolved->routing)
      resolved->routing = consume::named_model_routing(request.model, std::nullopt);
  }
  auto prompt = kelvo_agent_core::chat_prompt::render_chat_prompt(format, conversation);
  if (prompt.size() > kPromptBound) {
    co_return error_answer(flavour, 413, "prompt_too_long",
                           "the rendered prompt exceeds the byte bound", "messages");
  }

  auto& echo = resolved->routing;
  consume::ChatRequest start{resolved->digest,
                             std::move(prompt),
                             request.max_tokens,
                             request.temperature_milli,
                             request.pin,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             request.prefer_fastest,
                             request.hub_readable ? consume::PromptCustodyChoice::HubReadable
                                                  : consume::PromptCustodyChoice::Sealed};
  const bool cited = retrieval && !retrieval->passages.empty();
  if (cited) start.citations = retrieval->citations;
  if (!echo || echo->task_type_basis == "caller-named-model") {
    if (request.task_type) {
      start.task_type = request.task_type;
      start.task_type_basis = "agent-hint";
    }
  } else {
    start.task_type = echo->task_type;
    start.task_type_basis = echo->task_type_basis;
  }

  if (context.drain.client_gone()) co_return answer_of(refusal(400, "app_client_gone"));
  // One co_await per statement: g++ 12 mishandles temporaries of one inside a conditional.
  StartOutcome outcome = CoreRefusal::named("consume_unavailable");
  if (preparation) {
    outcome = co_await finish_chat_start(std::move(*preparation), std::move(start),
                                         std::move(attribution), flavour);
  } else {
    outcome = co_await door_chat_start(consume_ctx, std::move(start));
  }
  if (auto* refused = std::get_if<CoreRefusal>(&outcome)) {
    // A post the hub may have acted on is never offered for a retry, and says so: an app's with
    // its look-up, the engine door's without, having none.
    retryable = refused->retry_is_safe();
    co_return refusal_in(std::move(*refused).told_run_start(), flavour);
  }
  if (auto* pending = std::get_if<Pending>(&outcome)) {
    co_return pending_app_chat(pending->session, flavour, context.drain);
  }
  auto& started = std::get<Started>(outcome);
  if (echo && cited) consume::attach_citations(*echo, started.receipt, *retrieval);
  if (echo) {
    echo->prompt_custody = started.custody;
    if (started.sealed_to) echo->sealed_to = *started.sealed_to;
  }
  ChatWait wait{consume_ctx,
                started.job_id,
                resolved->digest,
                std::move(echo),
                std::move(resolved->sticky),
                std::move(started.access)};
  wait.resumable = app != nullptr;
  if (request.stream) {
    co_return std::make_shared<SseJob>(SseJob{std::move(wait), std::move(request.notes), flavour});
  }
  auto poll = run_start_poller(wait, flavour);
  auto waiting =
      long_poll(std::move(wait), flavour, context.drain, std::move(poll), chat_timing(context));
  auto answer = co_await std::move(waiting);
  co_return with_request_notes(std::move(answer), request.notes);
}

// A chat's answer says not to retry it wherever a run may exist or has ended: a library's own
// retry may carry no idempotency key, so it would start the pool's work again. A hub limit or an
// unreachable hub before any post leaves the library's backoff on.
asio::awaitable<Answer> compat_chat(const RequestHead& head, BodySource& source,
                                    const daemon::AppGatewayContext& context,
                                    const apps::AuthedApp* app, Flavour flavour) {
  bool retryable = false;
  auto answer = co_await compat_chat_answer(head, source, context, app, flavour, retryable);
  if (retryable) co_return answer;
  co_return without_retry(std::move(answer));
}

}  // namespace

asio::awaitable<Answer> openai_chat_completions_with_attribution(
    const RequestHead& head, BodySource& body, const daemon::AppGatewayContext& context,
    const apps::AuthedApp& app) {
  co_return co_await compat_chat(head, body, context, &app, Flavour::OpenAi);
}

asio::awaitable<Answer> openai_chat_completions(const RequestHead& head, BodySource& body,
                                                const daemon::EngineDoorContext& door) {
  // The door's waits end at the daemon's drain, as the gateway's do, and when their client
  // leaves; it has no journal and no policy path.
  const daemon::AppGatewayContext context{.control = door.control,
                                          .drain = door.drain,
                                          .policy_path = {},
                                          .theater_policy_path = std::nullopt,
                                          .nonce = {},
                                          .port = 0,
                                          .hub = door.hub,
                                          .sticky = door.sticky,
                                          .blocking = door.blocking,
                                          .chat_answer_wait = door.chat_answer_wait,
                                          .writers_until = door.writers_until};
  co_return co_await compat_chat(head, body, context, nullptr, Flavour::OpenAi);
}

asio::awaitable<Answer> anthropic_messages(const RequestHead& head, BodySource& body,
                                           const daemon::AppGatewayContext& context,
                                           const apps::AuthedApp& app) {
  co_return co_await compat_chat(head, body, context, &app, Flavour::Anthropic);
}

asio::awaitable<Answer> chat_resume(const apps::AuthedApp& app, std::string_view job_text,
                                    const daemon::AppGatewayContext& context, Flavour flavour) {
  // The ids the chat answers carry name the same run as its bare job id.
  for (const std::string_view prefix : {"chatcmpl-", "msg_"}) {
    if (job_text.starts_with(prefix)) {
      job_text.remove_prefix(prefix.size());
      break;
    }
  }
  const auto job_id = Uuid::parse(job_text);
  if (!job_id) {
    co_return error_answer(flavour, 400, "invalid_job_id", "the job id is not a uuid",
                           std::nullopt);
  }
  if (!context.hub) co_return refusal_in(CoreRefusal::named("consume_unavailable"), flavour);
  const auto consume_ctx = consume_context(context);
  auto access = co_await app_operation_access::AppOperationAccess::bind_remote(
      context.policy_path, consume_ctx, app.token_id, *job_id, ops::OperationKind::LlmRun);
  if (!access) co_return refusal_in(std::move(access.error()), flavour);
  auto model = access->model_digest();
  if (!model) co_return refusal_in(std::move(model.error()), flavour);
  // The run goes on at a stop: the drain ends the look-up where it waits, and the app looks
  // again once the daemon is back.
  std::optional<ChatPollResult> read;
  auto polling = consume::read_unless_drained(
      consume_ctx,
      kelvo_agent::keep_result(poll_chat_with_access(consume_ctx, *job_id, 0, *access), read),
      consume::DrainedRead::LookAgain);
  if (auto drained = co_await std::move(polling)) {
    co_return refusal_in(std::move(*drained), flavour);
  }
  auto& polled = *read;
  if (!polled) co_return refusal_in(std::move(polled.error()), flavour);
  const auto& [status, slice] = *polled;
  if (!slice.done && run_ended(status.job_state, consume::RunWaiter::App)) {
    co_return without_retry(run_ended_answer(flavour, status.job_state));
  }
  if (slice.done) {
    const FinishedChat chat{*job_id,
                            *model,
                            slice.appended,
                            slice.truncated.value_or(false),
                            slice.tokens_generated,
                            std::nullopt,
                            slice.prompt_custody};
    auto body =
        flavour == Flavour::OpenAi ? openai_completion_json(chat) : anthropic_message_json(chat);
    co_return JsonAnswer{200,
                         bj::value(chat_operation_json(std::move(body), access->operation_id()))};
  }
  // Not done yet, and may still answer: an error the libraries raise, since a 2xx would be read
  // as the finished answer.
  const std::string message =
      "the run is " + status.job_state + " and has no answer yet; look again with GET " +
      resume_path(flavour, *job_id) + " in " + std::to_string(kRunPendingRetryAfterSeconds) + "s";
  bj::object kelvo{{"jobId", job_id->to_string()},
                   {"jobState", status.job_state},
                   {"retryAfterSeconds", kRunPendingRetryAfterSeconds},
                   {"trustBasis", kTrustBasis},
                   {"warming", warming_of(status, slice)}};
  bj::object body;
  if (flavour == Flavour::OpenAi) {
    body = openai_error_body(kRunPendingCode, message);
    body["error"].as_object()["type"] = "api_error";
  } else {
    body = anthropic_error_body(503, kRunPendingCode, message);
    kelvo["code"] = kRunPendingCode;
  }
  body["kelvo"] = std::move(kelvo);
  co_return JsonAnswer{503, bj::value(std::move(body)),
                       AnswerHints{.no_retry = true, .retry_after = kRunPendingRetryAfterSeconds}};
}

}  // namespace kelvo_agent::app_gateway
