#include "theater_policy/policy_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_theater_policy {
namespace {

constexpr std::string_view kInvalid = "theater_policy_invalid";

MediaDestinationGrant grant(DestinationKind kind, std::string id, std::string label = "TV") {
  return {.kind = kind,
          .id = std::move(id),
          .label = std::move(label),
          .route = MediaRoute::GatewayPlaintextSegments};
}

std::string message_of(const PolicyResult<PolicyInput>& result) {
  return result ? "ok" : result.error().message;
}

TEST(PolicyInput, LabelsAreTrimmedThenBoundedAndFreeOfControls) {
  const std::string euro = "\u20ac";
  std::string multi_256;
  for (int i = 0; i < 85; ++i) multi_256 += euro;
  multi_256 += "x";
  struct Case {
    std::string given;
    std::string kept;  // empty: refused
  };
  const Case cases[] = {
      {"  Den TV  ", "Den TV"},
      {"\u3000\u00a0Den\u2029", "Den"},
      {multi_256, multi_256},
      {multi_256 + "y", ""},
      {"Den\tTV", ""},
      {"   ", ""},
      {"Den\u0085TV", ""},
      {"Den\x7fTV", ""},
      {"\xff", ""},
  };
  for (const auto& c : cases) {
    std::string label = c.given;
    const auto normalized = normalize_label(label, "the media destination label");
    if (c.kept.empty()) {
      ASSERT_FALSE(normalized) << c.given;
      EXPECT_EQ(normalized.error(),
                PolicyError(kInvalid,
                            "the media destination label must be one to 256 UTF-8 bytes without "
                            "controls"));
    } else {
      EXPECT_TRUE(normalized) << c.given;
      EXPECT_EQ(label, c.kept);
    }
  }
}

TEST(PolicyInput, ListsAreSortedTrimmedAndOnceOnly) {
  PolicyInput input;
  input.media_destination_grants = {
      grant(DestinationKind::Gateway, "b"), grant(DestinationKind::Device, "z", "  Den  "),
      grant(DestinationKind::Device, "a"), grant(DestinationKind::Room, "a")};
  input.room_audience = AudienceFriendPools{{{"pool-b", " B "}, {"pool-a", "A"}}};
  const std::string digest = "sha256:" + std::string(64, '0');
  input.generator_allowlist = {NativeGenerator{digest},
                               EngineGenerator{EngineKind::Ollama, "llama3:8b"},
                               EngineGenerator{EngineKind::LmStudio, "qwen"}};
  input.daily_generation_micro_credits = kMaxSafeInteger;

  const auto normalized = normalize_policy(input);
  ASSERT_TRUE(normalized) << normalized.error().message;
  EXPECT_EQ(
      normalized->media_destination_grants,
      (std::vector{grant(DestinationKind::Device, "a"), grant(DestinationKind::Device, "z", "Den"),
                   grant(DestinationKind::Room, "a"), grant(DestinationKind::Gateway, "b")}));
  EXPECT_EQ(std::get<AudienceFriendPools>(normalized->room_audience).pools,
            (std::vector<FriendPool>{{"pool-a", "A"}, {"pool-b", "B"}}));
  EXPECT_EQ(normalized->generator_allowlist,
            (std::vector<GeneratorGrant>{EngineGenerator{EngineKind::LmStudio, "qwen"},
                                         EngineGenerator{EngineKind::Ollama, "llama3:8b"},
                                         NativeGenerator{digest}}));
  EXPECT_EQ(normalize_policy(*normalized), normalized) << "a second pass changes nothing";
}

TEST(PolicyInput, EachBrokenRuleHasItsSentenceInCheckOrder) {
  using Change = void (*)(PolicyInput&);
  struct Case {
    Change change;
    std::string_view message;
  };
  const Case cases[] = {
      {[](PolicyInput& p) {
         p.media_destination_grants.assign(33, grant(DestinationKind::Device, "a"));
         p.daily_generation_micro_credits = kMaxSafeInteger + 1;
       },
       "a Theater permission list exceeds 32 entries"},
      {[](PolicyInput& p) { p.generator_allowlist.assign(33, EngineGenerator{}); },
       "a Theater permission list exceeds 32 entries"},
      {[](PolicyInput& p) { p.daily_generation_micro_credits = kMaxSafeInteger + 1; },
       "the daily generation ceiling exceeds the safe integer range"},
      {[](PolicyInput& p) { p.media_destination_grants = {grant(DestinationKind::Device, "a b")}; },
       "the media destination id must be one to 128 plain ASCII identifier characters"},
      {[](PolicyInput& p) {
         p.media_destination_grants = {grant(DestinationKind::Device, std::string(129, 'a'))};
       },
       "the media destination id must be one to 128 plain ASCII identifier characters"},
      {[](PolicyInput& p) {
         p.media_destination_grants = {grant(DestinationKind::Device, "a", "One"),
                                       grant(DestinationKind::Device, "a", "Two")};
       },
       "a media destination appears more than once"},
      {[](PolicyInput& p) { p.room_audience = AudienceFriendPools{}; },
       "friend-pool audience requires one to 32 pools"},
      {[](PolicyInput& p) {
         p.room_audience = AudienceFriendPools{std::vector<FriendPool>(33, {"p", "P"})};
       },
       "friend-pool audience requires one to 32 pools"},
      {[](PolicyInput& p) {
         p.room_audience = AudienceFriendPools{{{"p q", "P"}}};
       },
       "the friend pool id must be one to 128 plain ASCII identifier characters"},
      {[](PolicyInput& p) {
         p.room_audience = AudienceFriendPools{{{"p", "\t"}}};
       },
       "the friend pool label must be one to 256 UTF-8 bytes without controls"},
      {[](PolicyInput& p) {
         p.room_audience = AudienceFriendPools{{{"p", "A"}, {"p", "B"}}};
       },
       "a friend pool appears more than once"},
      {[](PolicyInput& p) {
         p.generator_allowlist = {NativeGenerator{"sha256:" + std::string(64, 'A')}};
       },
       "a native generator needs a lowercase sha256 digest"},
      {[](PolicyInput& p) {
         p.generator_allowlist = {EngineGenerator{EngineKind::Ollama, ""}};
       },
       "the engine model key must be one to 128 plain ASCII identifier characters"},
      {[](PolicyInput& p) {
         p.generator_allowlist = {EngineGenerator{EngineKind::Ollama, "m"},
                                  EngineGenerator{EngineKind::Ollama, "m"}};
       },
       "a generator appears more than once"},
  };
  for (const auto& c : cases) {
    PolicyInput input;
    c.change(input);
    const auto result = normalize_policy(input);
    EXPECT_EQ(message_of(result), c.message);
    if (!result) {
      EXPECT_EQ(result.error().code, kInvalid);
    }
  }
  // The same id under two kinds, and the two audiences without a list, pass.
  PolicyInput fine;
  fine.media_destination_grants = {grant(DestinationKind::Device, "a"),
                                   grant(DestinationKind::Room, "a")};
  fine.room_audience = AudienceOwnerDevices{};
  EXPECT_EQ(message_of(normalize_policy(fine)), "ok");
}

}  // namespace
}  // namespace kelvo_theater_policy
