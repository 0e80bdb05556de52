// Every route of the hub client against the fake hub: method, path, bearer, body and the one
// status it accepts; then the checks that the crews answers and operation resolution add, and
// the routes that wait under the long limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent_core/client/client.hpp"
#include "agent_core/client/client_test_support.hpp"
#include "agent_core/client/route_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"

namespace kelvo_agent_core::client {
namespace {

using kelvo_support::Uuid;
using kelvo_test::fixture_text;
using kelvo_test::HubAnswer;
using kelvo_test::run_awaitable;
using protocol::ProtocolError;
namespace json = kelvo_support::json;

const Uuid kId = *Uuid::parse("6F1C2A4E-0B7D-4C55-9E0F-3A2B1C4D5E6F");  // written back lowercase
const std::string kIdText = "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f";
const Uuid kOtherId = *Uuid::parse("0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b");

std::string tagged(std::string_view members = "") {
  return std::string(kTagged) + (members.empty() ? "" : ",") + std::string(members) + "}";
}

// Answers of the consume routes with every required key.
const std::string kId36 = "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f";
std::string consume_answer(std::string_view members) { return tagged(members); }
const std::string kPoolAnswer =
    consume_answer(R"("poolId":")" + kId36 + R"(","generatedAt":"t","pool":{},"labels":null)");
const std::string kModelsAnswer =
    consume_answer(R"("poolId":")" + kId36 +
                   R"(","generatedAt":"t","candidateCount":0,"fitBasis":"f","trustBasis":"b",)"
                   R"("models":[])");
const std::string kCollectionsAnswer =
    consume_answer(R"("poolId":")" + kId36 + R"(","generatedAt":"t","trustBasis":"b")");
const std::string kTeachAnswer =
    consume_answer(R"("collectionId":")" + kId36 + R"(","sourceId":")" + kId36 +
                   R"(","shardCount":1,"replicaCount":1,"groupId":")" + kId36 +
                   R"(","state":"s","trustBasis":"b")");
const std::string kForgetAnswer = consume_answer(
    R"("collectionId":")" + kId36 + R"(","state":"s","holdersNotified":0,"trustBasis":"b")");
const std::string kRunReceiptAnswer =
    consume_answer(R"("jobId":")" + kId36 + R"(","outcome":"queued","trustBasis":"b")");
const std::string kRunStatusAnswer = consume_answer(
    R"("jobId":")" + kId36 + R"(","jobState":"queued","queued":true,"trustBasis":"b")");
const std::string kSliceAnswer =
    consume_answer(R"("jobId":")" + kId36 +
                   R"(","done":false,"phase":"p","appended":"","totalLength":0,)"
                   R"("verification":"v","trustBasis":"b")");
const std::string kEmbedReceiptAnswer =
    consume_answer(R"("jobId":")" + kId36 +
                   R"(","modelDigest":"m","dimensions":4,"outcome":"formed","trustBasis":"b")");
const std::string kEmbedResultAnswer =
    consume_answer(R"("jobId":")" + kId36 +
                   R"(","jobState":"queued","done":false,"modelDigest":"m","dimensions":4,)"
                   R"("verification":"v","trustBasis":"b")");
std::string workload_answer(std::string_view tag) {
  return R"({"schemaVersion":")" + std::string(tag) + R"(","workloadId":")" + kId36 +
         R"(","name":"n","version":"1.0.0","runnerDigest":"r","verifierDigest":"v",)"
         R"("moduleDigest":"m","existing":false,"trustBasis":"b"})";
}
const std::string kUploadAnswer = consume_answer(R"("digest":"d","sizeBytes":3)");
const std::string kGroupCreateAnswer =
    consume_answer(R"("groupId":")" + kId36 + R"(","shardCount":1,"jobIds":[")" + kId36 + R"("])");
const std::string kGroupStatusAnswer =
    consume_answer(R"("groupId":")" + kId36 + R"(","workloadId":")" + kId36 +
                   R"(","shardCount":0,"maxAttempts":3,"priority":0,"phase":"p",)"
                   R"("acceptedShards":0,"terminalShards":0,"submittedShards":0,"shards":[])");
const std::string kOutputAnswer = consume_answer(
    R"("jobId":")" + kId36 + R"(","digest":"d","sizeBytes":0,"outputBase64":"")");
const std::string kCancelAnswer = consume_answer(R"("status":"cancelled")");

std::string instance_view(const std::string& id) {
  return R"({"instanceId":")" + id +
         R"(","name":"n","badge":"b","connectorType":"mcp-join","role":"solo","adapterId":"a",)"
         R"("adapterVersion":"1","state":"busy","hostNodeId":")" + id +
         R"(","callableBy":"owner","families":{"rooms":"off","pool":"off","tools":"off",)"
         R"("storage":"off","spend":"off"},"basis":{},"pressOffered":false,"rooms":[],)"
         R"("createdAt":"c"})";
}

std::string instance_receipt(std::string_view status, const std::string& id) {
  return tagged(R"("status":")" + std::string(status) + R"(","instance":)" + instance_view(id));
}

std::string provider_key(const std::string& id) {
  return R"({"connectionId":")" + id +
         R"(","kind":"provider-platform-api","provider":"anthropic","label":"l",)"
         R"("status":"connected","hostNodeId":")" + id +
         R"(","storeKind":"macos-keychain","storeRef":")" + id +
         R"(","repositories":[],"createdAt":"c"})";
}

