#include "support/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <type_traits>

namespace kelvo_support {
namespace {

template <typename T>
concept Printable = requires(std::ostream& out, const T& value) {
  out << value;
};

template <typename T>
concept Copyable = std::is_copy_constructible_v<T> || std::is_copy_assignable_v<T>;

// A secret must never reach a stream, by itself or through a conversion to text.
static_assert(Printable<std::string_view>, "the probe itself must detect printable types");
static_assert(!Printable<SecretBytes>);
static_assert(!Printable<SecretText>);
static_assert(!std::is_convertible_v<SecretText, std::string_view>);
static_assert(!std::is_convertible_v<SecretText, std::string>);
static_assert(!std::is_convertible_v<SecretBytes, std::span<const std::uint8_t>>);
static_assert(!Copyable<SecretBytes>);
static_assert(!Copyable<SecretText>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);
static_assert(std::is_nothrow_move_assignable_v<SecretText>);

TEST(SecretBytes, TakesTheCallersBufferWithoutCopying) {
  std::vector<std::uint8_t> key{1, 2, 3, 4};
  const std::uint8_t* buffer = key.data();
  const SecretBytes secret(std::move(key));
  EXPECT_EQ(secret.span().data(), buffer);
  EXPECT_EQ(secret.size(), 4u);
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): ownership moved
}

TEST(SecretBytes, MovesEmptyTheSourceAndClonesIntoANewBuffer) {
  const std::vector<std::uint8_t> key{9, 8, 7};
  SecretBytes first = SecretBytes::copy_of(key);
  SecretBytes second = std::move(first);
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::ranges::equal(second.span(), key));

  SecretBytes third = SecretBytes::copy_of(std::vector<std::uint8_t>{1});
  third = std::move(second);
  EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(std::ranges::equal(third.span(), key));

  const SecretBytes clone = third.clone();
  EXPECT_TRUE(std::ranges::equal(clone.span(), key));
  EXPECT_NE(clone.span().data(), third.span().data());

  third = std::move(third);  // NOLINT: self-move must keep the value
  EXPECT_TRUE(std::ranges::equal(third.span(), key));
}

TEST(SecretText, WipesTheStringItWasGiven) {
  // Long enough to live on the heap, so the old buffer can be checked after the hand-over.
  std::string token(64, 'k');
  const char* buffer = token.data();
  const SecretText secret(std::move(token));
  EXPECT_EQ(secret.view(), std::string(64, 'k'));
  EXPECT_TRUE(token.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(token.data(), buffer);
  EXPECT_TRUE(std::all_of(buffer, buffer + 64, [](char c) { return c == '\0'; }));
}

TEST(SecretText, KeepsShortTextOutOfTheMovedFromObject) {
  SecretText first = SecretText::copy_of("abc");
  const SecretText second = std::move(first);
  EXPECT_EQ(second.view(), "abc");
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(first.view(), "");
  const SecretText clone = second.clone();
  EXPECT_EQ(clone.view(), "abc");
  EXPECT_NE(clone.view().data(), second.view().data());
  EXPECT_EQ(SecretText().view(), "");
}

}  // namespace
}  // namespace kelvo_support
