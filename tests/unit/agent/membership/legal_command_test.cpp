#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "agent/membership/legal.hpp"
#include "unit/agent/membership/legal_test_support.hpp"

namespace kelvo_agent::legal {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::record_json;
using testing::slurp;

using Args = std::vector<std::string>;

std::expected<void, std::string> run(Machine& machine, const Args& args) {
  return command(args, "0.1.49", machine.host());
}

LegalAcceptance stored(const Machine& machine) {
  const ReadResult read = read_record(machine.record_path());
  EXPECT_TRUE(read && *read) << (read ? "absent" : read.error().display());
  return read && *read ? **read : LegalAcceptance{};
}

boost::json::object show(Machine& machine) {
  machine.clear_output();
  EXPECT_TRUE(run(machine, {"show", "--json"}));
  return boost::json::parse(machine.out.str()).as_object();
}

TEST(LegalCommand, ArgumentErrorsAreUsageAndTouchNothing) {
  const std::string usage_text =
      "usage: lumaveste-agent legal show [--json] | legal accept --confirm <eula-version> "
      "[--surface first-run|re-ask|agent-cli|public-pool-join] [--credits <credits-version>] | "
      "legal notice-seen <contribute|sealed-storage|public-pool|pool-mesh|connected-apps> "
      "--confirm <version>";
  const Args cases[] = {
      {},
      {"show", "extra"},
      {"show", "--json", "extra"},
      {"accept"},
      {"accept", "--confirm"},
      {"accept", "beta-1", "--confirm"},
      {"accept", "--confirm", "beta-1", "--surface"},
      {"accept", "--confirm", "beta-1", "--force", "yes"},
      {"notice-seen", "contribute"},
      {"notice-seen", "contribute", "--confirm"},
      {"notice-seen", "contribute", "--confirm", "beta-1", "x"},
      {"revoke"},
  };
  for (const Args& args : cases) {
    Machine machine;
    EXPECT_EQ(run(machine, args), std::unexpected(usage_text)) << ::testing::PrintToString(args);
    EXPECT_FALSE(fs::exists(machine.dir.path() / "home"));
  }
}

TEST(LegalCommand, RefusalsNameTheWordAndWriteNothing) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"accept", "--confirm", "beta-2"},
       "legal_confirmation_mismatch: --confirm names \"beta-2\", but this build's End User "
       "Licence Agreement is beta-1; read it with `lumaveste-agent legal show`, then confirm "
       "with that version"},
      {{"accept", "--confirm", "beta-1", "--surface", "kiosk", "--force"},
       "unsupported legal surface: kiosk"},
      {{"accept", "--confirm", "\"x\"", "--surface", "kiosk"}, "unsupported legal surface: kiosk"},
      {{"accept", "--confirm", "beta-1", "--credits", "beta-0"},
       "legal_confirmation_mismatch: --credits names \"beta-0\", but this build's Credits Terms "
       "are beta-1"},
      {{"accept", "--confirm", "beta-1", "--surface", "public-pool-join"},
       "the public-pool-join surface records the Credits Terms: name them with --credits"},
      {{"accept", "--confirm", "beta-1", "--surface", "public-pool-join", "--credits", "beta-1"},
       "legal_acceptance_required: the Credits Terms are recorded only after the End User Licence "
       "Agreement and the Terms of Service at beta-1 — nothing is on record; nothing was "
       "recorded. Accept them first in Before you start or with `lumaveste-agent legal accept "
       "--confirm beta-1`"},
      {{"notice-seen", "Contribute", "--confirm", "beta-1"},
       "legal_notice_unknown: \"Contribute\" is not one of the notices this build records "
       "(contribute, sealed-storage, public-pool, pool-mesh, connected-apps); nothing was "
       "recorded"},
      {{"notice-seen", "contribute", "--confirm", "beta-0"},
       "legal_confirmation_mismatch: --confirm names \"beta-0\", but this build's documents are "
       "beta-1; nothing was recorded"},
      {{"notice-seen", "contribute", "--confirm", "beta-1"},
       "legal_acceptance_required: a notice is recorded beside an acceptance — nothing is on "
       "record; nothing was recorded"},
  };
  for (const Case& c : cases) {
    Machine machine;
    EXPECT_EQ(run(machine, c.args), std::unexpected(c.error)) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(fs::exists(machine.record_path()));
    EXPECT_EQ(machine.out.str(), "");
  }
}

