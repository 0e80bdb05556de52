#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace kelvo_support::environment {
namespace {

using namespace std::string_view_literals;

EnvLookup fake_environment(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(Environment, OnlyExactlyOneSwitchesOn) {
  EXPECT_TRUE(switch_on("1"));
  for (std::string_view value :
       {"", "0", "2", "01", "1 ", " 1", "1\n", "true", "TRUE", "yes", "on"}) {
    EXPECT_FALSE(switch_on(value)) << value;
  }
  const EnvLookup lookup = fake_environment({
      {"KELVO_ON", "1"},
      {"KELVO_TRUE", "true"},
      {"KELVO_EMPTY", ""},
  });
  EXPECT_TRUE(switch_enabled("KELVO_ON", lookup));
  EXPECT_FALSE(switch_enabled("KELVO_TRUE", lookup));
  EXPECT_FALSE(switch_enabled("KELVO_EMPTY", lookup));
  EXPECT_FALSE(switch_enabled("KELVO_UNSET", lookup));
}

TEST(Environment, ProcessLookupReadsTheRealEnvironment) {
  const EnvLookup lookup = process_environment();
  const char* path = std::getenv("PATH");
  EXPECT_EQ(lookup("PATH"), path == nullptr ? std::nullopt : std::optional<std::string>(path));
  // A NUL would cut the name short and could match another variable.
  EXPECT_EQ(lookup("PATH\0X"sv), std::nullopt);
}

TEST(Environment, AcceptsAbsoluteCanonicalPaths) {
  for (std::string_view text : {
           "/",
           "/a",
           "/var/lib/kelvo-agent/identity.json",
           "/a/.hidden",
           "/a/..b",
           "/a/b..",
           "/a/.../b",
           "/with space/x",
       }) {
    const auto path = absolute_canonical_path(text);
    ASSERT_TRUE(path.has_value()) << text;
    EXPECT_EQ(path->native(), text);
  }
}

TEST(Environment, RefusesEmptyRelativeAndNonCanonicalPaths) {
  struct Case {
    std::string_view text;
    PathError error;
  };
  for (const Case& c : {
           Case{"", PathError::Empty},
           Case{"a", PathError::Relative},
           Case{"relative/path", PathError::Relative},
           Case{"./a", PathError::Relative},
           Case{"~/a", PathError::Relative},
           Case{" /a", PathError::Relative},
           Case{"//", PathError::NotCanonical},
           Case{"//a", PathError::NotCanonical},
           Case{"/a//b", PathError::NotCanonical},
           Case{"/a/", PathError::NotCanonical},
           Case{"/.", PathError::NotCanonical},
           Case{"/..", PathError::NotCanonical},
           Case{"/a/./b", PathError::NotCanonical},
           Case{"/a/../b", PathError::NotCanonical},
           Case{"/a/.", PathError::NotCanonical},
           Case{"/a/..", PathError::NotCanonical},
           Case{"/a\0b"sv, PathError::ContainsNul},
       }) {
    const auto path = absolute_canonical_path(c.text);
    ASSERT_FALSE(path.has_value()) << c.text;
    EXPECT_EQ(path.error(), c.error) << c.text;
  }
}

TEST(Environment, PathErrorsHaveTheirOwnSentences) {
  EXPECT_EQ(message(PathError::Empty), "the path is empty");
  EXPECT_EQ(message(PathError::Relative), "the path is not absolute");
  EXPECT_EQ(message(PathError::NotCanonical), "the path is not canonical");
  EXPECT_EQ(message(PathError::ContainsNul), "the path contains a nul character");
}

}  // namespace
}  // namespace kelvo_support::environment
