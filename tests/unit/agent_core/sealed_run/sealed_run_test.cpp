#include "agent_core/sealed_run/sealed_run.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"

namespace {

namespace sr = kelvo_agent_core::sealed_run;

TEST(SealedRunKeyPair, SameSeedSameKeyAndOnlyThirtyTwoBytes) {
  const std::vector<std::uint8_t> seed(32, 5);
  auto a = sr::SealedRunKeyPair::from_seed(seed);
  auto b = sr::SealedRunKeyPair::from_seed(seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key_base64(), b->public_key_base64());
  EXPECT_EQ(kelvo_support::base64::decode_standard(a->public_key_base64()).value(),
            std::vector<std::uint8_t>(a->public_key().begin(), a->public_key().end()));
  // A key pair made from the seed agrees with its peer on the shared secret.
  auto peer = sr::SealedRunKeyPair::from_seed(std::vector<std::uint8_t>(32, 6));
  ASSERT_TRUE(peer);
  auto ours = a->private_key().shared_secret(peer->public_key());
  auto theirs = peer->private_key().shared_secret(a->public_key());
  ASSERT_TRUE(ours && theirs);
  EXPECT_TRUE(std::ranges::equal(ours->span(), theirs->span()));
  for (std::size_t size : {0u, 31u, 33u}) {
    EXPECT_FALSE(sr::SealedRunKeyPair::from_seed(std::vector<std::uint8_t>(size, 5))) << size;
  }
}

TEST(SealedRunKeyPair, SeedsAreFreshEachTime) {
  auto first = sr::generate_seed();
  auto second = sr::generate_seed();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_FALSE(std::ranges::equal(first->span(), second->span()));
}

}  // namespace
