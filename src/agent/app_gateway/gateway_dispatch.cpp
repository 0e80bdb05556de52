#include "agent/app_gateway/gateway_dispatch.hpp"

#include <boost/json/object.hpp>
#include <string_view>

#include "agent/app_gateway/chat_routes.hpp"
#include "agent/app_gateway/compat_models.hpp"
#include "agent/app_gateway/embedding_routes.hpp"
#include "agent/app_gateway/gateway_auth.hpp"
#include "agent/app_gateway/gateway_connect.hpp"
#include "agent/app_gateway/gateway_files.hpp"
#include "agent/app_gateway/gateway_jobs.hpp"
#include "agent/app_gateway/gateway_routes.hpp"
#include "agent/app_gateway/gateway_theater.hpp"
#include "agent/app_gateway/gateway_tools.hpp"
#include "agent/app_gateway/gateway_uploads.hpp"
#include "agent/app_gateway/native_chat.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/doors/compat_errors.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;

// Segments of /v1/app/theater/handoff.
constexpr std::size_t kHandoffDepth = 4;

Answer hello(const daemon::AppGatewayContext& context) {
  const bj::object fields{{"apiVersion", 1}, {"nonce", context.nonce}};
  return JsonAnswer{200, bj::value(ok_body(fields))};
}

// The scope a native route's caller must hold.
std::string_view gateway_route_scope(Route route) {
  switch (route) {
    case Route::LlmChat:
    case Route::LlmChatJob:
    case Route::Collections:
      return "llm";
    case Route::ToolsOffer:
    case Route::ToolsCalls:
    case Route::ToolResult:
      return "tools";
    default:
      return "jobs";
  }
}

// The caller check of a noted route: the compatible routes take a bearer or a presented key.
boost::asio::awaitable<Authorized> noted_caller(Route route, const RequestHead& head,
                                                const daemon::AppGatewayContext& context) {
  switch (route) {
    case Route::ChatCompletions:
    case Route::ChatCompletionJob:
    case Route::Embeddings:
    case Route::Models:
      return authorize_llm_bearer(head, context, kOpenAiClient);
    case Route::Messages:
    case Route::MessagesJob:
      return authorize_llm_bearer(head, context, kAnthropicClient);
    default:
      return authorize(head, context, gateway_route_scope(route));
  }
}

boost::asio::awaitable<Answer> job_route(const RequestHead& head, BodySource& body,
                                         const daemon::AppGatewayContext& context,
                                         const apps::AuthedApp& app, const RouteMatch& route) {
  if (route.route == Route::JobGroup) {
    co_return co_await owned_group_status(context, app, route.parameters[0]);
  }
  if (route.route == Route::JobOutput) {
    co_return co_await fetch_output(context, app, route.parameters[0], route.parameters[1]);
  }
  auto read = co_await body.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  co_return co_await submit_jobs(head, std::get<std::string>(read), context, app);
}

boost::asio::awaitable<Answer> embeddings_route(const RequestHead& head, BodySource& body,
                                                const daemon::AppGatewayContext& context,
                                                const apps::AuthedApp& app) {
  if (!context.hub) co_return openai_refusal(consume::CoreRefusal::named("consume_unavailable"));
  kelvo_agent_core::protocol::ConsumeAppAttribution attribution{app.token_id, std::nullopt};
  if (!app.app_name.empty()) attribution.declared_name = app.app_name;
  // The call is made apart from its await: g++ 12 frees temporaries of one statement twice.
  auto serving = openai_embeddings_with_attribution(
      std::move(attribution), head, body, gateway_consume(context),
      EmbeddingCaller{app.token_id, context.policy_path, context.blocking});
  auto answer = co_await std::move(serving);
  co_return answer;
}

// The handler of a noted route once its caller passed; it never notes a limit itself.
boost::asio::awaitable<Answer> noted_handler(const RouteMatch& route, const apps::AuthedApp& app,
                                             const RequestHead& head, BodySource& body,
                                             const daemon::AppGatewayContext& context) {
  switch (route.route) {
    case Route::JobsSubmit:
    case Route::JobGroup:
    case Route::JobOutput:
      co_return co_await job_route(head, body, context, app, route);
    case Route::ChatCompletions:
      co_return co_await openai_chat_completions_with_attribution(head, body, context, app);
    case Route::Messages:
      co_return co_await anthropic_messages(head, body, context, app);
    case Route::ChatCompletionJob:
      co_return co_await chat_resume(app, route.parameters[0], context, Flavour::OpenAi);
    case Route::MessagesJob:
      co_return co_await chat_resume(app, route.parameters[0], context, Flavour::Anthropic);
    case Route::LlmChat:
      co_return co_await native_chat_start(head, body, context, app);
    case Route::LlmChatJob:
      co_return co_await native_chat_poll(head, context, app, route.parameters[0]);
    case Route::Embeddings:
      co_return co_await embeddings_route(head, body, context, app);
    case Route::Models:
      co_return co_await models_route(context.hub->current(), context.drain);
    case Route::Collections: {
      // A token sees only the collections its knowledge grant names.
      const auto allowed = [&apps = context.control->apps(),
                            token = app.token_id](const kelvo_support::Uuid& collection) {
        return apps.knowledge_allows(token, collection);
      };
      co_return co_await collections_route(context.hub->current(), allowed, context.drain);
    }
    default:
      // Routes whose handlers are not in this build yet.
      co_return answer_of(refusal(404, "app_route_unknown"));
  }
}