// The result envelopes refer to their pieces; these outlive every call of a test.
struct ResultPieces {
  protocol::AssignmentGrant grant;
  std::string key = "kelvo-completion:test";
  protocol::CandidateMetering metering{};
  protocol::WasmCandidateMetering wasm_metering{};
  protocol::NativeCandidateMetering native_metering{};
  protocol::Sha256ManifestResult manifest{};
  protocol::WasmBatchResult wasm{};
  protocol::NativeBatchResult native{};
  llm_generate_runner::LlmGeneratedResult llm{};
  llm_engine_runner::LlmEngineGeneratedResult llm_engine{};
  protocol::LlmSealedGeneratedResult llm_sealed{};
  embed_serve_runner::EmbedServeResult embed{};
  protocol::EmbedServeSealedResult embed_sealed{};
  collection_embed_runner::CollectionShardResult shard{};
};

struct Route {
  std::string name;
  std::string method;
  std::string path;  // as the hub sees it, query included
  bool bearer = true;
  bool body = false;
  std::vector<int> accepted;
  int refused = 0;
  std::string answer;  // a body that the route takes at an accepted status
  std::function<std::optional<ClientError>()> call;
};

TEST_F(Routes, EveryRouteOfTheTable) {
  ResultPieces pieces;
  pieces.grant = grant();
  pieces.grant.wasm_module_digest = "sha256:" + std::string(64, 'c');
  pieces.grant.wasm_module_size_bytes = 3;
  pieces.grant.input_size_bytes = 3;
  const auto& g = pieces.grant;

  const auto enrollment = json::read<protocol::AgentEnrollmentRequest>(
                              fixture_text("protocol/agent_enrollment_request_minimal.json"))
                              .value();
  const auto attestation = json::read<protocol::AttestationEnrollmentRequest>(
                               fixture_text("protocol/attestation_enrollment_request_minimal.json"))
                               .value();
  const auto beat =
      json::read<protocol::NodeHeartbeat>(fixture_text("protocol/node_heartbeat_minimal.json"))
          .value();
  const auto binding =
      json::read<protocol::ServingKeyBinding>(fixture_text("protocol/serving_key_binding.json"))
          .value();
  const auto report =
      json::read<protocol::AgentBenchmarkReport>(fixture_text("protocol/benchmark_report.json"))
          .value();
  const protocol::ConsumeOperationResolveRequest resolve{std::string(protocol::kContractTag),
                                                         protocol::ConsumeOperationKind::Embedding,
                                                         "agent-embed:" + kIdText};
  protocol::ConsumeCollectionTeachRequest teach;
  teach.name = "source";
  teach.collection_name = "notes";
  protocol::ConsumeLlmRunCreateRequest llm_run;
  llm_run.prompt = "hello";
  protocol::ConsumeEmbedCreateRequest embed;
  embed.inputs = std::vector<std::string>{"a"};
  protocol::ConsumeWorkloadRegisterRequest workload;
  workload.name = "w";
  protocol::ConsumeModuleUploadRequest module;
  module.data_base64 = "AA==";
  protocol::ConsumeArtifactUploadRequest artifact;
  artifact.data_base64 = "AA==";
  protocol::ConsumeJobGroupCreateRequest group;
  group.shards = {{"d", 1}};
  protocol::AgentInstanceCreateRequest create_instance;
  create_instance.instance_id = kId;
  create_instance.name = "n";
  protocol::AgentInstanceCeilingRequest ceiling;
  ceiling.card_sha256 = "sha256:00";
  protocol::ProviderConnectionRegisterRequest register_connection;
  register_connection.connection_id = kId;
  register_connection.window = protocol::ProviderWindowExisting{kId};
  protocol::ProviderAnchorRequest anchor;
  anchor.balance_micros = 3;
  protocol::ProviderUsageReport usage;
  usage.connection_id = kId;
  protocol::BotCreateRequest create_bot;
  create_bot.name = "n";
  protocol::BotUpdateRequest update_bot;
  update_bot.brain_model_digest.emplace();
  const std::map<std::string, std::string> consume_bodies = {
      {"teach_collection", json::write(teach)},
      {"consume_start_llm_run", json::write(llm_run)},
      {"consume_start_embed", json::write(embed)},
      {"consume_register_workload", json::write(workload)},
      {"consume_upload_workload_module", json::write(module)},
      {"consume_upload_artifact", json::write(artifact)},
      {"consume_create_job_group", json::write(group)},
      {"create_agent_instance", json::write(create_instance)},
      {"set_agent_ceiling", json::write(ceiling)},
      {"register_provider_connection", json::write(register_connection)},
      {"anchor_provider_window", json::write(anchor)},
      {"create_bot", json::write(create_bot)},
      {"update_bot", json::write(update_bot)}};
  protocol::SiteKeyCreateRequest create_key;
  create_key.label = "shop";
  create_key.allowed_origins = {"https://shop.example"};

  auto& c = *client_;
  const auto& cred = credential_;
#define KELVO_CALL(expression) [&] { return outcome_of(run_awaitable(expression)); }
  const std::string ok = tagged();
  const std::string bot = R"({"botId":")" + kIdText +
                          R"(","name":"n","persona":"","dailyCompletionTokenBudget":0,)"
                          R"("maxAnswerTokens":512,"hostNodeId":")" + kIdText +
                          R"(","createdAt":"c"})";
  const std::string collections =
      tagged(R"("poolId":")" + kIdText + R"(","generatedAt":"g","trustBasis":"t","collections":[])");
  const std::string teach_receipt =
      tagged(R"("state":"queued","collectionId":")" + kIdText + R"(","sourceId":")" + kIdText +
             R"(","groupId":")" + kIdText + R"(","shardCount":1,"replicaCount":1,"trustBasis":"t")");
  const std::string key_receipt =
      tagged(R"("status":"created","key":"k","keyPrintedOnce":true,"siteKey":{"keyId":")" +
             kIdText + R"(","label":"shop","allowedOrigins":[],"botId":")" + kIdText +
             R"(","rateLimitPerMinute":60,"dailyCompletionTokenBudget":1,"maxAnswerTokens":1,)"
             R"("nodeId":")" + kIdText + R"(","createdAt":"t"})");
  const std::string forget_receipt = tagged(R"("state":"forgetting","collectionId":")" + kIdText +
                                            R"(","holdersNotified":0,"trustBasis":"t")");
  const std::string receipt =
      tagged(R"("status":"accepted","resultDigest":"r","evidenceDigest":"e")");
  const std::string account =
      tagged(R"("accountAccessEnabled":true,"linked":true,"account":{"accountId":"a"},)"
             R"("pageUrl":"https://p","signIn":"s","labels":null)");
  const std::string link_code =
      tagged(R"("linkCode":"c","linkCodePrinted":false,"pageUrl":"p","expiresAt":"e","labels":[])");
  const std::string recovery_code =
      tagged(R"("accountId":")" + kIdText +
             R"(","recoveryCode":"c","recoveryCodePrinted":false,"issuedAt":"i","replaces":"r",)"
             R"("labels":"x")");
  const std::string benchmark =
      tagged(R"("status":"accepted","benchmarkId":"b","measuredAt":"2026-12-14T05:30:00Z",)"
             R"("validUntil":"2026-12-21T05:30:00Z","medianBytesPerSecond":1,)"
             R"("selfReported":true,"capacityCertified":false,"schedulingAuthority":"advisory")");
  const ResultPieces& p = pieces;
  const std::string modules = "/v1/agent/workload-modules/sha256:" + std::string(64, 'c');
  const std::string artifacts = "/v1/agent/artifacts/" + g.input_digest;

  // clang-format off
  const Route routes[] = {
      // Enrolment, credentials, session and node reports.
      {"enroll", "POST", "/v1/agent/enroll", false, true, {201}, 200,
       fixture_text("protocol/agent_enrollment_response_minimal.json"),
       KELVO_CALL(c.enroll(enrollment))},
      {"rotate_credential", "POST", "/v1/agent/credentials/rotate", true, true, {201}, 200,
       fixture_text("protocol/agent_credential_rotation_response.json"),
       KELVO_CALL(c.rotate_credential(cred, "0.1.49"))},
      {"activate_credential", "POST", "/v1/agent/credentials/activate", true, true, {202}, 200,
       fixture_text("protocol/device_credential_activation_receipt.json"),
       KELVO_CALL(c.activate_credential(cred, "0.1.49"))},
      {"enroll_attestation", "POST", "/v1/agent/attestation", true, true, {201}, 200,
       fixture_text("protocol/attestation_enrollment_receipt.json"),
       KELVO_CALL(c.enroll_attestation(cred, attestation))},
      {"open_session", "POST", "/v1/agent/sessions", true, true, {201}, 200,
       fixture_text("protocol/agent_session.json"), KELVO_CALL(c.open_session(cred, "0.1.49"))},
      {"heartbeat", "POST", "/v1/agent/heartbeat", true, true, {202}, 200,
       fixture_text("protocol/heartbeat_receipt_minimal.json"), KELVO_CALL(c.heartbeat(cred, beat))},
      {"leave", "POST", "/v1/agent/leave", true, true, {202}, 200,
       fixture_text("protocol/agent_leave_response.json"), KELVO_CALL(c.leave(cred))},
      {"bind_serving_key", "POST", "/v1/agent/serving-key", true, true, {202}, 200,
       fixture_text("protocol/serving_key_binding_receipt.json"),
       KELVO_CALL(c.bind_serving_key(cred, binding))},
      {"submit_benchmark", "POST", "/v1/agent/benchmarks", true, true, {202}, 200, benchmark,
       KELVO_CALL(c.submit_benchmark(cred, report))},
      {"node_credits", "GET", "/v1/agent/credits", true, false, {200}, 201,
       fixture_text("protocol/agent_credits_minimal.json"), KELVO_CALL(c.node_credits(cred))},
      {"pool_stats", "GET", "/v1/meta/pool-stats", false, false, {200}, 201, "[1]",
       KELVO_CALL(c.pool_stats())},
      // Work, leases and results.
      {"claim", "POST", "/v1/agent/assignments/claim", true, true, {200, 204}, 202,
       fixture_text("protocol/assignment_grant_minimal.json"), KELVO_CALL(c.claim(cred))},
      {"acknowledge", "POST", "/v1/agent/assignments/acknowledge", true, true, {202}, 200,
       tagged(R"("status":"acknowledged")"), KELVO_CALL(c.acknowledge(cred, g))},
      {"renew_lease", "POST", "/v1/agent/assignments/renew", true, true, {202}, 200,
       tagged(R"("status":"renewed","leaseExpiresAt":"2030-01-01T00:00:00Z")"),
       KELVO_CALL(c.renew_lease(cred, g))},
      {"release_assignment", "POST", "/v1/agent/assignments/release", true, true, {202}, 200,
       tagged(R"("status":"released")"),
       KELVO_CALL(c.release_assignment(cred, g, protocol::AssignmentReleaseReason::Shutdown))},
      {"download_workload_module", "GET", modules, true, false, {200}, 201, "abc",
       KELVO_CALL(c.download_workload_module(cred, g))},
      {"download_assigned_artifact", "GET", artifacts, true, false, {200}, 201, "abc",
       KELVO_CALL(c.download_assigned_artifact(cred, g))},
      {"submit_result", "POST", "/v1/agent/results", true, true, {202}, 200, receipt,
       KELVO_CALL(c.submit_result(cred, protocol::CandidateResult{
           g, p.key, p.manifest, p.metering}))},
      {"submit_wasm_result", "POST", "/v1/agent/wasm-results", true, true, {202}, 200, receipt,
       KELVO_CALL(c.submit_wasm_result(cred, protocol::WasmCandidateResult{
           g, p.key, p.wasm, "", p.wasm_metering}))},
      {"submit_native_result", "POST", "/v1/agent/native-results", true, true, {202}, 200, receipt,
       KELVO_CALL(c.submit_native_result(cred, protocol::NativeCandidateResultWire{
           g, p.key, p.native, "", p.native_metering}))},
      {"submit_llm_result", "POST", "/v1/agent/llm-results", true, true, {202}, 200, receipt,
       KELVO_CALL(c.submit_llm_result(cred, protocol::LlmCandidateResult{
           g, p.key, p.llm, p.metering}))},
      {"submit_llm_sealed_result", "POST", "/v1/agent/llm-results", true, true, {202}, 200, receipt,
       KELVO_CALL(c.submit_llm_sealed_result(cred, protocol::LlmSealedCandidateResult{
           g, p.key, p.llm_sealed, p.metering}))},
      {"submit_llm_engine_result", "POST", "/v1/agent/llm-results", true, true, {202}, 200, receipt,
       KELVO_CALL(c.submit_llm_engine_result(cred, protocol::LlmEngineCandidateResult{
           g, p.key, p.llm_engine, p.metering}))},
      {"submit_embed_result", "POST", "/v1/agent/embed-results", true, true, {202}, 200, receipt,
       KELVO_CALL(c.submit_embed_result(cred, protocol::EmbedServeCandidateResult{
           g, p.key, p.embed, "", p.metering}))},
      {"submit_embed_sealed_result", "POST", "/v1/agent/embed-results", true, true, {202}, 200,
       receipt, KELVO_CALL(c.submit_embed_sealed_result(cred,
           protocol::EmbedServeSealedCandidateResult{g, p.key, p.embed_sealed, "", p.metering}))},
      {"submit_collection_result", "POST", "/v1/agent/collection-results", true, true, {202}, 200,
       receipt, KELVO_CALL(c.submit_collection_result(cred,
           protocol::CollectionShardCandidateResult{g, p.key, p.shard, nullptr, p.metering}))},
      // Pool consumption.
      {"consume_pool", "GET", "/v1/agent/consume/pool", true, false, {200}, 201, kPoolAnswer,
       KELVO_CALL(c.consume_pool(cred))},
      {"consume_models", "GET", "/v1/agent/consume/models", true, false, {200}, 201, kModelsAnswer,
       KELVO_CALL(c.consume_models(cred))},
      {"pool_availability", "GET", "/v1/agent/pool-availability", true, false, {200}, 201, "{}",
       KELVO_CALL(c.pool_availability(cred))},
      {"list_collections", "GET", "/v1/agent/consume/collections", true, false, {200}, 201, kCollectionsAnswer,
       KELVO_CALL(c.list_collections(cred))},
      {"teach_collection", "POST", "/v1/agent/consume/collections", true, true, {202}, 200, kTeachAnswer,
       KELVO_CALL(c.teach_collection(cred, teach))},
      {"forget_collection", "POST", "/v1/agent/consume/collections/" + kIdText + "/forget",
       true, false, {202}, 200, kForgetAnswer, KELVO_CALL(c.forget_collection(cred, kId))},
      {"consume_start_llm_run", "POST", "/v1/agent/consume/llm-runs", true, true, {202}, 201, kRunReceiptAnswer,
       KELVO_CALL(c.consume_start_llm_run(cred, llm_run))},
      {"consume_llm_run_status", "GET", "/v1/agent/consume/llm-runs/" + kIdText,
       true, false, {200}, 201, kRunStatusAnswer, KELVO_CALL(c.consume_llm_run_status(cred, kId))},
      {"consume_llm_stream_slice", "GET",
       "/v1/agent/consume/llm-runs/" + kIdText + "/stream?after=18446744073709551615",
       true, false, {200}, 201, kSliceAnswer, KELVO_CALL(c.consume_llm_stream_slice(cred, kId, UINT64_MAX))},
      {"consume_start_embed", "POST", "/v1/agent/consume/embeddings", true, true, {202}, 200, kEmbedReceiptAnswer,
       KELVO_CALL(c.consume_start_embed(cred, embed))},
      {"consume_embed_result", "GET", "/v1/agent/consume/embeddings/" + kIdText,
       true, false, {200}, 201, kEmbedResultAnswer, KELVO_CALL(c.consume_embed_result(cred, kId))},
      {"consume_register_workload", "POST", "/v1/agent/consume/workloads",
       true, true, {200, 201}, 202, workload_answer("kelvo.contracts/1"), KELVO_CALL(c.consume_register_workload(cred, workload))},
      {"consume_upload_workload_module", "POST", "/v1/agent/consume/workload-modules",
       true, true, {201}, 200, kUploadAnswer, KELVO_CALL(c.consume_upload_workload_module(cred, module))},
      {"consume_upload_artifact", "POST", "/v1/agent/consume/artifacts",
       true, true, {201}, 200, kUploadAnswer, KELVO_CALL(c.consume_upload_artifact(cred, artifact))},
      {"consume_create_job_group", "POST", "/v1/agent/consume/job-groups",
       true, true, {202}, 201, kGroupCreateAnswer, KELVO_CALL(c.consume_create_job_group(cred, group))},
      {"consume_job_group_status", "GET", "/v1/agent/consume/job-groups/" + kIdText,
       true, false, {200}, 201, kGroupStatusAnswer, KELVO_CALL(c.consume_job_group_status(cred, kId))},
      {"consume_job_output", "GET", "/v1/agent/consume/jobs/" + kIdText + "/output",
       true, false, {200}, 201, kOutputAnswer, KELVO_CALL(c.consume_job_output(cred, kId))},
      {"consume_cancel_job", "POST", "/v1/agent/consume/jobs/" + kIdText + "/cancel",
       true, false, {202}, 200, kCancelAnswer, KELVO_CALL(c.consume_cancel_job(cred, kId))},
      {"consume_cancel_job_group", "POST", "/v1/agent/consume/job-groups/" + kIdText + "/cancel",
       true, false, {202}, 200, kCancelAnswer, KELVO_CALL(c.consume_cancel_job_group(cred, kId))},
      {"consume_resolve_operation", "POST", "/v1/agent/consume/operations/resolve",
       true, true, {200}, 201, tagged(R"("operationKind":"embedding","found":false)"),
       KELVO_CALL(c.consume_resolve_operation(cred, resolve))},
      // Account, agent instances, provider connections, bots and site keys.
      {"account_status", "GET", "/v1/agent/account", true, false, {200}, 201, account,
       KELVO_CALL(c.account_status(cred))},
      {"create_account_link_code", "POST", "/v1/agent/account/link-codes",
       true, false, {201}, 200, link_code, KELVO_CALL(c.create_account_link_code(cred))},
      {"issue_account_recovery_code", "POST", "/v1/agent/account/recovery-code",
       true, false, {201}, 200, recovery_code, KELVO_CALL(c.issue_account_recovery_code(cred))},
      {"list_agent_instances", "GET", "/v1/agent/agent-instances", true, false, {200, 201}, 202,
       tagged(R"("instances":[)" + instance_view(kIdText) + "]"),
       KELVO_CALL(c.list_agent_instances(cred))},
      {"create_agent_instance", "POST", "/v1/agent/agent-instances", true, true, {200, 201}, 202,
       instance_receipt("created", kIdText),
       KELVO_CALL(c.create_agent_instance(cred, create_instance))},
      {"set_agent_ceiling", "POST", "/v1/agent/agent-instances/" + kIdText + "/ceiling",
       true, true, {200, 201}, 202, instance_receipt("set", kIdText),
       KELVO_CALL(c.set_agent_ceiling(cred, kId, ceiling))},
      {"remove_agent_instance", "POST", "/v1/agent/agent-instances/" + kIdText + "/remove",
       true, true, {200, 201}, 202, tagged(R"("status":"removed","instanceId":")" + kIdText + "\""),
       KELVO_CALL(c.remove_agent_instance(cred, kId))},
      {"list_provider_connections", "GET", "/v1/agent/provider-connections",
       true, false, {200, 201}, 202, tagged(R"("connections":[)" + provider_key(kIdText) + "]"),
       KELVO_CALL(c.list_provider_connections(cred))},
      {"register_provider_connection", "POST", "/v1/agent/provider-connections",
       true, true, {200, 201}, 202,
       tagged(R"("status":"registered","connection":)" + provider_key(kIdText)),
       KELVO_CALL(c.register_provider_connection(cred, register_connection))},
      {"anchor_provider_window", "POST", "/v1/agent/provider-connections/" + kIdText + "/anchor",
       true, true, {200, 201}, 202,
       tagged(R"("status":"anchored","window":{"windowId":")" + kIdText +
              R"(","label":"w","grantMicros":1,"cycleAnchorDay":31,"usedMicros":0,)"
              R"("heldMicros":0,"leftMicros":1,"reconciled":true,"resetsOn":"r"})"),
       KELVO_CALL(c.anchor_provider_window(cred, kId, anchor))},
      {"revoke_provider_connection", "POST", "/v1/agent/provider-connections/" + kIdText + "/revoke",
       true, true, {200, 201}, 202,
       tagged(R"("status":"revoked","connectionId":")" + kIdText + "\""),
       KELVO_CALL(c.revoke_provider_connection(cred, kId))},
      {"report_provider_usage", "POST", "/v1/agent/provider-usage", true, true, {200, 201}, 202,
       tagged(R"("recorded":true,"verdict":"continue","nextMaxInputTokens":1,)"
              R"("nextMaxOutputTokens":1)"),
       KELVO_CALL(c.report_provider_usage(cred, usage))},
      {"list_bots", "GET", "/v1/agent/bots", true, false, {200}, 201,
       tagged(R"("bots":[)" + bot + "]"), KELVO_CALL(c.list_bots(cred))},
      {"create_bot", "POST", "/v1/agent/bots", true, true, {201}, 200,
       tagged(R"("status":"created","bot":)" + bot), KELVO_CALL(c.create_bot(cred, create_bot))},
      {"update_bot", "PATCH", "/v1/agent/bots/" + kIdText, true, true, {200}, 201,
       tagged(R"("status":"updated","bot":)" + bot),
       KELVO_CALL(c.update_bot(cred, kId, update_bot))},
      {"revoke_bot", "POST", "/v1/agent/bots/" + kIdText + "/revoke", true, false, {200}, 202,
       tagged(R"("status":"revoked","botId":")" + kIdText + "\""),
       KELVO_CALL(c.revoke_bot(cred, kId))},
      {"list_site_keys", "GET", "/v1/agent/site-keys", true, false, {200}, 201,
       tagged(R"("siteKeys":[])"),
       KELVO_CALL(c.list_site_keys(cred))},
      {"create_site_key", "POST", "/v1/agent/site-keys", true, true, {201}, 200, key_receipt,
       KELVO_CALL(c.create_site_key(cred, create_key))},
      {"revoke_site_key", "POST", "/v1/agent/site-keys/" + kIdText + "/revoke",
       true, false, {202}, 200,
       tagged(R"("status":"revoked","keyId":")" + kIdText + R"(","refusesFrom":"now")"),
       KELVO_CALL(c.revoke_site_key(cred, kId))},
  };
  // clang-format on
