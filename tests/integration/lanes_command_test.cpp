// The lane commands of the real executable against a signed lane over HTTPS. The lane trusts
// the system's roots alone, so each run happens in a mount namespace where the test CA is bound
// over the system bundle.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "agent_core/update/update_client.hpp"
#include "support/lane_server.hpp"
#include "support/needs.hpp"
#include "support/os_error.hpp"
#include "support/run_process.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"
#include "support/test_deb.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path kAgent = LUMAVESTE_AGENT_PATH;
constexpr std::string_view kCommons = "channels/pilot/all/all/commons.json";

bool namespaces_work() {
  return kelvo_test::run_process("/usr/bin/unshare",
                                 {"unshare", "--user", "--map-root-user", "--mount", "true"}, {})
             .status == 0;
}

using kelvo_test::slurp;

class LaneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_NEED(!kelvo_test::lane_fixture().empty(), "Node or the lane fixture is missing");
    KELVO_NEED(namespaces_work(), "user and mount namespaces are not available here");
    KELVO_NEED(kelvo_test::can_build_deb(), "dpkg-deb is missing");
    const auto built = kelvo_test::build_test_deb(dir_.path(), deb());
    ASSERT_EQ(built.status, 0) << built.err;
    lane_ = std::make_unique<kelvo_test::LaneServer>(
        dir_.path() / "lane", kelvo_test::LaneOptions{.plain_http = false, .deb = deb()});
    fs::create_directories(tmp());
  }

  fs::path deb() const { return dir_.path() / "lumaveste.deb"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.path().string()},
            {"TMPDIR", tmp().string()},
            {"KELVO_UPDATE_ORIGIN", lane_->origin()},
            {"KELVO_UPDATE_TRUSTED_ROOT_PATH", lane_->root().string()}};
  }

  kelvo_test::Finished agent(std::vector<std::string> arguments,
                             std::map<std::string, std::string> environment) const {
    std::vector<std::string> words = {
        "unshare",
        "--user",
        "--map-root-user",
        "--mount",
        "sh",
        "-c",
        "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
        lane_->ca().string(),
        kAgent.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return kelvo_test::run_process("/usr/bin/unshare", std::move(words), environment);
  }

  kelvo_test::TempDir dir_;
  std::unique_ptr<kelvo_test::LaneServer> lane_;
};

TEST_F(LaneCommands, LaneDocumentVerifiedChangedAndAbsent) {
  const auto verified = agent({"lane-document", std::string(kCommons)}, env());
  ASSERT_EQ(verified.status, 0) << verified.err;
  const auto record = json::parse(verified.out).as_object();
  EXPECT_EQ(record.at("verified"), true);
  EXPECT_EQ(record.at("sha256"),
            json::value(kelvo_agent_core::update::sha256_hex("{\"pool\":\"commons\"}\n")));
  EXPECT_EQ(record.at("bytes"), 19);
  EXPECT_TRUE(verified.out.starts_with("{\"bytes\":19,\"lane\":{\"origin\":\"" + lane_->origin()));

  // Without the test CA in the system bundle the lane is not trusted.
  const auto untrusted = kelvo_test::run_process(
      kAgent, {kAgent.string(), "lane-document", std::string(kCommons)}, env());
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.out.find("\"verified\":false"), std::string::npos);

  const auto absent = agent({"lane-document", "channels/pilot/all/all/unsigned.json"}, env());
  EXPECT_EQ(absent.status, 1);
  const auto absent_record = json::parse(absent.out).as_object();
  EXPECT_EQ(absent_record.at("absent"), true);
  EXPECT_EQ(absent_record.at("unconfigured"), false);
  EXPECT_EQ(absent.err, "Error: \"update target is not present in signed metadata\"\n");

  lane_->send("tamper " + std::string(kCommons));
  const auto changed = agent({"lane-document", std::string(kCommons)}, env());
  EXPECT_EQ(changed.status, 1);
  const auto changed_record = json::parse(changed.out).as_object();
  EXPECT_EQ(changed_record.at("verified"), false);
  EXPECT_TRUE(std::string(changed_record.at("error").as_string())
                  .starts_with("update repository verification failed: "));
  EXPECT_TRUE(fs::is_empty(tmp()));  // the scratch datastore is gone

  // stage-update names both bases itself and fails the same way, staging nothing.
  for (const char* name : {"metadata", "staging"}) {
    fs::create_directories(dir_.path() / name);
    fs::permissions(dir_.path() / name, fs::perms::owner_all);
  }
  auto stage_env = env();
  stage_env["KELVO_UPDATE_METADATA_URL"] = lane_->origin() + "download/tuf/metadata/";
  stage_env["KELVO_UPDATE_TARGETS_URL"] = lane_->origin() + "download/tuf/targets/";
  stage_env["KELVO_UPDATE_METADATA_PATH"] = (dir_.path() / "metadata").string();
  stage_env["KELVO_UPDATE_STAGING_PATH"] = (dir_.path() / "staging").string();
  stage_env["KELVO_UPDATE_TARGET_NAME"] = std::string(kCommons);
  const auto staged = agent({"stage-update"}, stage_env);
  EXPECT_EQ(staged.status, 1);
  EXPECT_TRUE(staged.err.starts_with("Error: \"update repository verification failed: "))
      << staged.err;
  EXPECT_EQ(staged.out, "");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "staging"));
  stage_env["KELVO_UPDATE_TARGET_NAME"] = "channels/pilot/linux/x86_64/kelvo-agent.deb";
  const auto good = agent({"stage-update"}, stage_env);
  ASSERT_EQ(good.status, 0) << good.err;
  const auto good_record = json::parse(good.out).as_object();
  EXPECT_EQ(good_record.at("status"), "staged");
  EXPECT_EQ(good_record.at("sha256"),
            json::value(kelvo_agent_core::update::sha256_hex(slurp(deb()))));
}

