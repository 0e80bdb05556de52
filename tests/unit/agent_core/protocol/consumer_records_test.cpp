// The operation-resolution request and answer with their checks.

#include "agent_core/protocol/consumer_records.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>

#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using Edit = std::function<void(boost::json::object&)>;
using kelvo_test::read_or_fail;

constexpr auto kInconsistent = ProtocolError::UnexpectedOperationResolution;

using kelvo_test::edited;

std::optional<ProtocolError> outcome(const std::expected<void, ProtocolError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(OperationResolution, RequestCheck) {
  const struct {
    std::string name;
    std::string tag;
    std::string key;
    std::optional<ProtocolError> expected;
  } cases[] = {
      {"16 characters", "kelvo.contracts/1", std::string(16, 'k'), std::nullopt},
      {"200 characters", "kelvo.contracts/1", std::string(200, '~'), std::nullopt},
      {"every allowed kind", "kelvo.contracts/1", "aZ09-.:_~agent-consume", std::nullopt},
      {"15 characters", "kelvo.contracts/1", std::string(15, 'k'),
       ProtocolError::InvalidOperationResolutionRequest},
      {"201 characters", "kelvo.contracts/1", std::string(201, 'k'),
       ProtocolError::InvalidOperationResolutionRequest},
      {"space", "kelvo.contracts/1", "agent-consume:a b-0123",
       ProtocolError::InvalidOperationResolutionRequest},
      {"slash", "kelvo.contracts/1", "agent-consume:a/b-0123",
       ProtocolError::InvalidOperationResolutionRequest},
      {"plus", "kelvo.contracts/1", "agent-consume:a+b-0123",
       ProtocolError::InvalidOperationResolutionRequest},
      {"non-ASCII", "kelvo.contracts/1", "agent-consume:caf\xc3\xa9-01",
       ProtocolError::InvalidOperationResolutionRequest},
      {"tag first", "kelvo.contracts/2", "short", ProtocolError::UnsupportedContractVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConsumeOperationResolveRequest request{c.tag, ConsumeOperationKind::LlmRun, c.key};
    EXPECT_EQ(outcome(request.validate()), c.expected);
  }
  const ConsumeOperationResolveRequest request{
      std::string(kContractTag), ConsumeOperationKind::JobGroup, "agent-consume:0123456789"};
  EXPECT_EQ(json::write(request),
            R"({"schemaVersion":"kelvo.contracts/1","operationKind":"job-group",)"
            R"("idempotencyKey":"agent-consume:0123456789"})");
}

const std::string kConsumeDigest = "sha256:" + std::string(64, 'a');

std::string group_found() {
  return R"({"schemaVersion":"kelvo.contracts/1","operationKind":"job-group","found":true,)"
         R"("immutable":{"groupId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f",)"
         R"("workloadId":"00000000-0000-0000-0000-000000000000","runnerDigest":")" +
         kConsumeDigest +
         R"(","shardCount":2,"replicaCount":2,"maxAttempts":3,"priority":0,"shards":[)"
         R"({"jobId":"0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","shardIndex":0,"replicaIndex":0,)"
         R"("inputDigest":")" +
         kConsumeDigest + R"(","inputSizeBytes":1},)" +
         R"({"jobId":"0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5c","shardIndex":0,"replicaIndex":1,)"
         R"("inputDigest":")" +
         kConsumeDigest + R"(","inputSizeBytes":1},)" +
         R"({"jobId":"0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5d","shardIndex":1,"replicaIndex":0,)"
         R"("inputDigest":")" +
         kConsumeDigest + R"(","inputSizeBytes":9007199254740991}]},)" +
         R"("current":{"cancelRequested":false}})";
}

std::string run_found() {
  return R"({"schemaVersion":"kelvo.contracts/1","operationKind":"llm-run","found":true,)"
         R"("immutable":{"jobId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f",)"
         R"("workloadId":"0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","runnerDigest":")" +
         kConsumeDigest + R"(","inputDigest":")" + kConsumeDigest + R"(","inputSizeBytes":10,"modelDigest":")" +
         kConsumeDigest +
         R"(","promptCustody":"sealed","reservedCompletionTokens":4096,"queueRequested":true,)"
         R"("taskType":"code","taskTypeBasis":"heuristic","citationBindingSha256":")" +
         kConsumeDigest + R"("},"current":{"jobState":"timed_out"}})";
}

