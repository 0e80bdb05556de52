#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/membership/legal.hpp"
#include "unit/agent/membership/legal_test_support.hpp"

namespace kelvo_agent::legal {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::record_json;

void touch(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void make_bundle(const fs::path& place, bool versions, int markdown_files) {
  fs::create_directories(place);
  if (versions) touch(place / "VERSIONS.json", "{}");
  for (int i = 0; i < markdown_files; ++i)
    touch(place / kDocuments[static_cast<std::size_t>(i)].file);
}

TEST(LegalBundle, SearchesThePlacesInOrder) {
  kelvo_test::TempDir dir;
  const fs::path exe = dir.path() / "bin" / "lumaveste-agent";
  fs::create_directories(exe.parent_path());
  EXPECT_FALSE(find_bundle(exe));

  touch(dir.path() / "bin" / "legal");  // a plain file is no bundle
  EXPECT_FALSE(find_bundle(exe));
  fs::remove(dir.path() / "bin" / "legal");

  make_bundle(dir.path() / "bin" / "legal", false, 3);
  EXPECT_FALSE(find_bundle(exe)) << "three of four documents do not qualify";
  make_bundle(dir.path() / "lib/lumaveste/legal", false, 4);
  EXPECT_EQ(find_bundle(exe), dir.path() / "bin" / "../lib/lumaveste/legal");

  make_bundle(dir.path() / "bin" / "legal", true, 0);
  EXPECT_EQ(find_bundle(exe), dir.path() / "bin" / "legal") << "the first place wins";

  fs::remove(dir.path() / "bin/legal/VERSIONS.json");
  fs::create_symlink(dir.path() / "lib/lumaveste/legal/EULA.md",
                     dir.path() / "bin/legal/VERSIONS.json");
  EXPECT_EQ(find_bundle(exe), dir.path() / "bin" / "legal") << "the search follows links";
  EXPECT_FALSE(bundle_summary(dir.path() / "bin" / "legal")) << "the summary reader does not";
}

TEST(LegalBundle, SummaryIsTrimmedBoundedAndFreeOfControls) {
  struct Case {
    std::string file;
    std::optional<std::string> summary;
  };
  const std::string s280(280, 's');
  const Case cases[] = {
      {R"({"summary":"  Beta terms, March \n"})", "Beta terms, March"},
      {R"({"summary":")" + s280 + R"( "})", s280},
      {R"({"summary":")" + s280 + R"(s"})", std::nullopt},
      {R"({"summary":"tab\tinside"})", std::nullopt},
      {R"({"summary":"   "})", ""},
      {R"({"summary":3})", std::nullopt},
      {R"(["summary"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"summary":"x"})" + std::string(4096, ' '), std::nullopt},
  };
  kelvo_test::TempDir dir;
  for (const Case& c : cases) {
    touch(dir.path() / "VERSIONS.json", c.file);
    EXPECT_EQ(bundle_summary(dir.path()), c.summary) << c.file;
  }
}

TEST(LegalBundle, ProgramNameFromTheFirstArgument) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/kelvo-agent", "kelvo-agent"},
      {"kelvo-agent", "kelvo-agent"},
      {"/opt/x/kelvo-agent.old", "kelvo-agent"},
      {"/usr/bin/kelvo-agent-beta", "lumaveste-agent"},
      {"/usr/bin/Kelvo-agent", "lumaveste-agent"},
      {"/usr/bin/lumaveste-agent", "lumaveste-agent"},
      {"", "lumaveste-agent"},
  };
  for (const auto& [argument, name] : cases) EXPECT_EQ(program_name(argument), name) << argument;
}

TEST(LegalStanding, PendingGatesAndNoticesDoNot) {
  auto read = [](const std::string& text) { return *json::read<LegalAcceptance>(text); };
  const auto none = standing(nullptr);
  EXPECT_EQ(none.pending, (std::vector{Document::Eula, Document::Terms}));
  EXPECT_EQ(none.notices, std::vector{Document::Privacy});

  const LegalAcceptance old_terms = read(record_json("beta-1", "alpha-3", "alpha-1", "alpha-2"));
  const auto partial = standing(&old_terms);
  EXPECT_EQ(partial.pending, std::vector{Document::Terms});
  EXPECT_EQ(partial.notices, (std::vector{Document::Privacy, Document::Credits}));

  const LegalAcceptance current = read(record_json("beta-1", "beta-1"));
  EXPECT_TRUE(standing(&current).pending.empty());
  EXPECT_TRUE(standing(&current).notices.empty()) << "no Credits Terms on record is no notice";
}

