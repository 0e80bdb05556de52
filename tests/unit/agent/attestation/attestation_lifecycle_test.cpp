#include "agent/attestation/attestation_lifecycle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "agent/attestation/key_files.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/json_record.hpp"
#include "support/slurp.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lc = kelvo_agent::attestation_lifecycle;
namespace attestation = kelvo_agent_core::attestation;
using kelvo_support::Uuid;
using kelvo_test::TempDir;

const Uuid kNode = *Uuid::parse("33333333-3333-4333-8333-333333333333");

using kelvo_test::slurp;

lc::AttestationPointer pointer_for(const std::vector<std::uint8_t>& spki) {
  lc::AttestationPointer pointer;
  pointer.reference = *Uuid::parse("44444444-4444-4444-8444-444444444444");
  pointer.tier = "software-key";
  pointer.key_digest = attestation::key_digest(spki);
  pointer.public_key_spki = kelvo_support::base64::encode_standard(spki);
  pointer.code_identity_kind = "tuf-only";
  pointer.source_sha = std::string(40, 'a');
  pointer.enrolled_at = "2026-12-14T10:00:00Z";
  return pointer;
}

// A private state directory holding an enrolled pair.
struct Enrolled {
  Enrolled() {
    ::chmod(dir.path().c_str(), 0700);
    auto minted = lc::mint_software(dir.path(), false);
    EXPECT_TRUE(minted) << minted.error().text;
    pointer = pointer_for(minted->spki);
    EXPECT_TRUE(lc::persist_pointer(dir.path(), pointer, false));
  }
  TempDir dir;
  lc::AttestationPointer pointer;
};

TEST(AttestationPointerReader, RefusesWhatIsNotAPointer) {
  const std::string good =
      kelvo_support::json::write(pointer_for(std::vector<std::uint8_t>(91, 1)));
  ASSERT_TRUE(kelvo_support::json::read<lc::AttestationPointer>(good));
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"reference not a UUID", replace("\"44444444-4444-4444-8444-444444444444\"", "\"node\"")},
      {"negative counter", replace("\"counter\":0", "\"counter\":-1")},
      {"fractional counter", replace("\"counter\":0", "\"counter\":1.5")},
      {"counter as text", replace("\"counter\":0", "\"counter\":\"0\"")},
      {"tenth member", replace("\"tier\"", "\"extra\":1,\"tier\"")},
      {"repeated member", replace("\"tier\"", "\"tier\":\"x\",\"tier\"")},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(kelvo_support::json::read<lc::AttestationPointer>(text)) << name;
  }
  auto missing =
      kelvo_support::json::read<lc::AttestationPointer>(replace("\"keyDigest\"", "\"keyDigestX\""));
  ASSERT_FALSE(missing);
}

TEST(AttestationPointerFile, SizeBoundAndTag) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  std::string text = kelvo_support::json::write(pointer_for(std::vector<std::uint8_t>(91, 1)));
  // Pad with white space to exactly the bound, then one past it.
  std::string at_bound = text;
  at_bound.insert(1, std::string(4096 - text.size(), ' '));
  dir.write("attestation-key.json", at_bound);
  EXPECT_TRUE(lc::read_pointer(dir.path()));
  dir.write("attestation-key.json", " " + at_bound);
  auto refused = lc::read_pointer(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the attestation pointer file is unexpectedly large");

  std::string other_tag = text;
  other_tag.replace(other_tag.find("key/1"), 5, "key/2");
  dir.write("attestation-key.json", other_tag);
  auto tag = lc::read_pointer(dir.path());
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().text, "unsupported attestation pointer version");
}

TEST(AttestationKeyFiles, WrittenPrivatePrettyAndWithoutTrailingNewline) {
  Enrolled enrolled;
  for (const char* name : {"attestation-key.json", "attestation-key-secret.json"}) {
    const fs::path path = enrolled.dir.path() / name;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    const std::string text = slurp(path);
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": \"kelvo.agent-attestation-key/1\",\n"));
    EXPECT_TRUE(text.ends_with("\n}")) << name;
  }
  // Create-new never replaces, the secret included.
  auto again = lc::mint_software(enrolled.dir.path(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kelvo_agent::key_files::os_text(EEXIST));
}

