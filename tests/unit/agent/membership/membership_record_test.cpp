#include "agent/membership/membership_record.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/base/cli_environment.hpp"
#include "agent/control_router/state_environment.hpp"
#include "support/fake_environment.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::membership {
namespace {

namespace fs = std::filesystem;

using kelvo_test::env_of;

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
      // Only the first 16 KiB count: white space past them changes nothing, and a record that
      // does not end within them is not closed.
      {R"({"schemaVersion":"kelvo.membership/1","citizenship":"guest","joinedAt":""})" +
           std::string(20000, ' ') + "\n",
       "guest"},
      {R"({"schemaVersion":"kelvo.membership/1","citizenship":"guest","joinedAt":")" +
           std::string(16384, 'x') + R"("})",
       closed},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    dir.write("membership.json", c.file);
    const auto record = load_membership(dir.path());
    if (!record) {
      EXPECT_EQ(record.error(),
                "membership record " + (dir.path() / "membership.json").string() + ": " + c.outcome)
          << c.file;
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

MembershipRecord record_of(Citizenship citizenship, std::string joined) {
  return MembershipRecord{std::string(kMembershipSchema),
                          citizenship,
                          "https://hub.example",
                          std::move(joined),
                          std::nullopt,
                          std::nullopt};
}

TEST(WriteMembership, WritesOnceAndKeepsTheFirstRecord) {
  kelvo_test::TempDir dir;
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_membership(dir.path(), record_of(Citizenship::Worker, "first")).has_value());
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "membership.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream file(dir.path() / "membership.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
            "{\n  \"schemaVersion\": \"kelvo.membership/1\",\n  \"citizenship\": \"worker\",\n"
            "  \"hubOrigin\": \"https://hub.example\",\n  \"joinedAt\": \"first\",\n"
            "  \"label\": null\n}\n");

  EXPECT_TRUE(write_membership(dir.path(), record_of(Citizenship::Worker, "second")).has_value());
  EXPECT_EQ((*load_membership(dir.path()))->joined_at, "first");
  const auto refused = write_membership(dir.path(), record_of(Citizenship::Guest, "third"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "this state root is a worker membership; it cannot become guest");

  kelvo_test::TempDir broken;
  broken.write("membership.json", "{");
  EXPECT_TRUE(write_membership(broken.path(), record_of(Citizenship::Home, "x"))
                  .error()
                  .ends_with(": the membership record is not a closed kelvo.membership/1 record"));
}

// A broken record is refused at once with its path and the reason, and left as it is on disk.
TEST(MembershipRecord, BrokenFilesAreRefusedByNameAndLeftAlone) {
  const std::string good =
      R"({"schemaVersion":"kelvo.membership/1","citizenship":"home","joinedAt":""})";
  struct Case {
    std::string name;
    std::function<void(const kelvo_test::TempDir&)> plant;
    std::string reason;
  };
  const auto file = [](const kelvo_test::TempDir& dir) { return dir.path() / "membership.json"; };
  const std::vector<Case> cases = {
      {"half", [&](const auto& dir) { dir.write("membership.json", good.substr(0, 30), 0600); },
       "the membership record is not a closed kelvo.membership/1 record"},
      {"garbage", [](const auto& dir) { dir.write("membership.json", "\x01\xff{", 0600); },
       "the membership record is not a closed kelvo.membership/1 record"},
      {"empty", [](const auto& dir) { dir.write("membership.json", "", 0600); },
       "the membership record is not a closed kelvo.membership/1 record"},
      {"symlink",
       [&](const auto& dir) {
         std::filesystem::create_symlink(dir.write("elsewhere.json", good, 0600), file(dir));
       },
       "the file is a symbolic link: Too many levels of symbolic links"},
      {"0666",
       [&](const auto& dir) { ::chmod(dir.write("membership.json", good, 0600).c_str(), 0666); },
       "the file is open to group or others"},
      {"hard link",
       [&](const auto& dir) {
         std::filesystem::create_hard_link(dir.write("membership.json", good, 0600),
                                           dir.path() / "second.json");
       },
       "the file has more than one link"},
      {"fifo", [&](const auto& dir) { ASSERT_EQ(::mkfifo(file(dir).c_str(), 0600), 0); },
       "the file is not a regular file"},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    c.plant(dir);
    struct stat before {};
    ASSERT_EQ(::lstat(file(dir).c_str(), &before), 0) << c.name;
    const auto loaded = load_membership(dir.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), "membership record " + file(dir).string() + ": " + c.reason)
        << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat(file(dir).c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
    EXPECT_EQ(after.st_nlink, before.st_nlink) << c.name;
  }
}