std::string embedding_found() {
  return R"({"schemaVersion":"kelvo.contracts/1","operationKind":"embedding","found":true,)"
         R"("immutable":{"jobId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f",)"
         R"("workloadId":"0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","runnerDigest":")" +
         kConsumeDigest + R"(","inputDigest":")" + kConsumeDigest + R"(","inputSizeBytes":10,"modelDigest":")" +
         kConsumeDigest +
         R"(","dimensions":8192,"promptCustody":"hub-readable"},)"
         R"("current":{"jobState":"running","servingGroupId":null}})";
}

constexpr std::string_view kNotFound =
    R"({"schemaVersion":"kelvo.contracts/1","operationKind":"llm-run","found":false})";

TEST(OperationResolution, AnswersAreReadByTheirShape) {
  const struct {
    const char* name;
    std::string text;
    std::size_t shape;
  } cases[] = {
      {"group", group_found(), 0},
      {"run", run_found(), 1},
      {"embedding", embedding_found(), 2},
      {"not found", std::string(kNotFound), 3},
      {"not found that says found", edited(kNotFound, [](auto& v) { v["found"] = true; }), 3},
      {"run told as embedding",
       edited(run_found(), [](auto& v) { v["operationKind"] = "embedding"; }), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_or_fail<ConsumeOperationResolveResponse>(c.text);
    EXPECT_EQ(answer.answer.index(), c.shape);
    EXPECT_TRUE(json::read<ConsumeOperationResolveResponse>(json::write(answer)) == answer);
  }

  const std::string unreadable[] = {
      edited(run_found(), [](auto& v) { v["extra"] = 1; }),
      edited(run_found(), [](auto& v) { v["immutable"].as_object()["extra"] = 1; }),
      edited(run_found(), [](auto& v) { v["current"].as_object()["extra"] = 1; }),
      edited(
          group_found(),
          [](auto& v) { v["immutable"].as_object()["shards"].as_array()[0].as_object()["x"] = 1; }),
      edited(run_found(),
             [](auto& v) { v["immutable"].as_object().erase("citationBindingSha256"); }),
      edited(run_found(), [](auto& v) { v["current"].as_object()["jobState"] = "timed-out"; }),
      edited(kNotFound, [](auto& v) { v["note"] = "x"; }),
  };
  for (const auto& text : unreadable) {
    auto answer = json::read<ConsumeOperationResolveResponse>(text);
    ASSERT_FALSE(answer.has_value()) << text;
    EXPECT_NE(
        answer.error().to_string().find(
            "data did not match any variant of untagged enum ConsumeOperationResolveResponse"),
        std::string::npos);
  }
}

TEST(OperationResolution, AnswerChecks) {
  using K = ConsumeOperationKind;
  auto immutable = [](const char* key, boost::json::value value) -> Edit {
    return [=](boost::json::object& v) { v["immutable"].as_object()[key] = value; };
  };
  auto shard = [](std::size_t index, const char* key, boost::json::value value) -> Edit {
    return [=](boost::json::object& v) {
      v["immutable"].as_object()["shards"].as_array()[index].as_object()[key] = value;
    };
  };
  auto shards_of = [](std::size_t count) -> Edit {
    return [=](boost::json::object& v) {
      auto& group = v["immutable"].as_object();
      group["shardCount"] = 1024;
      group["replicaCount"] = 3;
      boost::json::array list;
      for (std::size_t i = 0; i < count; ++i) {
        list.push_back({{"jobId", "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b"},
                        {"shardIndex", i / 3},
                        {"replicaIndex", i % 3},
                        {"inputDigest", "sha256:" + std::string(64, 'b')},
                        {"inputSizeBytes", 0}});
      }
      group["shards"] = list;
    };
  };
  const Edit none = [](auto&) {};
  const struct {
    const char* name;
    std::string base;
    Edit edit;
    K asked;
    bool valid;
  } cases[] = {
      {"group", group_found(), none, K::JobGroup, true},
      {"group asked as a run", group_found(), none, K::LlmRun, false},
      {"group not found", group_found(), [](auto& v) { v["found"] = false; }, K::JobGroup, false},
      {"group told as a run", group_found(), [](auto& v) { v["operationKind"] = "llm-run"; },
       K::LlmRun, false},
      {"upper-case digest", group_found(),
       immutable("runnerDigest", boost::json::string("sha256:" + std::string(64, 'A'))),
       K::JobGroup, false},
      {"63-digit digest", group_found(),
       immutable("runnerDigest", boost::json::string("sha256:" + std::string(63, 'a'))),
       K::JobGroup, false},
      {"no shards", group_found(), immutable("shards", boost::json::array{}), K::JobGroup, true},
      {"3072 shards", group_found(), shards_of(3072), K::JobGroup, true},
      {"3073 shards", group_found(), shards_of(3073), K::JobGroup, false},
      {"shard count 0", group_found(), immutable("shardCount", 0), K::JobGroup, false},
      {"shard count 1025", group_found(), immutable("shardCount", 1025), K::JobGroup, false},
      {"replica count 4", group_found(), immutable("replicaCount", 4), K::JobGroup, false},
      {"max attempts 11", group_found(), immutable("maxAttempts", 11), K::JobGroup, false},
      {"priority -1000", group_found(), immutable("priority", -1000), K::JobGroup, true},
      {"priority 1000", group_found(), immutable("priority", 1000), K::JobGroup, true},
      {"priority -1001", group_found(), immutable("priority", -1001), K::JobGroup, false},
      {"priority 1001", group_found(), immutable("priority", 1001), K::JobGroup, false},
      {"input of 2^53 bytes", group_found(), shard(2, "inputSizeBytes", 9007199254740992ULL),
       K::JobGroup, false},
      {"shard index at the count", group_found(), shard(2, "shardIndex", 2), K::JobGroup, false},
      {"replica index at the count", group_found(), shard(1, "replicaIndex", 2), K::JobGroup,
       false},
      {"repeated pair", group_found(), shard(1, "replicaIndex", 0), K::JobGroup, false},
      {"descending", group_found(), shard(0, "shardIndex", 1), K::JobGroup, false},
      {"shard digest", group_found(), shard(0, "inputDigest", "sha256:00"), K::JobGroup, false},
      {"run", run_found(), none, K::LlmRun, true},
      {"run asked as an embedding", run_found(), none, K::Embedding, false},
      {"run without task words", run_found(),
       [](auto& v) {
         v["immutable"].as_object().erase("taskType");
         v["immutable"].as_object()["taskTypeBasis"] = nullptr;
       },
       K::LlmRun, true},
      {"task type without basis", run_found(), immutable("taskTypeBasis", nullptr), K::LlmRun,
       false},
      {"no reserved tokens", run_found(), immutable("reservedCompletionTokens", 0), K::LlmRun,
       false},
      {"one reserved token", run_found(), immutable("reservedCompletionTokens", 1), K::LlmRun,
       true},
      {"4097 reserved tokens", run_found(), immutable("reservedCompletionTokens", 4097), K::LlmRun,
       false},
      {"citation binding not a digest", run_found(), immutable("citationBindingSha256", "x"),
       K::LlmRun, false},
      {"embedding", embedding_found(), none, K::Embedding, true},
      {"8193 dimensions", embedding_found(), immutable("dimensions", 8193), K::Embedding, false},
      {"no dimensions", embedding_found(), immutable("dimensions", 0), K::Embedding, false},
      {"model digest", embedding_found(), immutable("modelDigest", "sha256:"), K::Embedding, false},
      {"not found for its kind", std::string(kNotFound), none, K::LlmRun, true},
      {"not found for another kind", std::string(kNotFound), none, K::Embedding, false},
      {"not found that says found", std::string(kNotFound), [](auto& v) { v["found"] = true; },
       K::LlmRun, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_or_fail<ConsumeOperationResolveResponse>(edited(c.base, c.edit));
    EXPECT_EQ(outcome(answer.validate_for(c.asked)),
              c.valid ? std::nullopt : std::optional(kInconsistent));
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
