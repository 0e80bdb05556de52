#include "agent/lanes/lane_documents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "agent/control/control.hpp"
#include "agent/lanes/halt_modes.hpp"
#include "support/fake_environment.hpp"
#include "support/lane_server.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace lanes = kelvo_agent::lane_documents;
namespace halt = kelvo_agent::halt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kRoot = R"({"signed":{"_type":"root"},"signatures":[]})";

lanes::LaneSources sources(const kelvo_test::TempDir& dir,
                           std::map<std::string, std::string, std::less<>> env) {
  return {kelvo_test::fake_environment(std::move(env)), dir.path() / "lane-origin",
          dir.path() / "update-root.json"};
}

bool empty_directory(const fs::path& path) { return fs::is_empty(path); }

}  // namespace

TEST(LaneResolution, OriginSourcesFileRulesAndRoots) {
  kelvo_test::TempDir dir;
  const auto root = dir.write("root.json", kRoot);
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> origin_file;
    std::string expected;  // "source origin loopback", or the error's kind word and message
  };
  const std::string origin_path = (dir.path() / "lane-origin").string();
  const std::string padded = "  https://file.example/" + std::string(512 - 25, ' ');
  const Case cases[] = {
      {{{"KELVO_LANE_DOCUMENTS_ORIGIN", ""},
        {"KELVO_UPDATE_ORIGIN", "https://u.example/"},
        {"KELVO_UPDATE_TRUSTED_ROOT_PATH", root.string()}},
       std::nullopt,
       "update-environment https://u.example/ 0"},
      {{{"KELVO_LANE_DOCUMENTS_ORIGIN", "https://d.example/"},
        {"KELVO_UPDATE_ORIGIN", "https://u.example/"},
        {"KELVO_UPDATE_TRUSTED_ROOT_PATH", root.string()},
        {"KELVO_UPDATE_ALLOW_INSECURE_LOOPBACK", "1"}},
       std::nullopt,
       "documents-environment https://d.example/ 1"},
      {{{"KELVO_UPDATE_TRUSTED_ROOT_PATH", root.string()},
        {"KELVO_UPDATE_ALLOW_INSECURE_LOOPBACK", "true"}},
       "  https://file.example/\n",
       "installed-file https://file.example/ 0"},
      {{{"KELVO_UPDATE_TRUSTED_ROOT_PATH", root.string()},
        {"KELVO_UPDATE_ALLOW_INSECURE_LOOPBACK", "01"}},
       padded,
       "installed-file https://file.example/ 0"},
      {{},
       "https://a.example/ https://b.example/",
       "failed " + origin_path + ": does not hold one origin"},
      {{}, " \n\t ", "failed " + origin_path + ": does not hold one origin"},
      {{}, std::string(513, ' '), "failed " + origin_path + ": not a file of at most 512 bytes"},
      {{},
       std::nullopt,
       "unconfigured no lane origin (KELVO_LANE_DOCUMENTS_ORIGIN and KELVO_UPDATE_ORIGIN are "
       "unset, and the package installed no lane-origin)"},
      {{{"KELVO_UPDATE_ORIGIN", "https://u.example/"}},
       std::nullopt,
       "unconfigured no update trust anchor is configured: no launch-time trusted root path and "
       "no installed update-root.json"},
      {{{"KELVO_UPDATE_ORIGIN", "not a url"}},
       std::nullopt,
       "failed KELVO_UPDATE_ORIGIN is not a URL: "},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path() / "lane-origin");
    if (c.origin_file) dir.write("lane-origin", *c.origin_file);
    auto lane = lanes::resolve_lane(sources(dir, c.env));
    if (lane) {
      EXPECT_EQ(std::string(lanes::origin_source_word(lane->origin_source)) + " " + lane->origin +
                    " " + (lane->allow_insecure_loopback ? "1" : "0"),
                c.expected);
    } else {
      const std::string kind =
          lane.error().kind == lanes::LaneErrorKind::Unconfigured ? "unconfigured" : "failed";
      EXPECT_TRUE((kind + " " + lane.error().message).starts_with(c.expected))
          << kind << " " << lane.error().message;
    }
  }
  // An origin with a path resolves, and fails when a client is built for it.
  auto with_path =
      lanes::resolve_lane(sources(dir, {{"KELVO_UPDATE_ORIGIN", "https://u.example/lane"},
                                        {"KELVO_UPDATE_TRUSTED_ROOT_PATH", root.string()}}));
  ASSERT_TRUE(with_path.has_value());
  auto fetched =
      lanes::fetch_from(dir.path() / "state", "channels/pilot/all/all/halt.json", *with_path);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(
      fetched.error(),
      (lanes::LaneDocumentError{lanes::LaneErrorKind::Failed,
                                "update lane origin is not permitted: origin must carry no path"}));
}

