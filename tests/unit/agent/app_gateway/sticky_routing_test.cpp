#include "agent/app_gateway/sticky_routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_agent::app_gateway {
namespace {

using kelvo_agent_core::chat_prompt::ChatMessage;
using kelvo_agent_core::chat_prompt::ChatRole;
using Instant = std::chrono::steady_clock::time_point;

struct StickyFixture {
  Instant now{};
  AutoStickyStore store{[this] { return now; }};
};

std::vector<ChatMessage> sticky_turns(std::initializer_list<std::pair<ChatRole, std::string>> turns) {
  std::vector<ChatMessage> out;
  for (const auto& [role, text] : turns) out.push_back(ChatMessage{role, text});
  return out;
}

TEST(StickyRouting, TheNextTurnRecallsTheModelWithinTheHourOnly) {
  StickyFixture fixture;
  const auto first = sticky_turns({{ChatRole::System, "s"}, {ChatRole::User, "q"}});
  EXPECT_FALSE(fixture.store.recall(first));
  fixture.store.remember(first, "A", "sha256:one");
  auto next = first;
  next.push_back(ChatMessage{ChatRole::Assistant, "A"});
  next.push_back(ChatMessage{ChatRole::User, "q2"});
  EXPECT_EQ(fixture.store.recall(next), "sha256:one");

  auto edited = first;
  edited.push_back(ChatMessage{ChatRole::Assistant, "A'"});
  edited.push_back(ChatMessage{ChatRole::User, "q2"});
  EXPECT_FALSE(fixture.store.recall(edited));

  fixture.now += kStickyLifetime - std::chrono::nanoseconds(1);
  EXPECT_EQ(fixture.store.recall(next), "sha256:one");
  // At the expiry instant the entry is already gone.
  fixture.now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(fixture.store.recall(next));
  EXPECT_EQ(fixture.store.size(), 0U);
}

TEST(StickyRouting, LongestPrefixWinsAndTheSameConversationKeepsOneEntry) {
  StickyFixture fixture;
  const auto c1 = sticky_turns({{ChatRole::User, "q1"}});
  fixture.store.remember(c1, "A1", "short");
  auto longer = c1;
  longer.push_back(ChatMessage{ChatRole::Assistant, "A1"});
  longer.push_back(ChatMessage{ChatRole::User, "q2"});
  fixture.store.remember(longer, "A2", "long");
  auto extends = longer;
  extends.push_back(ChatMessage{ChatRole::Assistant, "A2"});
  extends.push_back(ChatMessage{ChatRole::User, "q3"});
  EXPECT_EQ(fixture.store.recall(extends), "long");

  fixture.store.remember(c1, "A1", "newer");
  EXPECT_EQ(fixture.store.size(), 2U);
  EXPECT_EQ(fixture.store.recall(longer), "newer");
}

TEST(StickyRouting, TheStoreKeepsTheNewest256) {
  StickyFixture fixture;
  for (int i = 0; i <= 256; ++i) {
    fixture.store.remember(sticky_turns({{ChatRole::User, "q" + std::to_string(i)}}), "A",
                           "m" + std::to_string(i));
  }
  EXPECT_EQ(fixture.store.size(), kStickyEntries);
  const auto asked = [&](int i) {
    return fixture.store.recall(sticky_turns({{ChatRole::User, "q" + std::to_string(i)},
                                              {ChatRole::Assistant, "A"},
                                              {ChatRole::User, "more"}}));
  };
  EXPECT_FALSE(asked(0));
  EXPECT_EQ(asked(1), "m1");
  EXPECT_EQ(asked(256), "m256");
}

TEST(StickyRouting, OnlyTheEightLongestAssistantEndedPrefixesAreLookedUp) {
  StickyFixture fixture;
  std::vector<ChatMessage> conversation;
  for (int i = 0; i < 20; ++i) {
    conversation.push_back(ChatMessage{ChatRole::User, "q" + std::to_string(i)});
    if (i == 11) fixture.store.remember(conversation, "a11", "ninth-from-the-end");
    if (i == 12) fixture.store.remember(conversation, "a12", "eighth-from-the-end");
    conversation.push_back(ChatMessage{ChatRole::Assistant, "a" + std::to_string(i)});
  }
  // Prefixes ending at answers 19 down to 12 are looked at; the one ending at 11 is not.
  EXPECT_EQ(fixture.store.recall(conversation), "eighth-from-the-end");
  conversation.push_back(ChatMessage{ChatRole::User, "q20"});
  conversation.push_back(ChatMessage{ChatRole::Assistant, "a20"});
  EXPECT_FALSE(fixture.store.recall(conversation));
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
