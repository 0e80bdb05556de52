// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/engine_server/engine_door_server.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <optional>
#include <vector>

#include "agent/app_gateway/chat_routes.hpp"
#include "agent/app_gateway/chat_stream.hpp"
#include "agent/app_gateway/embedding_routes.hpp"
#include "agent/app_gateway/gateway_connection.hpp"
#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/app_gateway/gateway_routes.hpp"
#include "agent/app_gateway/socket_presence.hpp"
#include "agent/app_gateway/socket_stream_sink.hpp"
#include "agent/base/background.hpp"
#include "agent/base/client_presence.hpp"
#include "agent/base/connection_permits.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/base/door_sockets.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent/control/accept_loop.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/engine_door/engine_door.hpp"
#include "agent/engine_door/engine_listings.hpp"
#include "agent/engine_server/engine_embeddings.hpp"
#include "agent/host/contribution.hpp"
#include "agent_core/client/client.hpp"
#include "support/blocking_pool.hpp"
#include "support/text.hpp"

namespace kelvo_agent::engine_server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using app_gateway::Answer;
using app_gateway::JsonAnswer;
using app_gateway::Refusal;
using app_gateway::refusal;
using asio::ip::tcp;
constexpr std::string_view kNoHubCause =
    "this daemon has no hub client (not joined, or started without a control-plane URL)";

using DoorPermit = ConnectionPermits::Permit;
using app_gateway::OperationDeadline;
using app_gateway::path_segments;
using kelvo_agent::DoorSockets;

struct DoorShared {
  daemon::EngineDoorContext context;
  app_gateway::GatewayLimits limits;
  std::uint16_t port = 0;
};

bool loopback_authority(std::string_view authority, std::optional<std::uint16_t> port) {
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (authority.size() < name.size()) continue;
    if (!kelvo_support::text::ascii_iequal(authority.substr(0, name.size()), name)) continue;
    const auto rest = authority.substr(name.size());
    if (!port) return rest.empty() || rest.starts_with(':');
    return rest == ":" + std::to_string(*port);
  }
  return false;
}

Answer listing_refused(const kelvo_agent_core::client::ClientError& error) {
  auto refused = consume::CoreRefusal::from(error);
  return app_gateway::answer_of(refusal(502, "engine_door_pool_unreachable", refused.code()));
}

// The listing's read, ended where it waits by the daemon's drain or the client leaving: a drain
// is told like every door wait's, and the listing started nothing.
asio::awaitable<std::variant<std::vector<bj::value>, Answer>> pool_models(
    const DoorShared& shared) {
  const auto access = shared.context.hub->current();
  const auto& drain = shared.context.drain;
  std::optional<std::expected<kelvo_agent_core::protocol::ConsumeModelsResponse,
                              kelvo_agent_core::client::ClientError>>
      answered;
  auto reading = kelvo_agent::unless_cut(
      kelvo_agent::keep_result(access.client().consume_models(access.credential()), answered),
      drain.client, drain.watch);
  if (const auto cut = co_await std::move(reading)) {
    if (*cut == kelvo_agent::WaitCut::ClientLeft) {
      co_return app_gateway::answer_of(refusal(400, "app_client_gone"));
    }
    const auto drained = consume::nothing_started_draining(
        drain.cause().value_or(kelvo_agent::DrainCause::Stopping));
    co_return app_gateway::without_retry(
        app_gateway::answer_of(refusal(503, drained.code(), drained.cause())));
  }
  const auto& listed = *answered;
  if (!listed) co_return listing_refused(listed.error());
  std::vector<bj::value> entries;
  for (const auto& entry : listed->models) {
    boost::system::error_code error;
    auto value = bj::parse(entry.compact, error);
    entries.push_back(error ? bj::value(nullptr) : std::move(value));
  }
  co_return entries;
}

asio::awaitable<Answer> listing_answer(const DoorShared& shared, std::string_view route) {
  auto models = co_await pool_models(shared);
  if (auto* refused = std::get_if<Answer>(&models)) co_return std::move(*refused);
  const auto& entries = std::get<std::vector<bj::value>>(models);
  bj::object body;
  if (route == "tags") body = engine_door::render_ollama_tags(entries, false);
  if (route == "ps") body = engine_door::render_ollama_tags(entries, true);
  if (route == "openai") body = engine_door::render_openai_listing(entries);
  if (route == "lm-studio") body = engine_door::render_lm_studio_listing(entries);
  co_return JsonAnswer{200, std::move(body)};
}