#undef KELVO_CALL
  EXPECT_EQ(std::size(routes), 65U);

  // Bodies the test built itself go out byte for byte.
  const std::string bare = R"({"schemaVersion":"kelvo.contracts/1"})";

  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const std::string script_path = route.path.substr(0, route.path.find('?'));
    auto answered = [&](int status) {
      hub_->reset();
      hub_->script(
          {.method = route.method, .path = script_path, .status = status, .body = route.answer});
      auto outcome = route.call();
      auto seen = hub_->requests();
      EXPECT_EQ(seen.size(), 1U);
      if (seen.size() == 1U) {
        EXPECT_EQ(seen[0].method, route.method);
        EXPECT_EQ(seen[0].path, route.path);
        EXPECT_EQ(seen[0].header("authorization"),
                  route.bearer ? std::optional("Bearer " + kCredentialText) : std::nullopt);
        EXPECT_EQ(seen[0].header("content-type"),
                  route.body ? std::optional<std::string>("application/json") : std::nullopt);
        EXPECT_EQ(seen[0].body.empty(), !route.body);
        if (const auto built = consume_bodies.find(route.name); built != consume_bodies.end()) {
          EXPECT_EQ(seen[0].body, built->second);
        }
        if (route.name == "remove_agent_instance" || route.name == "revoke_provider_connection" ||
            route.name == "claim") {
          EXPECT_EQ(seen[0].body, bare);
        }
      }
      return outcome;
    };
    for (int status : route.accepted) {
      SCOPED_TRACE(status);
      auto outcome = answered(status);
      EXPECT_FALSE(outcome.has_value()) << outcome->debug();
    }
    auto refused = answered(route.refused);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused,
              ClientError::rejected(static_cast<std::uint16_t>(route.refused), "unparseable_error"))
        << refused->debug();
  }
}

