// The consume door of `run`, through the real executable's control socket with the fake hub
// over TLS: the hub verbs as they map the hub's answers and refusals, and "consume-results"
// with its shard files and output directory.

#include "support/consume_daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control_client.hpp"
#include "agent/host/contribution.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/agent_path.hpp"
#include "support/fake_hub.hpp"
#include "support/running_process.hpp"
#include "support/slurp.hpp"
#include "support/stored_identity.hpp"
#include "support/temp_dir.hpp"
#include "support/time.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using kelvo_test::RunningProcess;

using kelvo_test::kAgent;
const std::string kGroup = "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f";
const std::string kJob3 = "11111111-1111-4111-8111-111111111113";
const std::string kJob5 = "11111111-1111-4111-8111-111111111115";
const std::string kTag = R"("schemaVersion":"kelvo.contracts/1")";
// SHA-256 of "abc".
const std::string kAbcDigest =
    "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using kelvo_test::ConsumeDaemon;
using kelvo_test::hub_refused;
using kelvo_test::ok;
using kelvo_test::refused;

TEST(ConsumeDaemon, HubVerbsAnswerWithTheHubsRecords) {
  ConsumeDaemon daemon;
  daemon.policy(true);
  daemon.script("GET", "/v1/agent/consume/pool", 200,
                "{" + kTag +
                    R"(,"poolId":"66666666777748889999AAAAAAAAAAAA","generatedAt":"t1",)"
                    R"("pool":{"name":"home"},"nodes":[{"id":"n","live":true}],)"
                    R"("labels":null,"availability":{"state":"open"},"extra":1})");
  daemon.script("GET", "/v1/agent/consume/models", 200,
                "{" + kTag +
                    R"(,"poolId":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
                    R"("generatedAt":"t2","candidateCount":2,"fitBasis":"f",)"
                    R"("trustBasis":"b","models":[{"digest":"d","kind":"chat"}],)"
                    R"("autoAlias":{"enabled":true}})");
  daemon.script("GET", "/v1/agent/consume/job-groups/" + kGroup, 200,
                "{" + kTag + R"(,"groupId":")" + kGroup + R"(","workloadId":")" + kGroup +
                    R"(","shardCount":2,"maxAttempts":3,"priority":0,"phase":"running",)"
                    R"("acceptedShards":1,"terminalShards":1,"submittedShards":2,"shards":[)"
                    R"({"shardIndex":3,"jobId":")" +
                    kJob3 +
                    R"(","state":"accepted","outputDigest":"sha256:x"},)"
                    R"({"shardIndex":5,"jobId":")" +
                    kJob5 + R"(","state":"queued"}]})");
  daemon.script("POST", "/v1/agent/consume/job-groups/" + kGroup + "/cancel", 202,
                "{" + kTag + R"(,"status":"cancelling","cancelledShards":2})");
  daemon.script("POST", "/v1/agent/consume/jobs/" + kJob3 + "/cancel", 404,
                R"({"code":"job_not_found","cause":"hidden"})");

  EXPECT_EQ(daemon.ask("consume-pool"), ok({{"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"},
                                            {"generatedAt", "t1"},
                                            {"pool", {{"name", "home"}}},
                                            {"nodes", json::array{{{"id", "n"}, {"live", true}}}},
                                            {"storage", nullptr},
                                            {"limits", nullptr},
                                            {"labels", nullptr},
                                            {"availability", {{"state", "open"}}},
                                            {"citizenship", nullptr}}));
  EXPECT_EQ(daemon.ask("consume-models"),
            ok({{"poolId", "66666666-7777-4888-9999-aaaaaaaaaaaa"},
                {"generatedAt", "t2"},
                {"candidateCount", 2},
                {"fitBasis", "f"},
                {"trustBasis", "b"},
                {"models", json::array{{{"digest", "d"}, {"kind", "chat"}}}},
                {"notInstalled", json::array()}}));
  EXPECT_EQ(daemon.ask("consume-status", {{"groupId", kGroup}}),
            ok({{"groupId", kGroup},
                {"workloadId", kGroup},
                {"shardCount", 2},
                {"phase", "running"},
                {"acceptedShards", 1},
                {"terminalShards", 1},
                {"submittedShards", 2},
                {"shards", json::array{{{"shardIndex", 3},
                                        {"jobId", kJob3},
                                        {"state", "accepted"},
                                        {"outputDigest", "sha256:x"}},
                                       {{"shardIndex", 5},
                                        {"jobId", kJob5},
                                        {"state", "queued"},
                                        {"outputDigest", nullptr}}}}}));
  EXPECT_EQ(daemon.ask("consume-status"), refused("consume_requires_group_id"));
  EXPECT_EQ(daemon.ask("consume-cancel", {{"groupId", kGroup}}),
            ok({{"status", "cancelling"}, {"cancelledShards", 2}}));
  EXPECT_EQ(daemon.ask("consume-cancel", {{"jobId", kJob3}}), hub_refused("job_not_found", 404));
  for (const json::value& body :
       {json::value(nullptr), json::value(json::object{{"groupId", kGroup}, {"jobId", kJob3}})}) {
    EXPECT_EQ(daemon.ask("consume-cancel", body),
              refused("consume_cancel_requires_exactly_one_id"));
  }
  EXPECT_EQ(daemon.ask("consume-anything"), refused("unknown_control_verb"));
  EXPECT_EQ(daemon.ask("consume-submit-wasm"), refused("consume_requires_a_body"));

  // Over the limit without a cause: the built sentence and the Retry-After seconds.
  daemon.hub.reset();
  daemon.script("GET", "/v1/agent/consume/pool", 429, R"({"code":"consume_daily_limit"})",
                {{"Retry-After", "42"}});
  auto limited = refused("consume_daily_limit",
                         "the hub refused this call as over a limit (consume_daily_limit) without "
                         "saying which; the pool's consume limits and today's usage are on "
                         "consume-pool");
  limited["retryAfterSeconds"] = 42;
  limited["hubCode"] = "consume_daily_limit";
  limited["hubStatus"] = 429;
  EXPECT_EQ(daemon.ask("consume-pool"), limited);

  // The policy is read afresh on every request.
  daemon.policy(false);
  EXPECT_EQ(daemon.ask("consume-pool"), refused("agent_access_disabled"));
  // Without a policy the loader's own text is the cause, and the verb is not looked at.
  fs::remove(daemon.policy_path);
  const auto loaded = kelvo_agent::contribution::load_current_policy(daemon.policy_path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(daemon.ask("consume-anything"), refused("agent_access_disabled", loaded.error()));
}