// The router records a noted route's 429 against the caller's token, once per answer.
boost::asio::awaitable<Answer> noted_answer(const RouteMatch& route, const RequestHead& head,
                                            BodySource& body,
                                            const daemon::AppGatewayContext& context) {
  auto checking = noted_caller(route.route, head, context);
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
  const auto& app = std::get<apps::AuthedApp>(caller);
  auto answer = co_await noted_handler(route, app, head, body, context);
  if (route_noted(route.route) && answer_status(answer) == 429) {
    context.control->apps().note_limited(app.token_id);
  }
  co_return answer;
}

// The routes of the public API shapes: under /v1/ but not the native /v1/app/.
bool compatible_path(std::string_view path) {
  const auto segments = path_segments(path);
  return !segments.empty() && segments[0] == "v1" && (segments.size() < 2 || segments[1] != "app");
}

boost::asio::awaitable<Answer> routed_answer(const RequestHead& head, BodySource& body,
                                             const daemon::AppGatewayContext& context) {
  if (auto refused = caller_origin_refusal(head, context.port)) {
    co_return answer_of(std::move(*refused));
  }
  auto matched = match_route(head.method, head.path);
  if (auto* refused = std::get_if<Refusal>(&matched)) co_return answer_of(std::move(*refused));
  const auto& route = std::get<RouteMatch>(matched);
  switch (route.route) {
    case Route::Hello:
      co_return hello(context);
    case Route::Connect:
    case Route::ConnectPoll: {
      auto read = co_await body.read(head.content_length, kJsonBodyCap);
      if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
      const auto& bytes = std::get<std::string>(read);
      if (route.route == Route::Connect) co_return connect_route(bytes, context.control.get());
      // A pickup stores the token: the pepper, the registry and the operation journal's files.
      auto picking =
          on_files(context, [&] { return connect_poll_route(bytes, context.control.get()); });
      co_return co_await std::move(picking);
    }
    case Route::Operation: {
      auto checking = operation_caller(head, context);
      auto caller = co_await std::move(checking);
      if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
      // A cancel commits to the operation journal.
      auto reading = on_files(context, [&] {
        return operation_route(head, context, std::get<apps::AuthedApp>(caller),
                               route.parameters[0]);
      });
      co_return co_await std::move(reading);
    }
    case Route::Module:
      co_return co_await authed_byte_route(head, body, context, Upload::Module);
    case Route::Artifact:
      co_return co_await authed_byte_route(head, body, context, Upload::Artifact);
    case Route::ToolsOffer:
      co_return co_await tool_offer_route(head, body, context);
    case Route::ToolsCalls:
      co_return co_await tool_calls_route(head, context);
    case Route::ToolResult:
      co_return co_await tool_result_route(head, body, context, route.parameters[0]);
    case Route::JobsSubmit:
    case Route::JobGroup:
    case Route::JobOutput:
    case Route::LlmChat:
    case Route::LlmChatJob:
    case Route::Collections:
    case Route::Models:
    case Route::ChatCompletions:
    case Route::ChatCompletionJob:
    case Route::Embeddings:
    case Route::Messages:
    case Route::MessagesJob:
      co_return co_await noted_answer(route, head, body, context);
    case Route::TheaterCapabilities:
      co_return co_await theater_capabilities_route(head, context);
    case Route::TheaterMedia:
      co_return co_await theater_media_route(head, context);
    case Route::TheaterHandoff: {
      const auto segments = path_segments(head.path);
      co_return co_await theater_route(head, body, context,
                                       std::span(segments).subspan(kHandoffDepth));
    }
  }
  co_return answer_of(refusal(404, "app_route_unknown"));
}

}  // namespace

boost::asio::awaitable<std::optional<Refusal>> BodySource::read_pieces(
    std::optional<std::uint64_t> content_length, std::uint64_t cap, const Piece& piece) {
  auto read = co_await this->read(content_length, cap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return std::move(*refused);
  const auto& bytes = std::get<std::string>(read);
  piece(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  co_return std::nullopt;
}

boost::asio::awaitable<Answer> dispatch(const RequestHead& head, BodySource& body,
                                        const daemon::AppGatewayContext& context) {
  // The routes read the daemon's policy copy: brought up to the file first, off this thread.
  if (auto* policy = context.control ? context.control->shared_policy() : nullptr) {
    auto refreshing = policy->fresh();
    (void)co_await std::move(refreshing);
  }
  auto answer = co_await routed_answer(head, body, context);
  // A library of those shapes reads only an "error" object; without one it shows no cause.
  if (compatible_path(head.path)) co_return with_openai_error(std::move(answer));
  co_return answer;
}

}  // namespace kelvo_agent::app_gateway