TEST_F(Routes, CrewAnswersAreCheckedBeforeTheyAreReturned) {
  const std::string view = instance_view(kIdText);
  std::string pool_model_without_model = instance_view(kIdText);
  pool_model_without_model.replace(pool_model_without_model.find("mcp-join"), 8, "pool-model");
  const auto ceiling = protocol::AgentInstanceCeilingRequest{};
  const auto create = protocol::AgentInstanceCreateRequest{};
  const auto register_connection = protocol::ProviderConnectionRegisterRequest{};
  const auto anchor = protocol::ProviderAnchorRequest{};
  auto& c = *client_;
  const auto& cred = credential_;
  const auto crews = ClientError::protocol(ProtocolError::UnexpectedCrewsAnswer);
  const auto tag = ClientError::protocol(ProtocolError::UnsupportedContractVersion);
  const auto report_usage = [&] {
    return outcome_of(run_awaitable(c.report_provider_usage(cred, protocol::ProviderUsageReport{})));
  };
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string answer;
    std::function<Outcome()> call;
    std::optional<ClientError> expected;
  } cases[] = {
      {"two instances with one id", "GET", "/v1/agent/agent-instances",
       tagged(R"("instances":[)" + view + "," + view + "]"),
       [&] { return outcome_of(run_awaitable(c.list_agent_instances(cred))); }, crews},
      {"list under another tag", "GET", "/v1/agent/agent-instances",
       R"({"schemaVersion":"kelvo.contracts/2","instances":[)" + view + "," + view + "]}",
       [&] { return outcome_of(run_awaitable(c.list_agent_instances(cred))); }, tag},
      {"ceiling told created", "POST", "/v1/agent/agent-instances/" + kIdText + "/ceiling",
       instance_receipt("created", kIdText),
       [&] { return outcome_of(run_awaitable(c.set_agent_ceiling(cred, kId, ceiling))); }, crews},
      {"ceiling set on another instance", "POST",
       "/v1/agent/agent-instances/" + kIdText + "/ceiling",
       instance_receipt("set", kOtherId.to_string()),
       [&] { return outcome_of(run_awaitable(c.set_agent_ceiling(cred, kId, ceiling))); }, crews},
      {"create told set", "POST", "/v1/agent/agent-instances", instance_receipt("set", kIdText),
       [&] { return outcome_of(run_awaitable(c.create_agent_instance(cred, create))); }, crews},
      {"created an inconsistent view", "POST", "/v1/agent/agent-instances",
       tagged(R"("status":"created","instance":)" + pool_model_without_model),
       [&] { return outcome_of(run_awaitable(c.create_agent_instance(cred, create))); }, crews},
      {"removed another instance", "POST", "/v1/agent/agent-instances/" + kIdText + "/remove",
       tagged(R"("status":"removed","instanceId":")" + kOtherId.to_string() + "\""),
       [&] { return outcome_of(run_awaitable(c.remove_agent_instance(cred, kId))); }, crews},
      {"two connections with one id", "GET", "/v1/agent/provider-connections",
       tagged(R"("connections":[)" + provider_key(kIdText) + "," + provider_key(kIdText) + "]"),
       [&] { return outcome_of(run_awaitable(c.list_provider_connections(cred))); }, crews},
      {"registered told created", "POST", "/v1/agent/provider-connections",
       tagged(R"("status":"created","connection":)" + provider_key(kIdText)),
       [&] {
         return outcome_of(
             run_awaitable(c.register_provider_connection(cred, register_connection)));
       },
       crews},
      {"anchored on day 0", "POST", "/v1/agent/provider-connections/" + kIdText + "/anchor",
       tagged(R"("status":"anchored","window":{"windowId":")" + kIdText +
              R"(","label":"w","grantMicros":1,"cycleAnchorDay":0,"usedMicros":0,)"
              R"("heldMicros":0,"leftMicros":1,"reconciled":true,"resetsOn":"r"})"),
       [&] { return outcome_of(run_awaitable(c.anchor_provider_window(cred, kId, anchor))); },
       crews},
      {"revoked another connection", "POST",
       "/v1/agent/provider-connections/" + kIdText + "/revoke",
       tagged(R"("status":"revoked","connectionId":")" + kOtherId.to_string() + "\""),
       [&] { return outcome_of(run_awaitable(c.revoke_provider_connection(cred, kId))); }, crews},
      {"usage verdict under another tag", "POST", "/v1/agent/provider-usage",
       R"({"schemaVersion":"kelvo.contracts/0","recorded":true,"verdict":"stop"})", report_usage,
       tag},
      {"usage verdict: continue with a reason", "POST", "/v1/agent/provider-usage",
       tagged(R"("recorded":true,"verdict":"continue","reason":"ceiling",)"
              R"("nextMaxInputTokens":1,"nextMaxOutputTokens":1)"),
       report_usage, crews},
      {"usage verdict: continue not recorded", "POST", "/v1/agent/provider-usage",
       tagged(R"("recorded":false,"verdict":"continue",)"
              R"("nextMaxInputTokens":1,"nextMaxOutputTokens":1)"),
       report_usage, crews},
      {"usage verdict: continue with an output bound of 0", "POST", "/v1/agent/provider-usage",
       tagged(R"("recorded":true,"verdict":"continue",)"
              R"("nextMaxInputTokens":1,"nextMaxOutputTokens":0)"),
       report_usage, crews},
      {"usage verdict: continue without an input bound", "POST", "/v1/agent/provider-usage",
       tagged(R"("recorded":true,"verdict":"continue",)"
              R"("nextMaxOutputTokens":1)"),
       report_usage, crews},
      {"usage verdict: stop with bounds", "POST", "/v1/agent/provider-usage",
       tagged(R"("recorded":true,"verdict":"stop","reason":"ceiling",)"
              R"("nextMaxInputTokens":1,"nextMaxOutputTokens":1)"),
       report_usage, crews},
      {"usage verdict: stop without a reason", "POST", "/v1/agent/provider-usage",
       tagged(R"("recorded":true,"verdict":"stop","reason":null)"), report_usage, crews},
      {"usage verdict: stop, not recorded", "POST", "/v1/agent/provider-usage",
       tagged(R"("recorded":false,"verdict":"stop","reason":"ceiling")"),
       report_usage, std::nullopt},
      {"workload receipt under another tag", "POST", "/v1/agent/consume/workloads",
       workload_answer("kelvo.contracts/1 "),
       [&] {
         return outcome_of(run_awaitable(
             c.consume_register_workload(cred, protocol::ConsumeWorkloadRegisterRequest{})));
       },
       tag},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (int status : {200, 201}) {
      hub_->reset();
      hub_->script(
          {.method = test.method, .path = test.path, .status = status, .body = test.answer});
      const auto outcome = test.call();
      EXPECT_EQ(outcome, test.expected) << (outcome ? outcome->debug() : "success");
    }
  }
}

