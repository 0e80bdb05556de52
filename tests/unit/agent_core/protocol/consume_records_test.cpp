// The consume records: the exact bytes of every request writer (their digests depend on them),
// the citation binding, and what each answer family reads and refuses.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_core/protocol/consumer_records.hpp"
#include "golden.hpp"
#include "support/json.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol::consume_records {
namespace {

namespace json = kelvo_support::json;
using kelvo_support::Uuid;
using kelvo_test::read_or_fail;

const std::string kDigest = "sha256:" + std::string(64, 'a');
const Uuid kId = *Uuid::parse("6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f");
const std::string kIdText = "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f";

SealedRunEnvelope envelope() {
  SealedRunEnvelope e;
  e.schema_version = "kelvo.sealed-run/2";
  e.envelope_id = kId;
  e.ephemeral_public_key_base64 = "E";
  e.recipients = {{kId, "W"}};
  e.nonce_base64 = "N";
  e.ciphertext_base64 = "C";
  return e;
}

TEST(ConsumeRecords, RequestWritersKeepTheirKeyOrderAndLeaveOutNone) {
  struct Case {
    const char* name;
    std::function<std::string()> write;
    std::string expected;
  };
  const std::string tag = R"({"schemaVersion":"kelvo.contracts/1",)";
  const std::string sealed =
      R"({"schemaVersion":"kelvo.sealed-run/2","envelopeId":")" + kIdText +
      R"(","ephemeralPublicKeyBase64":"E","recipients":[{"nodeId":")" + kIdText +
      R"(","wrappedKeyBase64":"W"}],"nonceBase64":"N","ciphertextBase64":"C"})";
  const std::string citation = R"({"collectionId":")" + kIdText + R"(","sourceId":")" + kIdText +
                               R"(","shardIndex":1,"chunkIndex":2,"chunkSha256":"x","scoreMilli":900})";
  const LlmRunCitation one_citation{kId, kId, 1, 2, "x", 900};
  const Case cases[] = {
      {"chat run, the seven keys",
       [] {
         ConsumeLlmRunCreateRequest r;
         r.model_digest = "sha256:m";
         r.prompt = "hi";
         r.max_tokens = 4096;
         r.temperature_milli = 700;
         r.idempotency_key = "k";
         return json::write(r);
       },
       tag + R"("modelDigest":"sha256:m","prompt":"hi","maxTokens":4096,"temperatureMilli":700,)"
             R"("idempotencyKey":"k","queueIfUnavailable":true})"},
      {"chat run, every optional key",
       [&] {
         ConsumeLlmRunCreateRequest r;
         r.model_digest = "sha256:m";
         r.sealed_prompt = envelope();
         r.max_tokens = 1;
         r.temperature_milli = 0;
         r.idempotency_key = "k";
         r.pinned_node_id = kIdText;
         r.prefer = "fastest";
         r.task_type = "code";
         r.task_type_basis = "agent-hint";
         r.bot_id = "b";
         r.citations = std::vector{one_citation};
         r.app_attribution = ConsumeAppAttribution{kId, "App"};
         return json::write(r);
       },
       tag + R"("modelDigest":"sha256:m","sealedPrompt":)" + sealed +
           R"(,"maxTokens":1,"temperatureMilli":0,"idempotencyKey":"k","queueIfUnavailable":true,)"
           R"("pinnedNodeId":")" + kIdText +
           R"(","prefer":"fastest","taskType":"code","taskTypeBasis":"agent-hint","botId":"b",)"
           R"("citations":[)" + citation + R"(],"appAttribution":{"tokenId":")" + kIdText +
           R"(","declaredName":"App"}})"},
      {"chat run, an empty citation list is still written",
       [] {
         ConsumeLlmRunCreateRequest r;
         r.prompt = "p";
         r.citations = std::vector<LlmRunCitation>{};
         return json::write(r);
       },
       tag + R"("modelDigest":"","prompt":"p","maxTokens":0,"temperatureMilli":0,)"
             R"("idempotencyKey":"","queueIfUnavailable":true,"citations":[]})"},
      {"embedding, plain and attributed",
       [] {
         ConsumeEmbedCreateRequest r;
         r.model_digest = "sha256:e";
         r.inputs = std::vector<std::string>{"one"};
         r.idempotency_key = "agent-embed:x";
         r.app_attribution = ConsumeAppAttribution{kId, std::nullopt};
         return json::write(r);
       },
       tag + R"("modelDigest":"sha256:e","inputs":["one"],"idempotencyKey":"agent-embed:x",)"
             R"("appAttribution":{"tokenId":")" + kIdText + R"("}})"},
      {"embedding, sealed",
       [] {
         ConsumeEmbedCreateRequest r;
         r.model_digest = "sha256:e";
         r.sealed_inputs = envelope();
         r.idempotency_key = "k";
         return json::write(r);
       },
       tag + R"("modelDigest":"sha256:e","sealedInputs":)" + sealed + R"(,"idempotencyKey":"k"})"},
      {"module and artifact uploads",
       [] {
         ConsumeModuleUploadRequest m;
         m.digest = "d";
         m.data_base64 = "";
         ConsumeArtifactUploadRequest a;
         a.digest = "d";
         a.data_base64 = "QQ==";
         return json::write(m) + json::write(a);
       },
       tag + R"("digest":"d","dataBase64":""})" + tag +
           R"("digest":"d","dataClassification":"internal","dataBase64":"QQ=="})"},
      {"wasm workload",
       [] {
         ConsumeWorkloadRegisterRequest r;
         r.name = "agent-wasm-aaaaaaaaaaaa";
         r.module_digest = "sha256:w";
         return json::write(r);
       },
       tag + R"("name":"agent-wasm-aaaaaaaaaaaa","version":"1.0.0","moduleDigest":"sha256:w",)"
             R"("dataClassification":"internal","allowedOperatingSystems":["linux","macos","windows"],)"
             R"("allowedArchitectures":["x86_64","aarch64"],"maxRuntimeSeconds":60,)"
             R"("resources":{"cpuLogicalCores":1,"memoryBytes":134217728,"storageBytes":16777216}})"},
      {"native workload with an accelerator",
       [] {
         ConsumeWorkloadRegisterRequest r;
         r.name = "n";
         r.module_digest = "sha256:w";
         r.max_runtime_seconds = 90;
         r.runner_class = "native";
         r.resources.accelerator_vendor = "nvidia";
         r.resources.accelerator_memory_bytes = 8;
         r.allowed_architectures.clear();
         return json::write(r);
       },
       tag + R"("name":"n","version":"1.0.0","moduleDigest":"sha256:w",)"
             R"("dataClassification":"internal","allowedOperatingSystems":["linux","macos","windows"],)"
             R"("allowedArchitectures":[],"maxRuntimeSeconds":90,"runnerClass":"native",)"
             R"("resources":{"cpuLogicalCores":1,"memoryBytes":134217728,"storageBytes":16777216,)"
             R"("acceleratorVendor":"nvidia","acceleratorMemoryBytes":8}})"},
      {"job group, bare",
       [] {
         ConsumeJobGroupCreateRequest r;
         r.workload_id = kId;
         r.idempotency_key = "agent-consume:k";
         r.priority = -5;
         return json::write(r);
       },
       tag + R"("workloadId":")" + kIdText +
           R"(","idempotencyKey":"agent-consume:k","maxAttempts":3,"priority":-5,"shards":[]})"},
      {"job group, targeted and attributed",
       [] {
         ConsumeJobGroupCreateRequest r;
         r.workload_id = kId;
         r.idempotency_key = "k";
         r.target_node_id = kId;
         r.shards = {{"sha256:i", 7}};
         r.app_attribution = ConsumeAppAttribution{kId, std::nullopt};
         return json::write(r);
       },
       tag + R"("workloadId":")" + kIdText +
           R"(","idempotencyKey":"k","maxAttempts":3,"priority":0,"targetNodeId":")" + kIdText +
           R"(","shards":[{"inputDigest":"sha256:i","inputSizeBytes":7}],)"
           R"("appAttribution":{"tokenId":")" + kIdText + R"("}})"},
      {"teach, into a collection and into a new one",
       [] {
         ConsumeCollectionTeachRequest into;
         into.sealed_file_id = kId;
         into.name = "s";
         into.collection_id = kId;
         ConsumeCollectionTeachRequest fresh;
         fresh.sealed_file_id = kId;
         fresh.name = "s";
         fresh.collection_name = "c";
         fresh.replica_count = 2;
         return json::write(into) + json::write(fresh);
       },
       tag + R"("sealedFileId":")" + kIdText + R"(","name":"s","collectionId":")" + kIdText +
           R"("})" + tag + R"("sealedFileId":")" + kIdText +
           R"(","name":"s","collectionName":"c","replicaCount":2})"},
      // Quotation mark and backslash escaped, short forms where they exist, \u00xx otherwise;
      // "/", U+007F and non-ASCII as themselves.
      {"escaping",
       [] {
         std::string text = "\"\\/\x7f\xc3\xa9\xe2\x82\xac";
         for (char c = 0; c < 0x20; ++c) text.push_back(c);
         ConsumeModuleUploadRequest m;
         m.digest = text;
         return json::write(m);
       },
       tag + R"("digest":"\"\\/)" + std::string("\x7f\xc3\xa9\xe2\x82\xac") +
           R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
           R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c)"
           R"(\u001d\u001e\u001f","dataBase64":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.expected);
  }
}