TEST(EffectiveCitizenship, RecordAndVariableMustAgree) {
  struct Case {
    std::optional<Citizenship> stored;
    std::optional<std::string> variable;
    std::string outcome;  // the citizenship word, or the error text
  };
  const std::string must_be = "KELVO_MEMBERSHIP_CITIZENSHIP must be home, guest, or worker";
  const Case cases[] = {
      {std::nullopt, std::nullopt, "home"},
      {std::nullopt, "", "home"},
      {std::nullopt, "home", "home"},
      {std::nullopt, "guest",
       "membership disagreement: the state root is home but KELVO_MEMBERSHIP_CITIZENSHIP names "
       "guest"},
      {Citizenship::Guest, std::nullopt, "guest"},
      {Citizenship::Worker, "worker", "worker"},
      {Citizenship::Worker, "Guest", must_be},
      {Citizenship::Guest, " guest", must_be},
  };
  for (const Case& c : cases) {
    kelvo_test::TempDir dir;
    if (c.stored) {
      ASSERT_TRUE(write_membership(dir.path(), record_of(*c.stored, "t")));
    }
    std::map<std::string, std::string> env;
    if (c.variable) env["KELVO_MEMBERSHIP_CITIZENSHIP"] = *c.variable;
    const auto got = effective_citizenship(dir.path(), env_of(env));
    EXPECT_EQ(got ? std::string(citizenship_word(*got)) : got.error(), c.outcome);
  }
}

TEST(MembershipRecord, ReadOnlyAsAPrivateFile) {
  const std::string text =
      R"({"schemaVersion":"kelvo.membership/1","citizenship":"guest","joinedAt":""})";
  kelvo_test::TempDir linked;
  linked.write("elsewhere.json", text);
  fs::create_hard_link(linked.path() / "elsewhere.json", linked.path() / "membership.json");
  EXPECT_FALSE(load_membership(linked.path()).has_value());

  kelvo_test::TempDir symbolic;
  symbolic.write("elsewhere.json", text);
  fs::create_symlink(symbolic.path() / "elsewhere.json", symbolic.path() / "membership.json");
  EXPECT_FALSE(load_membership(symbolic.path()).has_value());

  kelvo_test::TempDir open_dir;
  open_dir.write("membership.json", text);
  ::chmod(open_dir.path().c_str(), 0750);
  const auto refused = load_membership(open_dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("membership record " +
                                          (open_dir.path() / "membership.json").string() + ": "));
  ::chmod(open_dir.path().c_str(), 0700);
  EXPECT_EQ((*load_membership(open_dir.path()))->citizenship, Citizenship::Guest);
}

// A child writes the record and is killed at a random moment: the record is then absent or
// whole, and the next start reads it or writes it.
TEST(WriteMembership, KilledWritersLeaveNoPartialRecord) {
  kelvo_test::TempDir dir;
  std::srand(11);
  for (int round = 0; round < 60; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
      ::_exit(write_membership(dir.path(), record_of(Citizenship::Guest, "t")) ? 0 : 1);
    ::usleep(static_cast<useconds_t>(std::rand() % 400));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto loaded = load_membership(dir.path());
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error();
    if (*loaded) {
      EXPECT_EQ(**loaded, record_of(Citizenship::Guest, "t"));
    }
    ASSERT_TRUE(write_membership(dir.path(), record_of(Citizenship::Guest, "t")).has_value());
    std::filesystem::remove(dir.path() / "membership.json");
  }
}

}  // namespace
}  // namespace kelvo_agent::membership
