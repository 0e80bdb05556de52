#pragma once

// The consumer's check of an opened sealed answer against the count its serving node signed.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "agent/attestation/attestation_pins.hpp"
#include "agent/consume/consume_refusal.hpp"
#include "agent_core/protocol/consume_embeddings.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::consume {

// The attestation pins as the caller read them for one check (the read is file work, which
// the caller keeps off the io threads); a failed read refuses the answer.
using PinsRead = std::expected<attestation_pins::Pins, attestation_pins::PinsError>;

// The job id is the caller's, never the slice's. Every refusal is
// "sealed_answer_integrity_failed".
std::expected<void, CoreRefusal> verify_sealed_answer(
    const PinsRead& pins, const kelvo_support::Uuid& job_id,
    const kelvo_agent_core::protocol::ConsumeLlmStreamResponse& slice, std::string_view opened);

// The same check of opened embedding vectors; the count signs the tokens embedded and a zero.
std::expected<void, CoreRefusal> verify_sealed_vectors(
    const PinsRead& pins, const kelvo_support::Uuid& job_id,
    const kelvo_agent_core::protocol::ConsumeEmbedResultResponse& result,
    std::span<const std::uint8_t> opened);

}  // namespace kelvo_agent::consume