TEST(ConsumeRecords, CitationBindingCoversPositionAndEveryValue) {
  // The binding text is fixed: with no citations it is the tag and an empty list.
  EXPECT_EQ(llm_citation_binding_sha256({}),
            "sha256:f21e048b72176629caebe761d5d642dbbb0ca3f3bb85306ab71f2547908b34fc");
  const LlmRunCitation a{kId, kId, 1, 2, "x", 900};
  const LlmRunCitation b{kId, kId, 1, 3, "y", 800};
  const std::vector ab{a, b};
  const std::vector ba{b, a};
  EXPECT_EQ(llm_citation_binding_sha256(ab),
            "sha256:f02ac02c8a765834bf8eb35ea56e2c221fe6294b09e80285feb9bddbb003a023");
  EXPECT_NE(llm_citation_binding_sha256(ab), llm_citation_binding_sha256(ba));
  // The UUID is bound in its lowercase hyphenated form, whatever form it was read in.
  const auto upper = read_or_fail<LlmRunCitation>(
      R"({"collectionId":"{6F1C2A4E-0B7D-4C55-9E0F-3A2B1C4D5E6F}","sourceId":"urn:uuid:)" +
      kIdText + R"(","shardIndex":1,"chunkIndex":2,"chunkSha256":"x","scoreMilli":900})");
  EXPECT_EQ(llm_citation_binding_sha256(std::vector{upper, b}), llm_citation_binding_sha256(ab));
}

