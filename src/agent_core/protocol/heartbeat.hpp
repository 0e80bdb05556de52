#pragma once

// The body of every heartbeat: the node is alive within its session, until when it offers
// itself for work, what it can run and what it offers now. Written only; optional keys are
// left out when they have no value, never written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/attestation_records.hpp"
#include "agent_core/protocol/capacity_offer.hpp"
#include "agent_core/protocol/engine_model.hpp"
#include "agent_core/protocol/mesh.hpp"
#include "agent_core/protocol/platform.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "agent_core/protocol/workload_policy.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct Accelerator {
  AcceleratorVendor vendor = AcceleratorVendor::Other;
  std::string model;
  std::uint64_t memory_bytes = 0;
  std::string runtime;
  std::string driver_version;

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = Accelerator;
    return record<R>("Accelerator", UnknownKeys::Ignore, required("vendor", &R::vendor),
                     required("model", &R::model), required("memoryBytes", &R::memory_bytes),
                     required("runtime", &R::runtime),
                     required("driverVersion", &R::driver_version));
  }
};

struct CapabilityVector {
  OperatingSystem os = OperatingSystem::Linux;
  std::string os_version;
  Architecture architecture = Architecture::X86_64;
  std::uint32_t cpu_logical_cores = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t storage_available_bytes = 0;
  std::vector<Accelerator> accelerators;
  std::vector<RuntimeClass> runtimes;
  std::vector<std::string> certified_runner_digests;
  std::optional<std::uint64_t> storage_budget_bytes;
  std::optional<std::uint64_t> storage_used_bytes;

  friend bool operator==(const CapabilityVector&, const CapabilityVector&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CapabilityVector;
    return record<R>("CapabilityVector", UnknownKeys::Ignore,     //
                     required("os", &R::os),                      //
                     required("osVersion", &R::os_version),       //
                     required("architecture", &R::architecture),  //
                     required("cpuLogicalCores", &R::cpu_logical_cores),
                     required("memoryBytes", &R::memory_bytes),
                     required("storageAvailableBytes", &R::storage_available_bytes),
                     required("accelerators", &R::accelerators),  //
                     required("runtimes", &R::runtimes),          //
                     required("certifiedRunnerDigests", &R::certified_runner_digests),
                     optional("storageBudgetBytes", &R::storage_budget_bytes, WhenNone::Omit),
                     optional("storageUsedBytes", &R::storage_used_bytes, WhenNone::Omit));
  }
};

struct MeshHeartbeat {
  bool enabled = false;
  bool hub_tunnel = false;
  std::vector<MeshCandidate> candidates;
  std::uint64_t relayed_bytes_delta = 0;

  friend bool operator==(const MeshHeartbeat&, const MeshHeartbeat&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MeshHeartbeat;
    return record<R>("MeshHeartbeat", UnknownKeys::Ignore, required("enabled", &R::enabled),
                     required("hubTunnel", &R::hub_tunnel), required("candidates", &R::candidates),
                     required("relayedBytesDelta", &R::relayed_bytes_delta));
  }
};

// `sequence` counts the beats of this session that the hub has accepted; the daemon keeps it.
struct NodeHeartbeat {
  std::string schema_version{kContractTag};
  kelvo_support::Uuid node_id;
  kelvo_support::Uuid session_id;
  std::uint64_t sequence = 0;
  kelvo_support::Timestamp observed_at;
  kelvo_support::Timestamp available_until;
  CapabilityVector capabilities;
  std::string agent_version;
  std::optional<std::vector<std::string>> lan_neighbors;
  std::optional<MeshHeartbeat> mesh;
  std::optional<AttestationAnswer> attestation;
  std::optional<CapacityOffer> offer;
  std::optional<std::vector<std::string>> agent_handles;
  std::optional<std::vector<EngineModel>> engine_models;
  std::optional<std::string> lan_endpoint_id;

  friend bool operator==(const NodeHeartbeat&, const NodeHeartbeat&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = NodeHeartbeat;
    return record<R>("NodeHeartbeat", UnknownKeys::Ignore,             //
                     required("schemaVersion", &R::schema_version),    //
                     required("nodeId", &R::node_id),                  //
                     required("sessionId", &R::session_id),            //
                     required("sequence", &R::sequence),               //
                     required("observedAt", &R::observed_at),          //
                     required("availableUntil", &R::available_until),  //
                     required("capabilities", &R::capabilities),       //
                     required("agentVersion", &R::agent_version),      //
                     optional("lanNeighbors", &R::lan_neighbors, WhenNone::Omit),
                     optional("mesh", &R::mesh, WhenNone::Omit),                //
                     optional("attestation", &R::attestation, WhenNone::Omit),  //
                     optional("offer", &R::offer, WhenNone::Omit),              //
                     optional("agentHandles", &R::agent_handles, WhenNone::Omit),
                     optional("engineModels", &R::engine_models, WhenNone::Omit),
                     optional("lanEndpointId", &R::lan_endpoint_id, WhenNone::Omit));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::Accelerator);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CapabilityVector);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::MeshHeartbeat);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::NodeHeartbeat);
