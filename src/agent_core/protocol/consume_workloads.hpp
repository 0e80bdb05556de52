#pragma once

// Batch work on the pool: module and artifact uploads, workload registration, job groups, their
// status, job outputs and cancellation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/consume_attribution.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct ConsumeModuleUploadRequest {
  std::string schema_version{kContractTag};
  std::string digest;
  std::string data_base64;

  friend bool operator==(const ConsumeModuleUploadRequest&,
                         const ConsumeModuleUploadRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeModuleUploadRequest;
    return record<R>("ConsumeModuleUploadRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("digest", &R::digest),
                     required("dataBase64", &R::data_base64));
  }
};

struct ConsumeArtifactUploadRequest {
  std::string schema_version{kContractTag};
  std::string digest;
  std::string data_classification{"internal"};
  std::string data_base64;

  friend bool operator==(const ConsumeArtifactUploadRequest&,
                         const ConsumeArtifactUploadRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeArtifactUploadRequest;
    return record<R>("ConsumeArtifactUploadRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("digest", &R::digest),
                     required("dataClassification", &R::data_classification),
                     required("dataBase64", &R::data_base64));
  }
};

struct ConsumeUploadReceipt {
  std::string schema_version;
  std::string digest;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ConsumeUploadReceipt&, const ConsumeUploadReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeUploadReceipt;
    return record<R>("ConsumeUploadReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("digest", &R::digest),
                     required("sizeBytes", &R::size_bytes));
  }
};

struct ConsumeWorkloadResources {
  std::uint32_t cpu_logical_cores = 1;
  std::uint64_t memory_bytes = 134'217'728;
  std::uint64_t storage_bytes = 16'777'216;
  std::optional<std::string> accelerator_vendor;
  std::optional<std::uint64_t> accelerator_memory_bytes;

  friend bool operator==(const ConsumeWorkloadResources&,
                         const ConsumeWorkloadResources&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeWorkloadResources;
    return record<R>("ConsumeWorkloadResources", UnknownKeys::Refuse,
                     required("cpuLogicalCores", &R::cpu_logical_cores),
                     required("memoryBytes", &R::memory_bytes),
                     required("storageBytes", &R::storage_bytes),
                     optional("acceleratorVendor", &R::accelerator_vendor, WhenNone::Omit),
                     optional("acceleratorMemoryBytes", &R::accelerator_memory_bytes,
                              WhenNone::Omit));
  }
};

struct ConsumeWorkloadRegisterRequest {
  std::string schema_version{kContractTag};
  std::string name;
  std::string version{"1.0.0"};
  std::string module_digest;
  std::string data_classification{"internal"};
  std::vector<std::string> allowed_operating_systems{"linux", "macos", "windows"};
  std::vector<std::string> allowed_architectures{"x86_64", "aarch64"};
  std::uint32_t max_runtime_seconds = 60;
  std::optional<std::string> runner_class;
  ConsumeWorkloadResources resources;

  friend bool operator==(const ConsumeWorkloadRegisterRequest&,
                         const ConsumeWorkloadRegisterRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeWorkloadRegisterRequest;
    return record<R>("ConsumeWorkloadRegisterRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("name", &R::name),
                     required("version", &R::version), required("moduleDigest", &R::module_digest),
                     required("dataClassification", &R::data_classification),
                     required("allowedOperatingSystems", &R::allowed_operating_systems),
                     required("allowedArchitectures", &R::allowed_architectures),
                     required("maxRuntimeSeconds", &R::max_runtime_seconds),
                     optional("runnerClass", &R::runner_class, WhenNone::Omit),
                     required("resources", &R::resources));
  }
};

struct ConsumeWorkloadRegisterReceipt {
  std::string schema_version;
  kelvo_support::Uuid workload_id;
  std::string name;
  std::string version;
  std::string runner_digest;
  std::string verifier_digest;
  std::string module_digest;
  bool existing = false;
  std::string trust_basis;

  friend bool operator==(const ConsumeWorkloadRegisterReceipt&,
                         const ConsumeWorkloadRegisterReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeWorkloadRegisterReceipt;
    return record<R>("ConsumeWorkloadRegisterReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("workloadId", &R::workload_id), required("name", &R::name),
                     required("version", &R::version), required("runnerDigest", &R::runner_digest),
                     required("verifierDigest", &R::verifier_digest),
                     required("moduleDigest", &R::module_digest),
                     required("existing", &R::existing), required("trustBasis", &R::trust_basis));
  }
};

struct ConsumeJobGroupShard {
  std::string input_digest;
  std::uint64_t input_size_bytes = 0;

  friend bool operator==(const ConsumeJobGroupShard&, const ConsumeJobGroupShard&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeJobGroupShard;
    return record<R>("ConsumeJobGroupShard", UnknownKeys::Refuse,
                     required("inputDigest", &R::input_digest),
                     required("inputSizeBytes", &R::input_size_bytes));
  }
};

