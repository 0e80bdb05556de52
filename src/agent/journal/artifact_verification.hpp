#pragma once

// The node's own check that a downloaded workload artifact is exactly the one the grant binds.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "agent_core/protocol/assignment_grant.hpp"

namespace kelvo_agent::journal {

enum class ArtifactError {
  WasmBindingMissing,
  WasmSizeMismatch,
  WasmDigestMismatch,
  NativeBindingMissing,
  NativeSizeMismatch,
  NativeDigestMismatch,
};

std::string_view message(ArtifactError error);

// Binding present, then length, then "sha256:" + lowercase hex compared byte for byte with the
// grant's text as the hub sent it.
std::expected<void, ArtifactError> verify_wasm_module(
    std::span<const std::uint8_t> module, const kelvo_agent_core::protocol::AssignmentGrant& grant);
std::expected<void, ArtifactError> verify_native_spec(
    std::span<const std::uint8_t> spec, const kelvo_agent_core::protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent::journal
