#include <gtest/gtest.h>
#include <sys/mount.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/fake_hub.hpp"
#include "support/gateway_route_bed.hpp"

namespace {

namespace bj = boost::json;
namespace gw = kelvo_agent::app_gateway;
using kelvo_support::Uuid;

const std::string kJobsModule = "sha256:" + std::string(64, '7');

std::string jobs_body(std::size_t inputs, const std::string& more = "") {
  bj::array list;
  for (std::size_t i = 0; i < inputs; ++i) {
    list.push_back(bj::object{{"digest", "sha256:" + std::string(63, '8') + std::to_string(i % 10)},
                              {"sizeBytes", 100 + i}});
  }
  auto text = bj::serialize(bj::object{{"moduleDigest", kJobsModule}, {"inputs", std::move(list)}});
  if (!more.empty()) text.insert(text.size() - 1, "," + more);
  return text;
}

kelvo_agent::control::ControlStateOptions jobs_options() {
  kelvo_agent::control::ControlStateOptions options;
  options.node_id = Uuid::generate_v4();
  options.app_operations = true;
  return options;
}

struct JobsBed {
  kelvo_test::FakeHub hub;
  kelvo_test::GatewayRouteBed bed{jobs_options()};
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
  std::string token;
  std::string pool_id;

  explicit JobsBed(const std::vector<std::string>& scopes = {"jobs"}) {
    bed.with_hub(hub.base_url(), hub.ca_pem());
    bed.context.blocking = pool;
    pool_id = hub.app_submission(
        {{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()}});
    token = bed.connect(scopes).token;
  }
  ~JobsBed() { pool->join(); }

  kelvo_test::RouteReply submit(const std::string& body, std::optional<std::string> key = {},
                                const std::string& as = "") {
    gw::RequestHead head;
    head.method = "POST";
    head.path = "/v1/app/jobs/submit";
    head.authorization = "Bearer " + (as.empty() ? token : as);
    head.content_length = body.size();
    head.idempotency_key = std::move(key);
    return bed.send_head(head, body);
  }

  std::int64_t groups() const {
    return static_cast<std::int64_t>(hub.app_submission_state().at("groups").as_object().size());
  }
};

// `dir` read-only in the test's own mount namespace while it lives.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {
    bound_ = ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    held_ = bound_ &&
            ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;
  ~ReadOnlyDirectory() {
    if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool held() const { return held_; }

 private:
  std::filesystem::path dir_;
  bool bound_ = false;
  bool held_ = false;
};

TEST(GatewayJobs, ARepeatedKeyAnswersOneOperationAndOneJobGroup) {
  JobsBed jobs;
  const std::string key = "gateway-jobs-key-01";
  auto first = jobs.submit(jobs_body(2), key);
  ASSERT_EQ(first.status, 200) << bj::serialize(first.body);
  const auto& answer = first.body.as_object();
  EXPECT_EQ(answer.at("operation").at("phase"), "active");
  EXPECT_EQ(answer.at("operation").at("remoteId"), answer.at("groupId"));
  EXPECT_EQ(answer.at("jobIds").as_array().size(), 2U);
  EXPECT_EQ(answer.at("shardCount"), 2);
  EXPECT_EQ(answer.at("workloadName").as_string(), "app-wasm-" + std::string(12, '7'));
  EXPECT_EQ(answer.at("trustBasis"), "owner-accepted-personal-preview");

  auto again = jobs.submit(jobs_body(2), key);
  ASSERT_EQ(again.status, 200) << bj::serialize(again.body);
  EXPECT_EQ(again.body.at("operation").at("operationId"), answer.at("operation").at("operationId"));
  EXPECT_EQ(again.body.at("groupId"), answer.at("groupId"));
  EXPECT_FALSE(again.body.as_object().contains("workloadName"));
  EXPECT_EQ(jobs.groups(), 1);
  const auto held = jobs.hub.app_submission_state();
  for (const auto& [posted_key, count] : held.at("posts").as_object()) {
    EXPECT_EQ(count, 1) << posted_key;
  }

  auto other = jobs.submit(jobs_body(3), key);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.code(), "app_operation_idempotency_conflict");
}

