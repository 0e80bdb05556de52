#pragma once

// Sealing a request to the live serving nodes whose serving keys this node has verified against
// their pinned attestation keys, so that only those nodes can read it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_prepared.hpp"
#include "agent/consume/consume_workloads.hpp"
#include "support/secret.hpp"

namespace kelvo_agent::consume {

// Only nodes that certify `runner_digest` qualify. A pinned node must be among the accepted
// recipients (its id or a prefix of it) but does not narrow them. The envelope's JSON may be at
// most `size_limit` bytes. The plaintext must outlive the call.
Core<PreparedSeal> seal_to_recipients(ConsumeContext context, std::string runner_digest,
                                      std::span<const std::uint8_t> plaintext,
                                      std::optional<std::string> pinned_node,
                                      std::uint64_t size_limit);

// The same for a request's serialized plaintext, released (and so wiped) when the call ends;
// one that could not be written is "sealed_envelope_failed".
Core<PreparedSeal> seal_request(ConsumeContext context, std::string runner_digest,
                                std::expected<kelvo_support::SecretText, CoreRefusal> plaintext,
                                std::optional<std::string> pinned_node, std::uint64_t size_limit);

}  // namespace kelvo_agent::consume
