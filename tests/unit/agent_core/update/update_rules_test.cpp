#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>

#include "agent_core/update/agent_descriptor.hpp"
#include "agent_core/update/package_descriptors.hpp"
#include "agent_core/update/update_client.hpp"
#include "support/temp_dir.hpp"

namespace update = kelvo_agent_core::update;
using update::UpdateErrorKind;

namespace {

update::CustomMetadata custom(std::string_view json) {
  return boost::json::parse(json).as_object();
}

std::string failure(const update::UpdateError& error) { return error.message(); }

const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

}  // namespace

TEST(UpdateError, MessagesDebugFormsAndBoundedCauses) {
  EXPECT_EQ(
      update::UpdateError::reason(UpdateErrorKind::InvalidLaneOrigin, "query or fragment").debug(),
      "InvalidLaneOrigin(\"query or fragment\")");
  EXPECT_EQ(update::UpdateError::reason(UpdateErrorKind::TrustAnchorUnconfigured,
                                        "no launch-time trusted root path and no installed "
                                        "update-root.json")
                .message(),
            "no update trust anchor is configured: no launch-time trusted root path and no "
            "installed update-root.json");
  const auto repo = update::UpdateError::repository(kelvo_tuf::Error::other("bad signature"));
  EXPECT_EQ(repo.message(), "update repository verification failed: bad signature");
  ASSERT_NE(repo.repository_error(), nullptr);
  EXPECT_EQ(update::UpdateError::plain(UpdateErrorKind::TargetTooLarge).message(),
            "signed update target exceeds the local size policy");

  const std::string three_byte = "\xe2\x82\xac";
  std::string long_text;
  for (int i = 0; i < 241; ++i) long_text += three_byte;
  EXPECT_EQ(update::bounded_cause(long_text).size(), 720U);
  EXPECT_EQ(update::bounded_cause(std::string(240, 'a')), std::string(240, 'a'));
  EXPECT_EQ(update::bounded_cause(std::string(241, 'a')), std::string(240, 'a'));
}

TEST(LaneOrigin, DerivedBasesAndRefusals) {
  struct Case {
    std::string origin;
    std::string expected;  // the metadata base, or the refusal message
  };
  const Case cases[] = {
      {"https://lane.example", "https://lane.example/download/tuf/metadata/"},
      {"https://lane.example/", "https://lane.example/download/tuf/metadata/"},
      {"https://lane.example/x", "update lane origin is not permitted: origin must carry no path"},
      {"https://lane.example/x?q", "update lane origin is not permitted: query or fragment"},
      {"https://user@lane.example/", "update lane origin is not permitted: embedded credentials"},
      {"https://:pw@lane.example/", "update lane origin is not permitted: embedded credentials"},
      {"file:///", "update lane origin is not permitted: origin must name a host"},
  };
  for (const auto& c : cases) {
    auto config =
        update::UpdateClientConfig::for_download_lane(c.origin, "{}", "/m", "/s", 1, false);
    if (config) {
      EXPECT_EQ(config->metadata_url, c.expected) << c.origin;
      EXPECT_EQ(config->targets_url, c.origin.back() == '/' ? c.origin + "download/tuf/targets/"
                                                            : c.origin + "/download/tuf/targets/");
    } else {
      EXPECT_EQ(failure(config.error()), c.expected) << c.origin;
    }
  }
}

TEST(RepositoryUrl, SchemesLoopbackAndShape) {
  struct Case {
    std::string url;
    bool loopback;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"https://lane.example/meta/", false, ""},
      {"https://lane.example/meta", false, "base path must end with slash"},
      {"http://127.0.0.1:8123/meta/", true, ""},
      {"http://127.0.0.1:8123/meta/", false, "HTTPS is required"},
      {"http://localhost/meta/", true, "HTTPS is required"},
      {"http://[::1]/meta/", true, "HTTPS is required"},
      {"ftp://lane.example/meta/", true, "HTTPS is required"},
      {"https://a:b@lane.example/meta/", false, "embedded credentials"},
      {"https://lane.example/meta/#f", false, "query or fragment"},
  };
  for (const auto& c : cases) {
    auto checked = update::validate_repository_url(c.url, c.loopback);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.url;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.url;
      EXPECT_EQ(checked.error().kind(), UpdateErrorKind::InvalidRepositoryUrl);
      EXPECT_EQ(checked.error().reason_text(), c.refusal) << c.url;
    }
  }
}

