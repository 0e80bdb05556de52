#include "agent/cli/support_bundle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_agent {
namespace {

TEST(SupportBundle, TextUpToOneByteUnderTheBoundFitsWithItsNewline) {
  auto fits = bundle_bytes(std::string(65535, 'a'));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), kSupportBundleMaxBytes);
  EXPECT_EQ(fits->back(), '\n');
  const auto refused = bundle_bytes(std::string(65536, 'a'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "support bundle exceeds 64 KiB");
}

}  // namespace
}  // namespace kelvo_agent
