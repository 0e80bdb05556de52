// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/control_router/control_hub_verbs.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <exception>
#include <stdexcept>

#include "agent/account/account.hpp"
#include "agent/base/background.hpp"
#include "agent/bots/bots.hpp"
#include "agent/collections/collections.hpp"
#include "agent/collections/site_keys.hpp"
#include "agent/consume/consume.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/crews/crews_control.hpp"
#include "agent/host/shared_policy.hpp"
#include "agent_core/client/client.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;

boost::asio::awaitable<bj::object> availability_answer(std::shared_ptr<HubAccessCell> hub) {
  const HubAccess access = hub->current();
  auto availability = co_await access.client().pool_availability(access.credential());
  if (!availability) {
    co_return error_response_with_cause("pool_availability_unavailable",
                                        availability.error().message());
  }
  co_return ok_response(
      bj::object{{"availability", kelvo_support::json::value_from_compact(availability->compact)}});
}

}  // namespace

AwaitedAnswer pool_availability(std::shared_ptr<HubAccessCell> hub) {
  return {.run = [hub = std::move(hub)](
                     const boost::asio::any_io_executor&) { return availability_answer(hub); },
          .family = std::nullopt};
}

AwaitedAnswer account_verb(std::string verb, ControlState& state,
                           std::shared_ptr<HubAccessCell> hub) {
  return {.run =
              [verb = std::move(verb), state = state.shared_from_this(),
               hub = std::move(hub)](const boost::asio::any_io_executor&) {
                return account::respond(verb, state, current_access(hub));
              },
          .family = std::nullopt};
}

AwaitedAnswer consume_verb(ControlRequest request, const std::filesystem::path& policy_path,
                           ControlState& state, const std::shared_ptr<HubAccessCell>& hub) {
  std::optional<consume::ConsumeContext> context;
  if (hub) context = consume::ConsumeContext{hub, state.shared_from_this()};
  return {.run = [verb = std::move(request.verb), body = std::move(request.consume), policy_path,
                  state = state.shared_from_this(), context = std::move(context)](
                     boost::asio::any_io_executor files) -> boost::asio::awaitable<bj::object> {
            auto reading = contribution::fresh_reading(state->shared_policy(), policy_path);
            auto policy = co_await std::move(reading);
            auto given = context;
            if (given) given->blocking = std::move(files);
            auto answering = consume::respond(verb, std::move(policy), body, std::move(given));
            co_return co_await std::move(answering);
          },
          .family = std::nullopt};
}

AwaitedAnswer collections_verb(std::string verb, const std::filesystem::path& policy_path,
                               std::optional<CollectionsBody> body, ControlState& state,
                               std::shared_ptr<HubAccessCell> hub) {
  return {.run = [verb = std::move(verb), policy_path, body = std::move(body),
                  state = state.shared_from_this(), hub = std::move(hub)](
                     const boost::asio::any_io_executor&) -> boost::asio::awaitable<bj::object> {
            auto reading = contribution::fresh_reading(state->shared_policy(), policy_path);
            auto policy = co_await std::move(reading);
            auto answering =
                collections::respond(verb, std::move(policy), body, current_access(hub), state);
            co_return co_await std::move(answering);
          },
          .family = std::nullopt};
}

AwaitedAnswer site_keys_verb(std::string verb, std::optional<SiteKeysBody> body,
                             ControlState& state, std::shared_ptr<HubAccessCell> hub) {
  return {.run =
              [verb = std::move(verb), body = std::move(body), state = state.shared_from_this(),
               hub = std::move(hub)](const boost::asio::any_io_executor&) {
                site_keys::Emit emit = [state](std::string_view event, const bj::object& fields) {
                  state->emit(event, fields);
                };
                return site_keys::respond(verb, state, body, current_access(hub), std::move(emit));
              },
          .family = std::nullopt};
}