TEST(UpdateClientConstruction, LimitsDirectoriesAndTheirOrder) {
  kelvo_test::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path metadata = dir.path() / "m";
  const fs::path staging = dir.path() / "s";
  fs::create_directories(metadata);
  fs::create_directories(staging);
  ::chmod(metadata.c_str(), 0700);
  ::chmod(staging.c_str(), 0700);
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  const auto make = [&](std::string root, std::uint64_t limit, fs::path m, fs::path s) {
    return update::UpdateClient::create(
        update::UpdateClientConfig{std::move(root), "https://l.example/m/", "https://l.example/t/",
                                   std::move(m), std::move(s), limit, false});
  };
  struct Case {
    std::string root;
    std::uint64_t limit;
    fs::path metadata;
    fs::path staging;
    std::optional<UpdateErrorKind> refusal;
  };
  const Case cases[] = {
      {"", 1, metadata, staging, UpdateErrorKind::InvalidTrustedRoot},
      {std::string(1'048'577, 'x'), 1, metadata, staging, UpdateErrorKind::InvalidTrustedRoot},
      {std::string(1'048'576, 'x'), 1, metadata, staging, std::nullopt},
      {"r", 0, metadata, staging, UpdateErrorKind::InvalidTargetLimit},
      {"r", 1'073'741'825, metadata, staging, UpdateErrorKind::InvalidTargetLimit},
      {"r", 1'073'741'824, metadata, staging, std::nullopt},
      {"r", 1, metadata, metadata / ".", UpdateErrorKind::SharedStateDirectory},
      {"r", 1, metadata, dir.path() / "link" / "m", UpdateErrorKind::SharedStateDirectory},
      {"r", 1, dir.path() / "link", staging, UpdateErrorKind::InvalidStateDirectory},
      {"r", 1, metadata, dir.path() / "missing", UpdateErrorKind::InvalidStateDirectory},
  };
  for (const auto& c : cases) {
    auto client = make(c.root, c.limit, c.metadata, c.staging);
    if (c.refusal) {
      ASSERT_FALSE(client.has_value()) << c.metadata << " " << c.staging;
      EXPECT_EQ(client.error().kind(), *c.refusal);
    } else {
      EXPECT_TRUE(client.has_value()) << client.error().message();
    }
  }
  for (const mode_t mode : {mode_t{0750}, mode_t{0701}}) {
    ::chmod(staging.c_str(), mode);
    auto open_staging = make("r", 1, metadata, staging);
    ASSERT_FALSE(open_staging.has_value());
    EXPECT_EQ(failure(open_staging.error()),
              "update state path is not a private real directory: " + staging.string());
  }
}

TEST(TrustAnchor, BoundedRegularRootDocumentsOnly) {
  kelvo_test::TempDir dir;
  const std::string root = R"({"signed":{"_type":"root"},"signatures":[]})";
  const auto good = dir.write("root.json", root);
  std::filesystem::create_symlink(good, dir.path() / "link.json");
  const auto empty = dir.write("empty.json", "");
  const auto targets = dir.write("targets.json", R"({"signed":{"_type":"targets"}})");
  const auto text = dir.write("text.json", "not json");
  const auto big = dir.write("big.json", std::string(1'048'577, ' '));
  for (const auto& path : {dir.path() / "link.json", empty, targets, text, big}) {
    auto anchor = update::read_trust_anchor(path, update::TrustAnchorSource::LaunchTimePath);
    ASSERT_FALSE(anchor.has_value()) << path;
    EXPECT_EQ(anchor.error().kind(), UpdateErrorKind::InvalidTrustAnchorFile) << path;
  }
  auto anchor = update::read_trust_anchor(good, update::TrustAnchorSource::InstalledFile);
  ASSERT_TRUE(anchor.has_value());
  EXPECT_EQ(anchor->bytes, root);
  EXPECT_EQ(anchor->sha256, update::sha256_hex(root));

  // A broken launch-time path is final: the good installed file is never tried.
  auto launch = update::resolve_trust_anchor(std::filesystem::path(text), good);
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().kind(), UpdateErrorKind::InvalidTrustAnchorFile);
  auto none = update::resolve_trust_anchor(std::nullopt, dir.path() / "absent.json");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(failure(none.error()),
            "no update trust anchor is configured: no launch-time trusted root path and no "
            "installed update-root.json");
}

TEST(AgentDescriptor, FirstFaultDecides) {
  const std::string good = R"({"kelvoArtifactKind":"kelvo-agent-executable/1",
      "kelvoAgentVersion":"1.4.0+build_7","kelvoReleaseSequence":12,
      "kelvoOperatingSystem":"linux","kelvoArchitecture":"x86_64","kelvoSourceSha":")" +
                           kSha + R"(","extra":[1]})";
  ASSERT_TRUE(update::parse_agent_update_descriptor(custom(good)).has_value());
  struct Case {
    std::string from;
    std::string to;
    std::string reason;
  };
  const Case cases[] = {
      {R"("kelvoArtifactKind":"kelvo-agent-executable/1")", R"("kelvoArtifactKind":7)",
       "required string absent"},
      {"executable/1", "executable/2", "artifact kind is unsupported"},
      {"executable/1", "executable/1 ", "artifact kind is unsupported"},
      {"1.4.0+build_7", "1.0 beta", "agent version is unsafe"},
      {"1.4.0+build_7", "_1", "agent version is unsafe"},
      {"1.4.0+build_7", std::string(121, '1'), "agent version is unsafe"},
      {":12,", ":0,", "release sequence is absent or invalid"},
      {":12,", ":4294967296,", "release sequence is absent or invalid"},
      {":12,", ":-3,", "release sequence is absent or invalid"},
      {":12,", ":7.0,", "release sequence is absent or invalid"},
      {":12,", ":\"7\",", "release sequence is absent or invalid"},
      {"\"linux\"", "\"Linux\"", "platform or source identity is invalid"},
      {"\"x86_64\"", "\"amd64\"", "platform or source identity is invalid"},
      {kSha, kSha.substr(1), "platform or source identity is invalid"},
      {R"("kelvoOperatingSystem":"linux")", R"("kelvoOperatingSystem":null)",
       "required string absent"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto parsed = update::parse_agent_update_descriptor(custom(text));
    ASSERT_FALSE(parsed.has_value()) << c.to;
    EXPECT_EQ(failure(parsed.error()), "signed agent-update metadata is invalid: " + c.reason)
        << c.to;
  }
  std::string version_120 = good;
  version_120.replace(version_120.find("1.4.0+build_7"), 13, std::string(120, '1'));
  EXPECT_TRUE(update::parse_agent_update_descriptor(custom(version_120)).has_value());
}

