#include "agent/journal/artifact_verification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/fixture.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::journal {
namespace {

using kelvo_agent_core::protocol::AssignmentGrant;
using Bytes = std::vector<std::uint8_t>;

std::string digest_of(const Bytes& bytes) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(bytes));
}

AssignmentGrant base_grant() {
  auto grant = kelvo_support::json::read<AssignmentGrant>(
      kelvo_test::fixture_text("protocol/assignment_grant_minimal.json"));
  if (!grant) throw std::runtime_error(grant.error().to_string());
  return *grant;
}

// The two functions differ only in the grant fields they read and in their sentences.
struct Artifact {
  const char* name;
  std::optional<std::string> AssignmentGrant::*digest;
  std::optional<std::uint64_t> AssignmentGrant::*size;
  std::expected<void, ArtifactError> (*verify)(std::span<const std::uint8_t>,
                                               const AssignmentGrant&);
  const char* binding_missing;
  const char* size_mismatch;
  const char* digest_mismatch;
};

const Artifact kArtifacts[] = {
    {"wasm module", &AssignmentGrant::wasm_module_digest, &AssignmentGrant::wasm_module_size_bytes,
     verify_wasm_module, "the wasm grant carries no module binding",
     "the downloaded wasm module size does not match the grant",
     "the downloaded wasm module digest does not match the grant"},
    {"native spec", &AssignmentGrant::native_spec_digest, &AssignmentGrant::native_spec_size_bytes,
     verify_native_spec, "the grant carries no native spec binding",
     "the native spec size does not match the grant",
     "the native spec digest does not match the grant"},
};

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST(ArtifactVerificationTest, ChecksBindingThenSizeThenExactDigest) {
  const Bytes bytes = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  const std::string digest = digest_of(bytes);
  const std::string hex = digest.substr(7);
  Bytes longer = bytes;
  longer.push_back(0);

  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string> digest;
    std::optional<std::uint64_t> size;
    int outcome;  // 0 passes, 1 binding, 2 size, 3 digest
  };
  const Case cases[] = {
      {"exact binding", bytes, digest, bytes.size(), 0},
      {"digest without size", bytes, digest, std::nullopt, 1},
      {"size without digest", bytes, std::nullopt, bytes.size(), 1},
      {"no binding", bytes, std::nullopt, std::nullopt, 1},
      {"one byte longer", longer, digest, bytes.size(), 2},
      {"one byte shorter", Bytes(bytes.begin(), bytes.end() - 1), digest, bytes.size(), 2},
      {"other bytes", Bytes(bytes.size(), 0xff), digest, bytes.size(), 3},
      {"uppercase hex", bytes, "sha256:" + upper(hex), bytes.size(), 3},
      {"uppercase prefix", bytes, "SHA256:" + hex, bytes.size(), 3},
      {"bare hex", bytes, hex, bytes.size(), 3},
      {"trailing space", bytes, digest + " ", bytes.size(), 3},
      {"empty download", Bytes{}, digest_of({}), 0, 0},
      {"empty download, other digest", Bytes{}, digest, 0, 3},
  };
  for (const Artifact& artifact : kArtifacts) {
    for (const Case& c : cases) {
      AssignmentGrant grant = base_grant();
      grant.*artifact.digest = c.digest;
      grant.*artifact.size = c.size;
      auto verified = artifact.verify(c.bytes, grant);
      const char* expected[] = {nullptr, artifact.binding_missing, artifact.size_mismatch,
                                artifact.digest_mismatch};
      if (c.outcome == 0) {
        EXPECT_TRUE(verified.has_value()) << artifact.name << ": " << c.what;
      } else {
        ASSERT_FALSE(verified.has_value()) << artifact.name << ": " << c.what;
        EXPECT_EQ(message(verified.error()), expected[c.outcome])
            << artifact.name << ": " << c.what;
      }
    }
  }
}

TEST(ArtifactVerificationTest, EachFunctionReadsOnlyItsOwnBinding) {
  const Bytes bytes = {1, 2, 3};
  AssignmentGrant grant = base_grant();
  grant.native_spec_digest = digest_of(bytes);
  grant.native_spec_size_bytes = bytes.size();
  EXPECT_EQ(verify_wasm_module(bytes, grant).error(), ArtifactError::WasmBindingMissing);
  EXPECT_TRUE(verify_native_spec(bytes, grant).has_value());
}

}  // namespace
}  // namespace kelvo_agent::journal