TEST(LegalCommand, AcceptWritesAPrivateRecordAndReportsIt) {
  Machine machine;
  ASSERT_TRUE(run(machine, {"accept", "--confirm", "beta-1"}));
  struct stat info {};
  ASSERT_EQ(::stat(machine.record_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  const LegalAcceptance record = stored(machine);
  EXPECT_EQ(record, (LegalAcceptance{std::string(kRecordSchema),
                                     {"beta-1", "beta-1", "beta-1", std::nullopt},
                                     "2026-05-04T03:02:01.25Z",
                                     "0.1.49",
                                     Surface::AgentCli,
                                     std::nullopt,
                                     {}}));
  EXPECT_EQ(machine.out.str(),
            R"({"accepted":{"eula":"beta-1","privacy":"beta-1","terms":"beta-1"},)"
            R"("acceptedAt":"2026-05-04T03:02:01.25Z","agentVersion":"0.1.49",)"
            R"("event":"legal-accepted","recordSchemaVersion":"kelvo.legal-acceptance/1",)"
            R"("schemaVersion":"kelvo.agent-contribution-daemon/1","surface":"agent-cli"})"
            "\n");
  EXPECT_EQ(machine.err.str(),
            "Recorded on this machine at 2026-05-04T03:02:01.25Z: the End User Licence "
            "Agreement, the Terms of Service and the Privacy Notice, version beta-1. Nothing was "
            "sent.\n");
}

TEST(LegalCommand, FullAcceptanceKeepsCreditsAndNotices) {
  Machine machine;
  machine.put_record(
      record_json("alpha-1", "alpha-1", "alpha-1", "beta-1",
                  R"(,"noticesSeen":{"contribute":"beta-1","pool-mesh":"alpha-1"})"));
  ASSERT_TRUE(run(machine, {"accept", "--confirm", "beta-1"}));
  const LegalAcceptance record = stored(machine);
  EXPECT_EQ(record.accepted.credits, "beta-1");
  EXPECT_EQ(record.credits_accepted_at, "2026-01-02T00:00:00Z");
  EXPECT_EQ(record.notices_seen.size(), 2U);
  EXPECT_EQ(record.surface, Surface::AgentCli);
  EXPECT_EQ(record.accepted_at, "2026-05-04T03:02:01.25Z");
}

TEST(LegalCommand, CreditsWithAFullAcceptanceShareOneTime) {
  Machine machine;
  ASSERT_TRUE(run(machine, {"accept", "--confirm", "beta-1", "--credits", "beta-1"}));
  const LegalAcceptance record = stored(machine);
  EXPECT_EQ(record.accepted.credits, "beta-1");
  EXPECT_EQ(record.credits_accepted_at, record.accepted_at);
}

TEST(LegalCommand, PublicPoolSurfaceChangesOnlyTheCredits) {
  Machine machine;
  const std::string before = record_json("beta-1", "beta-1", "alpha-1", std::nullopt,
                                         R"(,"noticesSeen":{"public-pool":"beta-1"})");
  machine.put_record(before);
  ASSERT_TRUE(run(machine, {"accept", "--confirm", "beta-1", "--surface", "first-run", "--surface",
                            "public-pool-join", "--credits", "beta-1"}));
  LegalAcceptance expected = *json::read<LegalAcceptance>(before);
  expected.accepted.credits = "beta-1";
  expected.credits_accepted_at = "2026-05-04T03:02:01.25Z";
  EXPECT_EQ(stored(machine), expected);
  EXPECT_EQ(machine.err.str(),
            "Recorded on this machine at 2026-05-04T03:02:01.25Z: the Credits Terms, version "
            "beta-1. Nothing else changed, and nothing was sent.\n");

  Machine outdated;
  outdated.put_record(record_json("beta-1", "alpha-2"));
  const auto refused = run(outdated, {"accept", "--confirm", "beta-1", "--surface",
                                      "public-pool-join", "--credits", "beta-1"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("— the record holds the End User Licence Agreement beta-1 and "
                                 "the Terms of Service alpha-2; nothing was recorded."),
            std::string::npos)
      << "the reason names both versions";
}

TEST(LegalCommand, AcceptReplacesACorruptRecordWithAWarning) {
  Machine machine;
  machine.put_record("{corrupt");
  ASSERT_TRUE(run(machine, {"accept", "--confirm", "beta-1"}));
  EXPECT_TRUE(
      machine.err.str().starts_with("replacing a record that could not be read: "
                                    "legal_acceptance_malformed: " +
                                    machine.record_path().string() + ": "))
      << machine.err.str();
  EXPECT_EQ(stored(machine).accepted.eula, "beta-1");
}

TEST(LegalCommand, NoticeSeenKeepsOneEntryPerNotice) {
  Machine machine;
  machine.put_record(record_json("alpha-1", "alpha-1"));
  for (int i = 0; i < 2; ++i) {
    machine.clear_output();
    ASSERT_TRUE(run(machine, {"notice-seen", "contribute", "--confirm", "beta-1"}));
  }
  EXPECT_EQ(stored(machine).notices_seen, (std::vector<NoticeSeen>{{"contribute", "beta-1"}}));
  EXPECT_EQ(stored(machine).accepted_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(
      machine.out.str(),
      R"({"notice":"contribute","schemaVersion":"kelvo.legal-notice-seen/1","version":"beta-1"})"
      "\n");
  EXPECT_EQ(machine.err.str(),
            "Recorded on this machine: the contribute notice was shown at version beta-1. Nothing "
            "was sent.\n");
}

TEST(LegalCommand, ShowJsonReportsGatingAndDecisions) {
  Machine machine;
  boost::json::object off = show(machine);
  EXPECT_EQ(off["gating"], boost::json::parse(R"({"active":false})"));
  EXPECT_EQ(off["createAndJoin"], "allowed");
  EXPECT_EQ(off["publicPoolJoin"], "allowed");
  EXPECT_EQ(off["summary"], nullptr);
  EXPECT_EQ(off["record"], nullptr);

  machine.env["KELVO_LEGAL_GATING"] = "1";
  boost::json::object on = show(machine);
  EXPECT_EQ(on["gating"], boost::json::parse(R"({"active":true,"reason":"environment"})"));
  EXPECT_EQ(on["pending"], boost::json::parse(R"(["eula","terms"])"));
  EXPECT_EQ(on["notices"], boost::json::parse(R"(["privacy"])"));
  EXPECT_EQ(on["createAndJoin"], "refused");
  EXPECT_EQ(on["publicPoolJoin"], "refused");

  machine.put_record(record_json("beta-1", "beta-1", "beta-1", "alpha-1"));
  boost::json::object old_credits = show(machine);
  EXPECT_EQ(old_credits["notices"], boost::json::parse(R"(["credits"])"));
  EXPECT_EQ(old_credits["createAndJoin"], "allowed");
  EXPECT_EQ(old_credits["publicPoolJoin"], "refused");
  EXPECT_EQ(old_credits["record"].as_object()["accepted"].as_object()["credits"], "alpha-1");

  machine.env.erase("KELVO_LEGAL_GATING");
  fs::create_directories(machine.executable->parent_path() / "legal");
  std::ofstream(machine.executable->parent_path() / "legal" / "VERSIONS.json")
      << R"({"summary":" Public beta terms "})";
  boost::json::object bundled = show(machine);
  EXPECT_EQ(bundled["gating"].as_object()["reason"], "bundle");
  EXPECT_EQ(bundled["summary"], "Public beta terms");

  machine.put_record("[]");
  boost::json::object broken = show(machine);
  EXPECT_EQ(broken["record"], nullptr);
  EXPECT_TRUE(broken["recordError"].as_string().starts_with("legal_acceptance_malformed: "));
  EXPECT_EQ(broken["createAndJoin"], "refused");
}

TEST(LegalCommand, ShowTextListsDocumentsStandingAndGating) {
  Machine machine;
  machine.env["KELVO_LEGAL_GATING"] = "1";
  machine.put_record(record_json("beta-1", "alpha-2", "beta-1", "alpha-1"));
  ASSERT_TRUE(run(machine, {"show"}));
  const std::string expected =
      first_run_notice() +
      "\n\nDocuments:\n"
      "  End User Licence Agreement   beta-1  " +
      std::string(kEulaLink) +
      "\n"
      "  Terms of Service             beta-1  " +
      std::string(kTermsLink) +
      "\n"
      "  Privacy Notice               beta-1  " +
      std::string(kPrivacyLink) +
      "\n"
      "  Credits Terms                beta-1  " +
      std::string(kCreditsLink) +
      "\n"
      "\nOn this machine:\n"
      "  Accepted: eula beta-1, terms alpha-2, privacy beta-1, credits alpha-1 at "
      "2026-01-01T00:00:00Z (first-run, 0.1.40)\n"
      "  Pending: Terms of Service beta-1, alpha-2 on record — run `lumaveste-agent legal accept "
      "--confirm beta-1`\n"
      "  To read: Credits Terms beta-1 (" +
      std::string(kCreditsLink) +
      ")\n"
      "  Creating and joining a pool: refused until the pending documents are accepted "
      "(KELVO_LEGAL_GATING=1)\n";
  EXPECT_EQ(machine.out.str(), expected);

  Machine fresh;
  ASSERT_TRUE(run(fresh, {"show"}));
  EXPECT_NE(fresh.out.str().find("  Accepted: nothing on record\n  Pending: End User Licence "
                                 "Agreement beta-1; Terms of Service beta-1 — run"),
            std::string::npos);
  EXPECT_TRUE(fresh.out.str().ends_with(
      "  Creating and joining a pool: not held by these terms in this build (it carries no legal "
      "bundle)\n"));
}

TEST(LegalCommand, NoPlaceForTheRecordFailsWhateverTheArguments) {
  Machine machine;
  machine.env.clear();
  EXPECT_EQ(run(machine, {"show"}).error(),
            "no place for the legal acceptance record: set HOME (or KELVO_LEGAL_ACCEPTANCE_PATH)");
}

}  // namespace
}  // namespace kelvo_agent::legal