TEST(CandidateOrder, SequenceThenExactCommit) {
  const update::ReleaseIdentity running{kSha, 11};
  struct Case {
    std::uint64_t sequence;
    std::string sha;
    std::string code;
  };
  std::string upper = kSha;
  upper[10] = 'A';
  const Case cases[] = {{12, kSha, "available"},
                        {10, kSha, "not_newer"},
                        {11, kSha, "up_to_date"},
                        {11, upper, "same_sequence_different_build"}};
  for (const auto& c : cases) {
    update::AgentUpdateCandidate candidate;
    candidate.descriptor.release_sequence = c.sequence;
    candidate.descriptor.source_sha = c.sha;
    const auto check = update::compare_candidate(candidate, running);
    EXPECT_EQ(check.code(), c.code);
    EXPECT_FALSE(check.cause().has_value());
  }
}

TEST(LoadFailureVerdicts, LaneFactsBecomeVerdictsOthersStayErrors) {
  using kelvo_tuf::Error;
  struct Case {
    Error error;
    std::string code;  // empty: stays an error
    std::optional<std::string> cause;
  };
  const std::string long_url = "https://lane.example/" + std::string(300, 'u');
  const Case cases[] = {
      {Error::expired("root"), "trust_root_expired", std::nullopt},
      {Error::expired("timestamp"), "lane_stale", "metadata-expired"},
      {Error::expired("targets"), "lane_stale", "metadata-expired"},
      {Error::older_version("snapshot", 9, 7), "lane_regressed",
       "snapshot version 7 is below the 9 already seen"},
      {Error::clock_behind(), "clock_stepped_backward", std::nullopt},
      {Error::transport("https://l/x", "refused"), "unreachable", "https://l/x: refused"},
      {Error::transport(long_url, "refused"), "unreachable", long_url.substr(0, 240)},
      {Error::other("signature threshold not met"), "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto verdict = update::classify_load_failure(c.error);
    if (c.code.empty()) {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().message, c.error.message);
      continue;
    }
    ASSERT_TRUE(verdict.has_value()) << c.code;
    EXPECT_EQ(update::lane_verdict_code(*verdict), c.code);
    EXPECT_EQ(update::lane_verdict_cause(*verdict), c.cause);
  }
}

