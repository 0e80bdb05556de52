#pragma once

// What the node offers the hub at the moment of a heartbeat. Written only; the offer carries a
// tag of its own instead of the contract tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

inline constexpr std::string_view kCapacityOfferTag = "kelvo.capacity-offer/1";

// In the category records, none means the amount could not be sensed; it is written as null.
struct GpuOffer {
  std::optional<std::uint32_t> idle;
  std::optional<std::uint64_t> free_vram_bytes;

  friend bool operator==(const GpuOffer&, const GpuOffer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = GpuOffer;
    return record<R>("GpuOffer", UnknownKeys::Ignore, optional("idle", &R::idle, WhenNone::Null),
                     optional("freeVramBytes", &R::free_vram_bytes, WhenNone::Null));
  }
};

struct CpuOffer {
  std::optional<std::uint32_t> idle_cores;

  friend bool operator==(const CpuOffer&, const CpuOffer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<CpuOffer>("CpuOffer", UnknownKeys::Ignore,
                            optional("idleCores", &CpuOffer::idle_cores, WhenNone::Null));
  }
};

struct RamOffer {
  std::optional<std::uint64_t> free_bytes;

  friend bool operator==(const RamOffer&, const RamOffer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<RamOffer>("RamOffer", UnknownKeys::Ignore,
                            optional("freeBytes", &RamOffer::free_bytes, WhenNone::Null));
  }
};

struct StoreOffer {
  std::optional<std::uint64_t> free_sealed_bytes;

  friend bool operator==(const StoreOffer&, const StoreOffer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<StoreOffer>(
        "StoreOffer", UnknownKeys::Ignore,
        optional("freeSealedBytes", &StoreOffer::free_sealed_bytes, WhenNone::Null));
  }
};

struct OfferCategories {
  GpuOffer gpu;
  CpuOffer cpu;
  RamOffer ram;
  StoreOffer store;

  friend bool operator==(const OfferCategories&, const OfferCategories&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = OfferCategories;
    return record<R>("OfferCategories", UnknownKeys::Ignore, required("gpu", &R::gpu),
                     required("cpu", &R::cpu), required("ram", &R::ram),
                     required("store", &R::store));
  }
};

// The assignment in hand; `kind` is "wasm-batch", "serving" or "native".
struct OfferLease {
  std::string kind;
  kelvo_support::Uuid assignment_id;

  friend bool operator==(const OfferLease&, const OfferLease&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = OfferLease;
    return record<R>("OfferLease", UnknownKeys::Ignore, required("kind", &R::kind),
                     required("assignmentId", &R::assignment_id));
  }
};

struct CapacityOffer {
  std::string schema_version{kCapacityOfferTag};
  std::string sensed_at;  // RFC 3339 text, formatted by the daemon; empty when it could not be
  bool eligible = false;
  OfferCategories categories;
  std::vector<OfferLease> leases;  // written as [] when nothing is in hand

  friend bool operator==(const CapacityOffer&, const CapacityOffer&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CapacityOffer;
    return record<R>("CapacityOffer", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("sensedAt", &R::sensed_at), required("eligible", &R::eligible),
                     required("categories", &R::categories), required("leases", &R::leases));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::GpuOffer);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CpuOffer);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::RamOffer);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::StoreOffer);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::OfferCategories);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::OfferLease);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CapacityOffer);
