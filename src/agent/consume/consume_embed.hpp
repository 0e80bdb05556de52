#pragma once

// Posting a prepared embedding run to the hub, and what the start leaves behind: the run's key
// in the control state when it is sealed, and an early claim when the run formed a group.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/base/client_presence.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_prepared.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "agent_core/protocol/consume_embeddings.hpp"

namespace kelvo_agent::control {
class ControlState;
class HubAccess;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {

struct EmbedStartOutcome {
  kelvo_agent_core::protocol::ConsumeEmbedCreateReceipt receipt;
  // The run's key is kept here for its answer.
  bool held = false;
  std::optional<std::size_t> sealed_to;
  std::string custody;
};

// Draws a new "agent-embed:" key on every call, so a repeat makes a new run. A key that cannot
// be kept is refused although the hub has the run. With a door's `drain`, the drain ends the post
// with "daemon_draining": the run may have started.
Core<EmbedStartOutcome> post_prepared_embed(
    const control::HubAccess& hub, std::shared_ptr<control::ControlState> state,
    PreparedEmbed prepared, std::shared_ptr<const kelvo_agent::DrainCauseWatch> drain = nullptr);

// Checks the inputs, resolves the model against the live listing (none or "pool/auto" takes the
// one embedding model), and seals the inputs for sealed custody.
Core<PreparedEmbed> prepare_embed_core(ConsumeContext context, std::optional<std::string> model,
                                       std::vector<std::string> inputs,
                                       PromptCustodyChoice custody);

Core<EmbedStartOutcome> embed_start_core(ConsumeContext context, std::optional<std::string> model,
                                         std::vector<std::string> inputs,
                                         PromptCustodyChoice custody);

// The hub's view of the run. A sealed answer is opened once, verified against its serving
// node's signed count and handed out as standard base64; the key is forgotten at the first done
// poll whatever the outcome. A sealed run whose key is not held is "sealed_run_unknown".
// Consecutive little-endian float32 vectors of `width`; none for width 0 or a ragged length.
std::optional<std::vector<std::vector<float>>> decode_vectors(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t width);

Core<kelvo_agent_core::protocol::ConsumeEmbedResultResponse> embed_poll_core(
    ConsumeContext context, kelvo_support::Uuid job_id);

// The waits of an embedding on a door, each raced against the context's client leaving and the
// daemon's drain beginning: the cut when one came first, and a poll's transfer is then dropped.
boost::asio::awaitable<std::expected<
    std::expected<kelvo_agent_core::protocol::ConsumeEmbedResultResponse, CoreRefusal>,
    kelvo_agent::WaitCut>>
embed_poll_unless_cut(ConsumeContext context, kelvo_support::Uuid job_id);
boost::asio::awaitable<std::optional<kelvo_agent::WaitCut>> sleep_unless_cut(
    const ConsumeContext& context, std::chrono::milliseconds length);
// What ends an embedding whose client has gone; nobody reads it.
EmbedRefusal embed_client_gone();
// What a direct run's wait answers when the daemon drains: the door cannot look it up later.
EmbedRefusal embed_draining(const ConsumeContext& context);

}  // namespace kelvo_agent::consume