TEST(TextRules, Table) {
  using Rule = bool (*)(std::string_view);
  struct Case {
    Rule rule;
    std::string text;
    bool passes;
  };
  const Case cases[] = {
      {update::valid_team_id, "ABCDE12345", true},
      {update::valid_team_id, "abcde12345", false},
      {update::valid_team_id, "ABCDE1234", false},
      {update::valid_lowercase_guid, "00000000-0000-0000-0000-000000000000", false},
      {update::valid_lowercase_guid, "3f0c5a9e-6b1d-4c8e-9a27-5d4e1b7c2f60", true},
      {update::valid_lowercase_guid, "3F0C5A9E-6B1D-4C8E-9A27-5D4E1B7C2F60", false},
      {update::valid_lowercase_guid, "{3f0c5a9e-6b1d-4c8e-9a27-5d4e1b7c2f6}", false},
      {update::valid_reverse_dns, "a.b", true},
      {update::valid_reverse_dns, "a1.b-2.c", true},
      {update::valid_reverse_dns, "a.b-", true},
      {update::valid_reverse_dns, "ab", false},
      {update::valid_reverse_dns, "a..b", false},
      {update::valid_reverse_dns, "a.b.", false},
      {update::valid_reverse_dns, "A.b", false},
      {update::valid_reverse_dns, "a.-b", false},
      {update::valid_reverse_dns, "a.b.c.d.e.f.g.h.i", false},
      {update::valid_deb_version, "1.2.3-1~bpo1", true},
      {update::valid_deb_version, "1:1.2.3", false},
      {update::valid_deb_version, "r1.2", false},
      {update::valid_deb_version, std::string(64, '1'), true},
      {update::valid_deb_version, std::string(65, '1'), false},
      {update::valid_msi_package_version, "1.2.3", true},
      {update::valid_msi_package_version, "255.255.65535", true},
      {update::valid_msi_package_version, "0.0.0", true},
      {update::valid_msi_package_version, "1.2", false},
      {update::valid_msi_package_version, "1.2.3.4", false},
      {update::valid_msi_package_version, "256.0.0", false},
      {update::valid_msi_package_version, "1.2.65536", false},
      {update::valid_msi_package_version, "01.2.3", false},
      {update::valid_msi_package_version, "1..3", false},
      {update::valid_macos_package_version, "1", true},
      {update::valid_macos_package_version, "1.2.3.4", true},
      {update::valid_macos_package_version, "10.99999", true},
      {update::valid_macos_package_version, "1.2.3.4.5", false},
      {update::valid_macos_package_version, "100000", false},
      {update::valid_macos_package_version, "1.02", false},
      {update::valid_macos_package_version, "", false},
      {update::valid_deb_package_name, "lumaveste", true},
      {update::valid_deb_package_name, "L", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.text), c.passes) << c.text;
}

TEST(PersonalPackageDescriptor, DebianAndInstallerRules) {
  const std::string deb =
      R"({"kelvoAgentVersion":"0.1.50","kelvoReleaseSequence":48,
      "kelvoOperatingSystem":"linux","kelvoArchitecture":"x86_64","kelvoSourceSha":")" +
      kSha +
      R"(","kelvoPackageVersion":"0.1.50-1","kelvoArtifactKind":"kelvo-linux-deb/1",
      "kelvoDebPackageName":"lumaveste","kelvoDebArchitecture":"amd64"})";
  const std::string msi =
      R"({"kelvoAgentVersion":"0.1.50","kelvoReleaseSequence":48,
      "kelvoOperatingSystem":"windows","kelvoArchitecture":"arm64","kelvoSourceSha":")" +
      kSha +
      R"(","kelvoPackageVersion":"1.2.3","kelvoArtifactKind":"kelvo-windows-msi-unsigned/1",
      "kelvoMsiProductCode":"3f0c5a9e-6b1d-4c8e-9a27-5d4e1b7c2f61",
      "kelvoMsiUpgradeCode":"3f0c5a9e-6b1d-4c8e-9a27-5d4e1b7c2f60",
      "kelvoAuthenticodeSigned":false,"kelvoSmartScreenWillWarn":true})";
  auto parsed = update::parse_personal_package_descriptor(custom(deb));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<update::DebianPackage>(parsed->kind).architecture, "amd64");
  ASSERT_TRUE(update::parse_personal_package_descriptor(custom(msi)).has_value());
  struct Case {
    const std::string* base;
    std::string from;
    std::string to;
    std::string reason;
  };
  const Case cases[] = {
      {&deb, "\"amd64\"", "\"arm64\"", "package name or architecture is invalid"},
      {&deb, "\"linux\"", "\"windows\"", "the platform is not a Debian package's"},
      {&deb, "0.1.50-1", "1:0.1.50", "package version is invalid"},
      {&deb, kSha + "\",\"kelvoPackageVersion", "XX\",\"kelvoPackageVersion",
       "source identity is invalid"},
      {&deb, "kelvo-linux-deb/1", "kelvo-rpm/1", "artifact kind is not a personal package"},
      {&msi, "\"arm64\"", "\"aarch64\"", "the platform is not an installer's"},
      {&msi, "\"kelvoAuthenticodeSigned\":false", "\"kelvoAuthenticodeSigned\":true",
       "an unsigned installer's flags disagree"},
      {&msi, ",\"kelvoSmartScreenWillWarn\":true", "", "required flag absent"},
      {&msi, "2f61", "2f6", "product or upgrade code is invalid"},
  };
  for (const auto& c : cases) {
    std::string text = *c.base;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto refused = update::parse_personal_package_descriptor(custom(text));
    ASSERT_FALSE(refused.has_value()) << c.to;
    EXPECT_EQ(failure(refused.error()), "signed personal-package metadata is invalid: " + c.reason)
        << c.to;
  }
  // The source commit is checked before the kind.
  std::string both = deb;
  both.replace(both.find("kelvo-linux-deb/1"), 17, "other");
  both.replace(both.find(kSha), 40, "bad");
  EXPECT_EQ(update::parse_personal_package_descriptor(custom(both)).error().reason_text(),
            "source identity is invalid");

  update::PersonalPackageCheck lane{update::LaneVerdict{update::LaneStale{"gateway-unavailable"}}};
  EXPECT_EQ(lane.cause(), "gateway-unavailable");
}

