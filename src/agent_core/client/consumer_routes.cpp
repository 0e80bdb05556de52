// The route methods of AgentClient for pool consumption: discovery, runs, embeddings,
// workloads, uploads, job groups, collections, cancellation and operation resolution.

#include <string>

// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent_core/client/client.hpp"
#include "agent_core/client/decode.hpp"
#include "agent_core/client/route_calls.hpp"

namespace kelvo_agent_core::client {
namespace json = kelvo_support::json;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_support::Uuid;
using namespace route_calls;

namespace {

constexpr bool kLongLimit = true;

}  // namespace

AgentClient::Result<protocol::ConsumePoolResponse> AgentClient::consume_pool(
    const Credential& credential) const {
  const Call call = get("v1/agent/consume/pool", &credential);
  co_return co_await exchange_tagged<protocol::ConsumePoolResponse>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeModelsResponse> AgentClient::consume_models(
    const Credential& credential) const {
  const Call call = get("v1/agent/consume/models", &credential);
  co_return co_await exchange_tagged<protocol::ConsumeModelsResponse>(*this, call, 200);
}

AgentClient::Result<protocol::RawJson> AgentClient::pool_availability(
    const Credential& credential) const {
  const Call call = get("v1/agent/pool-availability", &credential);
  co_return co_await exchange_untagged<protocol::RawJson>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeCollectionsResponse> AgentClient::list_collections(
    const Credential& credential) const {
  const Call call = get("v1/agent/consume/collections", &credential);
  co_return co_await exchange_tagged<protocol::ConsumeCollectionsResponse>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeCollectionTeachReceipt> AgentClient::teach_collection(
    const Credential& credential, const protocol::ConsumeCollectionTeachRequest& request) const {
  const Call call = post("v1/agent/consume/collections", &credential, json::write(request));
  co_return co_await exchange_tagged<protocol::ConsumeCollectionTeachReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::ConsumeCollectionForgetReceipt> AgentClient::forget_collection(
    const Credential& credential, const Uuid& collection_id) const {
  const Call call = post(route_with("v1/agent/consume/collections/", collection_id, "/forget"),
                         &credential, std::nullopt);
  co_return co_await exchange_tagged<protocol::ConsumeCollectionForgetReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::ConsumeLlmRunCreateReceipt> AgentClient::consume_start_llm_run(
    const Credential& credential, const protocol::ConsumeLlmRunCreateRequest& request) const {
  const Call call = post("v1/agent/consume/llm-runs", &credential, json::write(request));
  co_return co_await exchange_tagged<protocol::ConsumeLlmRunCreateReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::ConsumeLlmRunStatusResponse> AgentClient::consume_llm_run_status(
    const Credential& credential, const Uuid& job_id) const {
  const Call call = get(route_with("v1/agent/consume/llm-runs/", job_id), &credential);
  co_return co_await exchange_tagged<protocol::ConsumeLlmRunStatusResponse>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeLlmStreamResponse> AgentClient::consume_llm_stream_slice(
    const Credential& credential, const Uuid& job_id, std::uint64_t after) const {
  const Call call = get(
      route_with("v1/agent/consume/llm-runs/", job_id, "/stream?after=" + std::to_string(after)),
      &credential);
  co_return co_await exchange_tagged<protocol::ConsumeLlmStreamResponse>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeEmbedCreateReceipt> AgentClient::consume_start_embed(
    const Credential& credential, const protocol::ConsumeEmbedCreateRequest& request) const {
  const Call call = post("v1/agent/consume/embeddings", &credential, json::write(request));
  co_return co_await exchange_tagged<protocol::ConsumeEmbedCreateReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::ConsumeEmbedResultResponse> AgentClient::consume_embed_result(
    const Credential& credential, const Uuid& job_id) const {
  const Call call = get(route_with("v1/agent/consume/embeddings/", job_id), &credential);
  co_return co_await exchange_tagged<protocol::ConsumeEmbedResultResponse>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeWorkloadRegisterReceipt>
AgentClient::consume_register_workload(
    const Credential& credential, const protocol::ConsumeWorkloadRegisterRequest& request) const {
  const Call call = post("v1/agent/consume/workloads", &credential, json::write(request));
  const ContractTagOnly check;
  co_return co_await exchange_crews<protocol::ConsumeWorkloadRegisterReceipt>(*this, call, check);
}

AgentClient::Result<protocol::ConsumeUploadReceipt> AgentClient::consume_upload_workload_module(
    const Credential& credential, const protocol::ConsumeModuleUploadRequest& request) const {
  co_return co_await consume_upload_workload_module(credential,
                                                    http::RequestBody(json::write(request)));
}

AgentClient::Result<protocol::ConsumeUploadReceipt> AgentClient::consume_upload_artifact(
    const Credential& credential, const protocol::ConsumeArtifactUploadRequest& request) const {
  co_return co_await consume_upload_artifact(credential, http::RequestBody(json::write(request)));
}

AgentClient::Result<protocol::ConsumeUploadReceipt> AgentClient::consume_upload_workload_module(
    const Credential& credential, http::RequestBody request) const {
  const Call call = post("v1/agent/consume/workload-modules", &credential, std::move(request), kLongLimit);
  co_return co_await exchange_tagged<protocol::ConsumeUploadReceipt>(*this, call, 201);
}

AgentClient::Result<protocol::ConsumeUploadReceipt> AgentClient::consume_upload_artifact(
    const Credential& credential, http::RequestBody request) const {
  const Call call = post("v1/agent/consume/artifacts", &credential, std::move(request), kLongLimit);
  co_return co_await exchange_tagged<protocol::ConsumeUploadReceipt>(*this, call, 201);
}

AgentClient::Result<protocol::ConsumeJobGroupCreateReceipt> AgentClient::consume_create_job_group(
    const Credential& credential, const protocol::ConsumeJobGroupCreateRequest& request) const {
  const Call call =
      post("v1/agent/consume/job-groups", &credential, json::write(request), kLongLimit);
  co_return co_await exchange_tagged<protocol::ConsumeJobGroupCreateReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::ConsumeJobGroupStatusResponse> AgentClient::consume_job_group_status(
    const Credential& credential, const Uuid& group_id) const {
  const Call call = get(route_with("v1/agent/consume/job-groups/", group_id), &credential);
  co_return co_await exchange_tagged<protocol::ConsumeJobGroupStatusResponse>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeJobOutputResponse> AgentClient::consume_job_output(
    const Credential& credential, const Uuid& job_id) const {
  const Call call =
      get(route_with("v1/agent/consume/jobs/", job_id, "/output"), &credential, kLongLimit);
  co_return co_await exchange_tagged<protocol::ConsumeJobOutputResponse>(*this, call, 200);
}

AgentClient::Result<protocol::ConsumeCancelReceipt> AgentClient::consume_cancel_job(
    const Credential& credential, const Uuid& job_id) const {
  const Call call =
      post(route_with("v1/agent/consume/jobs/", job_id, "/cancel"), &credential, std::nullopt);
  co_return co_await exchange_tagged<protocol::ConsumeCancelReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::ConsumeCancelReceipt> AgentClient::consume_cancel_job_group(
    const Credential& credential, const Uuid& group_id) const {
  const Call call = post(route_with("v1/agent/consume/job-groups/", group_id, "/cancel"),
                         &credential, std::nullopt);
  co_return co_await exchange_tagged<protocol::ConsumeCancelReceipt>(*this, call, 202);
}

AgentClient::Result<protocol::ConsumeOperationResolveResponse>
AgentClient::consume_resolve_operation(
    const Credential& credential, const protocol::ConsumeOperationResolveRequest& request) const {
  if (auto valid = request.validate(); !valid) {
    co_return std::unexpected(ClientError::protocol(valid.error()));
  }
  const auto asked = request.operation_kind;
  const Call call = post("v1/agent/consume/operations/resolve", &credential, json::write(request));
  auto answer =
      co_await exchange_untagged<protocol::ConsumeOperationResolveResponse>(*this, call, 200);
  if (!answer) co_return answer;
  if (answer->schema_version() != protocol::kContractTag) {
    co_return std::unexpected(
        ClientError::protocol(protocol::ProtocolError::UnsupportedContractVersion));
  }
  if (auto valid = answer->validate_for(asked); !valid) {
    co_return std::unexpected(ClientError::protocol(valid.error()));
  }
  co_return answer;
}

}  // namespace kelvo_agent_core::client
