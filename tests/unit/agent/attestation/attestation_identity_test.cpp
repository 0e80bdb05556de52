#include "agent/attestation/attestation_identity.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace ai = kelvo_agent::attestation_identity;

TEST(RunningCodeIdentity, RevisionIsKeptOnlyInItsExactForm) {
  const std::string good(40, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good, good},
      {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"},
      {std::string(39, 'a') + "A", "unidentified"},
      {std::string(39, 'a'), "unidentified"},
      {std::string(41, 'a'), "unidentified"},
      {std::string(39, 'a') + "g", "unidentified"},
  };
  for (const auto& [recorded, expected] : cases) {
    const auto identity = ai::sense_running_code_identity(recorded, "/proc/self/exe");
    ASSERT_TRUE(identity.measured) << recorded;
    EXPECT_EQ(identity.measured->kind, "tuf-only");
    EXPECT_EQ(identity.measured->source_sha, expected) << recorded;
    EXPECT_EQ(identity.measured->team_identifier, std::nullopt);
    EXPECT_EQ(identity.measured->identifier, std::nullopt);
  }
}

TEST(RunningCodeIdentity, AnUnreadableExecutablePathIsUnmeasured) {
  const auto identity =
      ai::sense_running_code_identity(std::string(40, 'a'), "/nonexistent/kelvo/exe");
  EXPECT_FALSE(identity.measured);
  EXPECT_EQ(identity.unmeasured_reason, std::strerror(ENOENT));
}

}  // namespace