TEST(AttestationLoad, SecretFormsThatLoadAndThoseThatDoNot) {
  Enrolled enrolled;
  const fs::path secret = enrolled.dir.path() / "attestation-key-secret.json";
  std::string text = slurp(secret);
  // A trailing newline inside the base64 text and a foreign tag both still load.
  std::string relaxed = text;
  relaxed.replace(relaxed.rfind("\"\n}"), 1, "\\n\"");
  relaxed.replace(relaxed.find("key/1"), 5, "other");
  enrolled.dir.write("attestation-key-secret.json", relaxed);
  auto loaded = lc::load(enrolled.dir.path());
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->pointer, enrolled.pointer);

  fs::remove(secret);
  auto missing = lc::load(enrolled.dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kelvo_agent::key_files::os_text(ENOENT));
}

TEST(AttestationLoad, NeverUsesASecretThatIsNotThePointersKey) {
  Enrolled enrolled;
  auto other = attestation::SoftwareAttestationKey::generate();
  ASSERT_TRUE(other);
  fs::remove(enrolled.dir.path() / "attestation-key-secret.json");
  ASSERT_TRUE(lc::mint_software(enrolled.dir.path(), false));
  auto refused = lc::load(enrolled.dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, lc::LifecycleErrorKind::SecretMismatch);
  EXPECT_EQ(refused.error().text, "the attestation secret does not match the pointer's keyDigest");
}

TEST(AttestationLoad, GuardedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> spoil;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const fs::path& file) {
         fs::rename(file, file.string() + ".real");
         fs::create_symlink(file.filename().string() + ".real", file);
       }},
      {"second link",
       [](const fs::path& file) { fs::create_hard_link(file, file.string() + ".2"); }},
      {"foreign owner",
       [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
      {"mode 0640", [](const fs::path& file) { ::chmod(file.c_str(), 0640); }},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "foreign owner" && ::geteuid() != 0) continue;
    for (const char* name : {"attestation-key.json", "attestation-key-secret.json"}) {
      Enrolled enrolled;
      c.spoil(enrolled.dir.path() / name);
      auto loaded = lc::load(enrolled.dir.path());
      ASSERT_FALSE(loaded) << c.name << " " << name;
      EXPECT_TRUE(loaded.error().text.ends_with("must be a private regular file"))
          << c.name << " " << name << ": " << loaded.error().text;
    }
  }
}

TEST(AttestationCounter, AdvancesByOneAndStopsAtTheMaximum) {
  Enrolled enrolled;
  EXPECT_EQ(lc::advance_counter(enrolled.dir.path()).value(), 1u);
  EXPECT_EQ(lc::advance_counter(enrolled.dir.path()).value(), 2u);
  EXPECT_EQ(lc::read_pointer(enrolled.dir.path()).value()->counter, 2u);

  enrolled.pointer.counter = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(lc::persist_pointer(enrolled.dir.path(), enrolled.pointer, true));
  auto exhausted = lc::advance_counter(enrolled.dir.path());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text, "the attestation counter is exhausted");
  EXPECT_EQ(lc::read_pointer(enrolled.dir.path()).value()->counter,
            std::numeric_limits<std::uint64_t>::max());

  TempDir empty;
  ::chmod(empty.path().c_str(), 0700);
  auto none = lc::advance_counter(empty.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no attestation pointer to advance");
}

lc::AttestationPointer fresh_pointer() {
  lc::AttestationPointer fresh;
  fresh.reference = Uuid::generate_v4();
  fresh.tier = "software-key";
  fresh.code_identity_kind = "tuf-only";
  fresh.source_sha = std::string(40, 'b');
  fresh.enrolled_at = "2026-12-14T11:00:00Z";
  return fresh;
}