// The JSON body of a door route, or the answer that refuses it.
asio::awaitable<std::variant<bj::value, Answer>> json_body(const app_gateway::RequestHead& head,
                                                           app_gateway::BodySource& source) {
  auto read = co_await source.read(head.content_length, app_gateway::kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read))
    co_return app_gateway::answer_of(std::move(*refused));
  boost::system::error_code error;
  auto parsed = bj::parse(std::get<std::string>(read), error);
  if (error) co_return app_gateway::answer_of(refusal(400, "engine_door_body_not_json"));
  co_return parsed;
}

asio::awaitable<Answer> show_ollama(const app_gateway::RequestHead& head,
                                    app_gateway::BodySource& source, const DoorShared& shared) {
  auto body = co_await json_body(head, source);
  if (auto* refused = std::get_if<Answer>(&body)) co_return std::move(*refused);
  const auto& request = std::get<bj::value>(body);
  const bj::string* requested = nullptr;
  if (request.is_object()) {
    const auto& object = request.as_object();
    const auto* chosen =
        object.contains("model") ? object.if_contains("model") : object.if_contains("name");
    if (chosen != nullptr) requested = chosen->if_string();
  }
  if (requested == nullptr)
    co_return app_gateway::answer_of(refusal(400, "engine_door_model_name_required"));
  const std::string wanted(*requested);
  auto models = co_await pool_models(shared);
  if (auto* refused = std::get_if<Answer>(&models)) co_return std::move(*refused);
  for (const auto& entry : std::get<std::vector<bj::value>>(models)) {
    if (!entry.is_object() || !engine_door::is_chat_model(entry.as_object())) continue;
    const auto* name = engine_door::model_name(entry.as_object());
    if (name == nullptr || *name != wanted) continue;
    if (auto card = engine_door::render_ollama_show(entry.as_object())) {
      co_return JsonAnswer{200, std::move(*card)};
    }
  }
  co_return app_gateway::answer_of(refusal(404, "engine_door_model_unknown"));
}

asio::any_io_executor door_files(const DoorShared& shared) {
  return kelvo_support::blocking_pool::executor_of(shared.context.blocking);
}

consume::ConsumeContext door_consume(const DoorShared& shared) {
  return consume::ConsumeContext{.hub = shared.context.hub,
                                 .state = shared.context.control,
                                 .client = shared.context.drain.client,
                                 .drain = shared.context.drain.watch,
                                 .blocking = door_files(shared),
                                 .writers_until = shared.context.writers_until};
}

asio::awaitable<Answer> routed_answer(const app_gateway::RequestHead& head,
                                      app_gateway::BodySource& source, const DoorShared& shared) {
  if (auto refused = caller_refusal(head, shared.port))
    co_return app_gateway::answer_of(std::move(*refused));
  std::shared_ptr<const contribution::PolicyReading> policy;
  if (auto* copy = shared.context.control ? shared.context.control->shared_policy() : nullptr) {
    auto refreshing = copy->fresh();
    policy = co_await std::move(refreshing);
  } else {
    auto reading = kelvo_support::blocking_pool::run_or_here(door_files(shared), [&shared] {
      return contribution::policy_reading(nullptr, shared.context.policy_path);
    });
    policy = co_await std::move(reading);
  }
  if (auto refused = engine_door_granted(*policy)) {
    co_return app_gateway::answer_of(std::move(*refused));
  }
  if (!shared.context.hub) {
    co_return app_gateway::answer_of(
        refusal(503, "engine_door_unavailable", std::string(kNoHubCause)));
  }
  const auto segments = path_segments(head.path);
  const auto is = [&segments](std::initializer_list<std::string_view> want) {
    return std::equal(segments.begin(), segments.end(), want.begin(), want.end());
  };
  if (head.method == "GET") {
    if (is({"api", "tags"})) co_return co_await listing_answer(shared, "tags");
    if (is({"api", "ps"})) co_return co_await listing_answer(shared, "ps");
    if (is({"api", "version"}))
      co_return JsonAnswer{200, bj::object{{"version", "kelvo.engine-door/1"}}};
    if (is({"v1", "models"})) co_return co_await listing_answer(shared, "openai");
    if (is({"api", "v1", "models"})) co_return co_await listing_answer(shared, "lm-studio");
  } else if (head.method == "POST") {
    if (is({"api", "show"})) co_return co_await show_ollama(head, source, shared);
    if (is({"api", "embed"}) || is({"api", "embeddings"})) {
      const auto form = is({"api", "embed"}) ? OllamaEmbedForm::Embed : OllamaEmbedForm::Legacy;
      // Made apart from its await: g++ 12 frees temporaries of one such statement twice.
      auto embedding = ollama_embed(head, source, door_consume(shared), form);
      auto answer = co_await std::move(embedding);
      co_return answer;
    }
    if (is({"v1", "chat", "completions"})) {
      co_return co_await app_gateway::openai_chat_completions(head, source, shared.context);
    }
    if (is({"v1", "embeddings"})) {
      auto embedding = app_gateway::openai_embeddings_with_attribution(
          std::nullopt, head, source, door_consume(shared), std::nullopt);
      auto answer = co_await std::move(embedding);
      co_return answer;
    }
  }
  co_return app_gateway::answer_of(refusal(404, "engine_door_route_unknown"));
}