TEST(ConsumeRecords, AttributionValidityAndEquality) {
  const std::string three_bytes = "\xe2\x82\xac";
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += three_bytes;
  struct Case {
    const char* name;
    Uuid token;
    std::optional<std::string> declared;
    bool valid;
  };
  const Case cases[] = {
      {"token only", kId, std::nullopt, true},
      {"nil token", Uuid{}, std::nullopt, false},
      {"64 three-byte characters", kId, sixty_four, true},
      {"65 characters", kId, std::string(65, 'a'), false},
      {"empty name", kId, std::string(), false},
      {"tab", kId, std::string("a\tb"), false},
      {"U+007F", kId, std::string("a\x7f"), false},
      {"U+0085", kId, std::string("a\xc2\x85"), false},
      {"U+00A0 and U+00E9", kId, std::string("\xc2\xa0\xc3\xa9"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((ConsumeAppAttribution{c.token, c.declared}.valid()), c.valid);
  }
  EXPECT_NE((ConsumeAppAttribution{kId, std::nullopt}), (ConsumeAppAttribution{kId, ""}));
  EXPECT_EQ((ConsumeAppAttribution{kId, "a"}), (ConsumeAppAttribution{kId, "a"}));
}

// One row per answer text: whether it reads, and for those that do, a value that shows how.
template <class T>
struct Row {
  Row(const char* row_name, std::string row_text, bool row_reads,
      std::function<void(const T&)> row_check = {})
      : name(row_name), text(std::move(row_text)), reads(row_reads), check(std::move(row_check)) {}
  const char* name;
  std::string text;
  bool reads;
  std::function<void(const T&)> check;
};

template <class T>
void run_rows(const std::vector<Row<T>>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto direct = json::read<T>(row.text);
    EXPECT_EQ(direct.has_value(), row.reads) << (direct ? "" : direct.error().to_string());
    // The buffered reader must agree with the direct one.
    auto doc = json::Document::parse(row.text);
    if (doc) {
      auto buffered = json::read<T>(doc->root());
      EXPECT_EQ(buffered.has_value(), direct.has_value());
      if (buffered && direct) {
        EXPECT_TRUE(*buffered == *direct);
      }
    }
    if (direct && row.check) row.check(*direct);
  }
}

const std::string kTag = R"("schemaVersion":"kelvo.contracts/1")";

TEST(ConsumeRecords, DiscoveryAnswers) {
  const std::string pool = "{" + kTag + R"(,"poolId":")" + kIdText +
                           R"(","generatedAt":"t","pool":null,"labels":null)";
  run_rows<ConsumePoolResponse>({
      {"no nodes, no storage", pool + "}", true,
       [](const ConsumePoolResponse& r) {
         EXPECT_TRUE(r.nodes.empty());
         EXPECT_EQ(r.storage.compact, "null");
         EXPECT_FALSE(r.limits);
       }},
      {"nodes null", pool + R"(,"nodes":null})", false},
      {"no labels", "{" + kTag + R"(,"poolId":")" + kIdText + R"(","generatedAt":"t","pool":1})",
       false},
      {"null optionals and raw values kept", pool + R"(,"limits":null,"availability":null,)"
                                                    R"("citizenship":null,"nodes":[{"id":1, "x":[]}],"extra":{}})",
       true,
       [](const ConsumePoolResponse& r) {
         EXPECT_FALSE(r.limits);
         EXPECT_FALSE(r.availability);
         EXPECT_FALSE(r.citizenship);
         ASSERT_EQ(r.nodes.size(), 1u);
         EXPECT_EQ(r.nodes[0].compact, R"({"id":1,"x":[]})");
       }},
      {"pool id without hyphens in upper case",
       "{" + kTag + R"(,"poolId":"6F1C2A4E0B7D4C559E0F3A2B1C4D5E6F","generatedAt":"t",)"
                    R"("pool":null,"labels":null})",
       true, [](const ConsumePoolResponse& r) { EXPECT_EQ(r.pool_id, kId); }},
      {"pool id not a uuid", "{" + kTag + R"(,"poolId":"6f1c","generatedAt":"t","pool":null,)"
                                          R"("labels":null})",
       false},
      {"duplicate key", pool + R"(,"pool":1})", false},
      {"array form, trailing optionals left off",
       R"(["kelvo.contracts/1",")" + kIdText + R"(","t",{"p":1},[],null,null,[]])", true,
       [](const ConsumePoolResponse& r) {
         EXPECT_EQ(r.pool.compact, R"({"p":1})");
         EXPECT_EQ(r.labels.compact, "[]");
       }},
      {"array form without a required value", R"(["kelvo.contracts/1",")" + kIdText + R"(","t"])",
       false},
      {"another tag still reads", "{" + std::string(R"("schemaVersion":"kelvo.contracts/2")") +
                                      R"(,"poolId":")" + kIdText +
                                      R"(","generatedAt":"t","pool":null,"labels":null})",
       true},
  });
  const std::string models = "{" + kTag + R"(,"poolId":")" + kIdText +
                             R"(","generatedAt":"t","fitBasis":"f","trustBasis":"b","models":[])";
  run_rows<ConsumeModelsResponse>({
      {"largest count, absent lists", models + R"(,"candidateCount":4294967295})", true,
       [](const ConsumeModelsResponse& r) {
         EXPECT_EQ(r.candidate_count, 4294967295u);
         EXPECT_TRUE(r.not_installed.empty());
         EXPECT_TRUE(r.collections.empty());
         EXPECT_FALSE(r.auto_alias);
       }},
      {"count -1", models + R"(,"candidateCount":-1})", false},
      {"count 2.5", models + R"(,"candidateCount":2.5})", false},
      {"count 2^32", models + R"(,"candidateCount":4294967296})", false},
      {"no models", "{" + kTag + R"(,"poolId":")" + kIdText +
                        R"(","generatedAt":"t","fitBasis":"f","trustBasis":"b","candidateCount":0})",
       false},
      {"notInstalled null", models + R"(,"candidateCount":0,"notInstalled":null})", false},
      {"alias null and pinned digest null", models + R"(,"candidateCount":0,"autoAlias":null})",
       true},
      {"alias without enabled", models + R"(,"candidateCount":0,"autoAlias":{}})", false},
      {"alias with unknown key", models + R"(,"candidateCount":0,)"
                                          R"("autoAlias":{"enabled":true,"pinnedDigest":null,"x":1}})",
       true,
       [](const ConsumeModelsResponse& r) {
         ASSERT_TRUE(r.auto_alias);
         EXPECT_TRUE(r.auto_alias->enabled);
         EXPECT_FALSE(r.auto_alias->pinned_digest);
       }},
      {"summary without yours", models + R"(,"candidateCount":0,"collections":[{"collectionId":")" +
                                    kIdText + R"(","name":"n","dimensions":1,"sources":1,"chunks":1,)"
                                              R"("state":"ready"}]})",
       false},
  });
}