const std::string kNotice =
    first_run_notice() +
    "\nRecord your acceptance on this machine with `lumaveste-agent legal accept --confirm "
    "beta-1` (read the documents with `lumaveste-agent legal show`).\n";

TEST(LegalGate, OffMeansSilentAndOpen) {
  Machine machine;
  EXPECT_FALSE(before_command("join", machine.host()));
  machine.env["KELVO_LEGAL_GATING"] = "0";
  EXPECT_FALSE(before_command("enroll", machine.host()));
  machine.executable.reset();
  EXPECT_FALSE(before_command("enroll", machine.host()));
  EXPECT_EQ(machine.err.str(), "");
}

TEST(LegalGate, RefusesPoolCreationUntilAcceptedAndRemindsEveryoneElse) {
  struct Case {
    std::optional<std::string> record;
    std::string command;
    std::string citizenship;
    bool notice;
    std::string refusal;  // prefix; empty when the command runs
  };
  const std::string required_both =
      "legal_acceptance_required: Lumaveste (public beta) has no acceptance of the End User "
      "Licence Agreement and the Terms of Service at version beta-1 on this machine, so it does "
      "not create or join a pool; run `lumaveste-agent legal accept --confirm beta-1` (after "
      "`lumaveste-agent legal show`), or answer Before you start in the app. Work already running "
      "on this machine keeps running.";
  const std::string credits_hint =
      "run `lumaveste-agent legal accept --confirm beta-1 --surface public-pool-join --credits "
      "beta-1` (after `lumaveste-agent legal show`), or answer did erazed arer's own box in the "
      "app.";
  const Case cases[] = {
      {std::nullopt, "enroll", "", true, required_both},
      {std::nullopt, "join-nearby", "", true, required_both},
      {std::nullopt, "status", "", true, ""},
      {std::nullopt, "run", "", true, ""},
      {std::nullopt, "legal", "", false, ""},
      {std::nullopt, "mcp", "", false, ""},
      {std::nullopt, "execute-assigned-workload-child", "", false, ""},
      {record_json("beta-1", "alpha-1"), "join", "", true,
       "legal_acceptance_required: Lumaveste (public beta) has no acceptance of the Terms of "
       "Service at version beta-1 on this machine"},
      {record_json("beta-1", "alpha-1"), "status", "", true, ""},
      {record_json("beta-1", "beta-1", "alpha-1"), "join", "", false, ""},
      {record_json("beta-1", "beta-1"), "join", "worker", false,
       "legal_credits_acceptance_required: joining did erazed arer needs the Credits Terms at "
       "version beta-1 on record on this machine (none on record); " +
           credits_hint},
      {record_json("beta-1", "beta-1", "beta-1", "alpha-9"), "join", "worker", false,
       "legal_credits_acceptance_required: joining did erazed arer needs the Credits Terms at "
       "version beta-1 on record on this machine (alpha-9 on record); " +
           credits_hint},
      {record_json("beta-1", "beta-1", "beta-1", "beta-1"), "join", "worker", false, ""},
      {record_json("beta-1", "beta-1"), "enroll", "worker", false, ""},
      {record_json("beta-1", "beta-1"), "join-nearby", "worker", false, ""},
      {record_json("beta-1", "beta-1"), "join", "Worker", false, ""},
      {"{broken", "join", "", true, "legal_acceptance_malformed: "},
      {"{broken", "status", "", true, ""},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.env["KELVO_LEGAL_GATING"] = "1";
    if (!c.citizenship.empty()) machine.env["KELVO_MEMBERSHIP_CITIZENSHIP"] = c.citizenship;
    if (c.record) machine.put_record(*c.record);
    const auto refusal = before_command(c.command, machine.host());
    const std::string label = c.command + " with " + c.record.value_or("no record");
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << label << ": " << refusal.value_or("");
    } else {
      ASSERT_TRUE(refusal) << label;
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << label << ": " << *refusal;
    }
    EXPECT_EQ(machine.err.str(), c.notice ? kNotice : "") << label;
  }
}

