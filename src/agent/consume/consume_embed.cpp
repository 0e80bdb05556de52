// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_embed.hpp"

#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::consume {
namespace {

// A hub that does not know sealed inputs answers "invalid_request"; say which shape it missed.
CoreRefusal embed_start_refusal(CoreRefusal refusal, bool sealed) {
  if (!sealed || refusal.code() != "invalid_request") return refusal;
  return CoreRefusal::with_cause(
      "hub_refused_sealed",
      "the hub refused the request's shape — a hub before migration 054 does not know "
      "sealedInputs; update the hub first, or ask hub-readable by your own word (" +
          refusal.cause().value_or("") + ")");
}

}  // namespace

Core<EmbedStartOutcome> post_prepared_embed(const control::HubAccess& hub,
                                            std::shared_ptr<control::ControlState> state,
                                            PreparedEmbed prepared) {
  const std::string key = "agent-embed:" + kelvo_support::Uuid::generate_v4().to_string();
  const auto request = prepared.request(key);
  auto receipt = co_await hub.client().consume_start_embed(hub.credential(), request);
  const bool sealed = prepared.sealed.has_value();
  if (!receipt) {
    co_return std::unexpected(
        embed_start_refusal(CoreRefusal::from(std::move(receipt.error())), sealed));
  }
  EmbedStartOutcome outcome{std::move(*receipt), false, std::nullopt, "hub-readable"};
  if (sealed && state) {
    auto kept = prepared.sealed->restore(*state, outcome.receipt.job_id);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    outcome.held = true;
    outcome.sealed_to = prepared.sealed->recipients.size();
  }
  if (outcome.receipt.outcome == "formed" && state) {
    state->set_flag(control::RequestFlag::Claim);
    state->wake().notify_one();
  }
  if (outcome.receipt.prompt_custody == "sealed") outcome.custody = "sealed";
  co_return outcome;
}

}  // namespace kelvo_agent::consume
