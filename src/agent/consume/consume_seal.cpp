// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_seal.hpp"

#include <boost/json.hpp>
#include <iostream>

#include "agent/attestation/attestation_pins.hpp"
#include "agent/base/daemon_receipt.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_inputs.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/blocking_pool.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
namespace pins = attestation_pins;
namespace sr = kelvo_agent_core::sealed_run;

std::string no_recipient_cause(const pins::RecipientSelection& selection) {
  std::uint64_t unbound = 0;
  std::uint64_t invalid = 0;
  std::uint64_t changed = 0;
  std::uint64_t older = 0;
  for (const auto& dropped : selection.dropped) {
    if (dropped.reason == "no_serving_key_binding") ++unbound;
    if (dropped.reason == "serving_key_binding_invalid") ++invalid;
    if (dropped.reason == "recipient_attestation_changed") ++changed;
    if (dropped.reason == "serving_predates_sealed_v2") ++older;
  }
  return "no live machine holds a verified serving key for this runner (" +
         std::to_string(selection.considered) + " serving, " + std::to_string(unbound) +
         " without a binding, " + std::to_string(invalid) + " with an invalid binding, " +
         std::to_string(changed) + " whose attestation key changed without a rotation record, " +
         std::to_string(older) +
         " older than 0.1.41 — the first version that opens this envelope version — "
         "`sealed-pins-forget` re-pins by hand)";
}

bool pin_matches(const std::vector<pins::Recipient>& accepted, std::string_view pin) {
  for (const auto& recipient : accepted) {
    if (recipient.node_id.to_string().starts_with(pin)) return true;
  }
  return false;
}

}  // namespace

void consume_event(const ConsumeContext& context, std::string_view event,
                   const boost::json::object& fields) {
  if (context.state) {
    context.state->emit(event, fields);
  } else {
    kelvo_agent::daemon_receipt(event, fields, std::cout);
  }
}

Core<PreparedSeal> seal_to_recipients(ConsumeContext context, std::string runner_digest,
                                      std::span<const std::uint8_t> plaintext,
                                      std::optional<std::string> pinned_node,
                                      std::uint64_t size_limit) {
  if (!context.state) {
    co_return std::unexpected(CoreRefusal::with_cause(
        "sealed_serving_unavailable",
        "this door holds no key store for a sealed run; ask hub-readable by your own word"));
  }
  const control::HubAccess hub = context.hub->current();
  std::optional<std::expected<kelvo_agent_core::protocol::ConsumePoolResponse,
                              kelvo_agent_core::client::ClientError>>
      pool_read;
  auto reading = read_unless_drained(
      context, kelvo_agent::keep_result(hub.client().consume_pool(hub.credential()), pool_read));
  if (auto drained = co_await std::move(reading)) co_return std::unexpected(*drained);
  auto& pool = *pool_read;
  if (!pool) co_return std::unexpected(CoreRefusal::from(std::move(pool.error())));

  const auto& state_dir = context.state->state_dir();
  std::vector<bj::value> nodes;
  nodes.reserve(pool->nodes.size());
  for (const auto& node : pool->nodes) {
    nodes.push_back(kelvo_support::json::value_from_compact(node.compact));
  }
  struct Chosen {
    pins::RecipientSelection selection;
    std::expected<void, pins::PinsError> stored;
  };
  // The pins file is read, and maybe written, under its writer lock: on the file pool.
  auto choosing = kelvo_support::blocking_pool::run_or_here(
      context.blocking, request_step(context, [&]() -> std::expected<Chosen, pins::PinsError> {
        // Pins first seen here are added to what the file holds now, so a pin that another
        // request stored or forgot meanwhile stays as that request left it.
        const auto held = pins::hold(state_dir);
        if (!held) return std::unexpected(held.error());
        auto pinned = pins::load(state_dir);
        if (!pinned) return std::unexpected(std::move(pinned.error()));
        Chosen chosen{pins::select_recipients(nodes, *pinned, runner_digest, now_rfc3339()), {}};
        if (chosen.selection.pins_changed) chosen.stored = pins::store(state_dir, *pinned);
        return chosen;
      }));
  auto chosen = co_await std::move(choosing);
  if (!chosen) {
    co_return std::unexpected(CoreRefusal::with_cause(
        chosen.error().busy ? "attestation_pins_busy" : "attestation_pins_unreadable",
        chosen.error().text));
  }
  const auto& selection = chosen->selection;
  const auto& stored = chosen->stored;
  if (!stored) {
    consume_event(context, "attestation-pins-unwritable",
                  bj::object{{"error", stored.error().text}});
  }
  for (const auto& dropped : selection.dropped) {
    consume_event(context, "sealed-recipient-dropped",
                  bj::object{{"nodeId", dropped.node_id.to_string()}, {"reason", dropped.reason}});
  }
  if (pinned_node && !pin_matches(selection.accepted, *pinned_node)) {
    co_return std::unexpected(CoreRefusal::with_cause(
        "sealed_recipient_unavailable",
        "the pinned node holds no verified serving key for this runner right now; drop the pin, "
        "or ask hub-readable by your own word"));
  }
  if (selection.accepted.empty()) {
    co_return std::unexpected(
        CoreRefusal::with_cause("sealed_serving_unavailable", no_recipient_cause(selection)));
  }
  std::vector<sr::Recipient> recipients;
  recipients.reserve(selection.accepted.size());
  for (const auto& accepted : selection.accepted) {
    recipients.push_back({accepted.node_id, accepted.serving_public_key});
  }
  auto sealed = sr::seal_envelope(plaintext, recipients);
  if (!sealed) {
    co_return std::unexpected(
        CoreRefusal::with_cause("sealed_envelope_failed", sr::code(sealed.error())));
  }
  if (auto fits = sealed_prompt_too_large(sealed->record, recipients.size(), size_limit); !fits) {
    co_return std::unexpected(std::move(fits.error()));
  }
  PreparedSeal seal;
  seal.envelope = std::move(sealed->record);
  seal.content_key =
      PreparedContentKey(std::span<const std::uint8_t, 32>(sealed->content_key.span().data(), 32));
  for (const auto& recipient : recipients) seal.recipients.push_back(recipient.node_id);
  co_return seal;
}

Core<PreparedSeal> seal_request(ConsumeContext context, std::string runner_digest,
                                std::expected<kelvo_support::SecretText, CoreRefusal> plaintext,
                                std::optional<std::string> pinned_node, std::uint64_t size_limit) {
  if (!plaintext) {
    co_return std::unexpected(
        CoreRefusal::with_cause("sealed_envelope_failed", plaintext.error().cause().value_or("")));
  }
  const std::string_view text = plaintext->view();
  auto seal =
      co_await seal_to_recipients(std::move(context), std::move(runner_digest),
                                  {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                  std::move(pinned_node), size_limit);
  co_return seal;
}

}  // namespace kelvo_agent::consume
