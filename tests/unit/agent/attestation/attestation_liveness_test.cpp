#include "agent/attestation/attestation_liveness.hpp"

#include <gtest/gtest.h>

namespace {

using kelvo_agent::attestation_liveness::ChallengeDisposition;
using kelvo_agent::attestation_liveness::ChallengeLedger;
using kelvo_support::Uuid;

const Uuid kSession = *Uuid::parse("77777777-7777-4777-8777-777777777777");
const Uuid kOther = *Uuid::parse("88888888-8888-4888-8888-888888888888");

using Ledger = ChallengeLedger<std::string>;

TEST(ChallengeLedger, OneChallengeFromSigningToAccepted) {
  Ledger ledger;
  auto first = ledger.challenge_received("c1", kSession);
  EXPECT_EQ(first.disposition, ChallengeDisposition::Sign);
  EXPECT_EQ(first.challenge, "c1");
  EXPECT_EQ(ledger.challenge_received("c1", kSession).disposition, ChallengeDisposition::Held);
  ledger.answer_ready("c1", kSession, "answer-1");
  EXPECT_EQ(ledger.challenge_received("c1", kSession).disposition, ChallengeDisposition::Held);
  EXPECT_EQ(ledger.take_for_beat(kOther), std::nullopt);
  EXPECT_EQ(ledger.take_for_beat(kSession), "answer-1");
  EXPECT_EQ(ledger.challenge_received("c1", kSession).disposition, ChallengeDisposition::Held);
  // A failed beat puts the answer back for the next beat of the session.
  EXPECT_TRUE(ledger.beat_failed());
  EXPECT_FALSE(ledger.beat_failed());
  EXPECT_EQ(ledger.take_for_beat(kSession), "answer-1");
  EXPECT_TRUE(ledger.beat_succeeded());
  EXPECT_FALSE(ledger.beat_succeeded());
  EXPECT_EQ(ledger.challenge_received("c1", kSession).disposition, ChallengeDisposition::Answered);
  EXPECT_EQ(ledger.needs_signing(kSession), std::nullopt);
}

TEST(ChallengeLedger, ANewChallengeDropsTheReadyAnswerButNotTheOneInFlight) {
  Ledger ledger;
  ledger.challenge_received("c1", kSession);
  ledger.answer_ready("c1", kSession, "a1");
  ASSERT_EQ(ledger.take_for_beat(kSession), "a1");
  ledger.challenge_received("c1", kSession);
  EXPECT_EQ(ledger.challenge_received("c2", kSession).disposition, ChallengeDisposition::Sign);
  // The late answer to the superseded challenge is dropped.
  ledger.answer_ready("c1", kSession, "late");
  EXPECT_EQ(ledger.take_for_beat(kSession), std::nullopt);
  // The beat that carried c1 succeeds: c2 stays current.
  EXPECT_TRUE(ledger.beat_succeeded());
  EXPECT_EQ(ledger.needs_signing(kSession), "c2");
  ledger.answer_ready("c2", kSession, "a2");
  EXPECT_EQ(ledger.take_for_beat(kSession), "a2");
}

TEST(ChallengeLedger, SessionsAndRefusal) {
  Ledger ledger;
  ledger.challenge_received("c1", kSession);
  ledger.answer_ready("c1", kSession, "a1");
  // A new session forgets the answer signed for the old one and asks for a new signature.
  EXPECT_EQ(ledger.session_opened(kOther), "c1");
  EXPECT_EQ(ledger.take_for_beat(kSession), std::nullopt);
  EXPECT_EQ(ledger.needs_signing(kOther), std::nullopt);  // already signing
  EXPECT_EQ(ledger.challenge_received("c1", kOther).disposition, ChallengeDisposition::Held);
  // A failed signing task is retried on the next delivery.
  ledger.signing_failed();
  EXPECT_EQ(ledger.challenge_received("c1", kOther).disposition, ChallengeDisposition::Sign);

  ledger.answer_ready("c1", kOther, "a1");
  ledger.take_for_beat(kOther);
  ledger.beat_succeeded();
  ledger.challenge_received("c2", kOther);
  ledger.node_refused();
  EXPECT_EQ(ledger.needs_signing(kOther), std::nullopt);
  EXPECT_FALSE(ledger.beat_failed());
  EXPECT_EQ(ledger.challenge_received("c1", kOther).disposition, ChallengeDisposition::Answered);
  // The same session asking again while its answer is ready is held.
  EXPECT_EQ(ledger.challenge_received("c2", kOther).disposition, ChallengeDisposition::Sign);
  ledger.answer_ready("c2", kOther, "a2");
  EXPECT_EQ(ledger.session_opened(kOther), std::nullopt);
  EXPECT_EQ(ledger.take_for_beat(kOther), "a2");
}

}  // namespace