// A door refusal in the words of the client asking: an "error" object for the OpenAI-shaped
// routes under /v1/, Ollama's "error" text for every other path. Without it a library shows the
// status alone, the same for an unknown route and an unknown model.
Answer in_route_form(std::string_view path, Answer answer) {
  const auto segments = path_segments(path);
  if (!segments.empty() && segments[0] == "v1") {
    return app_gateway::with_openai_error(std::move(answer));
  }
  return app_gateway::with_ollama_error(std::move(answer));
}

asio::awaitable<Answer> dispatch(const app_gateway::RequestHead& head,
                                 app_gateway::BodySource& source, const DoorShared& shared) {
  auto answer = co_await routed_answer(head, source, shared);
  co_return in_route_form(head.path, std::move(answer));
}

// A refused head: the route its request line names decides the form; Ollama's when none does.
Answer head_refusal(std::string_view received, Refusal refused) {
  const auto path = app_gateway::request_path(received);
  return in_route_form(path ? std::string_view(*path) : std::string_view(),
                       app_gateway::answer_of(std::move(refused)));
}

// Only a JSON answer is this door's: anything else is a route it does not serve.
asio::awaitable<void> door_write(tcp::socket& socket, OperationDeadline& deadline,
                                 std::chrono::milliseconds limit, const Answer& answer,
                                 const app_gateway::AnswerAhead& ahead) {
  if (std::holds_alternative<JsonAnswer>(answer)) {
    co_await app_gateway::write_answer(socket, deadline, limit, answer, ahead);
  } else {
    // Named apart from the await: g++ 12 frees temporaries of one such statement twice.
    const auto unknown = app_gateway::answer_of(refusal(404, "engine_door_route_unknown"));
    co_await app_gateway::write_answer(socket, deadline, limit, unknown, ahead);
  }
}

asio::awaitable<void> door_connection(std::shared_ptr<tcp::socket> socket,
                                      std::shared_ptr<const DoorShared> shared,
                                      std::optional<DoorPermit> permit,
                                      app_gateway::Eviction eviction,
                                      std::shared_ptr<DoorSockets> sockets) {
  std::optional<std::uint64_t> unread;
  {
    // Held until the answer is written.
    const auto held = std::move(permit);
    app_gateway::SocketPresence presence(socket);
    OperationDeadline deadline(*socket);
    // The waits of this request end when its client leaves.
    auto own = std::make_shared<DoorShared>(*shared);
    own->context.drain = shared->context.drain.with_client(presence.presence());
    // A stop waits for a request at work until its answer is written: the answer tells whether a
    // run stands behind it.
    std::optional<daemon::InProgress> request_at_work;
    Answer answer;
    if (!held) {
      answer = app_gateway::busy_answer(eviction.busy_code());
    } else {
      std::string buffer;
      auto progress = co_await app_gateway::read_request_head(socket, deadline, shared->limits.head,
                                                              buffer, eviction);
      auto* complete = std::get_if<app_gateway::HeadComplete>(&progress);
      // A whole head puts the connection to work, unless a newcomer claimed its place first.
      if (eviction.happened() || (complete != nullptr && !eviction.keeps(*held))) {
        answer = app_gateway::busy_answer(eviction.busy_code());
      } else if (auto* refused = std::get_if<Refusal>(&progress)) {
        answer = head_refusal(buffer, std::move(*refused));
      } else {
        if (complete->head.version < 11) presence.without_interim_answers();
        if (complete->head.content_length.value_or(0) == 0) presence.body_in();
        own->context.writers_until =
            std::chrono::steady_clock::now() + app_gateway::kRequestWritersWait;
        request_at_work.emplace(own->context.drain.open_requests);
        app_gateway::SocketBody body(socket, deadline, buffer.substr(complete->consumed),
                                     app_gateway::declared_body(complete->head), shared->limits,
                                     *held, presence, eviction, own->context.drain.watch);
        answer = co_await dispatch(complete->head, body, *own);
        unread = body.unread();
      }
    }
    // Written whatever the client's sending side did: the route may have done its work, and a
    // client that has gone only makes the write fail.
    const auto ahead = presence.answer_begins();
    if (auto* job = std::get_if<std::shared_ptr<app_gateway::SseJob>>(&answer);
        job != nullptr && *job) {
      // Its run exists and its opening says so: from here the stream counts itself, under the
      // stop's grace for streams.
      request_at_work.reset();
      app_gateway::SocketStreamSink<OperationDeadline> sink(*socket, deadline, shared->limits.write,
                                                            ahead);
      // A drain tells the stream with its error event; the client reads it as a failure.
      auto ended = co_await app_gateway::stream_sse(std::move(**job), sink, own->context.drain);
      (void)ended;
    } else {
      co_await door_write(*socket, deadline, shared->limits.write, answer, ahead);
    }
  }
  co_await app_gateway::close_after_answer(std::move(socket), std::move(sockets), unread);
}