TEST(LaneDocuments, TargetsAndPrivateDirectories) {
  const std::pair<std::string, bool> targets[] = {
      {"channels/pilot/all/all/commons.json", true},
      {"/channels/pilot/all/all/commons.json", false},
      {"channels/../all/commons.json", false},
      {"channels/pilot/all/all/com mons.json", false},
      {"--help", false},
      {"-channels/pilot/all/all/commons.json", false},
      {"channels/pilot-1/all/all/commons.json", true},
      {"", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
  };
  for (const auto& [text, valid] : targets) EXPECT_EQ(lanes::valid_target(text), valid) << text;

  kelvo_test::TempDir dir;
  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  ASSERT_TRUE(lanes::ensure_private_directory(dir.path() / "open").has_value());
  EXPECT_EQ(fs::status(dir.path() / "open").permissions(), fs::perms::owner_all);
  ASSERT_TRUE(lanes::ensure_private_directory(dir.path() / "a" / "b").has_value());
  const auto file = dir.write("file", "x");
  EXPECT_EQ(lanes::ensure_private_directory(file).error(),
            file.string() + " is not a real directory");
  fs::create_directory_symlink(dir.path() / "open", dir.path() / "link");
  EXPECT_FALSE(lanes::ensure_private_directory(dir.path() / "link").has_value());
  EXPECT_EQ(
      lanes::command({}).error,
      "usage: lumaveste-agent lane-document <target>, e.g. channels/pilot/all/all/commons.json");
  EXPECT_FALSE(lanes::command({"channels/../x"}).line.has_value());
}

class LaneDocumentFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_NEED(!kelvo_test::lane_fixture().empty(), "Node or the lane fixture is missing");
    lane_ = std::make_unique<kelvo_test::LaneServer>(
        dir_.path() / "lane", kelvo_test::LaneOptions{.plain_http = true, .deb = {}});
    sources_ = sources(dir_, {{"KELVO_UPDATE_ORIGIN", lane_->origin()},
                              {"KELVO_UPDATE_TRUSTED_ROOT_PATH", lane_->root().string()},
                              {"KELVO_UPDATE_ALLOW_INSECURE_LOOPBACK", "1"}});
  }

  kelvo_test::TempDir dir_;
  std::unique_ptr<kelvo_test::LaneServer> lane_;
  lanes::LaneSources sources_;
};

TEST_F(LaneDocumentFetch, VerifiedBytesAndNothingLeftInStaging) {
  const fs::path state = dir_.path() / "state";
  auto bytes = lanes::fetch_lane_document(state, "channels/pilot/all/all/commons.json", sources_);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_EQ(*bytes, "{\"pool\":\"commons\"}\n");
  EXPECT_TRUE(empty_directory(state / "commons" / "staging"));
  EXPECT_FALSE(empty_directory(state / "commons" / "metadata"));
  auto absent = lanes::fetch_lane_document(state, "channels/pilot/all/all/none.json", sources_);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(),
            (lanes::LaneDocumentError{lanes::LaneErrorKind::Absent,
                                      "update target is not present in signed metadata"}));
  auto read = halt::read_lane(state, std::nullopt, "0.1.49", sources_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->verdict, halt::Verdict::HaltsThisInstall);
  EXPECT_EQ(read->document.sequence, 3U);
}

TEST_F(LaneDocumentFetch, FetchesOfOneStateDirectoryMayOverlap) {
  // A join document on a control connection and the halt on the cycle share "commons".
  const fs::path state = dir_.path() / "state";
  std::vector<std::expected<std::string, lanes::LaneDocumentError>> got(6);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      got[i] = lanes::fetch_lane_document(
          state,
          i % 2 == 0 ? "channels/pilot/all/all/commons.json" : "channels/pilot/all/all/halt.json",
          sources_);
    });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& bytes : got) EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
  EXPECT_TRUE(empty_directory(state / "commons" / "staging"));
  lane_->send("state back");
  auto regressed =
      lanes::fetch_lane_document(state, "channels/pilot/all/all/commons.json", sources_);
  ASSERT_FALSE(regressed.has_value());
  EXPECT_EQ(regressed.error().kind, lanes::LaneErrorKind::Failed);
}

TEST_F(LaneDocumentFetch, AStalledReadIsAbandonedAndLeavesNoFile) {
  const fs::path state = dir_.path() / "state";
  lane_->send("stall 2");
  boost::asio::io_context io;
  kelvo_agent::StopSignal stop;
  const auto hooks = halt::lane_hooks(
      state, "0.1.49", [](std::string_view, const boost::json::object&) {}, [] {}, sources_);
  auto future = boost::asio::co_spawn(io, halt::read_within(1s, stop, hooks.lane(std::nullopt)),
                                      boost::asio::use_future);
  io.run();
  auto got = future.get();
  ASSERT_TRUE(std::holds_alternative<halt::HaltReadError>(got));
  EXPECT_EQ(std::get<halt::HaltReadError>(got).message, "the lane did not answer within 1 s");
  lane_->send("stall 0");
  std::this_thread::sleep_for(1500ms);  // the abandoned transfer ends within about a second
  EXPECT_TRUE(!fs::exists(state / "commons" / "staging") ||
              empty_directory(state / "commons" / "staging"));
}
