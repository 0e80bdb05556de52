#pragma once

// One entry of a collection shard file's chunk table: where a chunk lay in its source and where
// its text lies in the file. The entry's place in the table is the place of its vector.

#include <cstdint>
#include <string>

#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {

struct ShardChunkEntry {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string sha256;
  // Counted from the first byte of the file's text region.
  std::uint64_t text_offset = 0;
  std::uint64_t text_length = 0;

  friend bool operator==(const ShardChunkEntry&, const ShardChunkEntry&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ShardChunkEntry;
    return record<R>("ShardChunkEntry", UnknownKeys::Refuse, required("index", &R::index),
                     required("offset", &R::offset), required("length", &R::length),
                     required("sha256", &R::sha256), required("textOffset", &R::text_offset),
                     required("textLength", &R::text_length));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ShardChunkEntry);
