#include "agent/linux_service/linux_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/fake_environment.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = kelvo_agent::linux_service;
using kelvo_test::fake_environment;

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST(JoinCaBundle, WritesOnceRefusesOtherContentAndUnsafePaths) {
  kelvo_test::TempDir dir;
  const fs::path out = dir.path() / "ca.pem";
  ASSERT_TRUE(ls::write_join_ca_bundle(out, kPem));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(ls::write_join_ca_bundle(out, kPem)) << "the same bytes again are success";
  EXPECT_EQ(ls::write_join_ca_bundle(out, kPem + "x").error(),
            "certificate authority output file already exists with different content");
  EXPECT_EQ(ls::write_join_ca_bundle(out, kPem.substr(1)).error(),
            "certificate authority output file already exists with different content");

  // What a stranger left at the name is refused at once, never waited on or written through.
  const fs::path fifo = dir.path() / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ls::write_join_ca_bundle(fifo, kPem).error(), "the file is not a regular file");
  fs::create_symlink(out, dir.path() / "to-ca.pem");
  EXPECT_FALSE(ls::write_join_ca_bundle(dir.path() / "to-ca.pem", kPem).has_value());

  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  const std::vector<std::pair<fs::path, std::string>> refused{
      {"relative/ca.pem", "certificate authority output path must be absolute"},
      {"/", "certificate authority output path requires an explicit parent directory"},
      {dir.path() / "link" / "ca2.pem",
       "certificate authority parent directory must be canonical and contain no symlink "
       "traversal"},
  };
  for (const auto& [path, error] : refused) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(ls::write_join_ca_bundle(path, kPem).error(), error);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "ca2.pem"));

  // Spellings of the same real parent write the file; a ".." is still a traversal.
  fs::create_directory(dir.path() / "sub");
  const std::vector<std::pair<std::string, bool>> spellings{
      {dir.path().string() + "/./dot.pem", true},
      {dir.path().string() + "//slashes.pem", true},
      {dir.path().string() + "/sub/././/nested.pem", true},
      {dir.path().string() + "/sub/../up.pem", false},
  };
  for (const auto& [path, written] : spellings) {
    SCOPED_TRACE(path);
    const auto outcome = ls::write_join_ca_bundle(path, kPem);
    EXPECT_EQ(outcome.has_value(), written);
    EXPECT_EQ(fs::exists(path), written);
  }
}

TEST(JoinCodeLine, StripsOnlyTheLineEnding) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"  code  \r\n", "  code  "}, {"code\n\nsecond line\n", "code"},
      {"\r\n", std::nullopt},       {"", std::nullopt},
      {"code\r\r", "code"},
  };
  for (const auto& [input, expected] : cases) {
    std::istringstream in(input);
    auto line = ls::read_join_code_line(in);
    if (expected) {
      EXPECT_EQ(line.value(), *expected);
    } else {
      EXPECT_EQ(line.error(), "join code is absent: set KELVO_JOIN_CODE or pipe one line");
    }
  }
}

TEST(ReferralToken, TrimmedFormOrNoneOrRefusal) {
  const std::string token = "kelvo_referral_v1_" + std::string(42, 'a') + "-";
  const std::string refusal =
      "KELVO_REFERRAL_TOKEN is not a referral token (kelvo_referral_v1_ followed by 43 base64url "
      "characters); it admits nothing, so unset it to join without one";
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, bool>> cases{
      {std::nullopt, std::nullopt, false},
      {"   ", std::nullopt, false},
      {" \t" + token + "\n", token, false},
      {token + "a", std::nullopt, true},
      {"kelvo_referral_v2_" + std::string(43, 'a'), std::nullopt, true},
      {"kelvo_referral_v1_" + std::string(42, 'a') + "+", std::nullopt, true},
  };
  for (const auto& [value, expected, refused] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (value) vars["KELVO_REFERRAL_TOKEN"] = *value;
    auto got = ls::referral_token_from_environment(fake_environment(vars));
    if (refused) {
      EXPECT_EQ(got.error(), refusal);
    } else {
      EXPECT_EQ(got.value(), expected);
    }
  }
}

