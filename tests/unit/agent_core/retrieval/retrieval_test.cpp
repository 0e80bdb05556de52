#include "agent_core/retrieval/retrieval.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelvo_agent_core::retrieval;

using Entries = std::vector<std::pair<ChunkKey, std::uint32_t>>;

TEST(Retrieval, TopKKeepsTheBestInOrder) {
  TopK<ChunkKey> none(0, 0);
  none.offer({0, 0}, 1000);
  EXPECT_TRUE(none.entries().empty());

  TopK<ChunkKey> floor(4, 300);
  floor.offer({0, 1}, 299);
  floor.offer({0, 2}, 300);
  EXPECT_EQ(floor.entries(), (Entries{{{0, 2}, 300}}));

  TopK<ChunkKey> best(4, 0);
  const std::uint32_t scores[] = {900, 800, 800, 700, 800};
  for (std::size_t i = 0; i < 5; ++i) best.offer({0, i}, scores[i]);
  EXPECT_EQ(best.entries(), (Entries{{{0, 0}, 900}, {{0, 1}, 800}, {{0, 2}, 800}, {{0, 4}, 800}}));
  // Full: an equal score with a larger key is turned away, a smaller key displaces the worst.
  best.offer({1, 0}, 800);
  EXPECT_EQ(best.entries().back().first, (ChunkKey{0, 4}));
  best.offer({0, 3}, 800);
  EXPECT_EQ(best.entries(), (Entries{{{0, 0}, 900}, {{0, 1}, 800}, {{0, 2}, 800}, {{0, 3}, 800}}));
  EXPECT_EQ(best.entries().capacity(), 5U);
}

TEST(Retrieval, CosineMilli) {
  const std::vector<float> a{1.0F, 2.0F, 3.0F};
  const std::vector<float> opposite{-1.0F, -2.0F, -3.0F};
  const std::vector<float> zero{0.0F, 0.0F, 0.0F};
  const std::vector<float> four{1.0F, 2.0F, 3.0F, 4.0F};
  EXPECT_EQ(cosine_milli(a, a), 1000U);
  EXPECT_EQ(cosine_milli(a, opposite), 0U);
  EXPECT_EQ(cosine_milli(a, zero), std::nullopt);
  EXPECT_EQ(cosine_milli(a, four), std::nullopt);
  EXPECT_EQ(cosine_milli({}, {}), std::nullopt);
  // Rounding error puts this cosine a hair above 1; it still scores 1000.
  const std::vector<float> awkward{0.1F, 0.7F, 0.3F, 0.9F, 0.5F};
  EXPECT_EQ(cosine_milli(awkward, awkward), 1000U);
  // Orthogonal after one axis: cos = 1/sqrt(2) = 0.7071 -> 707.
  EXPECT_EQ(cosine_milli(std::vector<float>{1.0F, 0.0F}, std::vector<float>{1.0F, 1.0F}), 707U);
  // cos = 0.5 within float error scores 500.
  EXPECT_EQ(cosine_milli(std::vector<float>{1.0F, 0.0F},
                         std::vector<float>{1.0F, 1.7320508F}),
            500U);
}

TEST(Retrieval, SystemTurnAndSummary) {
  const std::string instruction =
      "Answer using the passages below, retrieved from the person's own knowledge collections. "
      "When you rely on a passage, cite it by its number, as [1]. If the passages do not answer "
      "the question, say so plainly instead of guessing.";
  ASSERT_EQ(instruction.size(), 226U);
  EXPECT_EQ(retrieval_system_turn({}), instruction);

  // 1,023 ASCII bytes then a two-byte character across the cut: the character goes whole.
  const std::string long_text = std::string(1023, 'x') + "\u00e9" + "tail";
  const PassageText passages[] = {{"Notes", "a.md", "first"}, {"Docs", "b.md", long_text}};
  EXPECT_EQ(retrieval_system_turn(passages),
            instruction + "\n\n[1] from Notes \u203A a.md\nfirst\n\n[2] from Docs \u203A b.md\n" +
                std::string(1023, 'x'));

  const std::string names[] = {"Notes", "Docs"};
  EXPECT_EQ(citations_summary(names, 1), "answered with Notes, Docs (1 source)");
  EXPECT_EQ(citations_summary(names, 0), "answered with Notes, Docs (0 sources)");
  EXPECT_EQ(citations_summary({}, 3), "answered with  (3 sources)");
}

}  // namespace
