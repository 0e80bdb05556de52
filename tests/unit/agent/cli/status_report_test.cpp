#include "agent/cli/status_report.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "agent/base/build_info.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent {
namespace {

namespace fs = std::filesystem;

struct StatusReportFixture {
  kelvo_test::TempDir dir;
  std::map<std::string, std::string> env;
  std::optional<fs::path> labelled;

  StatusSources sources() {
    StatusSources s = production_status_sources();
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    s.custody_label = [this](const std::optional<fs::path>& path) {
      labelled = path;
      return std::string(path ? "label-of-path" : "linux-custody-not-configured");
    };
    return s;
  }

  boost::json::object record() { return boost::json::parse(status_record(sources())).as_object(); }
  std::string identity_state() { return std::string(record()["state"].at("state").as_string()); }
};

TEST(Status, EmptyEnvironment) {
  StatusReportFixture f;
  const std::string line = status_record(f.sources());
  const std::string sha(build_info::source_sha());
  EXPECT_EQ(line, R"({"agentVersion":"0.1.49","commissioned":false,"lanPlaneCompiled":false,)"
                  R"("listeningPublicly":false,"platformCredentialCustody":)"
                  R"("linux-custody-not-configured","product":"kelvo-agent","releaseSequence":47,)"
                  R"("releaseState":"authenticated-integration-construction","sourceSha":")" +
                      sha + R"(","state":{"state":"not-configured"},"workJournalPresent":null})");
}

TEST(Status, IdentityStateFromTheStateFileTag) {
  struct Case {
    std::optional<std::string> file;  // none: no file at the path
    std::string state;
  };
  const Case cases[] = {
      {std::nullopt, "unenrolled"},
      {"{}", "state-unreadable"},
      {"[]", "state-unreadable"},
      {"not json", "state-unreadable"},
      {R"({"schemaVersion":3})", "state-unreadable"},
      {R"({"schemaVersion":"kelvo.agent-identity/1","schemaVersion":"kelvo.agent-identity/1"})",
       "state-unreadable"},
      {R"({"schemaVersion":"kelvo.agent-identity/2"})", "state-unreadable"},
      {R"({"schemaVersion":"KELVO.agent-identity/1"})", "state-unreadable"},
      {R"({"credential":{"any":[1,2]},"schemaVersion":"kelvo.agent-identity/1","x":null})",
       "enrolled"},
      {R"({"schemaVersion":"kelvo.linux-device-pointer/1"})", "enrolled"},
      {R"({"schemaVersion":"kelvo.linux-device-envelope/1"})", "enrolled"},
      {R"({"schemaVersion":"kelvo.agent-macos-identity-pointer/1"})", "enrolled"},
      {R"({"schemaVersion":"kelvo.agent-windows-identity-pointer/1"})", "enrolled"},
      {R"(["kelvo.agent-identity/1"])", "enrolled"},
      {R"(["kelvo.agent-identity/1", 2])", "state-unreadable"},
      {R"({"schemaVersion":"kelvo.agent-decommission-marker/1"})", "decommission-in-progress"},
      {R"({"schemaVersion":"kelvo.agent-decommission-marker/2"})", "decommission-in-progress"},
  };
  for (const Case& c : cases) {
    StatusReportFixture f;
    const fs::path state = f.dir.path() / "identity.json";
    if (c.file) f.dir.write("identity.json", *c.file);
    f.env["KELVO_AGENT_STATE_PATH"] = state.string();
    EXPECT_EQ(f.identity_state(), c.state) << c.file.value_or("(none)");
    EXPECT_EQ(f.labelled, state);
  }
}

TEST(Status, UnreadableStateAndNonTextPaths) {
  StatusReportFixture f;
  f.env["KELVO_AGENT_STATE_PATH"] = f.dir.path().string();  // a directory cannot be read
  EXPECT_EQ(f.identity_state(), "state-unreadable");

  const std::string raw = (f.dir.path() / "id\xFF.json").string();
  f.env["KELVO_AGENT_STATE_PATH"] = raw;
  EXPECT_EQ(f.identity_state(), "not-configured");
  EXPECT_EQ(f.labelled, fs::path(raw)) << "the label still sees the raw path";
}

// A path that is not absolute and canonical is never read, even when it leads to a readable
// file: the state cannot be read, custody is not asked, and the journal's presence is unknown.
TEST(Status, MalformedPathsAreNeverRead) {
  for (const std::string& state :
       {std::string("identity.json"), std::string(""), std::string("/./identity.json"),
        std::string("//identity.json"), std::string("/sub/../identity.json")}) {
    StatusReportFixture f;
    f.dir.write("identity.json", R"({"schemaVersion":"kelvo.agent-identity/1"})");
    f.dir.write("journal.json", "");
    f.dir.write("sub/x", "");
    const std::string value = state.starts_with('/') ? f.dir.path().string() + state : state;
    f.env["KELVO_AGENT_STATE_PATH"] = value;
    f.env["KELVO_AGENT_JOURNAL_PATH"] = f.dir.path().string() + "/./journal.json";
    auto record = f.record();
    EXPECT_EQ(record["state"], (boost::json::object{{"state", "state-unreadable"}})) << value;
    EXPECT_EQ(record["platformCredentialCustody"], "linux-custody-unreadable") << value;
    EXPECT_FALSE(f.labelled) << value;
    EXPECT_EQ(record["workJournalPresent"], nullptr) << value;
  }
}

TEST(Status, JournalPresenceAsksOnlyForExistence) {
  StatusReportFixture f;
  f.env["KELVO_AGENT_JOURNAL_PATH"] = (f.dir.path() / "journal.json").string();
  EXPECT_EQ(f.record()["workJournalPresent"], false);
  f.dir.write("journal.json", "");
  EXPECT_EQ(f.record()["workJournalPresent"], true);
  f.env["KELVO_AGENT_JOURNAL_PATH"] = f.dir.path().string();
  EXPECT_EQ(f.record()["workJournalPresent"], true);
  f.env["KELVO_AGENT_JOURNAL_PATH"] = "j\xFF";
  EXPECT_EQ(f.record()["workJournalPresent"], nullptr);
}

}  // namespace
}  // namespace kelvo_agent
