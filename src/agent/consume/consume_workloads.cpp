// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_workloads.hpp"

#include <algorithm>

#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace kelvo_agent::consume {
namespace {

namespace protocol = kelvo_agent_core::protocol;
using kelvo_agent_core::client::ClientError;

// A 409 whose code says the content is already at the hub.
bool already_there(const ClientError& error, std::span<const std::string_view> accepted) {
  const auto* rejection = error.rejection();
  return rejection != nullptr && rejection->status == 409 &&
         std::ranges::find(accepted, rejection->code) != accepted.end();
}

}  // namespace

std::string digest_text(std::span<const std::uint8_t> bytes) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(bytes));
}

Core<std::string> upload_module_bytes(const control::HubAccess& hub,
                                      std::span<const std::uint8_t> module,
                                      std::span<const std::string_view> accepted_conflicts) {
  protocol::ConsumeModuleUploadRequest request;
  request.digest = digest_text(module);
  request.data_base64 = kelvo_support::base64::encode_standard(module);
  auto receipt = co_await hub.client().consume_upload_workload_module(hub.credential(), request);
  if (!receipt && !already_there(receipt.error(), accepted_conflicts)) {
    co_return std::unexpected(CoreRefusal::from(std::move(receipt.error())));
  }
  co_return std::move(request.digest);
}

Core<protocol::ConsumeWorkloadRegisterReceipt> register_workload_core(
    const control::HubAccess& hub, const protocol::ConsumeWorkloadRegisterRequest& request) {
  auto receipt = co_await hub.client().consume_register_workload(hub.credential(), request);
  if (!receipt) co_return std::unexpected(CoreRefusal::from(std::move(receipt.error())));
  co_return std::move(*receipt);
}

Core<UploadedInput> upload_artifact_bytes(const control::HubAccess& hub,
                                          std::span<const std::uint8_t> input) {
  static constexpr std::string_view kAccepted[] = {"artifact_digest_conflict"};
  protocol::ConsumeArtifactUploadRequest request;
  request.digest = digest_text(input);
  request.data_base64 = kelvo_support::base64::encode_standard(input);
  auto receipt = co_await hub.client().consume_upload_artifact(hub.credential(), request);
  if (!receipt && !already_there(receipt.error(), kAccepted)) {
    co_return std::unexpected(CoreRefusal::from(std::move(receipt.error())));
  }
  co_return UploadedInput{std::move(request.digest), input.size()};
}

Core<protocol::ConsumeJobGroupCreateReceipt> create_group_core(
    const control::HubAccess& hub, const kelvo_support::Uuid& workload_id,
    std::span<const UploadedInput> inputs, std::optional<kelvo_support::Uuid> target_node_id) {
  std::string key = "agent-consume:" + kelvo_support::Uuid::generate_v4().to_string();
  auto receipt =
      co_await create_group_with_key_core(hub, workload_id, inputs, target_node_id, std::move(key));
  co_return receipt;
}

Core<protocol::ConsumeJobGroupCreateReceipt> create_group_with_key_core(
    const control::HubAccess& hub, const kelvo_support::Uuid& workload_id,
    std::span<const UploadedInput> inputs, std::optional<kelvo_support::Uuid> target_node_id,
    std::string idempotency_key) {
  protocol::ConsumeJobGroupCreateRequest request;
  request.workload_id = workload_id;
  request.idempotency_key = std::move(idempotency_key);
  request.max_attempts = 3;
  request.priority = 0;
  request.target_node_id = target_node_id;
  request.shards.reserve(inputs.size());
  for (const auto& input : inputs) request.shards.push_back({input.digest, input.size_bytes});
  auto receipt = co_await hub.client().consume_create_job_group(hub.credential(), request);
  if (!receipt) co_return std::unexpected(CoreRefusal::from(std::move(receipt.error())));
  co_return std::move(*receipt);
}

Core<protocol::ConsumeJobGroupStatusResponse> group_status_core(
    const control::HubAccess& hub, const kelvo_support::Uuid& group_id) {
  auto status = co_await hub.client().consume_job_group_status(hub.credential(), group_id);
  if (!status) co_return std::unexpected(CoreRefusal::from(std::move(status.error())));
  co_return std::move(*status);
}

Core<std::optional<VerifiedShardOutput>> fetch_verified_output(const control::HubAccess& hub,
                                                               std::string label,
                                                               const kelvo_support::Uuid& job_id) {
  auto answer = co_await hub.client().consume_job_output(hub.credential(), job_id);
  if (!answer) {
    const auto* rejection = answer.error().rejection();
    if (rejection != nullptr && rejection->status == 404) {
      co_return std::optional<VerifiedShardOutput>();
    }
    co_return std::unexpected(CoreRefusal::from(std::move(answer.error())));
  }
  auto bytes = kelvo_support::base64::decode_standard(answer->output_base64);
  if (!bytes) co_return std::unexpected(CoreRefusal::with_cause("consume_output_undecodable", label));
  // Exact bytes: an upper-case digest never matches.
  if (digest_text(*bytes) != answer->digest || bytes->size() != answer->size_bytes) {
    co_return std::unexpected(CoreRefusal::with_cause("consume_output_digest_mismatch", label));
  }
  const std::uint64_t size = bytes->size();
  co_return VerifiedShardOutput{std::move(*bytes), std::move(answer->digest), size};
}

}  // namespace kelvo_agent::consume