TEST(AttestationStaging, OldPairStaysInForceUntilInstalledAndARerunReusesTheKey) {
  Enrolled enrolled;
  const fs::path& dir = enrolled.dir.path();
  auto staged = lc::stage(dir, fresh_pointer());
  ASSERT_TRUE(staged) << staged.error().text;
  EXPECT_FALSE(staged->reused);
  EXPECT_EQ(lc::load(dir).value()->pointer.key_digest, enrolled.pointer.key_digest);

  auto rerun = lc::stage(dir, fresh_pointer());
  ASSERT_TRUE(rerun);
  EXPECT_TRUE(rerun->reused);
  EXPECT_EQ(rerun->pointer.key_digest, staged->pointer.key_digest);

  ASSERT_TRUE(lc::install_staged(dir));
  auto loaded = lc::load(dir);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->pointer, rerun->pointer);
  EXPECT_FALSE(fs::exists(dir / lc::kStagedPointerName));
  EXPECT_FALSE(fs::exists(dir / lc::kStagedSecretName));
}

TEST(AttestationStaging, AnInstallCutAfterTheSecretIsFinishedByLoad) {
  for (bool first_enrolment : {false, true}) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    if (!first_enrolment) {
      auto minted = lc::mint_software(dir.path(), false);
      ASSERT_TRUE(lc::persist_pointer(dir.path(), pointer_for(minted->spki), false));
    }
    auto staged = lc::stage(dir.path(), fresh_pointer());
    ASSERT_TRUE(staged);
    // The first of the two renames only.
    ASSERT_EQ(kelvo_agent::key_files::install(dir.path(), lc::kStagedSecretName, lc::kSecretName),
              0);
    auto loaded = lc::load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_TRUE(*loaded) << first_enrolment;
    EXPECT_EQ((*loaded)->pointer, staged->pointer);
    EXPECT_EQ(lc::read_pointer(dir.path()).value()->key_digest, staged->pointer.key_digest);
  }
}