TEST(ConsumeRecords, RunAndEmbeddingAnswers) {
  const std::string receipt = "{" + kTag + R"(,"jobId":")" + kIdText + R"(")";
  run_rows<ConsumeLlmRunCreateReceipt>({
      {"bare", receipt + R"(,"outcome":"queued","trustBasis":"b"})", true,
       [](const ConsumeLlmRunCreateReceipt& r) {
         EXPECT_TRUE(r.citations.empty());
         EXPECT_FALSE(r.group_id);
       }},
      {"citations null", receipt + R"(,"outcome":"q","trustBasis":"b","citations":null})", false},
      {"no outcome", receipt + R"(,"trustBasis":"b"})", false},
      {"view with null name and an extra key",
       receipt + R"(,"outcome":"q","trustBasis":"b","citations":[{"rank":1,"collectionName":null,)"
                 R"("collectionId":")" + kIdText + R"(","sourceId":")" + kIdText +
           R"(","shardIndex":0,"chunkIndex":0,"chunkSha256":"c","scoreMilli":1,"extra":1}]})",
       true,
       [](const ConsumeLlmRunCreateReceipt& r) {
         ASSERT_EQ(r.citations.size(), 1u);
         EXPECT_FALSE(r.citations[0].collection_name);
       }},
      {"view without rank",
       receipt + R"(,"outcome":"q","trustBasis":"b","citations":[{"collectionId":")" + kIdText +
           R"(","sourceId":")" + kIdText +
           R"(","shardIndex":0,"chunkIndex":0,"chunkSha256":"c","scoreMilli":1}]})",
       false},
  });
  run_rows<LlmRunCitation>({
      {"extra key", R"({"collectionId":")" + kIdText + R"(","sourceId":")" + kIdText +
                        R"(","shardIndex":0,"chunkIndex":0,"chunkSha256":"c","scoreMilli":1,"x":1})",
       false},
      {"score beyond 32 bits", R"({"collectionId":")" + kIdText + R"(","sourceId":")" + kIdText +
                                   R"(","shardIndex":0,"chunkIndex":0,"chunkSha256":"c",)"
                                   R"("scoreMilli":4294967296})",
       false},
  });
  const std::string status = "{" + kTag + R"(,"jobId":")" + kIdText +
                             R"(","jobState":"strange-word","queued":false,"trustBasis":"b")";
  run_rows<ConsumeLlmRunStatusResponse>({
      {"unknown key, unfamiliar word", status + R"(,"x":{"y":[1]}})", true},
      {"group without member states", status + R"(,"group":{"groupId":")" + kIdText +
                                          R"(","state":"s"}})",
       false},
  });
  const std::string slice = "{" + kTag + R"(,"jobId":")" + kIdText +
                            R"(","done":true,"phase":"p","appended":"","verification":"v",)"
                            R"("trustBasis":"b","totalLength":)";
  run_rows<ConsumeLlmStreamResponse>({
      {"truncated absent is none", slice + "3}", true,
       [](const ConsumeLlmStreamResponse& r) { EXPECT_FALSE(r.truncated); }},
      {"negative length", slice + "-1}", false},
      {"fractional length", slice + "1.5}", false},
      {"attested count null", slice + R"(3,"attestedCount":null})", true},
      {"attested count with a third key",
       slice + R"(3,"attestedCount":{"counter":1,"signature":"s","x":1}})", false},
  });
  const std::string result = "{" + kTag + R"(,"jobId":")" + kIdText +
                             R"(","jobState":"j","done":true,"modelDigest":"m","dimensions":4,)"
                             R"("verification":"v","trustBasis":"b")";
  run_rows<ConsumeEmbedResultResponse>({
      {"no output", result + "}", true},
      {"attested count with a third key",
       result + R"(,"attestedCount":{"counter":1,"signature":"s","x":1}})", false},
      {"no done", "{" + kTag + R"(,"jobId":")" + kIdText +
                      R"(","jobState":"j","modelDigest":"m","dimensions":4,"verification":"v",)"
                      R"("trustBasis":"b"})",
       false},
  });
  const std::string embed_receipt = "{" + kTag + R"(,"jobId":")" + kIdText +
                                    R"(","modelDigest":"m","outcome":"formed","trustBasis":"b")";
  run_rows<ConsumeEmbedCreateReceipt>({
      {"bare", embed_receipt + R"(,"dimensions":4})", true},
      {"dimensions -1", embed_receipt + R"(,"dimensions":-1})", false},
      {"dimensions 2^32", embed_receipt + R"(,"dimensions":4294967296})", false},
  });
}