// The sync of the metadata directory fails, as on a disk that stopped taking writes, through a
// library preloaded into the executable. A trusted timestamp that may not survive a crash stops
// the load and stages nothing; a snapshot in that doubt is named in the answer beside "staged".
TEST_F(LaneCommands, StageUpdateTellsMetadataThatMayNotSurviveACrash) {
  for (const char* name : {"metadata", "staging"}) {
    fs::create_directories(dir_.path() / name);
    fs::permissions(dir_.path() / name, fs::perms::owner_all);
  }
  const fs::path metadata = fs::canonical(dir_.path() / "metadata");
  auto stage_env = env();
  stage_env["KELVO_UPDATE_METADATA_URL"] = lane_->origin() + "download/tuf/metadata/";
  stage_env["KELVO_UPDATE_TARGETS_URL"] = lane_->origin() + "download/tuf/targets/";
  stage_env["KELVO_UPDATE_METADATA_PATH"] = metadata.string();
  stage_env["KELVO_UPDATE_STAGING_PATH"] = (dir_.path() / "staging").string();
  stage_env["KELVO_UPDATE_TARGET_NAME"] = "channels/pilot/linux/x86_64/kelvo-agent.deb";
  auto faulty = stage_env;
  faulty["LD_PRELOAD"] = KELVO_DIRECTORY_SYNC_FAULT_SHIM;
  faulty["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  faulty["KELVO_TEST_FAILED_SYNC_DIRECTORY"] = metadata.string();
  faulty["KELVO_TEST_FAILED_SYNC_COUNT"] = "1";

  // The first store of the load is the timestamp's.
  const auto stopped = agent({"stage-update"}, faulty);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.out, "");
  EXPECT_NE(stopped.err.find("trusted metadata could not be made durable: timestamp.json: "),
            std::string::npos)
      << stopped.err;
  EXPECT_TRUE(fs::is_empty(dir_.path() / "staging"));

  // The timestamp is trusted now and not stored again: the first store is the snapshot's.
  const auto doubted = agent({"stage-update"}, faulty);
  ASSERT_EQ(doubted.status, 0) << doubted.err;
  const auto record = json::parse(doubted.out).as_object();
  EXPECT_EQ(record.at("status"), "staged");
  EXPECT_EQ(record.at("metadataDurabilityInDoubt"),
            json::parse(R"([{"error":")" + kelvo_support::os_error_text(EIO) + R"(","path":")" +
                        (metadata / "snapshot.json").string() + R"("}])"))
      << doubted.out;

  const auto durable = agent({"stage-update"}, stage_env);
  ASSERT_EQ(durable.status, 0) << durable.err;
  EXPECT_FALSE(json::parse(durable.out).as_object().contains("metadataDurabilityInDoubt"))
      << durable.out;
}