TEST_F(Routes, OperationResolutionChecksTheRequestBeforeAndTheAnswerAfter) {
  using Kind = protocol::ConsumeOperationKind;
  const std::string path = "/v1/agent/consume/operations/resolve";
  auto resolve = [&](protocol::ConsumeOperationResolveRequest request) {
    return run_awaitable(client_->consume_resolve_operation(credential_, request));
  };
  auto request = [](Kind kind, std::string key, std::string tag = "kelvo.contracts/1") {
    return protocol::ConsumeOperationResolveRequest{std::move(tag), kind, std::move(key)};
  };

  // A request that fails its check never leaves the node.
  const struct {
    const char* name;
    protocol::ConsumeOperationResolveRequest request;
    ProtocolError expected;
  } unsent[] = {
      {"key of 15", request(Kind::LlmRun, std::string(15, 'k')),
       ProtocolError::InvalidOperationResolutionRequest},
      {"key with a slash", request(Kind::LlmRun, "app-op:0123456789/x"),
       ProtocolError::InvalidOperationResolutionRequest},
      {"request under another tag", request(Kind::LlmRun, std::string(16, 'k'), "kelvo/1"),
       ProtocolError::UnsupportedContractVersion},
  };
  hub_->script({.method = "POST", .path = path, .status = 200, .body = tagged()});
  for (const auto& c : unsent) {
    SCOPED_TRACE(c.name);
    auto answer = resolve(c.request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), ClientError::protocol(c.expected));
  }
  EXPECT_TRUE(hub_->requests().empty());

  const std::string not_found_run = tagged(R"("operationKind":"llm-run","found":false)");
  const struct {
    const char* name;
    Kind asked;
    std::string answer;
    std::optional<ClientError> expected;  // InvalidResponse compared by kind
  } answered[] = {
      {"not found, as asked", Kind::LlmRun, not_found_run, std::nullopt},
      {"not found for another kind", Kind::Embedding, not_found_run,
       ClientError::protocol(ProtocolError::UnexpectedOperationResolution)},
      {"not found that says found", Kind::LlmRun,
       tagged(R"("operationKind":"llm-run","found":true)"),
       ClientError::protocol(ProtocolError::UnexpectedOperationResolution)},
      {"answer under another tag", Kind::LlmRun,
       R"({"schemaVersion":"kelvo.contracts/2","operationKind":"llm-run","found":false})",
       ClientError::protocol(ProtocolError::UnsupportedContractVersion)},
      {"answer with an unknown key", Kind::LlmRun,
       tagged(R"("operationKind":"llm-run","found":false,"extra":1)"),
       ClientError(ClientErrorKind::InvalidResponse)},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.name);
    hub_->reset();
    hub_->script({.method = "POST", .path = path, .status = 200, .body = c.answer});
    const auto sent = request(c.asked, "app-operation:" + kIdText);
    auto answer = resolve(sent);
    if (!c.expected) {
      EXPECT_TRUE(answer.has_value()) << answer.error().debug();
    } else if (c.expected->kind() == ClientErrorKind::InvalidResponse) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), ClientErrorKind::InvalidResponse);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.expected) << answer.error().debug();
    }
    auto seen = hub_->requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].body, json::write(sent));
  }
}

