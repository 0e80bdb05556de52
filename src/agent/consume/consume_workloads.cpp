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

UploadText::UploadText(Kind kind, std::uint64_t size) {
  // The record's own key order, with room for the digest written last.
  constexpr std::string_view head = R"({"schemaVersion":"kelvo.contracts/1","digest":")";
  const std::string_view middle = kind == Kind::Module
                                      ? R"(","dataBase64":")"
                                      : R"(","dataClassification":"internal","dataBase64":")";
  constexpr std::size_t kDigestText = 71;
  text_.reserve(head.size() + kDigestText + middle.size() + (size + 2) / 3 * 4 + 2);
  text_.append(head);
  digest_at_ = text_.size();
  text_.append(kDigestText, ' ');
  text_.append(middle);
}

void UploadText::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  hash_.update(bytes);
  appended_ += bytes.size();
  // Whole 3-byte groups go out as they come; one or two wait for the next piece.
  while (carried_ != 0 && carried_ < 3 && !bytes.empty()) {
    carry_[carried_++] = bytes.front();
    bytes = bytes.subspan(1);
  }
  if (carried_ == 3) {
    kelvo_support::base64::append_standard(carry_, text_);
    carried_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  kelvo_support::base64::append_standard(bytes.first(whole), text_);
  for (const std::uint8_t byte : bytes.subspan(whole)) carry_[carried_++] = byte;
}

UploadText::Finished UploadText::finish() && {
  kelvo_support::base64::append_standard(std::span(carry_).first(carried_), text_);
  text_.append(R"("})");
  std::string digest = kelvo_support::sha256_digest_text(hash_.finish());
  text_.replace(digest_at_, digest.size(), digest);
  return Finished{std::move(digest), appended_,
                  std::make_shared<const std::string>(std::move(text_))};
}

Core<std::string> upload_module_bytes(const control::HubAccess& hub,
                                      std::span<const std::uint8_t> module,
                                      std::span<const std::string_view> accepted_conflicts) {
  UploadText text(UploadText::Kind::Module, module.size());
  text.append(module);
  co_return co_await upload_module_text(hub, std::move(text), accepted_conflicts);
}

Core<std::string> upload_module_text(const control::HubAccess& hub, UploadText text,
                                     std::span<const std::string_view> accepted_conflicts) {
  auto finished = std::move(text).finish();
  auto receipt = co_await hub.client().consume_upload_workload_module(
      hub.credential(), kelvo_agent_core::client::http::RequestBody(std::move(finished.body)));
  if (!receipt && !already_there(receipt.error(), accepted_conflicts)) {
    co_return std::unexpected(CoreRefusal::from(std::move(receipt.error())));
  }
  co_return std::move(finished.digest);
}

Core<protocol::ConsumeWorkloadRegisterReceipt> register_workload_core(
    const control::HubAccess& hub, const protocol::ConsumeWorkloadRegisterRequest& request) {
  auto receipt = co_await hub.client().consume_register_workload(hub.credential(), request);
  if (!receipt) co_return std::unexpected(CoreRefusal::from(std::move(receipt.error())));
  co_return std::move(*receipt);
}

Core<UploadedInput> upload_artifact_bytes(const control::HubAccess& hub,
                                          std::span<const std::uint8_t> input) {
  UploadText text(UploadText::Kind::Artifact, input.size());
  text.append(input);
  co_return co_await upload_artifact_text(hub, std::move(text));
}

Core<UploadedInput> upload_artifact_text(const control::HubAccess& hub, UploadText text) {
  static constexpr std::string_view kAccepted[] = {"artifact_digest_conflict"};
  auto finished = std::move(text).finish();
  auto receipt = co_await hub.client().consume_upload_artifact(
      hub.credential(), kelvo_agent_core::client::http::RequestBody(std::move(finished.body)));
  if (!receipt && !already_there(receipt.error(), kAccepted)) {
    co_return std::unexpected(CoreRefusal::from(std::move(receipt.error())));
  }
  co_return UploadedInput{std::move(finished.digest), finished.size_bytes};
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
