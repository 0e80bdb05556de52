#include "agent/membership/membership_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "agent/cli/cli_environment.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::membership {
namespace {

namespace fs = std::filesystem;

kelvo_support::environment::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(MembershipRecord, LoadsClosedRecordsOnly) {
  struct Case {
    std::string file;
    std::string outcome;  // the citizenship word, or the error text
  };
  const std::string closed = "the membership record is not a closed kelvo.membership/1 record";
  const Case cases[] = {
      {R"({"schemaVersion":"kelvo.membership/1","citizenship":"guest","hubOrigin":null,)"
       R"("joinedAt":"not a time","label":null,"guestProfile":{"tiers":{"native":true}}})",
       "guest"},
      {R"( {"schemaVersion":"kelvo.membership/1","citizenship":"worker","joinedAt":""} )",
       "worker"},
      {R"({"schemaVersion":"kelvo.membership/1","citizenship":"Worker","joinedAt":""})", closed},
      {R"({"schemaVersion":"kelvo.membership/1","citizenship":"home","joinedAt":"","x":1})",
       closed},
      {R"({"schemaVersion":"kelvo.membership/1","citizenship":"home"})", closed},
      {R"({"schemaVersion":"kelvo.membership/2","citizenship":"home","joinedAt":""})",
       "the membership record declares an unsupported schema version"},
      {"", closed},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    dir.write("membership.json", c.file);
    const auto record = load_membership(dir.path());
    if (!record) {
      EXPECT_EQ(record.error(), c.outcome) << c.file;
    } else {
      ASSERT_TRUE(*record);
      EXPECT_EQ(json::word_text((*record)->citizenship), c.outcome) << c.file;
    }
  }
  kelvo_test::TempDir empty;
  const auto absent = load_membership(empty.path());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(MembershipRecord, CitizenshipFromTheEnvironmentIsExact) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "home"}, {"", "home"},         {"\xFF", "home"},
      {"guest", "guest"},     {"worker", "worker"}, {"home", "home"},
      {"Guest", "error"},     {" guest", "error"},  {"admin", "error"},
  };
  for (const auto& [value, expected] : cases) {
    std::map<std::string, std::string> env;
    if (value) env["KELVO_MEMBERSHIP_CITIZENSHIP"] = *value;
    const auto citizenship = citizenship_from_environment(env_of(env));
    if (expected == "error") {
      EXPECT_EQ(citizenship.error(), "KELVO_MEMBERSHIP_CITIZENSHIP must be home, guest, or worker");
    } else {
      ASSERT_TRUE(citizenship) << value.value_or("(unset)");
      EXPECT_EQ(json::word_text(*citizenship), expected);
    }
  }
}

TEST(MembershipOfTheStateRoot, UnusableRecordsMeanHomeWithoutAProfile) {
  kelvo_test::TempDir dir;
  const auto env = env_of({{"KELVO_AGENT_STATE_PATH", (dir.path() / "identity.json").string()}});
  EXPECT_EQ(citizenship_from_state_environment(env), Citizenship::Home);

  dir.write("membership.json",
            R"({"schemaVersion":"kelvo.membership/1","citizenship":"guest","joinedAt":"t",)"
            R"("guestProfile":{"tiers":{"wasmBatch":true},"label":"lab"}})");
  EXPECT_EQ(citizenship_from_state_environment(env), Citizenship::Guest);
  const auto profile = guest_profile_from_state_environment(env);
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->tiers.wasm_batch);
  EXPECT_EQ(profile->label, "lab");

  dir.write("membership.json", "{broken");
  EXPECT_EQ(citizenship_from_state_environment(env), Citizenship::Home);
  EXPECT_FALSE(guest_profile_from_state_environment(env));
  EXPECT_EQ(citizenship_from_state_environment(env_of({})), Citizenship::Home);
  EXPECT_EQ(
      citizenship_from_state_environment(env_of({{"KELVO_AGENT_STATE_PATH", "identity.json"}})),
      Citizenship::Home);
  EXPECT_EQ(platform_credential_custody_status(env_of({})), "linux-custody-not-configured");
}

}  // namespace
}  // namespace kelvo_agent::membership
