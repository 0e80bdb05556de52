#include "agent_core/llm_routing/llm_routing.hpp"

#include <gtest/gtest.h>

#include "support/crypto.hpp"
#include "support/digest.hpp"

namespace {

using kelvo_agent_core::chat_prompt::ChatMessage;
using kelvo_agent_core::chat_prompt::ChatRole;
using namespace kelvo_agent_core::llm_routing;

TEST(LlmRouting, TaskLabelsAndClassification) {
  EXPECT_EQ(task_label("code"), "code");
  EXPECT_EQ(task_label("general"), "general");
  EXPECT_EQ(task_label("Code"), std::nullopt);
  EXPECT_EQ(task_label("CODE"), std::nullopt);

  struct Case {
    std::vector<ChatMessage> messages;
    const char* expected;
  };
  const Case cases[] = {
      {{{ChatRole::User, "please SELECT * FROM users"}}, "code"},
      {{{ChatRole::Assistant, "SELECT * FROM users"}, {ChatRole::User, "thanks"}}, "general"},
      // KELVIN SIGN lower-cases to an ASCII k.
      {{{ChatRole::System, "Show the STAC\u212A TRACE"}}, "code"},
      // Full lower-casing turns a dotted capital I into two characters, so no "import ".
      {{{ChatRole::User, "\u0130MPORT os"}}, "general"},
      {{{ChatRole::User, "IMPORT os"}}, "code"},
      // The joint between turns is a line feed, never the blank that "fn " needs.
      {{{ChatRole::User, "my fn"}, {ChatRole::User, "x"}}, "general"},
      {{{ChatRole::User, "```"}}, "code"},
      {{}, "general"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_task(c.messages), c.expected) << c.messages.front().content;
  }
}

TEST(LlmRouting, CandidateExtraction) {
  struct Case {
    const char* entry;
    bool eligible;
    Availability availability;
  };
  const Case cases[] = {
      {R"({"digest":"d"})", true, Availability::Cold},
      {R"({"kind":"chat"})", false, Availability::Cold},
      {R"({"digest":7})", false, Availability::Cold},
      {R"({"digest":"d","kind":"embedding"})", false, Availability::Cold},
      {R"({"digest":"d","kind":3})", true, Availability::Cold},
      {R"({"digest":"d","fit":{"verdict":"needs-more-nodes","cause":"no_candidates"}})", true,
       Availability::Cold},
      {R"({"digest":"d","fit":{"verdict":"needs-more-nodes","cause":"other"}})", false,
       Availability::Cold},
      {R"({"digest":"d","fit":{"verdict":"needs-more-nodes"}})", false, Availability::Cold},
      {R"({"digest":"d","availability":{"state":"not-installed"}})", false, Availability::Cold},
      {R"({"digest":"d","availability":{"state":"serving"}})", true, Availability::Serving},
      {R"({"digest":"d","availability":{"weightsHeldByLiveNodes":2}})", true, Availability::Warm},
      {R"({"digest":"d","availability":{"weightsHeldByLiveNodes":0}})", true, Availability::Cold},
      {R"({"digest":"d","availability":{"weightsHeldByLiveNodes":-1}})", true, Availability::Cold},
  };
  for (const Case& c : cases) {
    const auto candidate = candidate_of(c.entry, "code");
    EXPECT_EQ(candidate.has_value(), c.eligible) << c.entry;
    if (candidate) {
      EXPECT_EQ(candidate->availability, c.availability) << c.entry;
    }
  }
  const auto full = candidate_of(
      R"({"digest":"d","capabilities":["code",1],"taskUse":{"settledRuns":{"code":5,"general":9}},)"
      R"("pricing":{"completion":{"microCreditsPerThousandTokens":40}},"sizeBytes":1.5})",
      "code");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->capabilities, std::vector<std::string>{"code"});
  EXPECT_EQ(full->settled_runs, 5U);
  EXPECT_EQ(full->completion_price, 40U);
  EXPECT_EQ(full->size_bytes, std::nullopt);
}

