// The workload cores against the fake hub over TLS: which conflicts count as an upload done,
// registration's two statuses, the job group's body and key, and the checks of a job output.

#include "agent/consume/consume_workloads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "support/base64.hpp"
#include "support/fake_hub.hpp"
#include "support/hub_access.hpp"

namespace kelvo_agent::consume {
namespace {

namespace protocol = kelvo_agent_core::protocol;
using kelvo_agent_core::client::AgentClient;
using kelvo_support::Uuid;

const std::string kCredential =
    "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q');
const std::string kIdText = "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f";
const Uuid kId = *Uuid::parse(kIdText);
// SHA-256 of no bytes and of "abc".
const std::string kEmptyDigest =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcDigest =
    "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

template <class T>
T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::string envelope(std::string_view code) { return R"({"code":")" + std::string(code) + R"("})"; }

std::string upload_receipt() {
  return R"({"schemaVersion":"kelvo.contracts/1","digest":"x","sizeBytes":1})";
}

class WorkloadCores : public ::testing::Test {
 protected:
  kelvo_test::FakeHub hub;
  std::shared_ptr<control::HubAccessCell> cell = [this] {
    kelvo_agent_core::client::ClientOptions options;
    options.limits.connect = std::chrono::milliseconds(5000);
    options.limits.exchange = std::chrono::milliseconds(5000);
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
    auto client = AgentClient::new_with_ca_bundle(hub.base_url(), false, hub.ca_pem(), options);
    return kelvo_test::hub_access(std::move(*client), kCredential);
  }();
  control::HubAccess access = cell->current();

  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    hub.reset();
    hub.script({.method = method, .path = path, .status = status, .body = std::move(body)});
  }
  std::string last_body() const {
    const auto seen = hub.requests();
    return seen.empty() ? std::string() : seen.back().body;
  }
};

TEST_F(WorkloadCores, ConflictsCountAsDoneOnlyForTheirCaller) {
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  struct Case {
    const char* name;
    std::span<const std::string_view> accepted;
    int status;
    std::string code;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"stored", kWasmModuleConflicts, 201, "", std::nullopt},
      {"wasm, digest conflict", kWasmModuleConflicts, 409, "workload_module_digest_conflict",
       std::nullopt},
      {"wasm, mismatch", kWasmModuleConflicts, 409, "module_digest_mismatch",
       "module_digest_mismatch"},
      {"native, mismatch", kNativeModuleConflicts, 409, "module_digest_mismatch", std::nullopt},
      {"gateway, mismatch", kGatewayModuleConflicts, 409, "module_digest_mismatch",
       "module_digest_mismatch"},
      {"native, another 409", kNativeModuleConflicts, 409, "quota", "quota"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("POST", "/v1/agent/consume/workload-modules", c.status,
           c.status == 201 ? upload_receipt() : envelope(c.code));
    const auto digest = run(upload_module_bytes(access, abc, c.accepted));
    if (c.refused) {
      ASSERT_FALSE(digest.has_value());
      // The hub's own answer rides along for the doors' status; what it says is compared.
      EXPECT_EQ(digest.error().code(), *c.refused);
      EXPECT_EQ(digest.error().cause(), "the hub answered 409");
    } else {
      ASSERT_TRUE(digest.has_value()) << digest.error().code();
      EXPECT_EQ(*digest, kAbcDigest);
    }
    EXPECT_EQ(last_body(), R"({"schemaVersion":"kelvo.contracts/1","digest":")" + kAbcDigest +
                               R"(","dataBase64":"YWJj"})");
  }

  // Artifacts: the empty input, the one accepted conflict, and any other.
  answer("POST", "/v1/agent/consume/artifacts", 409, envelope("artifact_digest_conflict"));
  const auto empty = run(upload_artifact_bytes(access, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (UploadedInput{kEmptyDigest, 0}));
  EXPECT_EQ(last_body(), R"({"schemaVersion":"kelvo.contracts/1","digest":")" + kEmptyDigest +
                             R"(","dataClassification":"internal","dataBase64":""})");
  answer("POST", "/v1/agent/consume/artifacts", 409, envelope("workload_module_digest_conflict"));
  EXPECT_EQ(run(upload_artifact_bytes(access, abc)).error().code(),
            "workload_module_digest_conflict");
  // 200 in place of 201 is a refusal; a receipt is no error envelope.
  answer("POST", "/v1/agent/consume/artifacts", 200, upload_receipt());
  const auto unparsed = run(upload_artifact_bytes(access, abc));
  EXPECT_EQ(unparsed.error().code(), "unparseable_error");
  EXPECT_EQ(unparsed.error().cause(), "the hub answered 200");
  answer("POST", "/v1/agent/consume/artifacts", 201,
         R"({"schemaVersion":"kelvo.contracts/2","digest":"x","sizeBytes":1})");
  EXPECT_EQ(run(upload_artifact_bytes(access, abc)).error(),
            CoreRefusal::with_cause("consume_hub_unreachable",
                                    "the response used an unsupported contract version"));
}