TEST(GatewayJobs, AMalformedSubmissionIsRefusedBeforeTheJournalOrTheHub) {
  JobsBed jobs;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> header_key;
    std::string code;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"not JSON", "{", std::nullopt, "app_body_not_json", ""},
      {"an unknown key", jobs_body(1, R"("shards":[])"), std::nullopt, "app_submit_body_invalid", ""},
      {"a repeated key", jobs_body(1, R"("moduleDigest":"x")"), std::nullopt,
       "app_submit_body_invalid", ""},
      {"a bad module digest", R"({"moduleDigest":"sha256:12","inputs":[]})", std::nullopt,
       "app_module_digest_invalid", ""},
      {"no inputs", jobs_body(0), std::nullopt, "app_submit_shard_count_invalid",
       "0 inputs (bounds: 1..=1024)"},
      {"1025 inputs", jobs_body(1025), std::nullopt, "app_submit_shard_count_invalid",
       "1025 inputs (bounds: 1..=1024)"},
      {"an empty name", jobs_body(1, R"("name":"")"), std::nullopt, "app_submit_name_invalid", ""},
      {"a name with a line feed", jobs_body(1, R"("name":"a\nb")"), std::nullopt,
       "app_submit_name_invalid", ""},
      {"an input too large",
       R"({"moduleDigest":")" + kJobsModule + R"(","inputs":[{"digest":")" + kJobsModule +
           R"(","sizeBytes":675001}]})",
       std::nullopt, "app_submit_input_invalid", ""},
      {"runtime 9", jobs_body(1, R"("maxRuntimeSeconds":9)"), std::nullopt,
       "app_submit_runtime_invalid", ""},
      {"runtime 3601", jobs_body(1, R"("maxRuntimeSeconds":3601)"), std::nullopt,
       "app_submit_runtime_invalid", ""},
      {"two different keys", jobs_body(1, R"("idempotencyKey":"body-key-000000001")"),
       "head-key-000000001", "app_idempotency_key_conflict", ""},
      {"a short key", jobs_body(1), "short", "app_idempotency_key_invalid", ""},
  };
  for (const auto& c : cases) {
    auto reply = jobs.submit(c.body, c.header_key);
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.code(), c.code) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(reply.cause(), c.cause) << c.name;
    }
  }
  EXPECT_TRUE(jobs.hub.requests().empty());
}

// Names and digests the gateway's own rules let through but the journal would refuse at its
// commit: refused before the workload is registered at the hub, with the commit's answer.
TEST(GatewayJobs, WhatTheJournalWouldRefuseNeverReachesTheHub) {
  JobsBed jobs;
  const std::string upper_module = "sha256:" + std::string(64, 'A');
  const std::vector<std::pair<const char*, std::string>> cases{
      {"an upper-case name", jobs_body(1, R"("name":"Tiles")")},
      {"a name with a space", jobs_body(1, R"("name":"my tiles")")},
      {"a one-character name", jobs_body(1, R"("name":"t")")},
      {"a 121-character name", jobs_body(1, R"("name":")" + std::string(121, 't') + "\"")},
      {"a name starting with a dash", jobs_body(1, R"("name":"-tiles")")},
      {"an upper-case module digest", R"({"moduleDigest":")" + upper_module +
                                          R"(","inputs":[{"digest":")" + kJobsModule +
                                          R"(","sizeBytes":1}]})"},
      {"an upper-case input digest", R"({"moduleDigest":")" + kJobsModule +
                                         R"(","inputs":[{"digest":")" + upper_module +
                                         R"(","sizeBytes":1}]})"},
  };
  for (const auto& [name, body] : cases) {
    auto reply = jobs.submit(body, "journal-rule-key-0001");
    EXPECT_EQ(reply.status, 409) << name;
    EXPECT_EQ(reply.code(), "app_operation_invalid") << name;
  }
  EXPECT_TRUE(jobs.hub.requests().empty());
  // The rule's edges are accepted: 2 and 120 characters of lowercase letters, digits, "-", ".".
  auto shortest = jobs.submit(jobs_body(1, R"("name":"t0")"), "journal-rule-key-0002");
  EXPECT_EQ(shortest.status, 200) << bj::serialize(shortest.body);
  auto longest = jobs.submit(jobs_body(1, R"("name":")" + std::string(118, 't') + "-." + "\""),
                             "journal-rule-key-0003");
  EXPECT_EQ(longest.status, 200) << bj::serialize(longest.body);
}

