#include "agent_core/protocol/sealed_storage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_test::expect_golden;
using kelvo_test::fixture_text;
using kelvo_test::read_error;
using kelvo_test::read_or_fail;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(SealedStorage, GoldenFixturesRoundTrip) {
  EXPECT_EQ(expect_golden<SealedRelease>("protocol/sealed_release.json").index, UINT32_MAX);
  expect_golden<SealedFetch>("protocol/sealed_fetch_full.json");
  EXPECT_TRUE(expect_golden<SealedFetch>("protocol/sealed_fetch_minimal.json")
                  .provider_endpoint_ids.empty());
  EXPECT_EQ(expect_golden<SealedReconstruction>("protocol/sealed_reconstruction_full.json")
                .sources.size(),
            2u);
  const auto odd =
      expect_golden<SealedReconstruction>("protocol/sealed_reconstruction_minimal.json");
  EXPECT_GT(odd.k, odd.n);  // no relation between keys is checked
  expect_golden<SealedCiphertextUpload>("protocol/sealed_ciphertext_upload.json");
}

TEST(SealedStorage, IdsInAnyUuidFormAndDigestsAsAnyText) {
  const auto upload = read_or_fail<SealedCiphertextUpload>(
      R"({"requestId":"0B8F5A3E6C1D4E2F9A7B3C4D5E6F7A8B","fileId":"urn:uuid:5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f",)"
      R"("chunkIndex":0,"sizeBytes":0,"sha256Digest":"SHA-256 please","blake3Hash":""})");
  EXPECT_EQ(upload.request_id.to_string(), "0b8f5a3e-6c1d-4e2f-9a7b-3c4d5e6f7a8b");
  EXPECT_EQ(upload.sha256_digest, "SHA-256 please");
}

TEST(SealedStorage, EveryKeyIsRequiredAndWithinItsWidth) {
  const std::string release = fixture_text("protocol/sealed_release.json");
  const std::string recon = fixture_text("protocol/sealed_reconstruction_full.json");
  const std::string fetch = fixture_text("protocol/sealed_fetch_full.json");
  struct Case {
    std::string error;
    const char* names;
  };
  const Case cases[] = {
      {read_error<SealedRelease>(replaced(release, R"(,"blake3Hash")", R"(,"otherHash")")),
       "blake3Hash"},
      {read_error<SealedRelease>(replaced(release, "4294967295", "4294967296")), "index"},
      {read_error<SealedReconstruction>(replaced(recon, R"("k":4)", R"("k":null)")), "k"},
      {read_error<SealedReconstruction>(replaced(recon, R"("n":6)", R"("n":4294967296)")), "n"},
      {read_error<SealedReconstruction>(replaced(recon, R"("sources":[)", R"("sources":["x",)")),
       "sources[0]"},
      {read_error<SealedReconstruction>(replaced(recon, R"("shardIndex":2)", R"("shardIndex":-2)")),
       "sources[0].shardIndex"},
      {read_error<SealedFetch>(replaced(fetch, R"(["ep-1","ep-2"])", R"(["ep-1",2])")),
       "providerEndpointIds[1]"},
      {read_error<SealedFetch>(replaced(fetch, "18446744073709551615", "18446744073709551616")),
       "sizeBytes"},
      {read_error<SealedFetch>(replaced(fetch, R"("fileId":")", R"("fileId":"x)")), "fileId"},
      {read_error<SealedFetch>(replaced(fetch, R"("index":0)", R"("index":0,"index":0)")), "index"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.names), std::string::npos) << c.error;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