asio::awaitable<void> door_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                       std::shared_ptr<const DoorShared> shared,
                                       std::shared_ptr<daemon::DoorStop> stop,
                                       std::uint64_t waiter) {
  const auto& state = shared->context.control;
  auto sockets = door_sockets(state ? state->door_seats() : nullptr, seat_claim(shared->port));
  auto permits = std::make_shared<ConnectionPermits>(sockets->sizes().places);
  control::AcceptStarvation starvation("engine-door", shared->port,
                                       control::event_lines(shared->context.control));
  auto accepting = control::accept_connections(
      *acceptor, starvation, *sockets, [stop] { return stop->stopping.load(); },
      [&permits, &shared, &sockets](control::AcceptedSocket socket) {
        auto executor = socket->get_executor();
        const app_gateway::Eviction eviction("engine_door_busy");
        const auto arrival =
            arrival_on(socket->native_handle(), "\r\n\r\n", app_gateway::kHeadLimit);
        spawn_background(
            executor, "engine-door-connection",
            door_connection(socket, shared, permits->take(eviction.evictor(socket), arrival),
                            eviction, sockets));
      });
  co_await std::move(accepting);
  stop->notifier.remove_waiter(waiter);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

kelvo_agent::DoorClaim seat_claim(std::uint16_t port) {
  return {.door = "engine-door:" + std::to_string(port),
          .usual = app_gateway::door_socket_sizes(kDoorPermits)};
}

std::optional<Refusal> engine_door_granted(const contribution::PolicyReading& policy) {
  if (!policy) return refusal(403, "engine_door_disabled", policy.error());
  if (policy->engine_door != true) return refusal(403, "engine_door_disabled");
  return std::nullopt;
}

std::optional<Refusal> caller_refusal(const app_gateway::RequestHead& head, std::uint16_t port) {
  if (head.host && !loopback_authority(*head.host, port)) {
    return refusal(403, "engine_door_host_refused");
  }
  if (head.origin) {
    const std::string_view origin = *head.origin;
    std::string_view authority;
    if (origin.starts_with("http://")) authority = origin.substr(7);
    if (origin.starts_with("https://")) authority = origin.substr(8);
    if (authority.empty() || !loopback_authority(authority, std::nullopt)) {
      return refusal(403, "engine_door_origin_refused");
    }
  }
  return std::nullopt;
}

void serve_engine_door(asio::io_context& io, daemon::LoopbackListener listener,
                       daemon::EngineDoorContext context, std::shared_ptr<daemon::DoorStop> stop,
                       app_gateway::GatewayLimits limits) {
  const auto port = listener.local_port().value_or(0);
  auto door = app_gateway::open_door(io, std::move(listener), *stop);
  if (!door) return;
  auto shared = std::make_shared<const DoorShared>(DoorShared{std::move(context), limits, port});
  const auto executor = door->acceptor->get_executor();
  spawn_background(executor, "engine-door",
                   door_accept_loop(std::move(door->acceptor), std::move(shared), std::move(stop),
                                    door->waiter));
}

}  // namespace kelvo_agent::engine_server
