// The lane client against a signed lane served on loopback (plain HTTP under the loopback
// allowance; the HTTPS path is exercised through the executable).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent_core/update/update_client.hpp"
#include "support/lane_server.hpp"
#include "support/needs.hpp"
#include "support/private_file.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace update = kelvo_agent_core::update;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommons = "channels/pilot/all/all/commons.json";
constexpr std::string_view kDeb = "channels/pilot/linux/x86_64/kelvo-agent.deb";

using kelvo_test::slurp;

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

bool asked_for(const std::vector<std::string>& requests, std::string_view part) {
  return std::ranges::any_of(
      requests, [&](const std::string& r) { return r.find(part) != std::string::npos; });
}

class LaneClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_NEED(!kelvo_test::lane_fixture().empty(), "Node or the lane fixture is missing");
    lane_ = std::make_unique<kelvo_test::LaneServer>(
        dir_.path() / "lane", kelvo_test::LaneOptions{.plain_http = true, .deb = {}});
    for (const char* name : {"metadata", "staging"}) {
      fs::create_directories(dir_.path() / name);
      ::chmod((dir_.path() / name).c_str(), 0700);
    }
  }

  update::UpdateClient client(std::uint64_t limit = 1'048'576) {
    auto config = update::UpdateClientConfig::for_download_lane(
        lane_->origin(), slurp(lane_->root()), dir_.path() / "metadata", dir_.path() / "staging",
        limit, true);
    EXPECT_TRUE(config.has_value());
    auto made = update::UpdateClient::create(std::move(*config));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(*made);
  }

  fs::path staging() const { return dir_.path() / "staging"; }

  kelvo_test::TempDir dir_;
  std::unique_ptr<kelvo_test::LaneServer> lane_;
};

}  // namespace

TEST_F(LaneClientTest, VerifiedDownloadStagesPrivateReadyFilesWithTheirCustomMetadata) {
  const auto lane = client();
  auto first = lane.fetch_verified_target_with_custom(kDeb);
  auto second = lane.fetch_verified_target_with_custom(kDeb);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->staged.path, second->staged.path);
  EXPECT_EQ(first->staged.sha256, second->staged.sha256);
  EXPECT_TRUE(first->staged.path.string().ends_with(".ready"));
  struct stat st {};
  ASSERT_EQ(::stat(first->staged.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(first->staged.sha256, update::sha256_hex(slurp(first->staged.path)));
  EXPECT_EQ(first->custom.at("kelvoReleaseSequence").as_int64(), 48);
  EXPECT_EQ(entries(staging()).size(), 2U);  // no ".part" left
}

// A ".ready" name that a crash could still take back is never handed out: it is withdrawn and
// the download fails.
TEST_F(LaneClientTest, AStagedFileWhoseDirectoryCannotBeSyncedIsWithdrawn) {
  const auto lane = client();
  struct stat wanted {};
  ASSERT_EQ(::stat(staging().c_str(), &wanted), 0);
  const kelvo_support::private_file::testing::DirectorySyncFault fault([&](int fd) {
    struct stat info {};
    const bool staging_directory =
        ::fstat(fd, &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino;
    return staging_directory ? EIO : 0;
  });
  auto fetched = lane.fetch_verified_target(kCommons);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind(), update::UpdateErrorKind::Io) << fetched.error().message();
  EXPECT_TRUE(entries(staging()).empty());
}

TEST_F(LaneClientTest, SizePolicyIsJudgedBeforeTheBodyIsAsked) {
  const std::string body = "{\"pool\":\"commons\"}\n";
  EXPECT_TRUE(client(body.size()).fetch_verified_target(kCommons).has_value());
  for (const auto& f : entries(staging())) fs::remove(f);
  const auto before = lane_->requests().size();
  auto refused = client(body.size() - 1).fetch_verified_target(kCommons);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), update::UpdateErrorKind::TargetTooLarge);
  const auto requests = lane_->requests();
  EXPECT_FALSE(asked_for({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()},
                         "targets/"));
  EXPECT_TRUE(entries(staging()).empty());
}

TEST_F(LaneClientTest, ChangedTargetAndUnsafeNamesLeaveNothingStaged) {
  lane_->send("tamper " + std::string(kCommons));
  auto changed = client().fetch_verified_target(kCommons);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), update::UpdateErrorKind::Repository);
  EXPECT_TRUE(changed.error().message().starts_with("update repository verification failed: "));
  EXPECT_TRUE(entries(staging()).empty());

  const auto before = lane_->requests().size();
  for (const std::string name : {"", "channels/../halt.json", "/channels/x"}) {
    auto refused = client().fetch_verified_target(name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().kind(), update::UpdateErrorKind::UnsafeTargetName) << name;
    EXPECT_TRUE(std::holds_alternative<update::UpdateError>(client().signed_target(name)));
  }
  EXPECT_EQ(lane_->requests().size(), before);
  auto absent = client().fetch_verified_target("channels/pilot/all/all/nothing.json");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), update::UpdateErrorKind::TargetNotFound);
}

