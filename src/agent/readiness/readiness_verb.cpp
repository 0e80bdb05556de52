// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/readiness/readiness_verb.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "agent/control/control_answers.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/control/verb_table.hpp"
#include "agent_core/client/client.hpp"
#include "support/blocking_pool.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::readiness {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;
using kelvo_agent_core::client::ClientError;

constexpr std::size_t kCauseChars = 240;

template <class T>
HubRead<T> read_of(std::expected<T, ClientError> outcome) {
  if (outcome) return Answered<T>{std::move(*outcome)};
  return std::visit([](auto failed) -> HubRead<T> { return failed; }, failed_read(outcome.error()));
}

// The call raced against its own timer; the loser is cancelled, which drops its request.
template <class T>
asio::awaitable<HubRead<T>> within_limit(asio::awaitable<std::expected<T, ClientError>> call) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kHubReadLimit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(call) || std::move(expiry));
  if (raced.index() == 1) co_return timed_out();
  co_return read_of<T>(std::get<0>(std::move(raced)));
}

asio::awaitable<PoolFacts> pool_facts(std::optional<control::HubAccess> access) {
  if (!access) {
    co_return PoolFacts{.availability = Unreachable{std::string(kNoHubClient)},
                        .models = Unreachable{std::string(kNoHubClient)}};
  }
  auto availability_call = access->client().pool_availability(access->credential());
  auto models_call = access->client().consume_models(access->credential());
  auto availability = within_limit(std::move(availability_call));
  auto models = within_limit(std::move(models_call));
  auto both = co_await (std::move(availability) && std::move(models));
  PoolFacts facts;
  std::visit(
      [&](auto&& read) {
        using Read = std::decay_t<decltype(read)>;
        if constexpr (std::is_same_v<Read, Answered<kelvo_agent_core::protocol::RawJson>>) {
          facts.availability =
              Answered<bj::value>{kelvo_support::json::value_from_compact(read.value.compact)};
        } else {
          facts.availability = std::move(read);
        }
      },
      std::move(std::get<0>(both)));
  std::visit(
      [&](auto&& read) {
        using Read = std::decay_t<decltype(read)>;
        if constexpr (std::is_same_v<Read,
                                     Answered<kelvo_agent_core::protocol::ConsumeModelsResponse>>) {
          facts.models = Answered<ModelsRead>{models_read(read.value)};
        } else {
          facts.models = std::move(read);
        }
      },
      std::move(std::get<1>(both)));
  co_return facts;
}

asio::awaitable<bj::object> answer(std::shared_ptr<control::ControlState> state,
                                   std::shared_ptr<control::HubAccessCell> hub,
                                   asio::any_io_executor files) {
  const auto snapshot = state->snapshot();
  const bool lan_sharing = state->lan_enabled();
  const auto role = state->membership();
  std::optional<std::string> hub_address;
  if (const auto* asked =
          snapshot.hub.is_object() ? snapshot.hub.as_object().if_contains("askedUrl") : nullptr;
      asked != nullptr && asked->is_string()) {
    hub_address = std::string(asked->as_string());
  } else if (const auto* url =
                 snapshot.hub.is_object() ? snapshot.hub.as_object().if_contains("url") : nullptr;
             url != nullptr && url->is_string()) {
    hub_address = std::string(url->as_string());
  }
  auto probe = local_network::hub_needs_local_network(hub_address, lan_sharing);
  auto reads = pool_facts(control::current_access(hub));
  auto gathered = co_await (std::move(probe) && std::move(reads));
  auto& need = std::get<0>(gathered);

  const auto logs = hub_log_paths();
  // The control state keeps the state file's directory; the file's name does not matter.
  auto looking = kelvo_support::blocking_pool::run_or_here(
      std::move(files), [&] { return hosts_hub(state->state_dir() / "identity.json", role); });
  const bool hosts = co_await std::move(looking);
  DeviceFacts device{
      // Before the first policy reading the fold expects no status at all.
      .policy_status =
          snapshot.policy_status == control::kNotYetRead ? std::string() : snapshot.policy_status,
      .eligibility = snapshot.eligibility,
      .hub_log = logs.log,
      .hub_error_log = logs.error_log,
      .local_network = need.access,
      .hub = snapshot.hub,
      .updates = snapshot.updates,
      .software = snapshot.software,
      .attestation = snapshot.attestation,
      .node_id = state->node_id(),
      .lan_enabled = lan_sharing,
      .hosts_hub = hosts,
      .hub_on_local_network = need.hub_on_local_network,
      .update_act_available = true,
      .hub_kickstart_available = false,
      .citizenship = role,
      .contribution_enabled =
          snapshot.policy ? std::optional<bool>(snapshot.policy->enabled) : std::nullopt};
  const auto folded = fold(std::move(device), std::move(std::get<1>(gathered)));
  co_return control::ok_response(bj::object{{"readiness", record(folded, state->clock().utc())}});
}

}  // namespace

Unreachable timed_out(std::chrono::seconds limit) {
  return Unreachable{"no answer within " + std::to_string(limit.count()) + " s"};
}

std::variant<Refused, Unreachable> failed_read(const ClientError& error) {
  if (const auto* rejection = error.rejection()) {
    return Refused{
        .retry_after_seconds = std::nullopt, .code = rejection->code, .status = rejection->status};
  }
  if (const auto* limit = error.rate_limit()) {
    return Refused{
        .retry_after_seconds = limit->retry_after_seconds, .code = limit->code, .status = 429};
  }
  return Unreachable{kelvo_support::text::first_chars(error.message(), kCauseChars)};
}

ModelsRead models_read(const kelvo_agent_core::protocol::ConsumeModelsResponse& response) {
  ModelsRead read;
  for (const auto& model : response.models) {
    read.models.push_back(kelvo_support::json::value_from_compact(model.compact));
  }
  read.not_installed_count = response.not_installed.size();
  return read;
}

control::AwaitedAnswer respond(control::ControlState& state,
                               std::shared_ptr<control::HubAccessCell> hub) {
  return {.run = [state = state.shared_from_this(), hub = std::move(hub)](
                     asio::any_io_executor files) { return answer(state, hub, std::move(files)); },
          .family = std::nullopt};
}

// The hub's pool file is read on the file pool.
std::vector<control::VerbRow> verb_rows() {
  return {{.verb = "readiness",
           .match = control::VerbMatch::Exact,
           .pool = control::VerbFamily::Files,
           .handler = [](control::VerbCall& call) -> control::Routed {
             return respond(call.state, call.hub);
           }}};
}

}  // namespace kelvo_agent::readiness
