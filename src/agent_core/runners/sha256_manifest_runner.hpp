#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "agent_core/protocol/inner_results.hpp"
#include "agent_core/runners/runner_error.hpp"

namespace kelvo_agent_core::sha256_manifest_runner {

inline constexpr std::uint64_t MAX_DEVELOPMENT_ARTIFACT_BYTES = 16'777'216;

// The digest text of the input once its size and digest match the grant's.
std::expected<std::string, runner::RunnerError> verify_input_artifact(
    std::span<const std::uint8_t> input, std::string_view expected_digest,
    std::uint64_t expected_size);

std::expected<protocol::Sha256ManifestResult, runner::RunnerError> execute_sha256_manifest(
    std::span<const std::uint8_t> input, std::string_view expected_digest,
    std::uint64_t expected_size);

}  // namespace kelvo_agent_core::sha256_manifest_runner