TEST(ConsumeDaemon, AHubThatIsNotThereIsUnreachable) {
  ConsumeDaemon daemon("https://127.0.0.1:9");
  daemon.policy(true);
  EXPECT_EQ(daemon.ask("consume-models"),
            refused("consume_hub_unreachable", "the control-plane request failed"));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using kelvo_test::slurp;

TEST(ConsumeDaemon, ResultsAreWrittenBeneathAPrivateDirectory) {
  ConsumeDaemon daemon;
  daemon.policy(true);
  const std::string status_path = "/v1/agent/consume/job-groups/" + kGroup;
  daemon.script("GET", status_path, 200,
                "{" + kTag + R"(,"groupId":")" + kGroup + R"(","workloadId":")" + kGroup +
                    R"(","shardCount":2,"maxAttempts":3,"priority":0,"phase":"done",)"
                    R"("acceptedShards":1,"terminalShards":2,"submittedShards":2,"shards":[)"
                    R"({"shardIndex":3,"jobId":")" +
                    kJob3 +
                    R"(","state":"accepted"},)"
                    R"({"shardIndex":5,"jobId":")" +
                    kJob5 + R"(","state":"failed_exhausted"}]})");
  const std::string output3 = "/v1/agent/consume/jobs/" + kJob3 + "/output";
  auto output = [](const std::string& digest, int size, const std::string& data) {
    return "{" + kTag + R"(,"jobId":")" + kJob3 + R"(","digest":")" + digest + R"(","sizeBytes":)" +
           std::to_string(size) + R"(,"outputBase64":")" + data + R"("})";
  };
  daemon.script("GET", output3, 200, output(kAbcDigest, 3, "YWJj"));
  daemon.script("GET", "/v1/agent/consume/jobs/" + kJob5 + "/output", 404,
                R"({"code":"no_output"})");

  const fs::path out = daemon.root.path() / "made" / "out";
  const json::object request{{"groupId", kGroup}, {"outDir", out.string()}};
  const auto expected =
      ok({{"groupId", kGroup},
          {"phase", "done"},
          {"written", json::array{{{"shardIndex", 3},
                                   {"jobId", kJob3},
                                   {"path", (out / "shard-0003.out").string()},
                                   {"digest", kAbcDigest},
                                   {"sizeBytes", 3}}}},
          {"missing",
           json::array{{{"shardIndex", 5}, {"jobId", kJob5}, {"state", "failed_exhausted"}}}}});
  EXPECT_EQ(daemon.ask("consume-results", request), expected);
  EXPECT_EQ(slurp(out / "shard-0003.out"), "abc");
  EXPECT_EQ(mode_of(out / "shard-0003.out"), 0600u);
  EXPECT_EQ(mode_of(out), 0700u);
  EXPECT_EQ(mode_of(out.parent_path()), 0700u);

  // A second run overwrites.
  std::ofstream(out / "shard-0003.out") << "older and longer";
  EXPECT_EQ(daemon.ask("consume-results", request), expected);
  EXPECT_EQ(slurp(out / "shard-0003.out"), "abc");

  // An existing directory of this user keeps its mode; one that others may write is refused.
  const fs::path shared = daemon.root.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(0755), fs::perm_options::replace);
  const json::object to_shared{{"groupId", kGroup}, {"outDir", shared.string()}};
  EXPECT_EQ(daemon.ask("consume-results", to_shared).at("status"), "ok");
  EXPECT_EQ(mode_of(shared), 0755u);
  fs::permissions(shared, static_cast<fs::perms>(0777), fs::perm_options::replace);
  EXPECT_EQ(daemon.ask("consume-results", to_shared),
            refused("consume_results_out_dir_unwritable",
                    shared.string() + " is writable by group or others"));

  // A link planted where a shard file goes is not followed.
  const fs::path planted = daemon.root.path() / "planted";
  fs::create_directory(planted);
  fs::permissions(planted, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path victim = daemon.root.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, planted / "shard-0003.out");
  const auto linked = daemon.ask("consume-results",
                                 json::object{{"groupId", kGroup}, {"outDir", planted.string()}});
  EXPECT_EQ(linked.at("code"), "consume_results_out_dir_unwritable") << json::serialize(linked);
  EXPECT_EQ(slurp(victim), "keep");

  // The output is checked before anything is written.
  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  std::string upper = kAbcDigest;
  for (std::size_t i = 7; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  const Case cases[] = {
      {"upper-case digest", output(upper, 3, "YWJj"), "consume_output_digest_mismatch"},
      {"missing pad", output(kAbcDigest, 1, "YQ"), "consume_output_undecodable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.hub.reset();
    daemon.script("GET", status_path, 200,
                  "{" + kTag + R"(,"groupId":")" + kGroup + R"(","workloadId":")" + kGroup +
                      R"(","shardCount":1,"maxAttempts":3,"priority":0,"phase":"done",)"
                      R"("acceptedShards":1,"terminalShards":1,"submittedShards":1,"shards":[)"
                      R"({"shardIndex":3,"jobId":")" +
                      kJob3 + R"(","state":"accepted"}]})");
    daemon.script("GET", output3, 200, c.body);
    const fs::path fresh = daemon.root.path() / c.code;
    EXPECT_EQ(daemon.ask("consume-results",
                         json::object{{"groupId", kGroup}, {"outDir", fresh.string()}}),
              refused(c.code, "shard 3"));
    EXPECT_FALSE(fs::exists(fresh / "shard-0003.out"));
  }
  EXPECT_EQ(daemon.ask("consume-results", json::object{{"outDir", out.string()}}),
            refused("consume_requires_group_id"));
  EXPECT_EQ(daemon.ask("consume-results"), refused("consume_requires_a_body"));
  EXPECT_EQ(daemon.ask("consume-results", json::object{{"groupId", kGroup}}),
            refused("consume_results_requires_out_dir"));
  EXPECT_EQ(daemon.ask("consume-results", json::object{{"groupId", kGroup}, {"outDir", "rel"}}),
            refused("consume_path_must_be_absolute"));
}

}  // namespace