TEST(AttestationRemoval, RemovesTheStagedPairTooAndKeepsAStraySecret) {
  Enrolled enrolled;
  const fs::path& dir = enrolled.dir.path();
  ASSERT_TRUE(lc::stage(dir, fresh_pointer()));
  EXPECT_EQ(lc::remove_custody(dir).value(), true);
  for (auto name :
       {lc::kPointerName, lc::kSecretName, lc::kStagedPointerName, lc::kStagedSecretName}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  ASSERT_TRUE(lc::mint_software(dir, false));
  EXPECT_EQ(lc::remove_custody(dir).value(), false);
  EXPECT_TRUE(fs::exists(dir / lc::kSecretName));
  EXPECT_EQ(lc::load(dir).value(), std::nullopt);

  enrolled.dir.write("attestation-key.json",
                     R"({"schemaVersion":"kelvo.agent-attestation-key/2"})");
  EXPECT_FALSE(lc::remove_custody(dir));
  EXPECT_TRUE(fs::exists(dir / lc::kSecretName));
}

// A private key that cannot be removed is a failure, and the pointer stays so a later removal
// finds the custody again.
TEST(AttestationRemoval, ASecretThatStaysFailsAndKeepsThePointer) {
  for (const auto secret_name : {lc::kSecretName, lc::kStagedSecretName}) {
    Enrolled enrolled;
    const fs::path& dir = enrolled.dir.path();
    fs::remove(dir / secret_name);
    fs::create_directory(dir / secret_name);
    enrolled.dir.write(std::string(secret_name) + "/held", "x");
    EXPECT_FALSE(lc::remove_custody(dir)) << secret_name;
    EXPECT_TRUE(fs::exists(dir / lc::kPointerName)) << secret_name;
  }
}

// Whether `openssl dgst -sha256 -verify` accepts the signature under the SubjectPublicKeyInfo.
bool openssl_verifies(const fs::path& work, const std::vector<std::uint8_t>& spki,
                      const std::string& message, const std::string& signature_url) {
  const auto put = [&](const char* name, std::string_view bytes) {
    std::ofstream(work / name, std::ios::binary) << bytes;
    return (work / name).string();
  };
  const auto der = put("key.der", std::string(spki.begin(), spki.end()));
  const auto signature = *kelvo_support::base64::decode_url(signature_url);
  const auto sig = put("sig.der", std::string(signature.begin(), signature.end()));
  const auto msg = put("message", message);
  const std::string pem = (work / "key.pem").string();
  if (std::system(("openssl pkey -pubin -inform DER -in " + der + " -out " + pem + " 2>/dev/null")
                      .c_str()) != 0) {
    return false;
  }
  return std::system(("openssl dgst -sha256 -verify " + pem + " -signature " + sig + " " + msg +
                      " >/dev/null 2>&1")
                         .c_str()) == 0;
}

TEST(AttestationStatements, VerifyUnderTheSignersKey) {
  Enrolled enrolled;
  auto custody = lc::load(enrolled.dir.path());
  ASSERT_TRUE(custody && *custody);
  const auto& spki = (*custody)->key.public_key_spki();
  const Uuid session = *Uuid::parse("55555555-5555-4555-8555-555555555555");
  const kelvo_agent::attestation_identity::MeasuredCodeIdentity code{
      "tuf-only", std::nullopt, std::nullopt, std::string(40, 'c')};
  auto answer = lc::build_answer(**custody, code, kNode, session, "challenge-text", 7);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->counter, 7u);
  const std::string answer_text = attestation::attestation_signed_bytes(
      kNode, session, "challenge-text", 7, "tuf-only", std::string(40, 'c'));
  EXPECT_TRUE(attestation::verify_attestation_signature(
      spki, kelvo_support::crypto::bytes_of(answer_text),
      *kelvo_support::base64::decode_url(answer->signature)));

  const std::string serving =
      kelvo_support::base64::encode_standard(std::vector<std::uint8_t>(32, 9));
  auto binding = lc::build_binding(**custody, kNode, serving, 1700000000);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->schema_version, "kelvo.serving-key-binding/1");
  EXPECT_EQ(binding->serving_public_key_base64, serving);
  EXPECT_TRUE(attestation::verify_attestation_signature(
      spki,
      kelvo_support::crypto::bytes_of(
          attestation::serving_key_binding_signed_bytes(kNode, serving, 1700000000)),
      *kelvo_support::base64::decode_url(binding->signature)));
  kelvo_test::TempDir work;
  EXPECT_TRUE(openssl_verifies(work.path(), spki, answer_text, answer->signature));
  EXPECT_TRUE(openssl_verifies(
      work.path(), spki, attestation::serving_key_binding_signed_bytes(kNode, serving, 1700000000),
      binding->signature));
  EXPECT_FALSE(openssl_verifies(
      work.path(), spki, attestation::serving_key_binding_signed_bytes(kNode, serving, 1700000001),
      binding->signature));
  for (const auto* signature : {&answer->signature, &binding->signature}) {
    EXPECT_EQ(signature->find_first_of("+/="), std::string::npos);
  }
}

TEST(AttestationStatements, RotationRefusesMalformedDigestsBeforeSigning) {
  Enrolled enrolled;
  auto custody = lc::load(enrolled.dir.path());
  ASSERT_TRUE(custody && *custody);
  const std::string good = "sha256:" + std::string(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sha256:" + std::string(64, 'A'), good},       {"sha256:" + std::string(63, 'a'), good},
      {good, "sha256:" + std::string(65, 'a')},       {good, "SHA256:" + std::string(64, 'a')},
      {"sha256:" + std::string(64, 'g'), "also-bad"},
  };
  for (const auto& [old_digest, new_digest] : cases) {
    auto rotation = lc::build_rotation(**custody, kNode, old_digest, new_digest);
    ASSERT_FALSE(rotation);
    const std::string named = lc::is_key_digest(old_digest) ? new_digest : old_digest;
    EXPECT_EQ(rotation.error().text, "attestation_rotation_digest_malformed: " + named);
  }
  auto rotation = lc::build_rotation(**custody, kNode, good, "sha256:" + std::string(64, 'b'));
  ASSERT_TRUE(rotation);
  EXPECT_EQ(rotation->schema_version, "kelvo.attestation-rotation/1");
}

}  // namespace