TEST(ConsumeRecords, WorkloadAnswers) {
  const std::string registered =
      "{" + kTag + R"(,"workloadId":")" + kIdText +
      R"(","name":"n","version":"1.0.0","runnerDigest":"r","verifierDigest":"v",)"
      R"("moduleDigest":"m","trustBasis":"t")";
  run_rows<ConsumeWorkloadRegisterReceipt>({
      {"extra key", registered + R"(,"existing":true,"x":1})", true},
      {"no existing", registered + "}", false},
      {"existing as text", registered + R"(,"existing":"yes"})", false},
  });
  const std::string group = "{" + kTag + R"(,"groupId":")" + kIdText + R"(","workloadId":")" +
                            kIdText +
                            R"(","shardCount":1,"maxAttempts":3,"priority":-2,"phase":"p",)"
                            R"("acceptedShards":0,"terminalShards":0,"submittedShards":1)";
  const std::string shard = R"({"jobId":")" + kIdText + R"(","state":"queued","shardIndex":)";
  run_rows<ConsumeJobGroupStatusResponse>({
      {"target null, shard without output", group + R"(,"targetNodeId":null,"shards":[)" + shard +
                                                "0}]}",
       true,
       [](const ConsumeJobGroupStatusResponse& r) {
         EXPECT_FALSE(r.target_node_id);
         EXPECT_EQ(r.priority, -2);
         ASSERT_EQ(r.shards.size(), 1u);
         EXPECT_FALSE(r.shards[0].output_digest);
       }},
      {"no shards", group + "}", false},
      {"shard index -1", group + R"(,"shards":[)" + shard + "-1}]}", false},
      {"shard index 2^32", group + R"(,"shards":[)" + shard + "4294967296}]}", false},
  });
  run_rows<ConsumeCancelReceipt>({
      {"no count", "{" + kTag + R"(,"status":"cancelled"})", true,
       [](const ConsumeCancelReceipt& r) { EXPECT_FALSE(r.cancelled_shards); }},
  });
}

