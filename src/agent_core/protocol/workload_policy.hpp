#pragma once

// What a granted workload may touch and what it needs of the machine. The readers apply no
// bounds of their own; grant validation and the work path hold the values against the node.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent_core/protocol/actor_records.hpp"
#include "agent_core/protocol/platform.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

enum class DataClassification { Public, Internal, Confidential, Restricted };
constexpr auto json_words(DataClassification) {
  using W = json::Word<DataClassification>;
  return std::array{W{"public", DataClassification::Public},
                    W{"internal", DataClassification::Internal},
                    W{"confidential", DataClassification::Confidential},
                    W{"restricted", DataClassification::Restricted}};
}

enum class RuntimeClass { Oci, Microvm, NativeApproved };
constexpr auto json_words(RuntimeClass) {
  using W = json::Word<RuntimeClass>;
  return std::array{W{"oci", RuntimeClass::Oci}, W{"microvm", RuntimeClass::Microvm},
                    W{"native-approved", RuntimeClass::NativeApproved}};
}

enum class NetworkAccessClass { None, LoopbackPreview };
constexpr auto json_words(NetworkAccessClass) {
  using W = json::Word<NetworkAccessClass>;
  return std::array{W{"none", NetworkAccessClass::None},
                    W{"loopback-preview", NetworkAccessClass::LoopbackPreview}};
}

struct ResourceRequest {
  std::uint32_t cpu_logical_cores = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t storage_bytes = 0;
  std::optional<AcceleratorVendor> accelerator_vendor;  // none: no accelerator needed
  std::optional<std::uint64_t> accelerator_memory_bytes;

  friend bool operator==(const ResourceRequest&, const ResourceRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ResourceRequest;
    return record<R>(
        "ResourceRequest", UnknownKeys::Refuse, required("cpuLogicalCores", &R::cpu_logical_cores),
        required("memoryBytes", &R::memory_bytes), required("storageBytes", &R::storage_bytes),
        optional("acceleratorVendor", &R::accelerator_vendor, WhenNone::Null),
        optional("acceleratorMemoryBytes", &R::accelerator_memory_bytes, WhenNone::Null));
  }
};

struct WorkloadPolicy {
  DataClassification data_classification = DataClassification::Public;
  std::vector<OperatingSystem> allowed_operating_systems;
  std::vector<Architecture> allowed_architectures;
  RuntimeClass runtime = RuntimeClass::Oci;
  NetworkAccessClass network_access = NetworkAccessClass::None;
  DeniedAccess secret_access = DeniedAccess::None;
  DeniedAccess host_filesystem_access = DeniedAccess::None;
  std::uint64_t max_runtime_seconds = 0;
  ResourceRequest resources;

  friend bool operator==(const WorkloadPolicy&, const WorkloadPolicy&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = WorkloadPolicy;
    return record<R>("WorkloadPolicy", UnknownKeys::Refuse,
                     required("dataClassification", &R::data_classification),
                     required("allowedOperatingSystems", &R::allowed_operating_systems),
                     required("allowedArchitectures", &R::allowed_architectures),
                     required("runtime", &R::runtime),
                     required("networkAccess", &R::network_access),
                     required("secretAccess", &R::secret_access),
                     required("hostFilesystemAccess", &R::host_filesystem_access),
                     required("maxRuntimeSeconds", &R::max_runtime_seconds),
                     required("resources", &R::resources));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ResourceRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::WorkloadPolicy);
