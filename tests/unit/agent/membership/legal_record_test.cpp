#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>

#include "agent/membership/legal.hpp"
#include "unit/agent/membership/legal_test_support.hpp"
#include "support/fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_environment.hpp"

namespace kelvo_agent::legal {
namespace {

namespace fs = std::filesystem;

using kelvo_test::env_of;

using testing::slurp;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

LegalAcceptance minimal_record() {
  return {std::string(kRecordSchema),
          {"beta-1", "beta-1", "beta-1", std::nullopt},
          "2026-03-01T10:00:00Z",
          "0.1.49",
          Surface::AgentCli,
          std::nullopt,
          {}};
}

// The minimal record's JSON text with one member replaced or added.
std::string record_text(
    std::string_view extra_members = "",
    std::string_view accepted = R"("eula":"beta-1","terms":"beta-1","privacy":"beta-1")") {
  return R"({"schemaVersion":"kelvo.legal-acceptance/1","accepted":{)" + std::string(accepted) +
         R"(},"acceptedAt":"2026-03-01T10:00:00Z","agentVersion":"0.1.49","surface":"agent-cli")" +
         std::string(extra_members) + "}";
}

TEST(LegalRecordPath, FirstMatchWins) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // a path, or the error text
  };
  const std::string no_place =
      "no place for the legal acceptance record: set HOME (or KELVO_LEGAL_ACCEPTANCE_PATH)";
  const Case cases[] = {
      {{{"KELVO_LEGAL_ACCEPTANCE_PATH", "/etc/x/accept.json"}, {"HOME", "/home/a"}},
       "/etc/x/accept.json"},
      {{{"KELVO_LEGAL_ACCEPTANCE_PATH", "rel/accept.json"}, {"HOME", "/home/a"}},
       "KELVO_LEGAL_ACCEPTANCE_PATH must be an absolute path"},
      {{{"KELVO_LEGAL_ACCEPTANCE_PATH", ""}, {"HOME", "/home/a"}},
       "/home/a/.local/share/lumaveste/config/legal-acceptance.json"},
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/a"}},
       "/data/lumaveste/config/legal-acceptance.json"},
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}},
       "/home/a/.local/share/lumaveste/config/legal-acceptance.json"},
      {{{"KELVO_AGENT_STATE_PATH", "/var/lib/k/identity.json"}},
       "/var/lib/k/legal-acceptance.json"},
      {{{"KELVO_AGENT_STATE_PATH", "identity.json"}, {"XDG_DATA_HOME", "rel"}},
       "KELVO_AGENT_STATE_PATH must be an absolute, canonical path: identity.json is not "
       "absolute"},
      {{{"KELVO_LEGAL_ACCEPTANCE_PATH", "/etc//accept.json"}},
       "KELVO_LEGAL_ACCEPTANCE_PATH must be an absolute, canonical path: /etc//accept.json is not "
       "canonical (it has a . or .. component, a doubled / or a trailing /)"},
      {{{"HOME", "rel"}}, no_place},
      {{{"HOME", "rel"}, {"KELVO_AGENT_STATE_PATH", "/var/lib/k/identity.json"}},
       "/var/lib/k/legal-acceptance.json"},
      {{}, no_place},
  };
  for (const Case& c : cases) {
    const auto path = record_path_from_environment(env_of(c.env));
    EXPECT_EQ(path ? path->string() : path.error().message, c.expected);
  }
}

TEST(LegalRecordFile, WritesTheDeclaredOrderAndReadsItBack) {
  for (const std::string_view name :
       {"legal/acceptance_full.json", "legal/acceptance_minimal.json"}) {
    const std::string golden = kelvo_test::fixture_text(name) + "\n";
    auto record = json::read<LegalAcceptance>(golden);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_FALSE(validate(*record));
    EXPECT_EQ(serialize(*record), golden);
  }
}

