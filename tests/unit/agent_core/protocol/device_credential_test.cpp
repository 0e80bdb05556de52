#include "agent_core/protocol/device_credential.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent_core/protocol/credential_checksum.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace cc = credential_checksum;

constexpr std::string_view kId = "3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14";
constexpr std::string_view kSecret = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe";

std::string checksummed(std::string_view prefix, std::string_view id = kId,
                        std::string_view secret = kSecret) {
  std::string body = std::string(prefix) + std::string(id) + "." + std::string(secret);
  return body + "." + cc::checksum_of(body);
}

bool parses(std::string text) { return DeviceCredential::parse(std::move(text)).has_value(); }

template <class T>
concept Printable = requires(std::ostream& os, const T& value) { os << value; };
static_assert(!Printable<DeviceCredential>);
static_assert(!std::is_copy_constructible_v<DeviceCredential>);

TEST(DeviceCredential, AcceptsBothFormsAndKeepsTheTextUnchanged) {
  const std::string legacy_upper =
      std::string(cc::kDevicePrefix) + "3F2B8C1E-9D4A-4E7B-8C21-5A6F0B9D2E14." + std::string(kSecret);
  const std::string accepted[] = {
      checksummed(cc::kDevicePrefix),
      std::string(cc::kDevicePrefix) + std::string(kId) + "." + std::string(kSecret),
      legacy_upper,
      std::string(cc::kDevicePrefix) + "3f2b8c1e9d4a4e7b8c215a6f0b9d2e14." + std::string(kSecret),
      std::string(cc::kDevicePrefix) + "{" + std::string(kId) + "}." + std::string(kSecret),
      std::string(cc::kDevicePrefix) + "urn:uuid:" + std::string(kId) + "." + std::string(kSecret),
      // The older form checks neither version nor variant.
      std::string(cc::kDevicePrefix) + "3f2b8c1e-9d4a-0e7b-c821-5a6f0b9d2e14." + std::string(kSecret),
  };
  for (const auto& text : accepted) {
    auto credential = DeviceCredential::parse(text);
    ASSERT_TRUE(credential.has_value()) << text;
    EXPECT_EQ(credential->expose(), text);
  }
  EXPECT_EQ(checksummed(cc::kDevicePrefix).size(), 105u);
}

TEST(DeviceCredential, RefusesEveryMalformedText) {
  const std::string good = checksummed(cc::kDevicePrefix);
  std::string upper_checksum = good;
  for (std::size_t i = good.size() - 8; i < good.size(); ++i) {
    upper_checksum[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(good[i])));
  }
  const std::string secret42(kSecret.substr(0, 42));
  const std::string secret44 = std::string(kSecret) + "x";
  const std::string legacy = std::string(cc::kDevicePrefix) + std::string(kId) + ".";
  const std::string refused[] = {
      "",
      std::string(cc::kDevicePrefix),
      std::string(cc::kDevicePrefix) + ".",
      legacy,
      legacy + std::string(kSecret) + ".",
      good + "0",
      upper_checksum == good ? good + "x" : upper_checksum,
      checksummed(cc::kDevicePrefix, "3F2B8C1E-9D4A-4E7B-8C21-5A6F0B9D2E14"),
      checksummed(cc::kDevicePrefix, "3f2b8c1e9d4a4e7b8c215a6f0b9d2e14"),
      checksummed(cc::kDevicePrefix, "{3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14}"),
      checksummed(cc::kDevicePrefix, "3f2b8c1e-9d4a-0e7b-8c21-5a6f0b9d2e14"),  // version 0
      checksummed(cc::kDevicePrefix, "3f2b8c1e-9d4a-6e7b-8c21-5a6f0b9d2e14"),  // version 6
      checksummed(cc::kDevicePrefix, "3f2b8c1e-9d4a-4e7b-c821-5a6f0b9d2e14"),  // variant 110
      checksummed(cc::kDevicePrefix, kId, secret42),
      checksummed(cc::kDevicePrefix, kId, secret44),
      legacy + secret42,
      legacy + secret44,
      checksummed(cc::kDevicePrefix, kId, "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/aBcDe"),
      legacy + "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/aBcDe",
      checksummed(cc::kSiteKeyPrefix),
      checksummed(cc::kApiKeyPrefix),
      "kelvo_device_v2_" + std::string(kId) + "." + std::string(kSecret),
  };
  for (const auto& text : refused) {
    auto credential = DeviceCredential::parse(text);
    ASSERT_FALSE(credential.has_value()) << text;
    EXPECT_EQ(credential.error(), ProtocolError::InvalidDeviceCredential);
  }
}

TEST(DeviceCredential, AnyChangeBeforeTheChecksumIsCaught) {
  const std::string good = checksummed(cc::kDevicePrefix);
  const std::size_t last_stop = good.rfind('.');
  for (std::size_t i = 0; i < last_stop; ++i) {
    std::string changed = good;
    changed[i] = changed[i] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(parses(changed)) << "position " << i;
  }
}

TEST(CredentialChecksum, KnowsExactlyThreeKinds) {
  EXPECT_TRUE(cc::validate_checksummed(checksummed(cc::kSiteKeyPrefix), cc::kSiteKeyPrefix));
  EXPECT_TRUE(cc::validate_checksummed(checksummed(cc::kApiKeyPrefix), cc::kApiKeyPrefix));
  EXPECT_EQ(checksummed(cc::kSiteKeyPrefix).size(), 103u);
  EXPECT_EQ(checksummed(cc::kApiKeyPrefix).size(), 102u);
  EXPECT_FALSE(cc::validate_checksummed(checksummed(cc::kSiteKeyPrefix), cc::kDevicePrefix));
  for (std::string_view other : {"kelvo_other_v1_", "", "kelvo_device_v1"}) {
    const std::string text = checksummed(other);
    EXPECT_FALSE(cc::validate_checksummed(text, other)) << other;
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
