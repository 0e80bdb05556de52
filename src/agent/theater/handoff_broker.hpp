#pragma once

// What the owner's control verbs and the gateways see of the hand-off broker. The broker keeps
// one hand-off at a time under its own lock; callers share it by handle and never copy it.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "agent/theater/handoff_messages.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::theater_handoff {

inline constexpr std::string_view kStatusTag = "kelvo.theater-handoff-status/1";
inline constexpr std::string_view kApproveTag = "kelvo.theater-handoff-approve/1";

// "idle", "review-required", "uploading", "ticket-ready" or "lease-active".
struct OperationStatus {
  std::string status = "idle";
  std::optional<kelvo_support::Uuid> request_id;
  std::optional<std::uint64_t> next_offset;
  std::optional<std::uint64_t> total_bytes;

  friend bool operator==(const OperationStatus&, const OperationStatus&) = default;
};

// Absent fields are left out, never written as null.
boost::json::object write_status(const OperationStatus& status);

// The owner's approval; the card digest is compared byte for byte with the pending card's.
struct ApproveRequest {
  std::string schema_version{kApproveTag};
  std::string card_sha256;
  kelvo_support::Uuid request_id;
  bool acknowledged = false;
};

// Refusals are the answer codes themselves, passed on unchanged by the verbs.
template <class T>
using Answer = std::expected<T, std::string>;

class TheaterHandoffBroker {
 public:
  virtual ~TheaterHandoffBroker() = default;

  // No app token: the owner's view.
  virtual Answer<OperationStatus> status(const std::optional<kelvo_support::Uuid>& app_token) = 0;
  // The pending review card, as written for answers.
  virtual Answer<boost::json::object> owner_review(const kelvo_support::Uuid& request_id) = 0;
  virtual Answer<OperationStatus> approve(const ApproveRequest& request,
                                          const kelvo_support::Uuid& app_token) = 0;
  virtual Answer<void> revoke(const std::optional<kelvo_support::Uuid>& app_token,
                              const kelvo_support::Uuid& request_id) = 0;

  // The app's half, reached through the app gateway's hand-off routes; the review card and the
  // finish receipt come written for answers.
  virtual Answer<boost::json::object> prepare(const kelvo_support::Uuid& app_token,
                                              const PrepareRequest& request) = 0;
  virtual Answer<UploadProgress> upload(const kelvo_support::Uuid& app_token,
                                        const kelvo_support::Uuid& request_id,
                                        std::uint64_t offset,
                                        std::span<const std::uint8_t> bytes) = 0;
  virtual Answer<boost::json::object> finish(const kelvo_support::Uuid& app_token,
                                             const FinishRequest& request) = 0;
  // After a finish whose note could not be queued, so an undelivered ticket stops working.
  virtual Answer<void> invalidate_queued_note(const kelvo_support::Uuid& app_token,
                                              const kelvo_support::Uuid& request_id) = 0;

  // The viewer's half, reached through the viewer gateway.
  virtual Answer<RedeemReceipt> redeem(std::string_view origin, const RedeemRequest& request) = 0;
  virtual Answer<LeaseChunk> read(const ReadLeaseRequest& request) = 0;
};

}  // namespace kelvo_agent::theater_handoff