TEST(GatewayJobs, GroupStatusAndOutputsReachOnlyTheOwnerAndMatchTheJournal) {
  JobsBed jobs;
  auto submitted = jobs.submit(jobs_body(1), "gateway-status-key-1");
  ASSERT_EQ(submitted.status, 200) << bj::serialize(submitted.body);
  const std::string group(submitted.body.at("groupId").as_string());
  const std::string workload(submitted.body.at("workloadId").as_string());
  const std::string job(submitted.body.at("jobIds").at(0).as_string());
  const std::string hello_digest =
      "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  const auto status_body = [&](int max_attempts) {
    return bj::serialize(bj::object{
        {"schemaVersion", "kelvo.contracts/1"}, {"groupId", group}, {"workloadId", workload},
        {"shardCount", 1}, {"maxAttempts", max_attempts}, {"priority", 0}, {"phase", "running"},
        {"acceptedShards", 1}, {"terminalShards", 1}, {"submittedShards", 1},
        {"shards", bj::array{bj::object{{"shardIndex", 0}, {"jobId", job}, {"state", "accepted"},
                                        {"outputDigest", hello_digest}}}}});
  };
  jobs.hub.script({.method = "GET", .path = "/v1/agent/consume/job-groups/" + group,
                   .status = 200, .body = status_body(3)});
  auto status = jobs.bed.send("GET", "/v1/app/jobs/" + group, jobs.token);
  ASSERT_EQ(status.status, 200) << bj::serialize(status.body);
  EXPECT_EQ(status.body.at("shards").at(0).at("jobId").as_string(), job);

  const auto other = jobs.bed.connect({"jobs"}).token;
  EXPECT_EQ(jobs.bed.send("GET", "/v1/app/jobs/" + group, other).code(), "app_operation_unknown");
  EXPECT_EQ(jobs.bed.send("GET", "/v1/app/jobs/submit", jobs.token).code(), "app_group_id_invalid");
  EXPECT_EQ(jobs.bed.send("GET", "/v1/app/jobs/" + group + "/outputs/4294967296", jobs.token).code(),
            "app_shard_index_invalid");

  jobs.hub.script({.method = "GET", .path = "/v1/agent/consume/jobs/" + job + "/output",
                   .status = 200,
                   .body = bj::serialize(bj::object{{"schemaVersion", "kelvo.contracts/1"},
                                                    {"jobId", job}, {"digest", hello_digest},
                                                    {"sizeBytes", 5},
                                                    {"outputBase64", "aGVsbG8="}})});
  gw::RequestHead head;
  head.method = "GET";
  head.path = "/v1/app/jobs/" + group + "/outputs/0";
  head.authorization = "Bearer " + jobs.token;
  boost::asio::io_context io;
  kelvo_test::StringBody none("");
  auto answer = boost::asio::co_spawn(io, gw::dispatch(head, none, jobs.bed.context),
                                      boost::asio::use_future);
  io.run();
  const auto result = answer.get();
  const auto* raw = std::get_if<gw::RawAnswer>(&result);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->bytes, "hello");
  EXPECT_EQ(raw->output_digest, hello_digest);
  EXPECT_EQ(raw->shard_state, "accepted");
  EXPECT_EQ(jobs.bed.send("GET", "/v1/app/jobs/" + group + "/outputs/1", jobs.token).code(),
            "app_shard_unknown");

  jobs.hub.script({.method = "GET", .path = "/v1/agent/consume/job-groups/" + group,
                   .status = 200, .body = status_body(2)});
  auto contradicted = jobs.bed.send("GET", "/v1/app/jobs/" + group, jobs.token);
  EXPECT_EQ(contradicted.status, 409);
  EXPECT_EQ(contradicted.code(), "app_operation_receipt_invalid");
}

TEST(GatewayJobs, TheOperationRoutesReadAndCancelTheCallersOwnOperation) {
  JobsBed jobs;
  auto submitted = jobs.submit(jobs_body(1), "gateway-operation-01");
  ASSERT_EQ(submitted.status, 200) << bj::serialize(submitted.body);
  const std::string operation(submitted.body.at("operation").at("operationId").as_string());
  const std::string path = "/v1/app/operations/" + operation;

  auto read = jobs.bed.send("GET", path, jobs.token);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body.at("operation").at("phase"), "active");
  EXPECT_EQ(read.body.at("operation").at("outcome"), nullptr);

  const auto other = jobs.bed.connect({"jobs"}).token;
  auto foreign = jobs.bed.send("GET", path, other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.code(), "app_operation_unknown");
  EXPECT_EQ(jobs.bed.send("GET", "/v1/app/operations/not-a-uuid", jobs.token).code(),
            "app_operation_id_invalid");

  auto cancelled = jobs.bed.send("DELETE", path, jobs.token);
  EXPECT_EQ(cancelled.status, 202) << bj::serialize(cancelled.body);
  EXPECT_EQ(cancelled.body.at("operation").at("cancellationPending"), true);
  EXPECT_EQ(cancelled.body.at("operation").at("phase"), "cancel-pending");
}

