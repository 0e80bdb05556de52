#pragma once

// The catalogue of the seven certified built-in runners and the validation every grant passes
// before the node stores, downloads or runs anything for it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/heartbeat.hpp"
#include "agent_core/runners/runner_error.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::runner {

inline constexpr std::uint64_t MAX_DEVELOPMENT_ARTIFACT_BYTES = 16'777'216;
inline constexpr std::uint64_t kWasmModuleMaxBytes = 16'777'216;
inline constexpr std::uint64_t kNativeSpecMaxBytes = 65'536;

enum class RunnerKind {
  Sha256Manifest,
  WasmBatch,
  NativeBatch,
  LlmGenerate,
  LlmEngineGenerate,
  CollectionEmbed,
  EmbedServe,
};

// One certified runner as the build carries it.
struct BuiltInRunner {
  RunnerKind kind;
  std::string_view runner_id;
  std::string_view version;
  std::string_view manifest;
  std::span<const unsigned char> source;
  std::string_view certified_runner_digest;
  std::string_view certified_implementation_digest;
};

// In lookup order.
std::span<const BuiltInRunner, 7> built_in_runners();

// The caps of a restricting worker tier; they apply only when `restricting` is set.
struct WorkerBoundary {
  std::uint64_t runtime_cap_seconds = 0;
  std::uint64_t memory_cap_bytes = 0;
  std::uint64_t input_cap_bytes = 0;
  std::uint64_t module_cap_bytes = 0;
  bool restricting = false;
};

// Digests computed from the embedded texts on every call.
std::string built_in_runner_digest();
std::string wasm_batch_runner_digest();
std::string native_batch_runner_digest();
std::string llm_generate_runner_digest();
std::string llm_engine_generate_runner_digest();
std::string collection_embed_runner_digest();
std::string embed_serve_runner_digest();
std::string built_in_runner_implementation_digest();
std::string wasm_batch_runner_implementation_digest();
std::string native_batch_runner_implementation_digest();
std::string llm_generate_runner_implementation_digest();
std::string llm_engine_generate_runner_implementation_digest();
std::string collection_embed_runner_implementation_digest();
std::string embed_serve_runner_implementation_digest();

// Whether this build does the work of the runner with that certified digest. The pool-model,
// collection-embedding and served-embedding runners need the LAN plane, which this build does
// not carry: their grants are handed back, so no node may advertise them.
bool runs_in_this_build(std::string_view runner_digest);

// The runner whose certified digest is exactly `runner_digest`, if any.
std::optional<BuiltInRunner> find_certified_runner(std::string_view runner_digest);

std::expected<void, RunnerError> validate_grant(const protocol::AssignmentGrant& grant,
                                                const kelvo_support::Uuid& node_id,
                                                const protocol::CapabilityVector& capabilities);

std::expected<void, RunnerError> validate_grant_within(
    const protocol::AssignmentGrant& grant, const kelvo_support::Uuid& node_id,
    const protocol::CapabilityVector& capabilities, const std::optional<WorkerBoundary>& boundary);

}  // namespace kelvo_agent_core::runner
