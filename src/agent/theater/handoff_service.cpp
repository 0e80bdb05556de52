#include "agent/theater/handoff_service.hpp"

#include <unistd.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "agent/theater/handoff_storage.hpp"
#include "agent_core/app_tokens/app_tokens.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/hex.hpp"
#include "support/writer_lock.hpp"
#include "theater_policy/file_store.hpp"
#include "theater_policy/policy_record.hpp"

namespace kelvo_agent::theater_handoff {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace policy = kelvo_theater_policy;
using kelvo_support::UniqueFd;
using kelvo_support::Uuid;

constexpr std::string_view kGatewayLabel = "Theater media gateway";

std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string map_policy_error(const policy::PolicyError& error) {
  if (error.code == "theater_policy_card_stale" || error.code == "theater_policy_stale") {
    return "theater_handoff_policy_stale";
  }
  return "theater_handoff_unavailable";
}

struct Metadata {
  std::string file_sha256;
  std::string mime;
  SourceClock source_clock;
  std::string destination_label;
  Uuid request_id;
  Uuid app_token_id;
  std::uint64_t size_bytes = 0;
  Uuid destination_device_id;
  Uuid thread_id;
};

struct ReviewState {
  Metadata metadata;
  policy::PolicyVersion version;
  policy::PolicyInput proposed;
  std::string policy_card_sha256;
  std::string card_sha256;
  bj::object card;
  std::uint64_t deadline = 0;
};

enum class Phase { Uploading, TicketReady, LeaseActive };

// Past approval: the media file exists from here to the end of the hand-off.
struct TransferState {
  Phase phase = Phase::Uploading;
  Metadata metadata;
  policy::PolicyVersion version;
  fs::path media_path;
  std::unique_ptr<kelvo_support::crypto::Sha256> running;
  std::uint64_t received = 0;
  // Of the ticket while ticket-ready, of the lease once redeemed.
  std::string secret_digest;
  std::uint64_t deadline = 0;
  UniqueFd media;
};

using Active = std::variant<std::monostate, std::unique_ptr<ReviewState>, TransferState>;

bj::object write_policy_version(const policy::PolicyVersion& version) {
  return bj::object{{"revision", version.revision}, {"fileSha256", version.file_sha256}};
}

bj::object write_capability(const policy::CapabilityAvailability& capability) {
  return bj::object{{"available", capability.available}, {"code", capability.code}};
}

bj::object write_preview(const policy::PolicyPreview& preview) {
  const auto& effective = preview.effective;
  return bj::object{{"version", write_policy_version(preview.version)},
                    {"configured", policy::policy_value(preview.configured)},
                    {"effective", bj::object{{"media", write_capability(effective.media)},
                                             {"microphone", write_capability(effective.microphone)},
                                             {"rooms", write_capability(effective.rooms)},
                                             {"budget", write_capability(effective.budget)},
                                             {"generators", write_capability(effective.generators)},
                                             {"live", write_capability(effective.live)}}},
                    {"card", bj::object{{"schemaVersion", preview.card.schema_version},
                                        {"rendered", preview.card.rendered},
                                        {"sha256", preview.card.sha256}}}};
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote <= 0) {
      if (wrote < 0 && errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

class HandoffBroker final : public TheaterHandoffBroker {
 public:
  HandoffBroker(BrokerOptions options, UniqueFd lock_file)
      : storage_(std::move(options.storage_directory)),
        store_(std::move(options.policy_directory)),
        origin_(std::move(options.gateway_origin)),
        gate_(std::move(options.gate)),
        clock_(std::move(options.clock)),
        lock_file_(std::move(lock_file)) {}

  ~HandoffBroker() override {
    if (!failed_) retire();
  }

  Answer<OperationStatus> status(const std::optional<Uuid>& app_token) override {
    return guarded<OperationStatus>([&](std::uint64_t now) -> Answer<OperationStatus> {
      expire(now);
      if (std::holds_alternative<std::monostate>(state_)) return OperationStatus{};
      const auto& metadata = *current_metadata();
      if (app_token && *app_token != metadata.app_token_id)
        return refuse("theater_handoff_wrong_app");
      if (std::holds_alternative<std::unique_ptr<ReviewState>>(state_)) {
        if (gate_refuses(metadata)) {
          retire();
          return refuse("theater_handoff_permission_revoked");
        }
      } else if (auto checked = recheck(); !checked) {
        retire();
        return std::unexpected(std::move(checked.error()));
      }
      return status_view();
    });
  }

  Answer<bj::object> owner_review(const Uuid& request_id) override {
    return guarded<bj::object>([&](std::uint64_t now) -> Answer<bj::object> {
      if (expire(now)) return refuse("theater_handoff_expired");
      auto* review = std::get_if<std::unique_ptr<ReviewState>>(&state_);
      if (review == nullptr || (*review)->metadata.request_id != request_id) {
        return refuse("theater_handoff_stale");
      }
      if (gate_refuses((*review)->metadata)) {
        retire();
        return refuse("theater_handoff_permission_revoked");
      }
      return (*review)->card;
    });
  }

  Answer<OperationStatus> approve(const ApproveRequest& request, const Uuid& app_token) override {
    if (request.schema_version != kApproveTag) return refuse("theater_handoff_invalid_request");
    return guarded<OperationStatus>([&](std::uint64_t now) -> Answer<OperationStatus> {
      if (expire(now)) return refuse("theater_handoff_expired");
      auto* slot = std::get_if<std::unique_ptr<ReviewState>>(&state_);
      if (slot == nullptr || (*slot)->metadata.request_id != request.request_id) {
        return refuse("theater_handoff_stale");
      }
      auto& review = **slot;
      if (review.metadata.app_token_id != app_token) return refuse("theater_handoff_wrong_app");
      if (gate_refuses(review.metadata)) {
        retire();
        return refuse("theater_handoff_permission_revoked");
      }
      if (!request.acknowledged) return refuse("theater_handoff_acknowledgement_required");
      if (request.card_sha256 != review.card_sha256) return refuse("theater_handoff_stale");
      const auto path = storage_ / (review.metadata.request_id.to_string() + ".media");
      auto media = create_private_file(path);
      if (!media) return std::unexpected(std::move(media.error()));
      auto committed =
          store_.commit(review.version, review.proposed, review.policy_card_sha256, true);
      if (!committed) {
        cleanup_file(std::move(*media), path);
        // A commit given up at its deadline, or behind another writer, changed nothing: the
        // review stays to be approved again.
        if (committed.error().code == "theater_policy_busy") return refuse("theater_handoff_busy");
        retire();
        return std::unexpected(map_policy_error(committed.error()));
      }
      TransferState transfer{.phase = Phase::Uploading,
                             .metadata = std::move(review.metadata),
                             .version = committed->version,
                             .media_path = path,
                             .running = std::make_unique<kelvo_support::crypto::Sha256>(),
                             .received = 0,
                             .secret_digest = {},
                             .deadline = review.deadline,
                             .media = std::move(*media)};
      state_ = std::move(transfer);
      return status_view();
    });
  }

  Answer<void> revoke(const std::optional<Uuid>& app_token, const Uuid& request_id) override {
    return untimed(app_token, request_id);
  }

  Answer<void> invalidate_queued_note(const Uuid& app_token, const Uuid& request_id) override {
    return untimed(app_token, request_id);
  }

  Answer<bj::object> prepare(const Uuid& app_token, const PrepareRequest& request) override;
  Answer<UploadProgress> upload(const Uuid& app_token, const Uuid& request_id, std::uint64_t offset,
                                std::span<const std::uint8_t> bytes) override;
  Answer<bj::object> finish(const Uuid& app_token, const FinishRequest& request) override;
  Answer<RedeemReceipt> redeem(std::string_view origin, const RedeemRequest& request) override;
  Answer<LeaseChunk> read(const ReadLeaseRequest& request) override;

 private:
  // Clock first, then the lock; an operation that throws marks the lock failed for good.
  template <class T, class F>
  Answer<T> guarded(F&& body) {
    const auto now = clock_();
    const auto lock = writer_.enter();
    if (!lock) return refuse("theater_handoff_busy");
    if (failed_) return refuse("theater_handoff_unavailable");
    try {
      return body(now);
    } catch (...) {
      failed_ = true;
      return refuse("theater_handoff_unavailable");
    }
  }

  Answer<void> untimed(const std::optional<Uuid>& app_token, const Uuid& request_id) {
    const auto lock = writer_.enter();
    if (!lock) return refuse("theater_handoff_busy");
    if (failed_) return refuse("theater_handoff_unavailable");
    const auto* metadata = current_metadata();
    if (metadata == nullptr || metadata->request_id != request_id) {
      return refuse("theater_handoff_stale");
    }
    if (app_token && *app_token != metadata->app_token_id)
      return refuse("theater_handoff_wrong_app");
    retire();
    return {};
  }

  const Metadata* current_metadata() const {
    if (const auto* review = std::get_if<std::unique_ptr<ReviewState>>(&state_)) {
      return &(*review)->metadata;
    }
    if (const auto* transfer = std::get_if<TransferState>(&state_)) return &transfer->metadata;
    return nullptr;
  }

  std::uint64_t deadline() const {
    if (const auto* review = std::get_if<std::unique_ptr<ReviewState>>(&state_)) {
      return (*review)->deadline;
    }
    return std::get<TransferState>(state_).deadline;
  }

  void retire() {
    if (auto* transfer = std::get_if<TransferState>(&state_)) {
      cleanup_file(std::move(transfer->media), transfer->media_path);
    }
    state_ = std::monostate{};
  }

  bool expire(std::uint64_t now) {
    if (std::holds_alternative<std::monostate>(state_) || deadline() > now) return false;
    retire();
    return true;
  }

  bool gate_refuses(const Metadata& metadata) const {
    return gate_(metadata.app_token_id, metadata.destination_device_id).has_value();
  }

  Answer<void> recheck() const {
    const auto& transfer = std::get<TransferState>(state_);
    const auto& metadata = transfer.metadata;
    if (gate_refuses(metadata)) return refuse("theater_handoff_permission_revoked");
    auto view = store_.read();
    if (!view) return std::unexpected(map_policy_error(view.error()));
    if (view->version != transfer.version) return refuse("theater_handoff_policy_stale");
    bool device = false;
    bool gateway = false;
    for (const auto& grant : view->policy.media_destination_grants) {
      if (grant.route != policy::MediaRoute::GatewayPlaintextSegments) continue;
      device = device || (grant.kind == policy::DestinationKind::Device &&
                          grant.id == metadata.destination_device_id.to_string() &&
                          grant.label == metadata.destination_label);
      gateway = gateway || (grant.kind == policy::DestinationKind::Gateway && grant.id == origin_);
    }
    if (!device || !gateway) return refuse("theater_handoff_policy_stale");
    return {};
  }

  OperationStatus status_view() const {
    OperationStatus out;
    if (const auto* review = std::get_if<std::unique_ptr<ReviewState>>(&state_)) {
      out.status = "review-required";
      out.request_id = (*review)->metadata.request_id;
      out.total_bytes = (*review)->metadata.size_bytes;
    } else if (const auto* transfer = std::get_if<TransferState>(&state_)) {
      out.request_id = transfer->metadata.request_id;
      out.total_bytes = transfer->metadata.size_bytes;
      switch (transfer->phase) {
        case Phase::Uploading:
          out.status = "uploading";
          out.next_offset = transfer->received;
          break;
        case Phase::TicketReady:
          out.status = "ticket-ready";
          break;
        case Phase::LeaseActive:
          out.status = "lease-active";
          break;
      }
    }
    return out;
  }

  // The transfer in the given phase for this request, or the stale refusal.
  TransferState* transfer_for(Phase phase, const Uuid& request_id) {
    auto* transfer = std::get_if<TransferState>(&state_);
    if (transfer == nullptr || transfer->phase != phase ||
        transfer->metadata.request_id != request_id) {
      return nullptr;
    }
    return transfer;
  }

  Answer<bj::object> finish_locked(std::uint64_t now, const Uuid& app_token,
                                   const FinishRequest& request);

  fs::path storage_;
  policy::FileStore store_;
  std::string origin_;
  OperationGate gate_;
  BrokerClock clock_;
  // Held across the media file's writes and sync: a request behind one the disk holds up is
  // refused as the broker's lock that cannot be taken, and the broker stays in service.
  kelvo_support::writer_lock::Gate writer_;
  bool failed_ = false;
  Active state_;
  UniqueFd lock_file_;
};

bool prepare_values_valid(PrepareRequest& request) {
  if (!valid_file_digest(request.file_sha256) || request.size_bytes < 1 ||
      request.size_bytes > kMaxSizeBytes || !valid_source_clock(request.source_clock) ||
      !valid_destination_label(request.destination_label)) {
    return false;
  }
  // The store trims labels when it saves them; a grant kept untrimmed here would never match
  // the saved one, and every later re-check would call the record stale.
  return policy::normalize_label(request.destination_label, "the destination label").has_value();
}

Answer<bj::object> HandoffBroker::prepare(const Uuid& app_token, const PrepareRequest& given) {
  if (given.schema_version != kPrepareTag) return refuse("theater_handoff_invalid_request");
  PrepareRequest request = given;
  if (!prepare_values_valid(request)) return refuse("theater_handoff_file_invalid");
  if (!valid_video_mime(request.mime)) return refuse("theater_handoff_mime_invalid");
  if (gate_(app_token, request.destination_device_id)) {
    return refuse("theater_handoff_permission_revoked");
  }
  return guarded<bj::object>([&](std::uint64_t now) -> Answer<bj::object> {
    expire(now);
    if (!std::holds_alternative<std::monostate>(state_)) return refuse("theater_handoff_busy");
    auto view = store_.read();
    if (!view) return std::unexpected(map_policy_error(view.error()));
    const auto device_id = request.destination_device_id.to_string();
    auto proposed = view->policy;
    std::erase_if(proposed.media_destination_grants, [&](const policy::MediaDestinationGrant& g) {
      return (g.kind == policy::DestinationKind::Device && g.id == device_id) ||
             (g.kind == policy::DestinationKind::Gateway && g.id == origin_);
    });
    proposed.media_destination_grants.push_back({policy::DestinationKind::Device, device_id,
                                                 request.destination_label,
                                                 policy::MediaRoute::GatewayPlaintextSegments});
    proposed.media_destination_grants.push_back({policy::DestinationKind::Gateway, origin_,
                                                 std::string(kGatewayLabel),
                                                 policy::MediaRoute::GatewayPlaintextSegments});
    auto preview = store_.preview(view->version, proposed);
    if (!preview) return std::unexpected(map_policy_error(preview.error()));
    const auto request_id = Uuid::generate_v4();
    const auto rendered =
        render_review(ReviewFacts{.request_id = request_id,
                                  .app_token_id = app_token,
                                  .destination_device_id = request.destination_device_id,
                                  .destination_label = request.destination_label,
                                  .size_bytes = request.size_bytes,
                                  .mime = request.mime,
                                  .file_sha256 = request.file_sha256,
                                  .source_clock = request.source_clock,
                                  .gateway_origin = origin_,
                                  .policy_card = preview->card.rendered});
    auto card_sha256 = sha256_secret(rendered);
    bj::object card{{"schemaVersion", kReviewTag},
                    {"status", "review-required"},
                    {"requestId", request_id.to_string()},
                    {"appTokenId", app_token.to_string()},
                    {"fileSha256", request.file_sha256},
                    {"sizeBytes", request.size_bytes},
                    {"mime", request.mime},
                    {"sourceClock", write_source_clock(request.source_clock)},
                    {"destinationDeviceId", device_id},
                    {"destinationLabel", request.destination_label},
                    {"threadId", request.thread_id.to_string()},
                    {"gatewayOrigin", origin_},
                    {"gatewayPlaintext", true},
                    {"uploadTtlSeconds", kUploadTtlSeconds},
                    {"ticketTtlSeconds", kTicketTtlSeconds},
                    {"leaseTtlSeconds", kLeaseTtlSeconds},
                    {"policyPreview", write_preview(*preview)},
                    {"rendered", rendered},
                    {"cardSha256", card_sha256}};
    auto review = std::make_unique<ReviewState>(
        ReviewState{.metadata = Metadata{.file_sha256 = request.file_sha256,
                                         .mime = request.mime,
                                         .source_clock = request.source_clock,
                                         .destination_label = request.destination_label,
                                         .request_id = request_id,
                                         .app_token_id = app_token,
                                         .size_bytes = request.size_bytes,
                                         .destination_device_id = request.destination_device_id,
                                         .thread_id = request.thread_id},
                    .version = view->version,
                    .proposed = std::move(proposed),
                    .policy_card_sha256 = preview->card.sha256,
                    .card_sha256 = std::move(card_sha256),
                    .card = card,
                    .deadline = saturating_add(now, kUploadTtlSeconds)});
    state_ = std::move(review);
    return card;
  });
}

Answer<UploadProgress> HandoffBroker::upload(const Uuid& app_token, const Uuid& request_id,
                                             std::uint64_t offset,
                                             std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxChunkBytes)
    return refuse("theater_handoff_chunk_invalid");
  return guarded<UploadProgress>([&](std::uint64_t now) -> Answer<UploadProgress> {
    if (expire(now)) return refuse("theater_handoff_expired");
    auto* transfer = transfer_for(Phase::Uploading, request_id);
    if (transfer == nullptr) return refuse("theater_handoff_stale");
    if (transfer->metadata.app_token_id != app_token) return refuse("theater_handoff_wrong_app");
    if (auto checked = recheck(); !checked) {
      retire();
      return std::unexpected(std::move(checked.error()));
    }
    if (offset != transfer->received) return refuse("theater_handoff_offset_invalid");
    if (saturating_add(offset, bytes.size()) > transfer->metadata.size_bytes) {
      return refuse("theater_handoff_chunk_invalid");
    }
    if (!write_all(transfer->media.get(), bytes)) {
      retire();
      return refuse("theater_handoff_storage_unavailable");
    }
    transfer->running->update(bytes);
    transfer->received += bytes.size();
    return UploadProgress{transfer->metadata.request_id, transfer->received,
                          transfer->metadata.size_bytes};
  });
}

Answer<bj::object> HandoffBroker::finish(const Uuid& app_token, const FinishRequest& request) {
  if (request.schema_version != kFinishTag || !valid_source_clock(request.source_clock)) {
    return refuse("theater_handoff_invalid_request");
  }
  return guarded<bj::object>(
      [&](std::uint64_t now) { return finish_locked(now, app_token, request); });
}

Answer<bj::object> HandoffBroker::finish_locked(std::uint64_t now, const Uuid& app_token,
                                                const FinishRequest& request) {
  if (expire(now)) return refuse("theater_handoff_expired");
  auto* transfer = transfer_for(Phase::Uploading, request.request_id);
  if (transfer == nullptr) return refuse("theater_handoff_stale");
  if (transfer->metadata.app_token_id != app_token) return refuse("theater_handoff_wrong_app");
  if (auto checked = recheck(); !checked) {
    retire();
    return std::unexpected(std::move(checked.error()));
  }
  const auto& kept = transfer->metadata;
  if (request.file_sha256 != kept.file_sha256 || request.size_bytes != kept.size_bytes ||
      request.mime != kept.mime || request.source_clock.width != kept.source_clock.width ||
      request.source_clock.height != kept.source_clock.height ||
      request.source_clock.file_generation_id != kept.source_clock.file_generation_id ||
      request.size_bytes != transfer->received) {
    retire();
    return refuse("theater_handoff_file_invalid");
  }
  // From here the hand-off is out of the state; any failure deletes its file.
  TransferState taken = std::move(*transfer);
  state_ = std::monostate{};
  auto fail = [&](std::string_view code) -> Answer<bj::object> {
    cleanup_file(std::move(taken.media), taken.media_path);
    return refuse(code);
  };
  if (::fsync(taken.media.get()) != 0) return fail("theater_handoff_storage_unavailable");
  const auto digest = std::string(kelvo_support::kSha256DigestPrefix) +
                      kelvo_support::hex::encode(taken.running->finish());
  if (digest != taken.metadata.file_sha256) return fail("theater_handoff_digest_mismatch");
  if (::lseek(taken.media.get(), 0, SEEK_SET) != 0)
    return fail("theater_handoff_storage_unavailable");
  if (clock_() >= taken.deadline) return fail("theater_handoff_expired");
  taken.metadata.source_clock = request.source_clock;
  auto ticket = kelvo_agent_core::app_tokens::mint_secret_43();
  if (!ticket) return fail("theater_handoff_randomness_unavailable");
  const auto& metadata = taken.metadata;
  const auto link = link_for(origin_, metadata.request_id, *ticket);
  bj::object note{{"schemaVersion", kNoteTag},
                  {"requestId", metadata.request_id.to_string()},
                  {"link", link},
                  {"fileSha256", metadata.file_sha256},
                  {"sizeBytes", metadata.size_bytes},
                  {"mime", metadata.mime},
                  {"sourceClock", write_source_clock(metadata.source_clock)}};
  bj::object receipt{{"schemaVersion", kFinishResponseTag},
                     {"status", "ticket-ready"},
                     {"requestId", metadata.request_id.to_string()},
                     {"link", link},
                     {"recipientDeviceId", metadata.destination_device_id.to_string()},
                     {"threadId", metadata.thread_id.to_string()},
                     {"note", std::move(note)},
                     {"ticketTtlSeconds", kTicketTtlSeconds}};
  taken.phase = Phase::TicketReady;
  taken.secret_digest = sha256_secret(*ticket);
  taken.deadline = saturating_add(now, kTicketTtlSeconds);
  taken.running.reset();
  state_ = std::move(taken);
  return receipt;
}

Answer<RedeemReceipt> HandoffBroker::redeem(std::string_view origin, const RedeemRequest& request) {
  if (origin != origin_) return refuse("theater_handoff_origin_mismatch");
  if (request.schema_version != kRedeemTag) return refuse("theater_handoff_invalid_request");
  return guarded<RedeemReceipt>([&](std::uint64_t now) -> Answer<RedeemReceipt> {
    if (expire(now)) return refuse("theater_handoff_expired");
    if (auto* active = transfer_for(Phase::LeaseActive, request.request_id)) {
      (void)active;
      return refuse("theater_handoff_ticket_replayed");
    }
    auto* transfer = transfer_for(Phase::TicketReady, request.request_id);
    if (transfer == nullptr || !secret_hash_matches(request.ticket, transfer->secret_digest)) {
      return refuse("theater_handoff_ticket_invalid");
    }
    if (auto checked = recheck(); !checked) {
      retire();
      return std::unexpected(std::move(checked.error()));
    }
    auto lease = kelvo_agent_core::app_tokens::mint_secret_43();
    if (!lease) return refuse("theater_handoff_randomness_unavailable");
    transfer->phase = Phase::LeaseActive;
    transfer->secret_digest = sha256_secret(*lease);
    transfer->deadline = saturating_add(now, kLeaseTtlSeconds);
    const auto& metadata = transfer->metadata;
    RedeemReceipt receipt;
    receipt.lease = std::move(*lease);
    receipt.media_url = media_url_for(origin_, metadata.request_id);
    receipt.mime = metadata.mime;
    receipt.source_clock = metadata.source_clock;
    receipt.request_id = metadata.request_id;
    receipt.size_bytes = metadata.size_bytes;
    return receipt;
  });
}

Answer<LeaseChunk> HandoffBroker::read(const ReadLeaseRequest& request) {
  if (request.schema_version != kReadTag || request.max_bytes < 1 ||
      request.max_bytes > kMaxChunkBytes) {
    return refuse("theater_handoff_invalid_request");
  }
  return guarded<LeaseChunk>([&](std::uint64_t now) -> Answer<LeaseChunk> {
    if (expire(now)) return refuse("theater_handoff_expired");
    auto* transfer = transfer_for(Phase::LeaseActive, request.request_id);
    if (transfer == nullptr || !secret_hash_matches(request.lease, transfer->secret_digest)) {
      return refuse("theater_handoff_lease_invalid");
    }
    if (auto checked = recheck(); !checked) {
      retire();
      return std::unexpected(std::move(checked.error()));
    }
    const auto size = transfer->metadata.size_bytes;
    if (request.offset >= size) return refuse("theater_handoff_offset_invalid");
    LeaseChunk chunk;
    chunk.bytes.resize(
        static_cast<std::size_t>(std::min(size - request.offset, request.max_bytes)));
    if (!read_exactly(transfer->media.get(), request.offset, chunk.bytes)) {
      retire();
      return refuse("theater_handoff_storage_unavailable");
    }
    chunk.mime = transfer->metadata.mime;
    chunk.total_bytes = size;
    return chunk;
  });
}

BrokerClock monotonic_seconds() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count());
  };
}

}  // namespace

Answer<std::shared_ptr<TheaterHandoffBroker>> open_broker(BrokerOptions options) {
  if (!options.storage_directory.is_absolute()) return refuse("theater_handoff_invalid_request");
  if (!valid_gateway_origin(options.gateway_origin)) {
    return refuse("theater_handoff_invalid_request");
  }
  auto lock = open_storage(options.storage_directory);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!options.clock) options.clock = monotonic_seconds();
  return std::make_shared<HandoffBroker>(std::move(options), std::move(*lock));
}

}  // namespace kelvo_agent::theater_handoff
