#include "agent_core/protocol/platform.hpp"

#include <gtest/gtest.h>

#include <string>

#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_test::read_error;

template <class E>
void expect_every_word_round_trips() {
  for (const auto& entry : json_words(E{})) {
    const std::string text = "\"" + std::string(entry.text) + "\"";
    auto parsed = json::read<E>(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, entry.value);
    EXPECT_EQ(json::write(*parsed), text);
  }
}

TEST(Platform, EveryWordReadsAndWritesBack) {
  expect_every_word_round_trips<OperatingSystem>();
  expect_every_word_round_trips<Architecture>();
  expect_every_word_round_trips<AcceleratorVendor>();
}

TEST(Platform, RefusalsNameTheWordAndListTheKnownOnesInOrder) {
  struct Case {
    std::string error;
    const char* expected_part;
  };
  const Case cases[] = {
      {read_error<OperatingSystem>(R"("Linux")"), "\"Linux\""},
      {read_error<OperatingSystem>(R"("Linux")"), "\"linux\", \"windows\", \"macos\""},
      {read_error<Architecture>(R"("x86-64")"), "\"x86_64\", \"aarch64\""},
      {read_error<AcceleratorVendor>(R"(" nvidia")"),
       "\"nvidia\", \"amd\", \"intel\", \"apple\", \"other\""},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.expected_part), std::string::npos) << c.error;
  }
}

TEST(Platform, OrdinalsAndOtherTypesAreRefused) {
  for (const char* text : {"0", "null", "true", "[\"linux\"]"}) {
    EXPECT_NE(read_error<OperatingSystem>(text), "") << text;
    EXPECT_NE(read_error<Architecture>(text), "") << text;
    EXPECT_NE(read_error<AcceleratorVendor>(text), "") << text;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