// The hub takes an app's run, and then the journal cannot record it: the refusal keeps its status
// and code, says the run may have started with the operation's look-up, and carries
// "x-should-retry: false", for a job group, a native chat, and an OpenAI-shaped chat and
// embedding alike.
TEST(GatewayJobs, ARunTheJournalCannotRecordAfterItsPostSaysItMayHaveStarted) {
  const std::string digest = "sha256:" + std::string(64, 'c');
  struct Case {
    const char* name;
    std::string held;  // the hub's route that holds the post
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a job group", "job-groups", "/v1/app/jobs/submit", jobs_body(1)},
      {"a native chat", "llm-runs", "/v1/app/llm/chat",
       bj::serialize(bj::object{
           {"modelDigest", digest}, {"prompt", "tides?"}, {"promptCustody", "hub-readable"}})},
      {"an OpenAI chat", "llm-runs", "/v1/chat/completions",
       bj::serialize(
           bj::object{{"model", "chat"},
                      {"messages", bj::array{bj::object{{"role", "user"}, {"content", "tides?"}}}},
                      {"kelvo", bj::object{{"promptCustody", "hub-readable"}}}})},
      {"an OpenAI embedding", "embeddings", "/v1/embeddings",
       bj::serialize(bj::object{{"model", "embed"},
                                {"input", "tides"},
                                {"kelvo", bj::object{{"promptCustody", "hub-readable"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A journal that failed a write refuses everything until the daemon restarts: a bed each.
    JobsBed jobs({"jobs", "llm"});
    jobs.hub.serving({{"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest(),
                                            kelvo_agent_core::runner::embed_serve_runner_digest()}},
                      {"nodes", bj::array{bj::object{}}},
                      {"chatDigest", digest},
                      {"embeddingDigest", "sha256:" + std::string(64, 'e')},
                      {"dimensions", 4},
                      {"poolId", jobs.pool_id}});
    const bj::object plain{{"runnerDigest", kelvo_agent_core::runner::wasm_batch_runner_digest()}};
    auto holding = plain;
    holding["hold"] = bj::object{{c.held, 1}};
    jobs.hub.app_submission(holding);
    kelvo_test::RouteReply reply;
    std::thread asking([&] { reply = jobs.bed.send("POST", c.path, jobs.token, c.body); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (jobs.hub.app_submission_state().at("holding").to_number<int>() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::optional<ReadOnlyDirectory> frozen;
    if (jobs.hub.app_submission_state().at("holding").to_number<int>() == 1) {
      frozen.emplace(jobs.bed.root.path());
    }
    // Released, the hub acts on the post and answers it.
    jobs.hub.app_submission(plain);
    asking.join();
    ASSERT_TRUE(frozen) << "the hub never held the post";
    if (!frozen->held()) GTEST_SKIP() << "no mount is allowed here";

    // Only the journal's stable codes reach an app.
    EXPECT_EQ(reply.status, 409) << bj::serialize(reply.body);
    const auto& body = reply.body.as_object();
    const auto* error = body.if_contains("error");
    const auto& refused = error != nullptr ? error->as_object() : body;
    EXPECT_EQ(refused.at("code"), "app_operation_unavailable") << bj::serialize(body);
    const auto* said =
        refused.contains("cause") ? refused.if_contains("cause") : refused.if_contains("message");
    const std::string text =
        said != nullptr && said->is_string() ? std::string(said->as_string()) : "";
    EXPECT_NE(text.find("the run may have started \u2014 look it up with GET /v1/app/operations/"),
              std::string::npos)
        << bj::serialize(body);
    EXPECT_TRUE(reply.no_retry);
    EXPECT_EQ(jobs.hub.app_submission_state().at("posts").as_object().size(), 1U);
  }
}

}  // namespace
