#pragma once

// The consumer's check of an opened sealed answer against the count its serving node signed.

#include <expected>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "agent/consume/consume_refusal.hpp"
#include "agent_core/protocol/consume_embeddings.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::consume {

// `state_dir` holds the attestation pins. The job id is the caller's, never the slice's. Writes
// nothing; every refusal is "sealed_answer_integrity_failed".
std::expected<void, CoreRefusal> verify_sealed_answer(
    const std::filesystem::path& state_dir, const kelvo_support::Uuid& job_id,
    const kelvo_agent_core::protocol::ConsumeLlmStreamResponse& slice, std::string_view opened);

// The same check of opened embedding vectors; the count signs the tokens embedded and a zero.
std::expected<void, CoreRefusal> verify_sealed_vectors(
    const std::filesystem::path& state_dir, const kelvo_support::Uuid& job_id,
    const kelvo_agent_core::protocol::ConsumeEmbedResultResponse& result,
    std::span<const std::uint8_t> opened);

}  // namespace kelvo_agent::consume
