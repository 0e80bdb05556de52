#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/client/client_error.hpp"
#include "agent_core/client/request_body.hpp"
#include "agent_core/protocol/account_records.hpp"
#include "agent_core/protocol/actor_records.hpp"
#include "agent_core/protocol/agent_instance_records.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/attestation_records.hpp"
#include "agent_core/protocol/benchmark_report.hpp"
#include "agent_core/protocol/consumer_records.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "agent_core/protocol/heartbeat.hpp"
#include "agent_core/protocol/heartbeat_receipt.hpp"
#include "agent_core/protocol/lease.hpp"
#include "agent_core/protocol/provider_records.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "agent_core/protocol/results.hpp"
#include "agent_core/protocol/session.hpp"
#include "support/environment.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::client {

namespace http {
class Transport;
struct Response;
enum class Method;
struct DownloadBound;
}  // namespace http

// Time limits of every call; tests shorten them.
struct ClientLimits {
  std::chrono::milliseconds connect{10'000};
  // The whole exchange, from sending until the body has been read.
  std::chrono::milliseconds exchange{30'000};
  // The routes that move large bodies or wait on the hub's work.
  std::chrono::milliseconds long_exchange{120'000};
};

struct ClientOptions {
  ClientLimits limits;
  // Where the proxy variables are read.
  kelvo_support::environment::EnvLookup environment =
      kelvo_support::environment::process_environment();
};

// The one HTTPS client of the hub. Immutable once built; route methods may run concurrently
// on one client and share its connection pool. Each call can be abandoned through Asio
// cancellation (a stop or a time limit winning a race), which drops its request at once.
class AgentClient {
 public:
  static std::expected<AgentClient, ClientError> build(
      std::string_view base_url, bool allow_insecure_loopback,
      std::optional<std::string_view> trust_bundle_pem,
      std::optional<std::uint16_t> mesh_proxy_port, ClientOptions options = {});

  static std::expected<AgentClient, ClientError> new_with_ca_bundle(
      std::string_view base_url, bool allow_insecure_loopback,
      std::optional<std::string_view> trust_bundle_pem, ClientOptions options = {});

  AgentClient(AgentClient&&) noexcept;
  AgentClient& operator=(AgentClient&&) noexcept;
  ~AgentClient();

  // The bare origin with path "/".
  const std::string& base_url() const;
  bool rides_mesh() const;

  // The absolute URL of a relative route (with any query). Never leaves the base origin; a
  // route that cannot be resolved is an error, not an abort.
  std::expected<std::string, ClientError> endpoint(std::string_view route) const;

  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, ClientError>>;
  using Credential = protocol::DeviceCredential;

  // Enrolment, credentials, session and node reports.
  Result<protocol::AgentEnrollmentResponse> enroll(
      const protocol::AgentEnrollmentRequest& request) const;
  Result<protocol::AgentCredentialRotationResponse> rotate_credential(
      const Credential& credential, std::string_view agent_version) const;
  Result<protocol::DeviceCredentialActivationReceipt> activate_credential(
      const Credential& credential, std::string_view agent_version) const;
  // The answer's contract tag is not compared: the request carries its own tag.
  Result<protocol::AttestationEnrollmentReceipt> enroll_attestation(
      const Credential& credential, const protocol::AttestationEnrollmentRequest& request) const;
  Result<protocol::AgentSession> open_session(const Credential& credential,
                                              std::string_view agent_version) const;
  Result<protocol::HeartbeatReceipt> heartbeat(const Credential& credential,
                                               const protocol::NodeHeartbeat& beat) const;
  Result<protocol::AgentLeaveResponse> leave(const Credential& credential) const;
  Result<protocol::ServingKeyBindingReceipt> bind_serving_key(
      const Credential& credential, const protocol::ServingKeyBinding& binding) const;
  Result<protocol::AgentBenchmarkReceipt> submit_benchmark(
      const Credential& credential, const protocol::AgentBenchmarkReport& report) const;
  Result<protocol::AgentCreditsResponse> node_credits(const Credential& credential) const;
  // Any JSON, as read; no bearer.
  Result<protocol::RawJson> pool_stats() const;

  // Work, leases and results. The claim gives nullopt when the hub has no work.
  Result<std::optional<protocol::AssignmentGrant>> claim(const Credential& credential) const;
  Result<void> acknowledge(const Credential& credential,
                           const protocol::AssignmentGrant& grant) const;
  // The new end of the lease, as the hub wrote it.
  Result<kelvo_support::Timestamp> renew_lease(const Credential& credential,
                                               const protocol::AssignmentGrant& grant) const;
  Result<void> release_assignment(const Credential& credential,
                                  const protocol::AssignmentGrant& grant,
                                  protocol::AssignmentReleaseReason reason) const;
  Result<std::vector<std::uint8_t>> download_workload_module(
      const Credential& credential, const protocol::AssignmentGrant& grant) const;
  Result<std::vector<std::uint8_t>> download_assigned_artifact(
      const Credential& credential, const protocol::AssignmentGrant& grant) const;
  Result<protocol::AcceptedResultReceipt> submit_result(
      const Credential& credential, const protocol::CandidateResult& result) const;
  Result<protocol::AcceptedResultReceipt> submit_wasm_result(
      const Credential& credential, const protocol::WasmCandidateResult& result) const;
  Result<protocol::AcceptedResultReceipt> submit_native_result(
      const Credential& credential, const protocol::NativeCandidateResultWire& result) const;
  Result<protocol::AcceptedResultReceipt> submit_llm_result(
      const Credential& credential, const protocol::LlmCandidateResult& result) const;
  Result<protocol::AcceptedResultReceipt> submit_llm_sealed_result(
      const Credential& credential, const protocol::LlmSealedCandidateResult& result) const;
  Result<protocol::AcceptedResultReceipt> submit_llm_engine_result(
      const Credential& credential, const protocol::LlmEngineCandidateResult& result) const;
  Result<protocol::AcceptedResultReceipt> submit_embed_result(
      const Credential& credential, const protocol::EmbedServeCandidateResult& result) const;
  Result<protocol::AcceptedResultReceipt> submit_embed_sealed_result(
      const Credential& credential, const protocol::EmbedServeSealedCandidateResult& result) const;
  Result<protocol::AcceptedResultReceipt> submit_collection_result(
      const Credential& credential, const protocol::CollectionShardCandidateResult& result) const;

  // Pool consumption. Request records are sent as the caller built them.
  Result<protocol::ConsumePoolResponse> consume_pool(const Credential& credential) const;
  Result<protocol::ConsumeModelsResponse> consume_models(const Credential& credential) const;
  // Any JSON, as read, with no contract check.
  Result<protocol::RawJson> pool_availability(const Credential& credential) const;
  Result<protocol::ConsumeCollectionsResponse> list_collections(const Credential& credential) const;
  Result<protocol::ConsumeCollectionTeachReceipt> teach_collection(
      const Credential& credential, const protocol::ConsumeCollectionTeachRequest& request) const;
  Result<protocol::ConsumeCollectionForgetReceipt> forget_collection(
      const Credential& credential, const kelvo_support::Uuid& collection_id) const;
  Result<protocol::ConsumeLlmRunCreateReceipt> consume_start_llm_run(
      const Credential& credential, const protocol::ConsumeLlmRunCreateRequest& request) const;
  Result<protocol::ConsumeLlmRunStatusResponse> consume_llm_run_status(
      const Credential& credential, const kelvo_support::Uuid& job_id) const;
  // The slice of the run's output after offset `after`; the answer is not compared with the
  // arguments, the caller pages on.
  Result<protocol::ConsumeLlmStreamResponse> consume_llm_stream_slice(
      const Credential& credential, const kelvo_support::Uuid& job_id, std::uint64_t after) const;
  Result<protocol::ConsumeEmbedCreateReceipt> consume_start_embed(
      const Credential& credential, const protocol::ConsumeEmbedCreateRequest& request) const;
  Result<protocol::ConsumeEmbedResultResponse> consume_embed_result(
      const Credential& credential, const kelvo_support::Uuid& job_id) const;
  // 200 or 201.
  Result<protocol::ConsumeWorkloadRegisterReceipt> consume_register_workload(
      const Credential& credential, const protocol::ConsumeWorkloadRegisterRequest& request) const;
  // The two uploads, the job-group creation and the job output wait under the long limit.
  Result<protocol::ConsumeUploadReceipt> consume_upload_workload_module(
      const Credential& credential, const protocol::ConsumeModuleUploadRequest& request) const;
  Result<protocol::ConsumeUploadReceipt> consume_upload_artifact(
      const Credential& credential, const protocol::ConsumeArtifactUploadRequest& request) const;
  // The same two uploads with their request already written as JSON text, which the transfer
  // takes over without a copy.
  Result<protocol::ConsumeUploadReceipt> consume_upload_workload_module(
      const Credential& credential, http::RequestBody request) const;
  Result<protocol::ConsumeUploadReceipt> consume_upload_artifact(const Credential& credential,
                                                                 http::RequestBody request) const;
  Result<protocol::ConsumeJobGroupCreateReceipt> consume_create_job_group(
      const Credential& credential, const protocol::ConsumeJobGroupCreateRequest& request) const;
  Result<protocol::ConsumeJobGroupStatusResponse> consume_job_group_status(
      const Credential& credential, const kelvo_support::Uuid& group_id) const;
  Result<protocol::ConsumeJobOutputResponse> consume_job_output(
      const Credential& credential, const kelvo_support::Uuid& job_id) const;
  Result<protocol::ConsumeCancelReceipt> consume_cancel_job(
      const Credential& credential, const kelvo_support::Uuid& job_id) const;
  Result<protocol::ConsumeCancelReceipt> consume_cancel_job_group(
      const Credential& credential, const kelvo_support::Uuid& group_id) const;
  // A request that fails its own check is never sent; the answer must fit the asked kind.
  Result<protocol::ConsumeOperationResolveResponse> consume_resolve_operation(
      const Credential& credential, const protocol::ConsumeOperationResolveRequest& request) const;

  // Account, agent instances, provider connections, bots and site keys. The crews routes accept
  // 200 or 201 and return only answers that pass their record's check.
  Result<protocol::AgentAccountStatusResponse> account_status(const Credential& credential) const;
  Result<protocol::AgentAccountLinkCodeResponse> create_account_link_code(
      const Credential& credential) const;
  Result<protocol::AgentAccountRecoveryCodeResponse> issue_account_recovery_code(
      const Credential& credential) const;
  Result<protocol::AgentInstancesResponse> list_agent_instances(const Credential& credential) const;
  Result<protocol::AgentInstanceReceipt> create_agent_instance(
      const Credential& credential, const protocol::AgentInstanceCreateRequest& request) const;
  // The receipt must name the instance asked for.
  Result<protocol::AgentInstanceReceipt> set_agent_ceiling(
      const Credential& credential, const kelvo_support::Uuid& instance_id,
      const protocol::AgentInstanceCeilingRequest& request) const;
  Result<protocol::AgentInstanceRemoveReceipt> remove_agent_instance(
      const Credential& credential, const kelvo_support::Uuid& instance_id) const;
  Result<protocol::ProviderConnectionsResponse> list_provider_connections(
      const Credential& credential) const;
  Result<protocol::ProviderConnectionRegisterReceipt> register_provider_connection(
      const Credential& credential,
      const protocol::ProviderConnectionRegisterRequest& request) const;
  Result<protocol::ProviderWindowReceipt> anchor_provider_window(
      const Credential& credential, const kelvo_support::Uuid& connection_id,
      const protocol::ProviderAnchorRequest& request) const;
  Result<protocol::ProviderConnectionRevokeReceipt> revoke_provider_connection(
      const Credential& credential, const kelvo_support::Uuid& connection_id) const;
  // Checked for its tag only; the caller applies the verdict's next-call bounds.
  Result<protocol::ProviderUsageVerdict> report_provider_usage(
      const Credential& credential, const protocol::ProviderUsageReport& report) const;
  Result<protocol::BotsResponse> list_bots(const Credential& credential) const;
  Result<protocol::BotCreateReceipt> create_bot(const Credential& credential,
                                                const protocol::BotCreateRequest& request) const;
  Result<protocol::BotUpdateReceipt> update_bot(const Credential& credential,
                                                const kelvo_support::Uuid& bot_id,
                                                const protocol::BotUpdateRequest& request) const;
  Result<protocol::BotRevokeReceipt> revoke_bot(const Credential& credential,
                                                const kelvo_support::Uuid& bot_id) const;
  Result<protocol::SiteKeysResponse> list_site_keys(const Credential& credential) const;
  Result<protocol::SiteKeyCreateReceipt> create_site_key(
      const Credential& credential, const protocol::SiteKeyCreateRequest& request) const;
  Result<protocol::SiteKeyRevokeReceipt> revoke_site_key(const Credential& credential,
                                                         const kelvo_support::Uuid& key_id) const;

  // One request of the call protocol, before the answer is judged. Transport failures and
  // abandoned calls are already errors here.
  struct Call {
    http::Method method;
    std::string route;
    std::optional<std::string_view> bearer;
    http::RequestBody body;
    bool long_limit = false;
    std::vector<std::string> headers;
    const http::DownloadBound* download = nullptr;
  };
  // Taken by reference (g++ 12 relocates prvalue aggregates passed by value into a coroutine
  // without moving them); the call is copied before the first suspension.
  boost::asio::awaitable<std::expected<http::Response, ClientError>> send(const Call& call) const;

 private:
  struct Impl;
  explicit AgentClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo_agent_core::client