TEST_F(LaneCommands, PackageLaneCheckStagesTheDebAndLeavesNoScratchRoot) {
  const auto result = agent({"package-update", "lane-check", "--stage"}, env());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("{\"check\":{\"at\":")) << result.out;
  const auto record = json::parse(result.out).as_object();
  EXPECT_EQ(record.at("check").at("code"), "available");
  EXPECT_FALSE(record.contains("status"));
  const auto& stage = record.at("stage").as_object();
  EXPECT_EQ(stage.at("staged"), true);
  EXPECT_EQ(stage.at("fileName"), "lumaveste_0.1.50-1_amd64.deb");
  EXPECT_EQ(stage.at("readBackSha256"), stage.at("sha256"));
  EXPECT_EQ(stage.at("readBackBytes"), stage.at("sizeBytes"));
  EXPECT_EQ(stage.at("sha256"), json::value(kelvo_agent_core::update::sha256_hex(slurp(deb()))));
  EXPECT_EQ(record.at("target"), "channels/pilot/linux/x86_64/kelvo-agent.deb");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(LaneCommands, PausedPublicationIsAVerdictWithoutMetadata) {
  lane_->send("publication 503 {\"code\":\"download_publication_stale\"}");
  const auto before = lane_->requests().size();
  const auto result = agent({"package-update", "lane-check"}, env());
  ASSERT_EQ(result.status, 0) << result.err;
  const auto record = json::parse(result.out).as_object();
  EXPECT_EQ(record.at("check").at("code"), "lane_stale");
  EXPECT_EQ(record.at("check").at("cause"), "gateway-paused");
  const auto requests = lane_->requests();
  for (auto it = requests.begin() + static_cast<std::ptrdiff_t>(before); it != requests.end();
       ++it) {
    EXPECT_EQ(it->find("/metadata/"), std::string::npos) << *it;
  }
}

TEST_F(LaneCommands, HaltCheckReadsTheSignedStop) {
  const auto result = agent({"halt-check"}, env());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"applied\":null,\"halted\":true,\"haltedNow\":false,\"namesThisInstall\":true,"
            "\"platform\":\"linux\",\"reason\":\"a fault in the scheduler\",\"schemaVersion\":"
            "\"kelvo.halt-check/1\",\"sequence\":3,\"state\":\"halts-this-install\",\"version\":"
            "\"0.1.49\"}\n");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(LaneCommands, ModelListHandsTheLaneListToTheHubOnThisMachine) {
  const fs::path home = dir_.path() / "hub-home";
  fs::create_directories(home);
  fs::create_directories(dir_.path() / "hub");
  fs::create_directories(dir_.path() / "state");
  auto with_state = env();
  with_state["KELVO_AGENT_STATE_PATH"] = (dir_.path() / "state" / "identity.json").string();

  // Without a hub record the lane is never asked.
  const auto before = lane_->requests().size();
  const auto no_hub = agent({"model-list"}, with_state);
  EXPECT_EQ(no_hub.status, 1);
  EXPECT_EQ(no_hub.out,
            "{\"schemaVersion\":\"kelvo.model-list-hand-over/1\",\"state\":\"no-hub\"}\n");
  EXPECT_EQ(no_hub.err, "Error: \"this machine hosts no hub\"\n");
  EXPECT_EQ(lane_->requests().size(), before);
  EXPECT_TRUE(fs::is_empty(tmp()));

  std::ofstream(dir_.path() / "hub" / "pool.json") << json::serialize(
      json::object{{"schemaVersion", "kelvo.personal-pool/1"}, {"hubHome", home.string()}});
  const fs::path list = home / "catalog" / "lane-models.json";
  const std::string signed_list =
      "{\"schemaVersion\":\"kelvo.model-catalog/1\",\"listSequence\":7,\"curatedOn\":"
      "\"2026-12-01\",\"models\":[{\"id\":\"llama3.2:3b\"}]}\n";
  for (const char* state : {"handed-over", "unchanged"}) {
    const auto run = agent({"model-list"}, with_state);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto record = json::parse(run.out).as_object();
    EXPECT_EQ(record.at("state"), state);
    EXPECT_EQ(record.at("schemaVersion"), "kelvo.model-list-hand-over/1");
    EXPECT_EQ(record.at("target"), "channels/pilot/all/all/models.json");
    EXPECT_EQ(record.at("path"), json::value(list.string()));
    EXPECT_EQ(record.at("listSequence"), 7);
    EXPECT_EQ(record.at("curatedOn"), "2026-12-01");
    EXPECT_EQ(record.at("sha256"), json::value(kelvo_agent_core::update::sha256_hex(signed_list)));
    EXPECT_EQ(slurp(list), signed_list);
    EXPECT_TRUE(fs::is_empty(tmp()));
  }

  // A tampered list is refused; the handed-over copy stays as it was.
  lane_->send("tamper channels/pilot/all/all/models.json");
  const auto tampered = agent({"model-list"}, with_state);
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(json::parse(tampered.out).at("state"), "failed");
  EXPECT_EQ(slurp(list), signed_list);
  EXPECT_TRUE(fs::is_empty(tmp()));

  const auto usage = agent({"model-list", "now"}, with_state);
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "Error: \"usage: lumaveste-agent model-list\"\n");
}

}  // namespace
