#include "agent_core/attestation/attestation.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::attestation {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using kelvo_support::Uuid;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return kelvo_support::crypto::bytes_of(text);
}

Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// A scratch directory for the files handed to the openssl command, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "attestation-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(std::string_view name) const { return (path_ / name).string(); }
  std::string write(std::string_view name, std::span<const std::uint8_t> bytes) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return file(name);
  }
  Bytes read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path path_;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command with its standard error folded into the output.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  result.status = pclose(pipe);
  return result;
}

GeneratedAttestationKey generated() {
  auto key = SoftwareAttestationKey::generate();
  if (!key) throw std::runtime_error(key.error().text());
  return std::move(*key);
}

struct Statement {
  const char* name;
  std::string text;
};

std::vector<Statement> every_statement() {
  const Uuid node = uuid("5F0C2D1E-8B7A-4C6D-9E8F-1A2B3C4D5E6F");
  return {
      {"response", attestation_signed_bytes(node, uuid("c3d2e1f0a9b84c7d8e6f5a4b3c2d1e0f"),
                                            "challenge-7", 12, "tuf-only", "unidentified")},
      {"count",
       attested_count_signed_bytes("5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f", "job-1", "assignment-2",
                                   0, 18446744073709551615u, "sha256:" + std::string(64, 'a'), 3)},
      {"binding", serving_key_binding_signed_bytes(node, "AAEC+/8=", 0)},
      {"rotation", attestation_rotation_signed_bytes(node, "sha256:" + std::string(64, '1'),
                                                     "sha256:" + std::string(64, '2'))},
  };
}

TEST(Attestation, StatementTextsAreExact) {
  const auto statements = every_statement();
  const std::string node = "5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f";
  const std::string expected[] = {
      "kelvo.attestation-response/1\n" + node +
          "\nc3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f\nchallenge-7\n12\ntuf-only\nunidentified",
      "kelvo.attested-count/1\n" + node +
          "\njob-1\nassignment-2\n0\n18446744073709551615\nsha256:" + std::string(64, 'a') + "\n3",
      "kelvo.serving-key-binding/1\n" + node + "\nAAEC+/8=\n0",
      "kelvo.attestation-rotation/1\n" + node + "\nsha256:" + std::string(64, '1') +
          "\nsha256:" + std::string(64, '2'),
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    EXPECT_EQ(statements[i].text, expected[i]) << statements[i].name;
  }
  EXPECT_EQ(std::ranges::count(statements[3].text, '\n'), 3);

  const std::string empty_challenge =
      attestation_signed_bytes(Uuid(), Uuid(), "", 0, "tuf-only", "");
  EXPECT_EQ(empty_challenge,
            "kelvo.attestation-response/1\n00000000-0000-0000-0000-000000000000\n"
            "00000000-0000-0000-0000-000000000000\n\n0\ntuf-only\n");
}

TEST(Attestation, OpensslLoadsTheKeyAndVerifiesEveryStatement) {
  ScratchDir dir;
  const auto fresh = generated();
  const Bytes& spki = fresh.key.public_key_spki();
  ASSERT_EQ(spki.size(), kP256SpkiSize);
  const std::string key_file = dir.write("key.der", fresh.pkcs8.span());
  const std::string spki_file = dir.write("spki.der", spki);

  const auto private_check = run("openssl pkey -inform DER -in '" + key_file + "' -check -noout");
  EXPECT_EQ(private_check.status, 0) << private_check.output;
  const auto public_check = run("openssl pkey -pubin -inform DER -in '" + spki_file + "' -noout");
  EXPECT_EQ(public_check.status, 0) << public_check.output;
  // The public key that openssl derives from the PKCS#8 bytes is ours, byte for byte.
  const auto derived = run("openssl pkey -inform DER -in '" + key_file +
                           "' -pubout -outform DER -out '" + dir.file("derived.der") + "'");
  ASSERT_EQ(derived.status, 0) << derived.output;
  EXPECT_EQ(dir.read("derived.der"), spki);

  const auto digest = run("openssl dgst -sha256 -r '" + spki_file + "'");
  ASSERT_EQ(digest.status, 0) << digest.output;
  EXPECT_EQ(key_digest(spki), "sha256:" + digest.output.substr(0, 64));

  for (const auto& statement : every_statement()) {
    SCOPED_TRACE(statement.name);
    auto signature = fresh.key.sign(bytes_of(statement.text));
    ASSERT_TRUE(signature.has_value()) << signature.error().text();
    EXPECT_LE(signature->size(), 72u);
    const std::string message_file = dir.write("message.txt", bytes_of(statement.text));
    dir.write("signature.der", *signature);
    const auto verified =
        run("openssl dgst -sha256 -verify '" + spki_file + "' -keyform DER -signature '" +
            dir.file("signature.der") + "' '" + message_file + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Verified OK"), std::string::npos) << verified.output;
    EXPECT_TRUE(verify_attestation_signature(spki, bytes_of(statement.text), *signature));

    // And the other way round: openssl signs, we verify.
    const auto signed_by_openssl =
        run("openssl dgst -sha256 -sign '" + key_file + "' -keyform DER -out '" +
            dir.file("theirs.der") + "' '" + message_file + "'");
    ASSERT_EQ(signed_by_openssl.status, 0) << signed_by_openssl.output;
    EXPECT_TRUE(
        verify_attestation_signature(spki, bytes_of(statement.text), dir.read("theirs.der")));
  }
}

TEST(Attestation, StoredPkcs8LoadsBackToTheSameKey) {
  const auto fresh = generated();
  auto loaded = SoftwareAttestationKey::from_pkcs8(fresh.pkcs8.span());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->public_key_spki(), fresh.key.public_key_spki());
  const std::string text = every_statement()[0].text;
  auto signature = loaded->sign(bytes_of(text));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(
      verify_attestation_signature(fresh.key.public_key_spki(), bytes_of(text), *signature));
  // A public key in records is standard base64 of the 91 bytes.
  const std::string encoded = kelvo_support::base64::encode_standard(fresh.key.public_key_spki());
  EXPECT_EQ(encoded.size(), 124u);
  EXPECT_TRUE(encoded.ends_with("=="));
}