RankCandidate ranked(std::string digest) {
  RankCandidate c;
  c.digest = std::move(digest);
  return c;
}

TEST(LlmRouting, LadderRungsAndReasons) {
  // Each row: two candidates differing on one rung; the first must win.
  RankCandidate tagged = ranked("z");
  tagged.capabilities = std::vector<std::string>{"code"};
  RankCandidate used = ranked("z");
  used.settled_runs = 1;
  RankCandidate priced = ranked("z");
  priced.completion_price = 1000000;
  RankCandidate cheap = ranked("z");
  cheap.completion_price = 1;
  RankCandidate serving = ranked("z");
  serving.availability = Availability::Serving;
  RankCandidate small = ranked("z");
  small.size_bytes = 10;
  struct Case {
    RankCandidate winner;
    RankCandidate loser;
  };
  RankCandidate many_runs = ranked("a");
  many_runs.settled_runs = 50;
  const Case cases[] = {
      {tagged, many_runs}, {used, priced},   {priced, serving}, {cheap, priced},
      {serving, small},    {small, ranked("z")}, {ranked("a"), ranked("b")},
  };
  for (const Case& c : cases) {
    RankCandidate winner = c.winner;
    winner.digest = "winner";
    RankCandidate loser = c.loser;
    if (loser.digest != "a" && loser.digest != "b") loser.digest = "loser";
    if (c.winner.digest == "a") winner.digest = "a";
    const auto result = rank_for_task({loser, winner}, "code");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->digest, winner.digest);
  }

  // A tagged winner with one run gets the usage reason though an untagged one has more.
  tagged.settled_runs = 1;
  tagged.digest = "t";
  const auto with_usage = rank_for_task({many_runs, tagged}, "code");
  ASSERT_TRUE(with_usage.has_value());
  EXPECT_EQ(with_usage->reasons,
            (std::vector<std::string>{"tagged for code in the curated catalog",
                                      "most used for this task type in this pool's own settled runs",
                                      "no price posted for any candidate; the price rung was silent",
                                      "would need warming"}));
  const auto silent = rank_for_task({ranked("b"), cheap}, "general");
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->reasons,
            (std::vector<std::string>{"no capability tag matched; the tag rung was silent",
                                      "no settled runs of this task type yet; the usage rung was silent",
                                      "lowest posted price among the candidates", "would need warming"}));
  const auto only = rank_for_task({serving}, "code");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->reasons,
            (std::vector<std::string>{"the only eligible model on this pool", "already serving"}));
  EXPECT_FALSE(rank_for_task({}, "code").has_value());
}

TEST(LlmRouting, Fingerprints) {
  const auto empty = kelvo_support::crypto::sha256({});
  EXPECT_EQ(conversation_fingerprint({}), kelvo_support::sha256_digest_text(empty));

  const std::string bytes = std::string("user") + '\0' + std::string("\0\0\0\0\0\0\0\2", 8) + "hi";
  const auto one = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(conversation_fingerprint({{ChatRole::User, "hi"}}),
            kelvo_support::sha256_digest_text(one));

  std::vector<ChatMessage> talk;
  for (int i = 0; i < 10; ++i) {
    talk.push_back({ChatRole::User, "q" + std::to_string(i)});
    talk.push_back({ChatRole::Assistant, "a" + std::to_string(i)});
  }
  talk.push_back({ChatRole::User, "last"});
  const auto prefixes = conversation_prefix_fingerprints(talk);
  ASSERT_EQ(prefixes.size(), 8U);
  EXPECT_EQ(prefixes.front(), conversation_fingerprint({talk.begin(), talk.begin() + 20}));
  EXPECT_EQ(prefixes.back(), conversation_fingerprint({talk.begin(), talk.begin() + 6}));
  EXPECT_TRUE(conversation_prefix_fingerprints({{ChatRole::User, "x"}}).empty());
}

}  // namespace
