#pragma once

// Hints that ride beside a grant's bindings: where on the local network a blob can be fetched,
// and an advisory placement of a served model's layers. The readers check shape only; the value
// rules belong to grant validation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

inline constexpr std::string_view LLM_PLACEMENT_HINT_VERSION = "kelvo.llm-placement-hint/1";
inline constexpr std::string_view LLM_PLACEMENT_HINT_BASIS = "planner-heuristic-advisory";
inline constexpr std::uint32_t LLM_PLACEMENT_HINT_MAX_THREADS = 4096;

struct LanBlobHint {
  std::string blake3_hash;
  std::vector<std::string> provider_endpoint_ids;

  friend bool operator==(const LanBlobHint&, const LanBlobHint&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LanBlobHint;
    return record<R>("LanBlobHint", UnknownKeys::Refuse, required("blake3Hash", &R::blake3_hash),
                     required("providerEndpointIds", &R::provider_endpoint_ids));
  }
};

struct LlmPlacementHint {
  std::string schema_version;
  std::uint32_t cpu_moe_layers = 0;
  std::optional<std::uint32_t> gpu_layers;
  std::uint32_t threads = 0;
  std::uint64_t host_resident_bytes = 0;
  std::uint64_t accelerator_resident_bytes = 0;
  std::string basis;

  friend bool operator==(const LlmPlacementHint&, const LlmPlacementHint&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = LlmPlacementHint;
    return record<R>(
        "LlmPlacementHint", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("cpuMoeLayers", &R::cpu_moe_layers),
        optional("gpuLayers", &R::gpu_layers, WhenNone::Null), required("threads", &R::threads),
        required("hostResidentBytes", &R::host_resident_bytes),
        required("acceleratorResidentBytes", &R::accelerator_resident_bytes),
        required("basis", &R::basis));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::LanBlobHint);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::LlmPlacementHint);
