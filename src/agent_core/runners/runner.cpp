#include "agent_core/runners/runner.hpp"

#include <algorithm>

#include "agent_core/runners/collection_embed_runner.hpp"
#include "agent_core/runners/embed_serve_runner.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "agent_core/runners/llm_generate_runner.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::runner {
namespace {

#include "agent_core/runners/runner_texts.inc"

using Refusal = std::unexpected<RunnerError>;
using protocol::AssignmentGrant;

constexpr std::array<BuiltInRunner, 7> kRunners{{
    {RunnerKind::Sha256Manifest, "kelvo.sha256-manifest", "1.0.1", k_sha256_manifest_manifest,
     k_sha256_manifest_source, k_sha256_manifest_certified_runner,
     k_sha256_manifest_certified_implementation},
    {RunnerKind::WasmBatch, "kelvo.wasm-batch", "1.0.0", k_wasm_batch_manifest, k_wasm_batch_source,
     k_wasm_batch_certified_runner, k_wasm_batch_certified_implementation},
    {RunnerKind::NativeBatch, "kelvo.native-batch", "1.0.0", k_native_batch_manifest,
     k_native_batch_source, k_native_batch_certified_runner,
     k_native_batch_certified_implementation},
    {RunnerKind::LlmGenerate, "kelvo.llm-generate", "1.2.0", k_llm_generate_manifest,
     k_llm_generate_source, k_llm_generate_certified_runner,
     k_llm_generate_certified_implementation},
    {RunnerKind::LlmEngineGenerate, "kelvo.llm-engine-generate", "1.0.0",
     k_llm_engine_generate_manifest, k_llm_engine_generate_source,
     k_llm_engine_generate_certified_runner, k_llm_engine_generate_certified_implementation},
    {RunnerKind::CollectionEmbed, "kelvo.collection-embed", "1.0.0", k_collection_embed_manifest,
     k_collection_embed_source, k_collection_embed_certified_runner,
     k_collection_embed_certified_implementation},
    {RunnerKind::EmbedServe, "kelvo.embed-serve", "1.0.0", k_embed_serve_manifest,
     k_embed_serve_source, k_embed_serve_certified_runner, k_embed_serve_certified_implementation},
}};

const BuiltInRunner& runner_of(RunnerKind kind) {
  return kRunners.at(static_cast<std::size_t>(kind));
}

std::string digest_of(std::span<const unsigned char> bytes) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(bytes));
}