// The upload's text, written as the bytes come in pieces of any size, is the record writer's own
// text of the whole request, and its buffer never grows past the size it was given.
TEST(UploadText, PiecesOfAnySizeWriteTheRequestsOwnText) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const std::size_t size : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U, 1000U}) {
    for (const std::size_t piece : {1U, 2U, 3U, 4U, 7U, 64U, 1000U}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
      const std::span<const std::uint8_t> whole(bytes.data(), size);
      protocol::ConsumeModuleUploadRequest module;
      module.digest = digest_text(whole);
      module.data_base64 = kelvo_support::base64::encode_standard(whole);
      protocol::ConsumeArtifactUploadRequest artifact;
      artifact.digest = module.digest;
      artifact.data_base64 = module.data_base64;
      const std::pair<UploadText::Kind, std::string> kinds[] = {
          {UploadText::Kind::Module, kelvo_support::json::write(module)},
          {UploadText::Kind::Artifact, kelvo_support::json::write(artifact)}};
      for (const auto& [kind, expected] : kinds) {
        UploadText text(kind, size);
        for (std::size_t at = 0; at < size; at += piece) {
          text.append(whole.subspan(at, std::min(piece, size - at)));
        }
        EXPECT_EQ(text.appended(), size);
        const auto finished = std::move(text).finish();
        EXPECT_EQ(finished.digest, module.digest);
        EXPECT_EQ(finished.size_bytes, size);
        EXPECT_EQ(*finished.body, expected);
        EXPECT_EQ(finished.body->capacity(), expected.size());
      }
    }
  }
}

TEST_F(WorkloadCores, RegistrationAndGroupsSendTheirBodiesAsBuilt) {
  const std::string receipt =
      R"({"schemaVersion":"kelvo.contracts/1","workloadId":")" + kIdText +
      R"(","name":"n","version":"1.0.0","runnerDigest":"r","verifierDigest":"v",)"
      R"("moduleDigest":"m","existing":true,"trustBasis":"owner-accepted-personal-preview"})";
  protocol::ConsumeWorkloadRegisterRequest request;
  request.name = "n";
  request.module_digest = "m";
  for (int status : {200, 201}) {
    SCOPED_TRACE(status);
    answer("POST", "/v1/agent/consume/workloads", status, receipt);
    const auto registered = run(register_workload_core(access, request));
    ASSERT_TRUE(registered.has_value()) << registered.error().code();
    EXPECT_EQ(registered->workload_id, kId);
    EXPECT_EQ(last_body(), kelvo_support::json::write(request));
  }

  answer("POST", "/v1/agent/consume/job-groups", 202,
         R"({"schemaVersion":"kelvo.contracts/1","groupId":")" + kIdText +
             R"(","shardCount":2,"jobIds":[")" + kIdText + R"(",")" + kIdText + R"("]})");
  const std::vector<UploadedInput> inputs{{"sha256:a", 3}, {"sha256:b", 0}};
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    const auto created = run(create_group_core(access, kId, inputs, std::nullopt));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->shard_count, 2u);
    const auto body = boost::json::parse(last_body()).as_object();
    const std::string key(body.at("idempotencyKey").as_string());
    EXPECT_TRUE(key.starts_with("agent-consume:"));
    EXPECT_EQ(key.size(), 50u);
    keys.push_back(key);
    EXPECT_EQ(last_body(), R"({"schemaVersion":"kelvo.contracts/1","workloadId":")" + kIdText +
                               R"(","idempotencyKey":")" + key +
                               R"(","maxAttempts":3,"priority":0,"shards":[)"
                               R"({"inputDigest":"sha256:a","inputSizeBytes":3},)"
                               R"({"inputDigest":"sha256:b","inputSizeBytes":0}]})");
  }
  EXPECT_NE(keys[0], keys[1]);
  const auto targeted = run(create_group_with_key_core(access, kId, {}, kId, "k"));
  ASSERT_TRUE(targeted.has_value());
  EXPECT_EQ(last_body(), R"({"schemaVersion":"kelvo.contracts/1","workloadId":")" + kIdText +
                             R"(","idempotencyKey":"k","maxAttempts":3,"priority":0,)"
                             R"("targetNodeId":")" + kIdText + R"(","shards":[]})");
}

TEST_F(WorkloadCores, OutputsAreCheckedAgainstTheirDigestAndSize) {
  const std::string path = "/v1/agent/consume/jobs/" + kIdText + "/output";
  auto output = [](const std::string& digest, std::uint64_t size, const std::string& data) {
    return R"({"schemaVersion":"kelvo.contracts/1","jobId":")" + kIdText + R"(","digest":")" +
           digest + R"(","sizeBytes":)" + std::to_string(size) + R"(,"outputBase64":")" + data +
           R"("})";
  };
  std::string upper = kAbcDigest;
  for (std::size_t i = 7; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<CoreRefusal> refusal;
  };
  const Case cases[] = {
      {"upper-case digest", 200, output(upper, 3, "YWJj"),
       CoreRefusal::with_cause("consume_output_digest_mismatch", "shard 7")},
      {"one byte more", 200, output(kAbcDigest, 4, "YWJj"),
       CoreRefusal::with_cause("consume_output_digest_mismatch", "shard 7")},
      {"missing pad", 200, output(kEmptyDigest, 1, "YQ"),
       CoreRefusal::with_cause("consume_output_undecodable", "shard 7")},
      {"gone", 410, envelope("job_gone"), CoreRefusal::with_cause("job_gone", "the hub answered 410")},
      {"hub failure", 500, "oops", CoreRefusal::with_cause("unparseable_error", "the hub answered 500")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", path, c.status, c.body);
    const auto fetched = run(fetch_verified_output(access, "shard 7", kId));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().code(), c.refusal->code());
    EXPECT_EQ(fetched.error().cause(), c.refusal->cause());
  }
  answer("GET", path, 404, envelope("no_output"));
  const auto absent = run(fetch_verified_output(access, "shard 7", kId));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  answer("GET", path, 200, output(kAbcDigest, 3, "YWJj"));
  const auto verified = run(fetch_verified_output(access, "shard 7", kId));
  ASSERT_TRUE(verified.has_value() && verified->has_value());
  EXPECT_EQ((*verified)->bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ((*verified)->digest, kAbcDigest);
  EXPECT_EQ((*verified)->size, 3u);
}

}  // namespace
}  // namespace kelvo_agent::consume
