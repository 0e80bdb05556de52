#include "theater_policy/policy_card.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_theater_policy {
namespace {

TEST(PolicyCard, TheDefaultCardIsSevenHundredBytes) {
  const auto card = render_card(PolicyInput{});
  EXPECT_EQ(card.rendered.size(), 700u);
  EXPECT_EQ(card.schema_version, "kelvo.theater-policy-card/1");
  EXPECT_EQ(card.sha256, sha256_hex(card.rendered));
  EXPECT_NE(card.rendered.find("\nMedia destinations:\n- None\n\nMicrophone: off. A live in-use "
                               "indicator is still required.\nRoom audience: nobody.\nDaily "
                               "generation ceiling: 0 micro-credits. This saved number is not a "
                               "meter or reservation.\nGenerators:\n- None\n\n"),
            std::string::npos)
      << card.rendered;
  EXPECT_TRUE(card.rendered.ends_with("Saving does not start, expose, or cancel anything.\n"));
}

TEST(PolicyCard, EveryChoiceHasItsLine) {
  PolicyInput policy;
  policy.media_destination_grants = {
      {DestinationKind::Device, "d1", "Den", MediaRoute::GatewayPlaintextSegments},
      {DestinationKind::Room, "r1", "Hall", MediaRoute::DirectSealed},
      {DestinationKind::Gateway, "g1", "Gate", MediaRoute::RelaySealed}};
  policy.microphone_allowed = true;
  policy.room_audience = AudienceFriendPools{{{"p-a", "Ann"}, {"p-b", "Bo"}}};
  policy.daily_generation_micro_credits = kMaxSafeInteger;
  const std::string digest = "sha256:" + std::string(64, 'e');
  policy.generator_allowlist = {EngineGenerator{EngineKind::LmStudio, "qwen"},
                                EngineGenerator{EngineKind::Ollama, "llama"},
                                NativeGenerator{digest}};
  const auto text = render_card(policy).rendered;
  for (const std::string& line : {
           std::string("- Device \"Den\" [d1] \u2014 the gateway sees the media segments in "
                       "plaintext\n"),
           std::string("- Room \"Hall\" [r1] \u2014 this choice requires a path sealed directly "
                       "to the destination\n"),
           std::string("- Gateway \"Gate\" [g1] \u2014 this choice requires media sealed from the "
                       "relay\n"),
           std::string("\nMicrophone: saved as allowed. A live in-use indicator is still "
                       "required.\n"),
           std::string("\nRoom audience: friends from \"Ann\" [p-a], \"Bo\" [p-b].\n"),
           std::string("\nDaily generation ceiling: 9007199254740991 micro-credits."),
           std::string("\n- Engine-managed LM Studio model [qwen]; the key is an engine claim, "
                       "not an authenticated weight digest\n- Engine-managed Ollama model "
                       "[llama]; the key is an engine claim, not an authenticated weight "
                       "digest\n- Native tool [" +
                       digest + "]; certified runner and verifier checks remain required\n\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

TEST(PolicyCard, PreviewNeedsTheVersionTheCallerSawAndNormalisesFirst) {
  const PolicyVersion missing;
  const PolicyVersion first{1, std::string(64, 'a')};
  PolicyInput messy;
  messy.media_destination_grants = {{DestinationKind::Room, "b", "  B ", MediaRoute::RelaySealed},
                                    {DestinationKind::Device, "a", "A", MediaRoute::RelaySealed}};
  PolicyInput tidy;
  tidy.media_destination_grants = {messy.media_destination_grants[1],
                                   {DestinationKind::Room, "b", "B", MediaRoute::RelaySealed}};

  const auto preview = preview_against(missing, missing, messy);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->version, missing);
  EXPECT_EQ(preview->configured, tidy);
  EXPECT_EQ(preview->card, render_card(tidy));
  EXPECT_EQ(preview->effective, EffectivePolicy::unavailable());

  for (const auto& [current, seen] : {std::pair{first, missing}, std::pair{missing, first},
                                      std::pair{first, PolicyVersion{1, std::string(64, 'b')}}}) {
    EXPECT_EQ(preview_against(current, seen, tidy).error(),
              PolicyError("theater_policy_stale",
                          "the Theater permission record changed; review the current choices"));
  }
  messy.room_audience = AudienceFriendPools{};
  EXPECT_EQ(preview_against(first, first, messy).error().message,
            "friend-pool audience requires one to 32 pools");
}

}  // namespace
}  // namespace kelvo_theater_policy