TEST(LinuxServiceContext, ChecksInOrderAndNeedsAPrivateCanonicalDirectory) {
  kelvo_test::TempDir dir;
  const fs::path state_dir = fs::canonical(dir.path()) / "state";
  fs::create_directory(state_dir);
  ::chmod(state_dir.c_str(), 0700);
  const std::map<std::string, std::string, std::less<>> good{
      {"KELVO_LINUX_SERVICE_OPERATION", "enroll"},
      {"KELVO_AGENT_STATE_PATH", "/var/lib/kelvo-agent/identity.json"},
      {"KELVO_AGENT_JOURNAL_PATH", "/var/lib/kelvo-agent/work-journal.json"},
      {"KELVO_WORK_ENABLED", "0"}};
  const auto sources = [&](auto vars, uid_t uid) {
    ls::ServiceContextSources s;
    s.environment = fake_environment(vars);
    s.effective_uid = [uid] { return uid; };
    s.effective_gid = [] { return ::getegid(); };
    s.state_directory = state_dir;
    return s;
  };
  // The service account owns the directory; under root the test hands it to a stand-in uid.
  uid_t service = ::geteuid();
  if (service == 0) {
    service = 12345;
    ASSERT_EQ(::chown(state_dir.c_str(), service, ::getegid()), 0);
  }
  EXPECT_TRUE(ls::require_linux_service_context("enroll", sources(good, service)));
  EXPECT_EQ(ls::require_linux_service_context("enroll", sources(good, 0)).error(),
            "Linux service operation must run as the dedicated unprivileged account");

  struct Case {
    std::string variable;
    std::optional<std::string> value;
    std::string error;
  };
  const std::vector<Case> cases{
      {"KELVO_LINUX_SERVICE_OPERATION", std::nullopt,
       "required environment variable is absent: KELVO_LINUX_SERVICE_OPERATION"},
      {"KELVO_LINUX_SERVICE_OPERATION", "verify-resume",
       "Linux service operation boundary is invalid"},
      {"KELVO_AGENT_STATE_PATH", "/var/lib/kelvo-agent/other.json",
       "Linux service state paths are not the fixed package paths"},
      {"KELVO_AGENT_JOURNAL_PATH", std::nullopt,
       "required environment variable is absent: KELVO_AGENT_JOURNAL_PATH"},
      {"KELVO_WORK_ENABLED", "false",
       "Linux service operations require local work to remain disabled"},
      {"KELVO_WORK_ENABLED", std::nullopt,
       "Linux service operations require local work to remain disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    auto vars = good;
    if (c.value) {
      vars[c.variable] = *c.value;
    } else {
      vars.erase(c.variable);
    }
    EXPECT_EQ(ls::require_linux_service_context("enroll", sources(vars, service)).error(), c.error);
  }
  const std::string not_private =
      "Linux service state directory must be private to the service account";
  EXPECT_EQ(ls::require_linux_service_context("enroll", sources(good, service + 1)).error(),
            not_private);
  ::chmod(state_dir.c_str(), 0750);
  EXPECT_EQ(ls::require_linux_service_context("enroll", sources(good, service)).error(),
            not_private);
}

TEST(LinuxServiceInputs, DigestAndReceiptBounds) {
  const std::string digest(64, 'a');
  EXPECT_EQ(ls::linux_service_configuration_sha256(
                fake_environment({{"KELVO_LINUX_SERVICE_CONFIGURATION_SHA256", digest}}))
                .value(),
            digest);
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(65, 'a')}) {
    EXPECT_EQ(ls::linux_service_configuration_sha256(
                  fake_environment({{"KELVO_LINUX_SERVICE_CONFIGURATION_SHA256", bad}}))
                  .error(),
              "Linux service configuration digest must be lowercase SHA-256");
  }
  kelvo_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  for (const std::size_t size : {std::size_t{0}, std::size_t{16385}}) {
    EXPECT_EQ(ls::write_linux_service_receipt(dir.path() / "receipt.json", std::string(size, 'r'))
                  .error(),
              "Linux service receipt must contain at most 16 KiB");
  }
  EXPECT_TRUE(
      ls::write_linux_service_receipt(dir.path() / "receipt.json", std::string(16384, 'r')));
  EXPECT_EQ(fs::file_size(dir.path() / "receipt.json"), 16384u);
}

}  // namespace