TEST(Attestation, LoadingRefusesOtherKeysWithTheLibraryReason) {
  ScratchDir dir;
  const auto made =
      run("openssl genpkey -algorithm ED25519 -outform DER -out '" + dir.file("ed25519.der") + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  const Bytes inputs[] = {dir.read("ed25519.der"), Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Bytes{}};
  for (const Bytes& input : inputs) {
    auto key = SoftwareAttestationKey::from_pkcs8(input);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().error, AttestationError::KeyRejected);
    EXPECT_TRUE(key.error().text().starts_with("attestation key rejected: ")) << key.error().text();
    EXPECT_GT(key.error().text().size(), std::string_view("attestation key rejected: ").size());
  }
}

// The fixed 64-byte form (r then s) of a DER ECDSA-Sig-Value.
Bytes fixed_form(const Bytes& der) {
  Bytes out;
  std::size_t at = 2;  // SEQUENCE tag and its one-byte length
  for (int part = 0; part < 2; ++part) {
    const std::size_t length = der[at + 1];
    Bytes integer(der.begin() + static_cast<std::ptrdiff_t>(at + 2),
                  der.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    while (integer.size() > 32 && integer.front() == 0) integer.erase(integer.begin());
    out.insert(out.end(), 32 - integer.size(), 0);
    out.insert(out.end(), integer.begin(), integer.end());
    at += 2 + length;
  }
  return out;
}

TEST(Attestation, VerificationIsFalseForAnythingButTheExactKeyAndDerSignature) {
  const auto fresh = generated();
  const Bytes& spki = fresh.key.public_key_spki();
  const std::string text = every_statement()[1].text;
  const Bytes signature = *fresh.key.sign(bytes_of(text));
  ASSERT_TRUE(verify_attestation_signature(spki, bytes_of(text), signature));

  EXPECT_FALSE(verify_attestation_signature(Bytes(spki.begin(), spki.begin() + 25), bytes_of(text),
                                            signature));
  EXPECT_FALSE(verify_attestation_signature({}, bytes_of(text), signature));
  for (std::size_t i = 0; i < sizeof(kP256SpkiPrefix); ++i) {
    Bytes altered = spki;
    altered[i] ^= 0x01;
    EXPECT_FALSE(verify_attestation_signature(altered, bytes_of(text), signature)) << i;
  }
  Bytes longer = spki;
  longer.push_back(0);
  EXPECT_FALSE(verify_attestation_signature(longer, bytes_of(text), signature));

  const Bytes fixed = fixed_form(signature);
  ASSERT_EQ(fixed.size(), 64u);
  EXPECT_FALSE(verify_attestation_signature(spki, bytes_of(text), fixed));
  EXPECT_FALSE(verify_attestation_signature(spki, bytes_of(text + " "), signature));
  EXPECT_FALSE(verify_attestation_signature(spki, bytes_of(text), {}));
  EXPECT_FALSE(
      verify_attestation_signature(generated().key.public_key_spki(), bytes_of(text), signature));
}

TEST(Attestation, SpkiIsBuiltOnlyFromAnUncompressedPoint) {
  const auto fresh = generated();
  const Bytes& spki = fresh.key.public_key_spki();
  const Bytes point(spki.begin() + sizeof(kP256SpkiPrefix), spki.end());
  auto rebuilt = p256_spki_from_public_point(point);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(*rebuilt, spki);

  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = static_cast<std::uint8_t>(0x02 + (point.back() & 1));
  Bytes wrong_tag = point;
  wrong_tag[0] = 0x06;
  for (const Bytes& input : {compressed, wrong_tag, Bytes(point.begin(), point.end() - 1)}) {
    auto result = p256_spki_from_public_point(input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "a P-256 public key must be a 65-byte uncompressed point");
  }
}

}  // namespace
}  // namespace kelvo_agent_core::attestation
