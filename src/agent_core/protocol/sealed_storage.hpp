#pragma once

// Sealed-storage orders of the heartbeat answer. The node reads and checks them as part of the
// answer and carries out none of them; every key is required and no value is checked beyond
// its form.

#include <cstdint>
#include <string>
#include <vector>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct SealedRelease {
  kelvo_support::Uuid file_id;
  std::uint32_t index = 0;
  std::string blake3_hash;

  friend bool operator==(const SealedRelease&, const SealedRelease&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SealedRelease;
    return record<R>("SealedRelease", UnknownKeys::Ignore, required("fileId", &R::file_id),
                     required("index", &R::index), required("blake3Hash", &R::blake3_hash));
  }
};

struct SealedFetch {
  kelvo_support::Uuid file_id;
  std::uint32_t index = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256_digest;
  std::string blake3_hash;
  std::vector<std::string> provider_endpoint_ids;

  friend bool operator==(const SealedFetch&, const SealedFetch&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SealedFetch;
    return record<R>("SealedFetch", UnknownKeys::Ignore, required("fileId", &R::file_id),
                     required("index", &R::index), required("sizeBytes", &R::size_bytes),
                     required("sha256Digest", &R::sha256_digest),
                     required("blake3Hash", &R::blake3_hash),
                     required("providerEndpointIds", &R::provider_endpoint_ids));
  }
};

struct SealedReconstructionSource {
  std::uint32_t index = 0;
  std::uint32_t shard_index = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256_digest;
  std::string blake3_hash;
  std::vector<std::string> provider_endpoint_ids;

  friend bool operator==(const SealedReconstructionSource&,
                         const SealedReconstructionSource&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SealedReconstructionSource;
    return record<R>(
        "SealedReconstructionSource", UnknownKeys::Ignore, required("index", &R::index),
        required("shardIndex", &R::shard_index), required("sizeBytes", &R::size_bytes),
        required("sha256Digest", &R::sha256_digest), required("blake3Hash", &R::blake3_hash),
        required("providerEndpointIds", &R::provider_endpoint_ids));
  }
};

struct SealedReconstruction {
  kelvo_support::Uuid file_id;
  std::uint32_t index = 0;
  std::uint32_t stripe_index = 0;
  std::uint32_t shard_index = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256_digest;
  std::string blake3_hash;
  std::vector<SealedReconstructionSource> sources;

  friend bool operator==(const SealedReconstruction&, const SealedReconstruction&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SealedReconstruction;
    return record<R>("SealedReconstruction", UnknownKeys::Ignore, required("fileId", &R::file_id),
                     required("index", &R::index), required("stripeIndex", &R::stripe_index),
                     required("shardIndex", &R::shard_index), required("k", &R::k),
                     required("n", &R::n), required("sizeBytes", &R::size_bytes),
                     required("sha256Digest", &R::sha256_digest),
                     required("blake3Hash", &R::blake3_hash), required("sources", &R::sources));
  }
};

struct SealedCiphertextUpload {
  kelvo_support::Uuid request_id;
  kelvo_support::Uuid file_id;
  std::uint32_t chunk_index = 0;
  std::uint64_t size_bytes = 0;
  std::string sha256_digest;
  std::string blake3_hash;

  friend bool operator==(const SealedCiphertextUpload&, const SealedCiphertextUpload&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SealedCiphertextUpload;
    return record<R>("SealedCiphertextUpload", UnknownKeys::Ignore,
                     required("requestId", &R::request_id), required("fileId", &R::file_id),
                     required("chunkIndex", &R::chunk_index), required("sizeBytes", &R::size_bytes),
                     required("sha256Digest", &R::sha256_digest),
                     required("blake3Hash", &R::blake3_hash));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SealedRelease);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SealedFetch);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SealedReconstructionSource);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SealedReconstruction);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SealedCiphertextUpload);