TEST(ConsumeRecords, CollectionViewsReadLeniently) {
  const std::string holder = R"({"nodeId":")" + kIdText +
                             R"(","shardFileSha256":"s","shardFileBytes":5,"vectorsSha256":"v",)"
                             R"("heldAt":"t","unknown":[1]})";
  const std::string view = R"({"collectionId":"6F1C2A4E0B7D4C559E0F3A2B1C4D5E6F","name":"c",)"
                           R"("embedderDigest":"e","chunkerDigest":"k","dimensions":3,)"
                           R"("state":"ready","createdAt":"t","sources":[{"sourceId":")" +
                           kIdText +
                           R"(","name":"s","sizeBytes":9,"shardCount":1,"state":"ready",)"
                           R"("shards":[{"shardIndex":0},{"shardIndex":1,"holders":[)" +
                           holder + "]}]}]}";
  run_rows<CollectionView>({
      {"nested views", view, true,
       [&](const CollectionView& v) {
         // Written back: every key, nulls for none, lists always, keys sorted.
         EXPECT_EQ(
             json::write_sorted(collection_view_value(v)),
             R"({"chunkerDigest":"k","collectionId":")" + kIdText +
                 R"(","createdAt":"t","dimensions":3,"embedderDigest":"e","name":"c",)"
                 R"("sources":[{"chunkCount":null,"failureCause":null,"name":"s","shardCount":1,)"
                 R"("shards":[{"failureCause":null,"holders":[],"outcome":null,"shardIndex":0,)"
                 R"("vectorsByteIdentical":null,"verdict":null},{"failureCause":null,"holders":[)"
                 R"({"heldAt":"t","nodeId":")" + kIdText +
                 R"(","sealedFileId":null,"shardFileBytes":5,"shardFileSha256":"s",)"
                 R"("vectorsSha256":"v"}],"outcome":null,"shardIndex":1,)"
                 R"("vectorsByteIdentical":null,"verdict":null}],"sizeBytes":9,"sourceId":")" +
                 kIdText + R"(","state":"ready"}],"state":"ready"})");
       }},
      {"sources null", R"({"collectionId":")" + kIdText +
                           R"(","name":"c","embedderDigest":"e","chunkerDigest":"k",)"
                           R"("dimensions":3,"state":"s","createdAt":"t","sources":null})",
       false},
      {"dimensions 2^32", R"({"collectionId":")" + kIdText +
                              R"(","name":"c","embedderDigest":"e","chunkerDigest":"k",)"
                              R"("dimensions":4294967296,"state":"s","createdAt":"t"})",
       false},
      {"shard index 1e2", R"({"collectionId":")" + kIdText +
                              R"(","name":"c","embedderDigest":"e","chunkerDigest":"k",)"
                              R"("dimensions":3,"state":"s","createdAt":"t","sources":[{"sourceId":")" +
                              kIdText +
                              R"(","name":"s","sizeBytes":9,"shardCount":1,"state":"ready",)"
                              R"("shards":[{"shardIndex":1e2}]}]})",
       false},
  });
  run_rows<ConsumeAppAttribution>({
      {"name null", R"({"tokenId":")" + kIdText + R"(","declaredName":null})", true},
      {"third key", R"({"tokenId":")" + kIdText + R"(","x":1})", false},
      {"token twice", R"({"tokenId":")" + kIdText + R"(","tokenId":")" + kIdText + R"("})", false},
      {"no token", R"({"declaredName":"a"})", false},
  });
}

}  // namespace
}  // namespace kelvo_agent_core::protocol::consume_records
