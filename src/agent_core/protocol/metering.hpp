#pragma once

// What a piece of work cost, made once when its result is journalled and carried unchanged into
// every submission attempt.

#include <cstdint>

#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {

struct CandidateMetering {
  std::uint64_t runtime_milliseconds = 0;
  std::uint64_t cpu_milliseconds = 0;
  std::uint64_t accelerator_milliseconds = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_uploaded = 0;

  friend bool operator==(const CandidateMetering&, const CandidateMetering&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CandidateMetering;
    return record<R>("CandidateMetering", UnknownKeys::Refuse,
                     required("runtimeMilliseconds", &R::runtime_milliseconds),
                     required("cpuMilliseconds", &R::cpu_milliseconds),
                     required("acceleratorMilliseconds", &R::accelerator_milliseconds),
                     required("bytesDownloaded", &R::bytes_downloaded),
                     required("bytesUploaded", &R::bytes_uploaded));
  }
};

// The same keys as CandidateMetering, as a type of its own for the native route.
struct NativeCandidateMetering {
  std::uint64_t runtime_milliseconds = 0;
  std::uint64_t cpu_milliseconds = 0;
  std::uint64_t accelerator_milliseconds = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_uploaded = 0;

  friend bool operator==(const NativeCandidateMetering&, const NativeCandidateMetering&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = NativeCandidateMetering;
    return record<R>("NativeCandidateMetering", UnknownKeys::Refuse,
                     required("runtimeMilliseconds", &R::runtime_milliseconds),
                     required("cpuMilliseconds", &R::cpu_milliseconds),
                     required("acceleratorMilliseconds", &R::accelerator_milliseconds),
                     required("bytesDownloaded", &R::bytes_downloaded),
                     required("bytesUploaded", &R::bytes_uploaded));
  }
};

struct WasmCandidateMetering {
  std::uint64_t runtime_milliseconds = 0;
  std::uint64_t cpu_milliseconds = 0;
  std::uint64_t accelerator_milliseconds = 0;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t fuel_consumed = 0;

  friend bool operator==(const WasmCandidateMetering&, const WasmCandidateMetering&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = WasmCandidateMetering;
    return record<R>("WasmCandidateMetering", UnknownKeys::Refuse,
                     required("runtimeMilliseconds", &R::runtime_milliseconds),
                     required("cpuMilliseconds", &R::cpu_milliseconds),
                     required("acceleratorMilliseconds", &R::accelerator_milliseconds),
                     required("bytesDownloaded", &R::bytes_downloaded),
                     required("bytesUploaded", &R::bytes_uploaded),
                     required("fuelConsumed", &R::fuel_consumed));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CandidateMetering);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::NativeCandidateMetering);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::WasmCandidateMetering);