std::string manifest_digest(RunnerKind kind) {
  const auto text = runner_of(kind).manifest;
  return digest_of(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::string source_digest(RunnerKind kind) { return digest_of(runner_of(kind).source); }

bool advertised(const protocol::CapabilityVector& capabilities, RunnerKind kind) {
  return std::ranges::find(capabilities.certified_runner_digests,
                           runner_of(kind).certified_runner_digest) !=
         capabilities.certified_runner_digests.end();
}

bool wasm_binding_present(const AssignmentGrant& grant) {
  return grant.wasm_module_digest || grant.wasm_module_size_bytes;
}

bool native_binding_present(const AssignmentGrant& grant) {
  return grant.native_spec_digest || grant.native_spec_size_bytes;
}

// A bound artifact: a digest in the exact pool form and a size within [1, max].
bool artifact_binding_holds(const std::optional<std::string>& digest,
                            const std::optional<std::uint64_t>& size, std::uint64_t max) {
  return digest && size && kelvo_support::is_sha256_digest_text(*digest) && *size >= 1 &&
         *size <= max;
}

bool network_none(const AssignmentGrant& grant) {
  return grant.policy.network_access == protocol::NetworkAccessClass::None;
}

std::expected<void, RunnerError> check_binding(const AssignmentGrant& grant,
                                               const protocol::CapabilityVector& capabilities,
                                               RunnerKind kind) {
  const bool model_extras = grant.serving_group || grant.llm_engine_model;
  switch (kind) {
    case RunnerKind::Sha256Manifest:
      if (wasm_binding_present(grant)) return Refusal(RunnerError::ModuleBindingInvalid);
      if (model_extras || !network_none(grant)) return Refusal(RunnerError::IncompatiblePolicy);
      return {};
    case RunnerKind::WasmBatch:
      if (!artifact_binding_holds(grant.wasm_module_digest, grant.wasm_module_size_bytes,
                                  kWasmModuleMaxBytes)) {
        return Refusal(RunnerError::ModuleBindingInvalid);
      }
      if (model_extras || !network_none(grant)) return Refusal(RunnerError::IncompatiblePolicy);
      return {};
    case RunnerKind::NativeBatch:
      if (!advertised(capabilities, kind)) return Refusal(RunnerError::NativeConsentWithdrawn);
      if (!artifact_binding_holds(grant.native_spec_digest, grant.native_spec_size_bytes,
                                  kNativeSpecMaxBytes)) {
        return Refusal(RunnerError::NativeSpecBindingInvalid);
      }
      if (wasm_binding_present(grant) || model_extras || !network_none(grant)) {
        return Refusal(RunnerError::IncompatiblePolicy);
      }
      return {};
    case RunnerKind::LlmGenerate:
      if (wasm_binding_present(grant)) return Refusal(RunnerError::ModuleBindingInvalid);
      if (grant.llm_engine_model) return Refusal(RunnerError::LlmBindingInvalid);
      return llm_generate_runner::validate_llm_binding(grant);
    case RunnerKind::LlmEngineGenerate:
      if (!advertised(capabilities, kind)) return Refusal(RunnerError::EngineConsentWithdrawn);
      if (wasm_binding_present(grant)) return Refusal(RunnerError::ModuleBindingInvalid);
      if (native_binding_present(grant)) return Refusal(RunnerError::NativeSpecBindingInvalid);
      return llm_engine_runner::validate_engine_binding(grant);
    case RunnerKind::CollectionEmbed:
      if (!advertised(capabilities, kind)) return Refusal(RunnerError::TeachConsentWithdrawn);
      return collection_embed_runner::validate_collection_binding(grant);
    case RunnerKind::EmbedServe:
      if (!advertised(capabilities, kind)) return Refusal(RunnerError::EmbedServeNotAdvertised);
      if (wasm_binding_present(grant)) return Refusal(RunnerError::ModuleBindingInvalid);
      if (native_binding_present(grant)) return Refusal(RunnerError::NativeSpecBindingInvalid);
      return embed_serve_runner::validate_embed_serve_binding(grant);
  }
  return Refusal(RunnerError::UncertifiedRunner);
}

bool accelerator_fits(const protocol::ResourceRequest& request,
                      const protocol::CapabilityVector& capabilities, RunnerKind kind) {
  if (kind != RunnerKind::NativeBatch) {
    return !request.accelerator_vendor && !request.accelerator_memory_bytes;
  }
  if (!request.accelerator_vendor) return true;
  return std::ranges::any_of(capabilities.accelerators, [&](const protocol::Accelerator& held) {
    return held.vendor == *request.accelerator_vendor &&
           (!request.accelerator_memory_bytes ||
            held.memory_bytes >= *request.accelerator_memory_bytes);
  });
}

}  // namespace

std::span<const BuiltInRunner, 7> built_in_runners() { return kRunners; }

std::string built_in_runner_digest() { return manifest_digest(RunnerKind::Sha256Manifest); }
std::string wasm_batch_runner_digest() { return manifest_digest(RunnerKind::WasmBatch); }
std::string native_batch_runner_digest() { return manifest_digest(RunnerKind::NativeBatch); }
std::string llm_generate_runner_digest() { return manifest_digest(RunnerKind::LlmGenerate); }
std::string llm_engine_generate_runner_digest() {
  return manifest_digest(RunnerKind::LlmEngineGenerate);
}
std::string collection_embed_runner_digest() {
  return manifest_digest(RunnerKind::CollectionEmbed);
}
std::string embed_serve_runner_digest() { return manifest_digest(RunnerKind::EmbedServe); }

bool runs_in_this_build(std::string_view runner_digest) {
  return runner_digest != llm_generate_runner_digest() &&
         runner_digest != collection_embed_runner_digest() &&
         runner_digest != embed_serve_runner_digest();
}
std::string built_in_runner_implementation_digest() {
  return source_digest(RunnerKind::Sha256Manifest);
}
std::string wasm_batch_runner_implementation_digest() {
  return source_digest(RunnerKind::WasmBatch);
}
std::string native_batch_runner_implementation_digest() {
  return source_digest(RunnerKind::NativeBatch);
}
std::string llm_generate_runner_implementation_digest() {
  return source_digest(RunnerKind::LlmGenerate);
}
std::string llm_engine_generate_runner_implementation_digest() {
  return source_digest(RunnerKind::LlmEngineGenerate);
}
std::string collection_embed_runner_implementation_digest() {
  return source_digest(RunnerKind::CollectionEmbed);
}
std::string embed_serve_runner_implementation_digest() {
  return source_digest(RunnerKind::EmbedServe);
}

std::optional<BuiltInRunner> find_certified_runner(std::string_view runner_digest) {
  for (const auto& runner : kRunners) {
    if (runner.certified_runner_digest == runner_digest) return runner;
  }
  return std::nullopt;
}

std::expected<void, RunnerError> validate_grant(const AssignmentGrant& grant,
                                                const kelvo_support::Uuid& node_id,
                                                const protocol::CapabilityVector& capabilities) {
  if (grant.schema_version != protocol::kContractTag) {
    return Refusal(RunnerError::UnsupportedContractVersion);
  }
  if (grant.node_id != node_id) return Refusal(RunnerError::NodeScopeMismatch);
  const auto runner = find_certified_runner(grant.runner_digest);
  if (!runner) return Refusal(RunnerError::UncertifiedRunner);
  // Self-certification runs on every call so that a tampered embedded text is noticed.
  if (manifest_digest(runner->kind) != runner->certified_runner_digest ||
      source_digest(runner->kind) != runner->certified_implementation_digest) {
    return Refusal(RunnerError::UncertifiedRunner);
  }
  if (auto bound = check_binding(grant, capabilities, runner->kind); !bound) return bound;
  // The input digest is held to the exact pool form like every other digest of the grant.
  if (!kelvo_support::is_sha256_digest_text(grant.input_digest)) {
    return Refusal(RunnerError::ArtifactDigestMismatch);
  }
  const auto& resources = grant.policy.resources;
  if (grant.input_size_bytes > MAX_DEVELOPMENT_ARTIFACT_BYTES ||
      grant.input_size_bytes > resources.storage_bytes) {
    return Refusal(RunnerError::ArtifactTooLarge);
  }
  if (grant.policy.runtime != protocol::RuntimeClass::NativeApproved) {
    return Refusal(RunnerError::IncompatiblePolicy);
  }
  if (std::ranges::find(grant.policy.allowed_operating_systems, capabilities.os) ==
          grant.policy.allowed_operating_systems.end() ||
      std::ranges::find(grant.policy.allowed_architectures, capabilities.architecture) ==
          grant.policy.allowed_architectures.end()) {
    return Refusal(RunnerError::IncompatiblePolicy);
  }
  if (resources.cpu_logical_cores > capabilities.cpu_logical_cores ||
      resources.memory_bytes > capabilities.memory_bytes ||
      resources.storage_bytes > capabilities.storage_available_bytes) {
    return Refusal(RunnerError::IncompatiblePolicy);
  }
  if (!accelerator_fits(resources, capabilities, runner->kind)) {
    return Refusal(RunnerError::IncompatiblePolicy);
  }
  return {};
}

std::expected<void, RunnerError> validate_grant_within(
    const AssignmentGrant& grant, const kelvo_support::Uuid& node_id,
    const protocol::CapabilityVector& capabilities, const std::optional<WorkerBoundary>& boundary) {
  if (auto valid = validate_grant(grant, node_id, capabilities); !valid) return valid;
  if (!boundary || !boundary->restricting) return {};
  if (grant.runner_digest != runner_of(RunnerKind::WasmBatch).certified_runner_digest) {
    return Refusal(RunnerError::WorkerTierRefusesRunner);
  }
  if (grant.policy.max_runtime_seconds > boundary->runtime_cap_seconds) {
    return Refusal(RunnerError::WorkerShardExceedsRuntime);
  }
  if (grant.policy.resources.memory_bytes > boundary->memory_cap_bytes) {
    return Refusal(RunnerError::WorkerShardExceedsMemory);
  }
  if (grant.input_size_bytes > boundary->input_cap_bytes) {
    return Refusal(RunnerError::WorkerShardExceedsInput);
  }
  if (grant.wasm_module_size_bytes && *grant.wasm_module_size_bytes > boundary->module_cap_bytes) {
    return Refusal(RunnerError::WorkerShardExceedsModule);
  }
  return {};
}

}  // namespace kelvo_agent_core::runner