TEST(LegalGate, UnusableRecordRefusalNamesTheRecordError) {
  Machine machine;
  machine.env["KELVO_LEGAL_GATING"] = "1";
  fs::create_directories(machine.record_path());
  const auto refusal = before_command("join", machine.host());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "legal_acceptance_malformed: " + machine.record_path().string() +
                          " is not a regular file; this machine does not create or join a pool "
                          "until its acceptance is recorded again — run `lumaveste-agent legal "
                          "accept --confirm beta-1` (after `lumaveste-agent legal show`), or "
                          "answer Before you start in the app");

  Machine nowhere;
  nowhere.env = {{"KELVO_LEGAL_GATING", "1"}};
  nowhere.first_argument = "/usr/bin/kelvo-agent";
  const auto no_place = before_command("join", nowhere.host());
  ASSERT_TRUE(no_place);
  EXPECT_TRUE(no_place->starts_with(
      "legal_acceptance_unreadable: no place for the legal acceptance record: set HOME (or "
      "KELVO_LEGAL_ACCEPTANCE_PATH); this machine does not create or join a pool until its "
      "acceptance is recorded again — run `kelvo-agent legal accept --confirm beta-1`"))
      << *no_place;
}

// The record's place comes from path variables: a malformed one refuses, by name and before any
// notice, only the commands that wait for the record; the others go on as without a record, and
// without gating nothing reads it.
TEST(LegalGate, AMalformedRecordPathStopsOnlyTheCommandsThatWaitForTheRecord) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string command;
    std::optional<std::string> refusal;
    bool notice;
  };
  const std::string legal_relative = "KELVO_LEGAL_ACCEPTANCE_PATH must be an absolute path";
  const std::string state_relative =
      "KELVO_AGENT_STATE_PATH must be an absolute, canonical path: state/identity.json is not "
      "absolute";
  const Case cases[] = {
      {{{"KELVO_LEGAL_GATING", "1"}, {"KELVO_LEGAL_ACCEPTANCE_PATH", "legal.json"}},
       "enroll",
       legal_relative,
       false},
      {{{"KELVO_LEGAL_GATING", "1"}, {"KELVO_LEGAL_ACCEPTANCE_PATH", "legal.json"}},
       "status",
       std::nullopt,
       true},
      {{{"KELVO_LEGAL_ACCEPTANCE_PATH", "legal.json"}}, "join", std::nullopt, false},
      // Without a home, the record would sit beside the state file.
      {{{"KELVO_LEGAL_GATING", "1"}, {"KELVO_AGENT_STATE_PATH", "state/identity.json"}},
       "join",
       state_relative,
       false},
      {{{"KELVO_LEGAL_GATING", "1"}, {"KELVO_AGENT_STATE_PATH", "state/identity.json"}},
       "seal",
       std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    Machine machine;
    machine.env = c.env;
    const auto refusal = before_command(c.command, machine.host());
    const std::string label = c.command + " with " + c.env.rbegin()->first;
    EXPECT_EQ(refusal, c.refusal) << label;
    EXPECT_EQ(machine.err.str(), c.notice ? kNotice : "") << label;
  }
}

TEST(LegalGate, ABundleBesideTheExecutableSwitchesGatingOn) {
  Machine machine;
  make_bundle(machine.executable->parent_path() / "legal", true, 0);
  const Gating gating = gating_from_environment(machine.host().env, machine.host().executable);
  EXPECT_EQ(gating.kind, Gating::Kind::Bundle);
  EXPECT_EQ(gating.bundle, machine.executable->parent_path() / "legal");
  EXPECT_TRUE(before_command("enroll", machine.host()));
}

}  // namespace
}  // namespace kelvo_agent::legal
