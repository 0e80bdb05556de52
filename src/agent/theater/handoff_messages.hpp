#pragma once

// The records that cross between the app, the broker and the viewer gateway: the readers of
// what callers send and the writers of what the broker answers.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/theater/handoff_records.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::theater_handoff {

inline constexpr std::string_view kPrepareTag = "kelvo.theater-handoff-prepare/1";
inline constexpr std::string_view kReviewTag = "kelvo.theater-handoff-review/1";
inline constexpr std::string_view kUploadTag = "kelvo.theater-handoff-upload/1";
inline constexpr std::string_view kFinishTag = "kelvo.theater-handoff-finish/1";
inline constexpr std::string_view kFinishResponseTag = "kelvo.theater-handoff-finish-response/1";
inline constexpr std::string_view kNoteTag = "kelvo.theater-handoff-note/1";
inline constexpr std::string_view kRedeemTag = "kelvo.theater-handoff-redeem/1";
inline constexpr std::string_view kRedeemResponseTag = "kelvo.theater-handoff-redeem-response/1";
inline constexpr std::string_view kReadTag = "kelvo.theater-handoff-read/1";
inline constexpr std::uint64_t kMaxChunkBytes = 65'536;

struct PrepareRequest {
  std::string schema_version;
  std::string file_sha256;
  std::uint64_t size_bytes = 0;
  std::string mime;
  kelvo_support::Uuid destination_device_id;
  std::string destination_label;
  kelvo_support::Uuid thread_id;
  SourceClock source_clock;
};

struct FinishRequest {
  std::string schema_version;
  kelvo_support::Uuid request_id;
  std::string file_sha256;
  std::uint64_t size_bytes = 0;
  std::string mime;
  SourceClock source_clock;
};

struct RedeemRequest {
  std::string schema_version;
  kelvo_support::Uuid request_id;
  std::string ticket;
};

struct UploadProgress {
  kelvo_support::Uuid request_id;
  std::uint64_t next_offset = 0;
  std::uint64_t total_bytes = 0;
};

struct RedeemReceipt {
  std::string schema_version{kRedeemResponseTag};
  std::string lease;
  std::string media_url;
  std::string mime;
  SourceClock source_clock;
  std::string status = "redeemed";
  kelvo_support::Uuid request_id;
  std::uint64_t size_bytes = 0;
  std::uint64_t lease_ttl_seconds = kLeaseTtlSeconds;
};

struct ReadLeaseRequest {
  std::string schema_version{kReadTag};
  std::string lease;
  kelvo_support::Uuid request_id;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 0;
};

struct LeaseChunk {
  std::vector<std::uint8_t> bytes;
  std::string mime;
  std::uint64_t total_bytes = 0;
};

// Closed records: an unknown, missing or repeated key is refused, as is a value out of its
// width. The error text says what failed; callers answer with their own code.
std::expected<PrepareRequest, std::string> read_prepare(const boost::json::object& body);
std::expected<FinishRequest, std::string> read_finish(const boost::json::object& body);
std::expected<RedeemRequest, std::string> read_redeem(std::string_view text);

boost::json::object write_source_clock(const SourceClock& clock);
boost::json::object write_upload(const UploadProgress& progress);

}  // namespace kelvo_agent::theater_handoff
