#include "agent/daemon/private_directories.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "support/fake_environment.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace fs = std::filesystem;

bool lists(const std::vector<WriteDirectory>& found, const fs::path& path, int depth) {
  return std::find(found.begin(), found.end(), WriteDirectory{path, depth}) != found.end();
}

// Each writer's directory is where its own variables put it, and where they are unset, where
// the writer falls back to; every directory is listed once.
TEST(PrivateWriteDirectories, FollowTheVariablesThatPlaceEachWriter) {
  const fs::path state = "/n/state";
  const fs::path journal = "/n/journal/work.json";
  const fs::path policy = "/n/state/policy.json";
  {
    SCOPED_TRACE("nothing named");
    const auto found =
        private_write_directories(state, journal, policy, std::nullopt, kelvo_test::env_of({}));
    EXPECT_TRUE(lists(found, state, 4));
    EXPECT_TRUE(lists(found, "/n/journal", 0));
    EXPECT_TRUE(lists(found, "/n/updates", 1));
    EXPECT_TRUE(lists(found, "/n/state/diagnostics", 1));
    EXPECT_TRUE(lists(found, "/var/lib/kelvo-agent", 0));
    std::vector<fs::path> paths;
    for (const auto& directory : found) paths.push_back(directory.path);
    std::sort(paths.begin(), paths.end());
    // The policy's and the legal record's directory are the state directory: swept once.
    EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end());
    EXPECT_EQ(std::count(paths.begin(), paths.end(), state), 1);
  }
  {
    SCOPED_TRACE("each named elsewhere");
    const auto found = private_write_directories(
        state, journal, "/n/policy/policy.json", fs::path("/n/run"),
        kelvo_test::env_of({{"KELVO_UPDATE_HOME", "/n/update-home"},
                            {"KELVO_DIAGNOSTICS_HOME", "/n/diagnostics"},
                            {"KELVO_LEGAL_ACCEPTANCE_PATH", "/n/legal/acceptance.json"},
                            {"KELVO_UPDATE_METADATA_PATH", "/n/lane-metadata"},
                            {"XDG_DATA_HOME", "/n/data"}}));
    for (const auto& [path, depth] : std::map<fs::path, int>{{"/n/policy", 0},
                                                             {"/n/run", 0},
                                                             {"/n/data/lumaveste/config", 1},
                                                             {"/n/update-home", 1},
                                                             {"/n/diagnostics", 1},
                                                             {"/n/legal", 0},
                                                             {"/n/lane-metadata", 0}}) {
      EXPECT_TRUE(lists(found, path, depth)) << path;
    }
    EXPECT_FALSE(lists(found, "/n/updates", 1));
    EXPECT_FALSE(lists(found, "/n/state/diagnostics", 1));
  }
}

}  // namespace
}  // namespace kelvo_agent::daemon
