#pragma once

// The hub's grant of one assignment to this node: the fence under which the node holds it, the
// certified runner, the input, the workload policy and the artifacts the runner needs. Which
// bindings go together is grant validation's rule; the reader checks forms only.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_core/protocol/engine_model.hpp"
#include "agent_core/protocol/placement_hints.hpp"
#include "agent_core/protocol/serving_group.hpp"
#include "agent_core/protocol/workload_policy.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct AssignmentGrant {
  std::string schema_version;
  kelvo_support::Uuid assignment_id;  // fencing field
  kelvo_support::Uuid job_id;
  kelvo_support::Uuid node_id;
  kelvo_support::Uuid workload_id;
  kelvo_support::Uuid fence_token;  // fencing field
  std::uint64_t fence_epoch = 0;    // fencing field; 0 is refused by the state machine
  kelvo_support::Timestamp lease_expires_at;
  std::string runner_digest;
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;
  WorkloadPolicy policy;
  std::optional<std::string> wasm_module_digest;
  std::optional<std::uint64_t> wasm_module_size_bytes;
  std::optional<std::string> native_spec_digest;
  std::optional<std::uint64_t> native_spec_size_bytes;
  std::optional<LanBlobHint> lan_blob_hint;
  std::optional<std::string> llm_model_digest;
  std::optional<std::uint64_t> llm_model_size_bytes;
  std::optional<LanBlobHint> llm_model_lan_blob_hint;
  std::optional<ServingGroupContext> serving_group;
  std::optional<LlmPlacementHint> llm_placement_hint;
  std::optional<std::string> llm_model_kind;
  std::optional<EngineModelReference> llm_engine_model;

  friend bool operator==(const AssignmentGrant&, const AssignmentGrant&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AssignmentGrant;
    constexpr auto omit = WhenNone::Omit;
    return record<R>(
        "AssignmentGrant", UnknownKeys::Ignore, required("schemaVersion", &R::schema_version),
        required("assignmentId", &R::assignment_id), required("jobId", &R::job_id),
        required("nodeId", &R::node_id), required("workloadId", &R::workload_id),
        required("fenceToken", &R::fence_token), required("fenceEpoch", &R::fence_epoch),
        required("leaseExpiresAt", &R::lease_expires_at),
        required("runnerDigest", &R::runner_digest), required("inputDigest", &R::input_digest),
        required("inputSizeBytes", &R::input_size_bytes), required("policy", &R::policy),
        optional("wasmModuleDigest", &R::wasm_module_digest, omit),
        optional("wasmModuleSizeBytes", &R::wasm_module_size_bytes, omit),
        optional("nativeSpecDigest", &R::native_spec_digest, omit),
        optional("nativeSpecSizeBytes", &R::native_spec_size_bytes, omit),
        optional("lanBlobHint", &R::lan_blob_hint, omit),
        optional("llmModelDigest", &R::llm_model_digest, omit),
        optional("llmModelSizeBytes", &R::llm_model_size_bytes, omit),
        optional("llmModelLanBlobHint", &R::llm_model_lan_blob_hint, omit),
        optional("servingGroup", &R::serving_group, omit),
        optional("llmPlacementHint", &R::llm_placement_hint, omit),
        optional("llmModelKind", &R::llm_model_kind, omit),
        optional("llmEngineModel", &R::llm_engine_model, omit));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AssignmentGrant);