TEST_F(LaneClientTest, AStoredSnapshotPastItsBoundDoesNotLockTheLaneOut) {
  ASSERT_TRUE(client().fetch_verified_target(kCommons).has_value());
  // As a client that trusted a signed length past the bound would have stored it.
  const fs::path stored = dir_.path() / "metadata" / "snapshot.json";
  std::string bytes = slurp(stored);
  bytes.resize(3 << 20, ' ');
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << bytes;
  lane_->send("state lifted");
  auto fetched = client().fetch_verified_target(kCommons);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_LE(fs::file_size(stored), 1U << 20);
}

TEST_F(LaneClientTest, SignedFactsWithoutDownload) {
  auto outcome = client(1).signed_target(kDeb);  // a limit below the length still gives facts
  auto* facts = std::get_if<update::SignedTargetFacts>(&outcome);
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(facts->snapshot_version, 9U);
  EXPECT_EQ(facts->root_version, 1U);
  EXPECT_EQ(facts->sha256, update::sha256_hex("not a package\n"));
  EXPECT_EQ(facts->length, 14U);
  EXPECT_TRUE(facts->timestamp_expires.ends_with("Z"));
  EXPECT_EQ(facts->timestamp_expires.find('.'), std::string::npos);
  EXPECT_EQ(facts->custom.at("kelvoDebPackageName").as_string(), "lumaveste");
  EXPECT_FALSE(asked_for(lane_->requests(), "targets/"));
  EXPECT_TRUE(entries(staging()).empty());
}

TEST_F(LaneClientTest, PublicationProbeVerdicts) {
  struct Case {
    std::string publication;
    std::optional<std::string> stale;  // none: the check goes on to the metadata
  };
  const Case cases[] = {
      {"503 {\"code\":\"download_publication_stale\"}", "gateway-paused"},
      {"503  {\"code\":\"download_publication_stale\"} ", "gateway-paused"},
      {"503 {\"code\":\"download_publication_stale \"}", "gateway-unavailable"},
      {"503 {\"code\":7}", "gateway-unavailable"},
      {"503", "gateway-unavailable"},
      {"503 not json", "gateway-unavailable"},
      {"503 [\"download_publication_stale\"]", "gateway-unavailable"},
      {"404", std::nullopt},
      {"200 {}", std::nullopt},
      {"500", std::nullopt},
      {"302", std::nullopt},
  };
  for (const auto& c : cases) {
    lane_->send("publication " + c.publication);
    const auto before = lane_->requests().size();
    auto outcome = client().signed_target(kCommons);
    const auto requests = lane_->requests();
    const bool metadata_asked = asked_for(
        {requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}, "/metadata/");
    if (c.stale) {
      auto* verdict = std::get_if<update::LaneVerdict>(&outcome);
      ASSERT_NE(verdict, nullptr) << c.publication;
      EXPECT_EQ(update::lane_verdict_code(*verdict), "lane_stale");
      EXPECT_EQ(update::lane_verdict_cause(*verdict), c.stale) << c.publication;
      EXPECT_FALSE(metadata_asked) << c.publication;
    } else {
      EXPECT_TRUE(std::holds_alternative<update::SignedTargetFacts>(outcome)) << c.publication;
      EXPECT_TRUE(metadata_asked);
    }
  }
}

TEST_F(LaneClientTest, RegressedLaneAndUnreachableGateway) {
  ASSERT_TRUE(std::holds_alternative<update::SignedTargetFacts>(client().signed_target(kCommons)));
  lane_->send("state back");
  auto outcome = client().signed_target(kCommons);
  auto* verdict = std::get_if<update::LaneVerdict>(&outcome);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(update::lane_verdict_code(*verdict), "lane_regressed");
  EXPECT_EQ(update::lane_verdict_cause(*verdict), "snapshot version 7 is below the 9 already seen");

  const auto config = client().config();
  const std::string origin = lane_->origin();
  lane_.reset();  // nobody answers on that port any more
  auto gone = update::UpdateClient::create(config);
  ASSERT_TRUE(gone.has_value());
  auto away = gone->signed_target(kCommons);
  auto* unreachable = std::get_if<update::LaneVerdict>(&away);
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(update::lane_verdict_code(*unreachable), "unreachable");
  EXPECT_TRUE(update::lane_verdict_cause(*unreachable)
                  ->starts_with(origin + "download/publication.json: "));
}