TEST(LegalRecordRead, RefusesWhatIsNotAnAcceptableRecord) {
  struct Case {
    std::string name;
    std::string text;
    std::string message_tail;  // after "{path}: ", empty when the record is good
  };
  const std::string w32(32, 'a');
  const Case cases[] = {
      {"null credits reads as none",
       record_text(R"(,"creditsAcceptedAt":null)",
                   R"("eula":"beta-1","terms":"beta-1","privacy":"beta-1","credits":null)"),
       ""},
      {"32-character word",
       record_text("", R"("eula":")" + w32 + R"(","terms":"1.0-rc.2","privacy":"B")"), ""},
      {"zero numeric offset",
       record_text(R"(,"creditsAcceptedAt":"2026-03-01T10:00:00+00:00")",
                   R"("eula":"beta-1","terms":"beta-1","privacy":"beta-1","credits":"beta-1")"),
       ""},
      {"33-character word",
       record_text("", R"("eula":")" + w32 + R"(a","terms":"beta-1","privacy":"beta-1")"),
       "accepted.eula is not a version word: \"" + w32 + "a\""},
      {"underscore", record_text("", R"("eula":"beta-1","terms":"beta_1","privacy":"beta-1")"),
       "accepted.terms is not a version word: \"beta_1\""},
      {"plus", record_text("", R"("eula":"beta-1","terms":"beta-1","privacy":"1+2")"),
       "accepted.privacy is not a version word: \"1+2\""},
      {"one hour offset",
       record_text().replace(record_text().find("10:00:00Z"), 9, "10:00:00+01:00"),
       "acceptedAt is not UTC: \"2026-03-01T10:00:00+01:00\""},
      {"not a time",
       record_text().replace(record_text().find("2026-03-01T10:00:00Z"), 20, "yesterday"),
       "acceptedAt is not RFC 3339: \"yesterday\""},
      {"credits time without credits",
       record_text(R"(,"creditsAcceptedAt":"2026-03-01T10:00:00Z")"),
       "creditsAcceptedAt is set but no Credits Terms are on record"},
      {"unknown notice",
       record_text(R"(,"noticesSeen":{"contribute":"beta-1","billing":"beta-1"})"),
       "noticesSeen names an unknown notice: \"billing\""},
      {"notice version", record_text(R"(,"noticesSeen":{"pool-mesh":"v 1"})"),
       "noticesSeen.pool-mesh is not a version word: \"v 1\""},
      {"schema",
       [] {
         std::string t = record_text();
         return t.replace(t.find("acceptance/1"), 12, "acceptance/2");
       }(),
       "schemaVersion is \"kelvo.legal-acceptance/2\", kelvo.legal-acceptance/1 wanted"},
  };
  kelvo_test::TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir.write("r.json", c.text);
    const ReadResult read = read_record(path);
    if (c.message_tail.empty()) {
      ASSERT_TRUE(read && *read) << c.name << ": " << (read ? "" : read.error().display());
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(),
                (RecordError{RecordError::Kind::Malformed, path.string() + ": " + c.message_tail}))
          << c.name;
    }
  }
}

TEST(LegalRecordRead, ShapeErrorsAreMalformed) {
  const std::string agent_129(129, 'v');
  const std::string shapes[] = {
      "",
      "[]",
      record_text(R"(,"extra":1)"),
      record_text("", R"("eula":"beta-1","terms":"beta-1","privacy":"beta-1","extra":"x")"),
      record_text(R"(,"surface":"agent-cli")"),
      record_text(R"(,"noticesSeen":null)"),
      record_text(R"(,"noticesSeen":{"contribute":"beta-1","contribute":"beta-1"})"),
      record_text("", R"("eula":"beta-1","terms":"beta-1")"),
      [] {
        std::string t = record_text();
        return t.replace(t.find("agent-cli"), 9, "Agent-Cli");
      }(),
      [&] {
        std::string t = record_text();
        return t.replace(t.find("\"0.1.49\""), 8, "\"" + agent_129 + "\"");
      }(),
      [] {
        std::string t = record_text();
        return t.replace(t.find("\"0.1.49\""), 8, "\"\"");
      }(),
  };
  kelvo_test::TempDir dir;
  for (const std::string& text : shapes) {
    const fs::path path = dir.write("r.json", text);
    const ReadResult read = read_record(path);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, RecordError::Kind::Malformed) << text;
    EXPECT_TRUE(read.error().message.starts_with(path.string() + ": ")) << read.error().message;
  }
  std::string agent_128 = record_text();
  agent_128.replace(agent_128.find("\"0.1.49\""), 8, "\"" + std::string(128, 'v') + "\"");
  EXPECT_TRUE(read_record(dir.write("r.json", agent_128)));
}

