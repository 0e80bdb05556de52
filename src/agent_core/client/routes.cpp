// The route methods of AgentClient: enrolment, session, node reports, work, leases and results.

#include <string>

// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_core/client/client.hpp"
#include "agent_core/client/decode.hpp"
#include "agent_core/client/download.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "agent_core/client/route_calls.hpp"
#include "agent_core/protocol/agent_instance_records.hpp"

namespace kelvo_agent_core::client {
namespace json = kelvo_support::json;
namespace protocol = kelvo_agent_core::protocol;
using namespace route_calls;

namespace {

template <class Receipt>
std::expected<Receipt, ClientError> require_status(std::expected<Receipt, ClientError> receipt,
                                                   protocol::AcceptedStatus word,
                                                   protocol::ProtocolError otherwise) {
  if (receipt && receipt->status != word) return std::unexpected(ClientError::protocol(otherwise));
  return receipt;
}

protocol::AgentAcknowledgeRequest lease_body(const protocol::AssignmentGrant& grant) {
  protocol::AgentAcknowledgeRequest body;
  body.assignment_id = grant.assignment_id;
  body.fence_token = grant.fence_token;
  body.fence_epoch = grant.fence_epoch;
  return body;
}

Fence fence_of(const protocol::AssignmentGrant& grant) {
  return Fence{grant.assignment_id, grant.fence_token, grant.fence_epoch};
}

}  // namespace

AgentClient::Result<protocol::AgentEnrollmentResponse> AgentClient::enroll(
    const protocol::AgentEnrollmentRequest& request) const {
  if (rides_mesh())
    co_return std::unexpected(ClientError(ClientErrorKind::EnrollmentNeverRidesTheMesh));
  const Call call = post("v1/agent/enroll", nullptr, json::write(request));
  co_return co_await exchange_tagged<protocol::AgentEnrollmentResponse>(*this, call, 201);
}

AgentClient::Result<protocol::AgentCredentialRotationResponse> AgentClient::rotate_credential(
    const Credential& credential, std::string_view agent_version) const {
  const protocol::AgentCredentialRotationRequest body{std::string(protocol::kContractTag),
                                                      std::string(agent_version)};
  const Call call = post("v1/agent/credentials/rotate", &credential, json::write(body));
  auto answer =
      co_await exchange_tagged<protocol::AgentCredentialRotationResponse>(*this, call, 201);
  if (!answer) co_return answer;
  if (!answer->activation_required) {
    co_return std::unexpected(ClientError::protocol(protocol::ProtocolError::ActivationNotRequired));
  }
  if (auto window = protocol::require_credential_rotation_window(answer->credential_expires_at,
                                                                 answer->activation_deadline_at);
      !window) {
    co_return std::unexpected(ClientError::protocol(window.error()));
  }
  if (auto parsed = protocol::DeviceCredential::parse(answer->credential); !parsed) {
    co_return std::unexpected(ClientError::protocol(parsed.error()));
  }
  co_return answer;
}

AgentClient::Result<protocol::DeviceCredentialActivationReceipt> AgentClient::activate_credential(
    const Credential& credential, std::string_view agent_version) const {
  const protocol::AgentCredentialRotationRequest body{std::string(protocol::kContractTag),
                                                      std::string(agent_version)};
  const Call call = post("v1/agent/credentials/activate", &credential, json::write(body));
  co_return co_await exchange_tagged<protocol::DeviceCredentialActivationReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::AttestationEnrollmentReceipt> AgentClient::enroll_attestation(
    const Credential& credential, const protocol::AttestationEnrollmentRequest& request) const {
  const Call call = post("v1/agent/attestation", &credential, json::write(request));
  co_return co_await exchange_untagged<protocol::AttestationEnrollmentReceipt>(*this, call, 201);
}

AgentClient::Result<protocol::AgentSession> AgentClient::open_session(
    const Credential& credential, std::string_view agent_version) const {
  const protocol::AgentSessionRequest body{std::string(protocol::kContractTag),
                                           std::string(agent_version)};
  const Call call = post("v1/agent/sessions", &credential, json::write(body));
  co_return co_await exchange_tagged<protocol::AgentSession>(*this, call, 201);
}

AgentClient::Result<protocol::HeartbeatReceipt> AgentClient::heartbeat(
    const Credential& credential, const protocol::NodeHeartbeat& beat) const {
  const Call call = post("v1/agent/heartbeat", &credential, json::write(beat));
  co_return co_await exchange_tagged<protocol::HeartbeatReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::AgentLeaveResponse> AgentClient::leave(
    const Credential& credential) const {
  const Call call = post("v1/agent/leave", &credential, std::string("{}"));
  co_return co_await exchange_tagged<protocol::AgentLeaveResponse>(*this, call, 202);
}

AgentClient::Result<protocol::ServingKeyBindingReceipt> AgentClient::bind_serving_key(
    const Credential& credential, const protocol::ServingKeyBinding& binding) const {
  const Call call = post("v1/agent/serving-key", &credential, json::write(binding));
  co_return co_await exchange_untagged<protocol::ServingKeyBindingReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::AgentBenchmarkReceipt> AgentClient::submit_benchmark(
    const Credential& credential, const protocol::AgentBenchmarkReport& report) const {
  const Call call = post("v1/agent/benchmarks", &credential, json::write(report));
  co_return co_await exchange_tagged<protocol::AgentBenchmarkReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::AgentCreditsResponse> AgentClient::node_credits(
    const Credential& credential) const {
  const Call call = get("v1/agent/credits", &credential);
  co_return co_await exchange_tagged<protocol::AgentCreditsResponse>(*this, call, 200);
}

AgentClient::Result<protocol::RawJson> AgentClient::pool_stats() const {
  const Call call = get("v1/meta/pool-stats", nullptr);
  co_return co_await exchange_untagged<protocol::RawJson>(*this, call, 200);
}

AgentClient::Result<std::optional<protocol::AssignmentGrant>> AgentClient::claim(
    const Credential& credential) const {
  const Call call =
      post("v1/agent/assignments/claim", &credential, json::write(protocol::CrewsBareRequest{}));
  auto response = co_await send(call);
  if (!response) co_return std::unexpected(response.error());
  if (response->status == 204) co_return std::optional<protocol::AssignmentGrant>();
  auto grant = decode_tagged<protocol::AssignmentGrant>(*response, 200);
  if (!grant) co_return std::unexpected(grant.error());
  co_return std::optional(std::move(*grant));
}

AgentClient::Result<void> AgentClient::acknowledge(const Credential& credential,
                                                   const protocol::AssignmentGrant& grant) const {
  const Call call =
      post("v1/agent/assignments/acknowledge", &credential, json::write(lease_body(grant)));
  auto receipt =
      require_status(co_await exchange_tagged<protocol::AgentAcknowledgeReceipt>(*this, call, 202),
                     protocol::AcceptedStatus::Acknowledged,
                     protocol::ProtocolError::UnexpectedAcknowledgementStatus);
  if (!receipt) co_return std::unexpected(receipt.error());
  co_return std::expected<void, ClientError>();
}

AgentClient::Result<kelvo_support::Timestamp> AgentClient::renew_lease(
    const Credential& credential, const protocol::AssignmentGrant& grant) const {
  protocol::AgentRenewRequest body;
  static_cast<protocol::AgentAcknowledgeRequest&>(body) = lease_body(grant);
  const Call call = post("v1/agent/assignments/renew", &credential,
                         json::write(static_cast<const protocol::AgentAcknowledgeRequest&>(body)));
  auto receipt = require_status(
      co_await exchange_tagged<protocol::AgentRenewReceipt>(*this, call, 202),
      protocol::AcceptedStatus::Renewed, protocol::ProtocolError::UnexpectedRenewalStatus);
  if (!receipt) co_return std::unexpected(receipt.error());
  co_return receipt->lease_expires_at;
}

AgentClient::Result<void> AgentClient::release_assignment(
    const Credential& credential, const protocol::AssignmentGrant& grant,
    protocol::AssignmentReleaseReason reason) const {
  protocol::AgentReleaseRequest body;
  body.assignment_id = grant.assignment_id;
  body.fence_token = grant.fence_token;
  body.fence_epoch = grant.fence_epoch;
  body.reason = reason;
  const Call call = post("v1/agent/assignments/release", &credential, json::write(body));
  auto receipt = require_status(
      co_await exchange_tagged<protocol::AgentReleaseReceipt>(*this, call, 202),
      protocol::AcceptedStatus::Released, protocol::ProtocolError::UnexpectedReleaseStatus);
  if (!receipt) co_return std::unexpected(receipt.error());
  co_return std::expected<void, ClientError>();
}

AgentClient::Result<std::vector<std::uint8_t>> AgentClient::download_workload_module(
    const Credential& credential, const protocol::AssignmentGrant& grant) const {
  // Digest and size are chosen separately, the WebAssembly binding first.
  const auto& digest =
      grant.wasm_module_digest ? grant.wasm_module_digest : grant.native_spec_digest;
  const auto& size =
      grant.wasm_module_size_bytes ? grant.wasm_module_size_bytes : grant.native_spec_size_bytes;
  if (!digest || !size)
    co_return std::unexpected(ClientError(ClientErrorKind::MissingModuleBinding));
  co_return co_await download_fenced(*this, credential.expose(), "v1/agent/workload-modules/",
                                     *digest, *size, fence_of(grant));
}

AgentClient::Result<std::vector<std::uint8_t>> AgentClient::download_assigned_artifact(
    const Credential& credential, const protocol::AssignmentGrant& grant) const {
  co_return co_await download_fenced(*this, credential.expose(), "v1/agent/artifacts/",
                                     grant.input_digest, grant.input_size_bytes, fence_of(grant));
}

#define KELVO_RESULT_ROUTE(method, Record, route)                                          \
  AgentClient::Result<protocol::AcceptedResultReceipt> AgentClient::method(                \
      const Credential& credential, const protocol::Record& result) const {                \
    const Call call = post(route, &credential, json::write(result));                       \
    co_return co_await exchange_tagged<protocol::AcceptedResultReceipt>(*this, call, 202); \
  }

KELVO_RESULT_ROUTE(submit_result, CandidateResult, "v1/agent/results")
KELVO_RESULT_ROUTE(submit_wasm_result, WasmCandidateResult, "v1/agent/wasm-results")
KELVO_RESULT_ROUTE(submit_native_result, NativeCandidateResultWire, "v1/agent/native-results")
KELVO_RESULT_ROUTE(submit_llm_result, LlmCandidateResult, "v1/agent/llm-results")
KELVO_RESULT_ROUTE(submit_llm_sealed_result, LlmSealedCandidateResult, "v1/agent/llm-results")
KELVO_RESULT_ROUTE(submit_llm_engine_result, LlmEngineCandidateResult, "v1/agent/llm-results")
KELVO_RESULT_ROUTE(submit_embed_result, EmbedServeCandidateResult, "v1/agent/embed-results")
KELVO_RESULT_ROUTE(submit_embed_sealed_result, EmbedServeSealedCandidateResult,
                   "v1/agent/embed-results")
KELVO_RESULT_ROUTE(submit_collection_result, CollectionShardCandidateResult,
                   "v1/agent/collection-results")

#undef KELVO_RESULT_ROUTE

}  // namespace kelvo_agent_core::client
