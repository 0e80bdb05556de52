#pragma once

// Batch work at the hub: the module and input uploads, the workload registration, the job
// group, its status and each job's verified output. Each wraps one hub route and turns its
// failures into a CoreRefusal.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consume/consume_refusal.hpp"
#include "agent_core/protocol/consume_workloads.hpp"
#include "support/crypto.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::control {
class HubAccess;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {

template <class T>
using Core = boost::asio::awaitable<std::expected<T, CoreRefusal>>;

// Refusal codes of a 409 that mean the module is already at the hub, per caller.
inline constexpr std::string_view kWasmModuleConflicts[] = {"workload_module_digest_conflict"};
inline constexpr std::string_view kNativeModuleConflicts[] = {"workload_module_digest_conflict",
                                                              "module_digest_mismatch"};
inline constexpr std::string_view kGatewayModuleConflicts[] = {"workload_module_digest_conflict"};

// One uploaded input: its digest text and size, one shard of a group.
struct UploadedInput {
  std::string digest;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const UploadedInput&, const UploadedInput&) = default;
};

// An output whose bytes match the hub's digest and size.
struct VerifiedShardOutput {
  std::vector<std::uint8_t> bytes;
  std::string digest;
  std::uint64_t size = 0;
};

// "sha256:" and the lowercase hex SHA-256 of the bytes.
std::string digest_text(std::span<const std::uint8_t> bytes);

// The JSON body of a module or input upload, written as its bytes arrive: they are digested and
// base64-encoded straight into a buffer sized for the whole text, so an upload holds its text
// once (4/3 of its bytes) and never the bytes beside it.
class UploadText {
 public:
  enum class Kind : std::uint8_t { Module, Artifact };

  // `size` is the number of bytes that will be appended.
  UploadText(Kind kind, std::uint64_t size);
  void append(std::span<const std::uint8_t> bytes);
  std::uint64_t appended() const { return appended_; }

  struct Finished {
    std::string digest;
    std::uint64_t size_bytes = 0;
    std::shared_ptr<const std::string> body;
  };
  // Once, after the last bytes.
  Finished finish() &&;

 private:
  std::string text_;
  std::size_t digest_at_ = 0;
  kelvo_support::crypto::Sha256 hash_;
  std::array<std::uint8_t, 3> carry_{};
  std::size_t carried_ = 0;
  std::uint64_t appended_ = 0;
};

// The module's digest text, also when a 409 with one of `accepted_conflicts` says it is there.
Core<std::string> upload_module_bytes(const control::HubAccess& hub,
                                      std::span<const std::uint8_t> module,
                                      std::span<const std::string_view> accepted_conflicts);
Core<std::string> upload_module_text(const control::HubAccess& hub, UploadText text,
                                     std::span<const std::string_view> accepted_conflicts);

Core<kelvo_agent_core::protocol::ConsumeWorkloadRegisterReceipt> register_workload_core(
    const control::HubAccess& hub,
    const kelvo_agent_core::protocol::ConsumeWorkloadRegisterRequest& request);

// Always accepts "artifact_digest_conflict".
Core<UploadedInput> upload_artifact_bytes(const control::HubAccess& hub,
                                          std::span<const std::uint8_t> input);
Core<UploadedInput> upload_artifact_text(const control::HubAccess& hub, UploadText text);

// Draws a new "agent-consume:" key on every call, so a repeat makes a new group.
Core<kelvo_agent_core::protocol::ConsumeJobGroupCreateReceipt> create_group_core(
    const control::HubAccess& hub, const kelvo_support::Uuid& workload_id,
    std::span<const UploadedInput> inputs, std::optional<kelvo_support::Uuid> target_node_id);

Core<kelvo_agent_core::protocol::ConsumeJobGroupCreateReceipt> create_group_with_key_core(
    const control::HubAccess& hub, const kelvo_support::Uuid& workload_id,
    std::span<const UploadedInput> inputs, std::optional<kelvo_support::Uuid> target_node_id,
    std::string idempotency_key);

Core<kelvo_agent_core::protocol::ConsumeJobGroupStatusResponse> group_status_core(
    const control::HubAccess& hub, const kelvo_support::Uuid& group_id);

// None when the hub answers 404 (no output yet); `label` is the cause of the two refusals.
Core<std::optional<VerifiedShardOutput>> fetch_verified_output(const control::HubAccess& hub,
                                                               std::string label,
                                                               const kelvo_support::Uuid& job_id);

}  // namespace kelvo_agent::consume