TEST(MacosDescriptor, AppleFactsAllOrNone) {
  const std::string base = R"({"kelvoArtifactKind":"kelvo-macos-pkg/1","kelvoPackageVersion":"1.2",
      "kelvoAgentVersion":"0.1.50","kelvoReleaseSequence":48,"kelvoOperatingSystem":"macos",
      "kelvoArchitecture":"aarch64","kelvoSourceSha":")" +
                           kSha +
                           R"(","kelvoPackageIdentifier":"com.example.pkg",
      "kelvoBundleIdentifier":"com.example.app","kelvoAgentCodeIdentifier":"com.example.agent",
      "kelvoPackageVerificationSha256":")" +
                           std::string(64, 'a') + R"(",
      "kelvoPackageSigned":SIGNED FACTS})";
  const std::string facts = R"(,"kelvoAppleTeamId":"ABCDE12345",
      "kelvoApplicationCertificateSha256":")" +
                            std::string(64, 'b') + R"(",
      "kelvoInstallerCertificateSha256":")" +
                            std::string(64, 'c') + R"(",
      "kelvoNotarySubmissionId":"3f0c5a9e-6b1d-4c8e-9a27-5d4e1b7c2f60",
      "kelvoAppNotarySubmissionId":"3f0c5a9e-6b1d-4c8e-9a27-5d4e1b7c2f61")";
  const auto make = [&](std::string signed_word, std::string extra) {
    std::string text = base;
    text.replace(text.find("SIGNED"), 6, signed_word);
    text.replace(text.find("FACTS"), 5, extra);
    return custom(text);
  };
  auto four_facts = facts;
  four_facts.erase(four_facts.find(",\"kelvoAppleTeamId\":\"ABCDE12345\""), 32);
  auto null_fact = facts;
  null_fact.replace(null_fact.find("\"ABCDE12345\""), 12, "null");
  struct Case {
    std::string signed_word;
    std::string extra;
    std::string reason;  // empty: accepted
  };
  const Case cases[] = {
      {"true", facts, ""},
      {"false", "", ""},
      {"true", four_facts, "signed package must carry all five Apple facts"},
      {"false", ",\"kelvoAppleTeamId\":null", "unsigned package must carry no Apple facts"},
      {"true", null_fact, "required string absent"},
      {"\"true\"", facts, "signed flag is absent"},
  };
  for (const auto& c : cases) {
    auto parsed = update::parse_macos_pkg_update_descriptor(make(c.signed_word, c.extra));
    if (c.reason.empty()) {
      ASSERT_TRUE(parsed.has_value()) << failure(parsed.error());
      EXPECT_EQ(parsed->signing.has_value(), c.signed_word == "true");
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.reason;
      EXPECT_EQ(parsed.error().reason_text(), c.reason);
    }
  }
  std::string linux_one = base;
  linux_one.replace(linux_one.find("\"macos\""), 7, "\"linux\"");
  linux_one.replace(linux_one.find("SIGNED"), 6, "false");
  linux_one.replace(linux_one.find("FACTS"), 5, "");
  EXPECT_EQ(update::parse_macos_pkg_update_descriptor(custom(linux_one)).error().reason_text(),
            "platform, identifier, or verification identity is invalid");
}