struct ConsumeJobGroupCreateRequest {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid workload_id;
  std::string idempotency_key;
  std::uint32_t max_attempts = 3;
  std::int32_t priority = 0;
  std::optional<kelvo_support::Uuid> target_node_id;
  std::vector<ConsumeJobGroupShard> shards;
  std::optional<ConsumeAppAttribution> app_attribution;

  friend bool operator==(const ConsumeJobGroupCreateRequest&,
                         const ConsumeJobGroupCreateRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeJobGroupCreateRequest;
    return record<R>("ConsumeJobGroupCreateRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("workloadId", &R::workload_id),
                     required("idempotencyKey", &R::idempotency_key),
                     required("maxAttempts", &R::max_attempts), required("priority", &R::priority),
                     optional("targetNodeId", &R::target_node_id, WhenNone::Omit),
                     required("shards", &R::shards),
                     optional("appAttribution", &R::app_attribution, WhenNone::Omit));
  }
};

struct ConsumeJobGroupCreateReceipt {
  std::string schema_version;
  kelvo_support::Uuid group_id;
  std::uint32_t shard_count = 0;
  std::vector<kelvo_support::Uuid> job_ids;

  friend bool operator==(const ConsumeJobGroupCreateReceipt&,
                         const ConsumeJobGroupCreateReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeJobGroupCreateReceipt;
    return record<R>("ConsumeJobGroupCreateReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("groupId", &R::group_id), required("shardCount", &R::shard_count),
                     required("jobIds", &R::job_ids));
  }
};

struct ConsumeJobGroupShardStatus {
  std::uint32_t shard_index = 0;
  kelvo_support::Uuid job_id;
  std::string state;
  std::optional<std::string> output_digest;

  friend bool operator==(const ConsumeJobGroupShardStatus&,
                         const ConsumeJobGroupShardStatus&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeJobGroupShardStatus;
    return record<R>("ConsumeJobGroupShardStatus", UnknownKeys::Ignore,
                     required("shardIndex", &R::shard_index), required("jobId", &R::job_id),
                     required("state", &R::state),
                     optional("outputDigest", &R::output_digest, WhenNone::Omit));
  }
};

struct ConsumeJobGroupStatusResponse {
  std::string schema_version;
  kelvo_support::Uuid group_id;
  kelvo_support::Uuid workload_id;
  std::uint32_t shard_count = 0;
  std::uint32_t max_attempts = 0;
  std::int32_t priority = 0;
  std::string phase;
  std::uint32_t accepted_shards = 0;
  std::uint32_t terminal_shards = 0;
  std::uint32_t submitted_shards = 0;
  std::optional<kelvo_support::Uuid> target_node_id;
  std::vector<ConsumeJobGroupShardStatus> shards;

  friend bool operator==(const ConsumeJobGroupStatusResponse&,
                         const ConsumeJobGroupStatusResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeJobGroupStatusResponse;
    return record<R>(
        "ConsumeJobGroupStatusResponse", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("groupId", &R::group_id),
        required("workloadId", &R::workload_id), required("shardCount", &R::shard_count),
        required("maxAttempts", &R::max_attempts), required("priority", &R::priority),
        required("phase", &R::phase), required("acceptedShards", &R::accepted_shards),
        required("terminalShards", &R::terminal_shards),
        required("submittedShards", &R::submitted_shards),
        optional("targetNodeId", &R::target_node_id, WhenNone::Omit),
        required("shards", &R::shards));
  }
};

struct ConsumeJobOutputResponse {
  std::string schema_version;
  kelvo_support::Uuid job_id;
  std::string digest;
  std::uint64_t size_bytes = 0;
  std::string output_base64;

  friend bool operator==(const ConsumeJobOutputResponse&,
                         const ConsumeJobOutputResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeJobOutputResponse;
    return record<R>("ConsumeJobOutputResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("jobId", &R::job_id),
                     required("digest", &R::digest), required("sizeBytes", &R::size_bytes),
                     required("outputBase64", &R::output_base64));
  }
};

struct ConsumeCancelReceipt {
  std::string schema_version;
  std::string status;
  std::optional<std::uint32_t> cancelled_shards;

  friend bool operator==(const ConsumeCancelReceipt&, const ConsumeCancelReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeCancelReceipt;
    return record<R>("ConsumeCancelReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     optional("cancelledShards", &R::cancelled_shards, WhenNone::Omit));
  }
};

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeModuleUploadRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeArtifactUploadRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeUploadReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeWorkloadResources);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeWorkloadRegisterRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeWorkloadRegisterReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeJobGroupShard);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeJobGroupCreateRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeJobGroupCreateReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeJobGroupShardStatus);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeJobGroupStatusResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeJobOutputResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeCancelReceipt);