TEST(LegalRecordRead, BoundAbsenceAndFileKinds) {
  kelvo_test::TempDir dir;
  EXPECT_EQ(read_record(dir.path() / "none.json"), ReadResult(std::nullopt));

  // Padding with spaces keeps the JSON valid at every size.
  std::string exact = record_text();
  exact.append(kRecordBound - exact.size(), ' ');
  EXPECT_TRUE(read_record(dir.write("exact.json", exact)));
  const fs::path over = dir.write("over.json", exact + " ");
  EXPECT_EQ(read_record(over).error().message, over.string() + " holds more than 4096 bytes");

  const fs::path good = dir.write("good.json", record_text());
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(good, link);
  EXPECT_EQ(read_record(link).error(),
            (RecordError{RecordError::Kind::Malformed, link.string() + " is not a regular file"}));
  fs::create_directory(dir.path() / "dir.json");
  EXPECT_EQ(read_record(dir.path() / "dir.json").error().display(),
            "legal_acceptance_malformed: " + (dir.path() / "dir.json").string() +
                " is not a regular file");
}

TEST(LegalRecordWrite, CreatesPrivateAncestorsAndLeavesNoStagingFile) {
  kelvo_test::TempDir dir;
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  const fs::path path = open_dir / "a" / "b" / "legal-acceptance.json";
  ASSERT_TRUE(write_record(path, minimal_record()));

  EXPECT_EQ(mode_of(open_dir), 0755U) << "an existing ancestor is left alone";
  EXPECT_EQ(mode_of(open_dir / "a"), 0700U);
  EXPECT_EQ(mode_of(open_dir / "a" / "b"), 0700U);
  EXPECT_EQ(mode_of(path), 0600U);
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".staging")) << entry.path();
  }
  EXPECT_EQ(read_record(path), ReadResult(minimal_record()));

  // An existing private directory takes the record as it is.
  const fs::path named = open_dir / "a" / "custom.json";
  LegalAcceptance replaced = minimal_record();
  replaced.surface = Surface::ReAsk;
  ASSERT_TRUE(write_record(named, replaced));
  EXPECT_EQ(read_record(named), ReadResult(replaced));
}

TEST(LegalRecordWrite, AnExistingSharedDirectoryIsRefusedAndLeftAsItIs) {
  kelvo_test::TempDir dir;
  for (const mode_t mode : {01777U, 0755U, 0770U, 0701U}) {
    const fs::path shared = dir.path() / ("shared-" + std::to_string(mode));
    fs::create_directory(shared);
    ::chmod(shared.c_str(), mode);
    const auto written = write_record(shared / "legal-acceptance.json", minimal_record());
    ASSERT_FALSE(written.has_value()) << std::oct << mode;
    EXPECT_EQ(written.error(), shared.string() + ": " + shared.string() +
                                   " is open to group or others; it is left unchanged");
    EXPECT_EQ(mode_of(shared), mode);
    EXPECT_FALSE(fs::exists(shared / "legal-acceptance.json"));
  }
}

TEST(LegalRecordWrite, RefusesInvalidRecordsAndLinksWithoutTouchingThem) {
  kelvo_test::TempDir dir;
  LegalAcceptance bad = minimal_record();
  bad.accepted.eula = "beta 1";
  const fs::path path = dir.path() / "sub" / "legal-acceptance.json";
  EXPECT_EQ(write_record(path, bad).error(), "accepted.eula is not a version word: \"beta 1\"");
  EXPECT_FALSE(fs::exists(path.parent_path()));

  const fs::path target = dir.write("target.json", "keep");
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(target, link);
  EXPECT_EQ(write_record(link, minimal_record()).error(), link.string() + " is not a regular file");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "keep");

  const fs::path file_parent = dir.write("plain", "x");
  const auto under_file = write_record(file_parent / "legal-acceptance.json", minimal_record());
  EXPECT_EQ(under_file.error(),
            file_parent.string() + ": " + file_parent.string() + " is not a real directory");
}

}  // namespace
}  // namespace kelvo_agent::legal