// The two uploads, the job-group creation and the job output replace the whole-exchange limit
// with the long one; shortened here, a delay between the two shows which limit a route has.
TEST_F(Routes, LongRoutesOutwaitTheExchangeLimit) {
  auto options = kelvo_test::quick_options();
  options.limits.exchange = std::chrono::milliseconds(1500);
  options.limits.long_exchange = std::chrono::milliseconds(10'000);
  const auto slow_client =
      AgentClient::new_with_ca_bundle(hub_->base_url(), false, hub_->ca_pem(), options).value();
  const double delay = 2.5;
  auto slow = [&](std::string method, std::string path, int status, const std::string& body) {
    hub_->script({.method = std::move(method),
                  .path = std::move(path),
                  .status = status,
                  .body = body,
                  .delay_seconds = delay});
  };
  slow("POST", "/v1/agent/consume/workload-modules", 201, kUploadAnswer);
  slow("POST", "/v1/agent/consume/artifacts", 201, kUploadAnswer);
  slow("POST", "/v1/agent/consume/job-groups", 202, kGroupCreateAnswer);
  slow("GET", "/v1/agent/consume/jobs/" + kIdText + "/output", 200, kOutputAnswer);
  slow("GET", "/v1/agent/consume/job-groups/" + kIdText, 200, kGroupStatusAnswer);

  const protocol::ConsumeModuleUploadRequest module;
  const protocol::ConsumeArtifactUploadRequest artifact;
  const protocol::ConsumeJobGroupCreateRequest group;
  std::vector<Outcome> long_outcomes(4);
  Outcome short_outcome;
  int completed = 0;
  // All five at once, so the test waits one delay and not five.
  boost::asio::io_context io;
  auto spawn = [&](auto operation, Outcome& into) {
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr failure, auto result) {
      if (failure) std::rethrow_exception(failure);
      into = outcome_of(result);
      ++completed;
    });
  };
  const auto started = std::chrono::steady_clock::now();
  spawn(slow_client.consume_upload_workload_module(credential_, module), long_outcomes[0]);
  spawn(slow_client.consume_upload_artifact(credential_, artifact), long_outcomes[1]);
  spawn(slow_client.consume_create_job_group(credential_, group), long_outcomes[2]);
  spawn(slow_client.consume_job_output(credential_, kId), long_outcomes[3]);
  spawn(slow_client.consume_job_group_status(credential_, kId), short_outcome);
  io.run();
  EXPECT_EQ(completed, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));

  for (const auto& outcome : long_outcomes) {
    EXPECT_FALSE(outcome.has_value()) << outcome->debug();
  }
  ASSERT_TRUE(short_outcome.has_value());
  EXPECT_EQ(short_outcome->kind(), ClientErrorKind::Transport) << short_outcome->debug();
}

}  // namespace
}  // namespace kelvo_agent_core::client