AwaitedAnswer crews_verb(std::string verb, std::optional<RawJson> body, ControlState& state,
                         std::shared_ptr<HubAccessCell> hub) {
  // The state holds the runtime, so the runtime's receipts must not hold the state.
  std::weak_ptr<ControlState> weak = state.shared_from_this();
  auto runtime = state.crews_runtime([weak] {
    return crews_control::CrewsRuntime::production(
        [weak](std::string_view event, const bj::object& fields) {
          const auto held = weak.lock();
          if (held) held->emit(event, fields);
        });
  });
  std::optional<crews_control::CrewsBody> crews;
  crews_control::read_body(body, crews);
  return {.run = [verb = std::move(verb), crews = std::move(crews), runtime = std::move(runtime),
                  node_id = state.node_id(), hub = std::move(hub)](
                     boost::asio::any_io_executor files) -> boost::asio::awaitable<bj::object> {
            if (!current_access(hub)) {
              if (crews) {
                auto discarding = crews_control::discard_stages_on(files, *runtime, *crews);
                co_await std::move(discarding);
              }
              co_return error_response_with_cause(
                  "crews_unavailable",
                  "the daemon has no hub client (not joined, or started without a control-plane "
                  "URL)");
            }
            auto answering =
                crews_control::respond_with(runtime, verb, hub, crews, node_id, std::move(files));
            co_return co_await std::move(answering);
          },
          .family = std::nullopt};
}

AwaitedAnswer bots_verb(std::string verb, const std::filesystem::path& policy_path,
                        std::optional<RawJson> body, ControlState& state,
                        std::shared_ptr<HubAccessCell> hub) {
  std::optional<bots::BotsBody> bots_body;
  bots::read_body(body, bots_body);
  return {.run = [verb = std::move(verb), policy_path, bots_body = std::move(bots_body),
                  state = state.shared_from_this(), hub = std::move(hub)](
                     const boost::asio::any_io_executor&) -> boost::asio::awaitable<bj::object> {
            auto reading = contribution::fresh_reading(state->shared_policy(), policy_path);
            auto policy = co_await std::move(reading);
            auto answering = bots::respond(verb, std::move(policy), bots_body, current_access(hub),
                                           state->node_id());
            co_return co_await std::move(answering);
          },
          .family = std::nullopt};
}

bj::object run_awaited(const std::function<boost::asio::awaitable<bj::object>()>& awaited) {
  boost::asio::io_context io;
  auto answering = Spawned<bj::object>::start(io.get_executor(), awaited());
  io.run();
  auto ended = answering.take();
  if (!ended) throw std::logic_error("an awaited answer did not end with its context");
  if (!*ended) ended->error().rethrow();
  return std::move(**ended);
}

bj::object run_awaited(const AwaitedAnswer& awaited) {
  boost::asio::io_context io;
  // The blocking steps are posted to the same context, so they run on this thread too.
  return run_awaited([&] { return awaited.run(io.get_executor()); });
}

// Their hub calls are awaited on the io context. The policy they check comes from the daemon's
// copy; consume and crews also read and write local files, on the file pool.
std::vector<VerbRow> hub_verb_rows() {
  const auto prefix = [](std::string_view verb, std::optional<VerbFamily> pool,
                         VerbHandler handler) {
    return VerbRow{
        .verb = verb, .match = VerbMatch::Prefix, .pool = pool, .handler = std::move(handler)};
  };
  return {
      {.verb = "pool-availability",
       .match = VerbMatch::Exact,
       .pool = std::nullopt,
       .handler = [](VerbCall& call) -> Routed {
         if (!call.hub) return error_response("consume_context_unavailable");
         return pool_availability(call.hub);
       }},
      prefix("account-", std::nullopt,
             [](VerbCall& call) -> Routed {
               return account_verb(std::string(call.verb), call.state, call.hub);
             }),
      prefix("consume-", VerbFamily::Files,
             [](VerbCall& call) -> Routed {
               return consume_verb(std::move(call.request), call.policy_path, call.state, call.hub);
             }),
      prefix("crews-", VerbFamily::Files,
             [](VerbCall& call) -> Routed {
               return crews_verb(std::string(call.verb), std::move(call.request.crews), call.state,
                                 call.hub);
             }),
      prefix("bots-", std::nullopt,
             [](VerbCall& call) -> Routed {
               return bots_verb(std::string(call.verb), call.policy_path,
                                std::move(call.request.bots), call.state, call.hub);
             }),
      prefix("collections-", std::nullopt,
             [](VerbCall& call) -> Routed {
               return collections_verb(std::string(call.verb), call.policy_path,
                                       std::move(call.request.collections), call.state, call.hub);
             }),
      prefix("site-keys-", std::nullopt,
             [](VerbCall& call) -> Routed {
               return site_keys_verb(std::string(call.verb), std::move(call.request.site_keys),
                                     call.state, call.hub);
             }),
  };
}

}  // namespace kelvo_agent::control
