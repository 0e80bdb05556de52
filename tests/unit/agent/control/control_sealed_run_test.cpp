#include "agent/control/control_sealed_run.hpp"

#include <gtest/gtest.h>

#include "agent/control/control.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace {

namespace control = kelvo_agent::control;
namespace runs = kelvo_agent::control::sealed_runs;
namespace sr = kelvo_agent_core::sealed_run;
namespace crypto = kelvo_support::crypto;
using kelvo_support::Uuid;

const std::vector<std::uint8_t> kKey(32, 0x5c);

// A serving node's answer frame, as the test's own sealing.
std::string frame(const Uuid& envelope, const Uuid& attempt, std::uint32_t index,
                  std::string_view text, bool pad = true) {
  std::vector<std::uint8_t> body(text.begin(), text.end());
  if (pad) body = sr::pad_plaintext(body).value();
  const std::array<std::uint8_t, 12> nonce{static_cast<std::uint8_t>(index + 1)};
  const std::string binding = std::string(sr::kVersion2) + ":answer:" + envelope.to_string() +
                              ":" + attempt.to_string() + ":" + std::to_string(index);
  auto sealed = crypto::aes256gcm_seal(kKey, nonce, body, crypto::bytes_of(binding)).value();
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(index >> 24U),
                                     static_cast<std::uint8_t>(index >> 16U),
                                     static_cast<std::uint8_t>(index >> 8U),
                                     static_cast<std::uint8_t>(index)};
  bytes.insert(bytes.end(), nonce.begin(), nonce.end());
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());
  return kelvo_support::base64::encode_standard(bytes) + "\n";
}

struct SealedRun {
  Uuid run_id = Uuid::generate_v4();
  Uuid envelope = Uuid::generate_v4();
  Uuid attempt = Uuid::generate_v4();
  std::vector<Uuid> recipients = {Uuid::generate_v4(), Uuid::generate_v4()};

  control::SealedRunState state(std::uint8_t key_byte = 0x5c) const {
    return control::SealedRunState::fresh(
        recipients, sr::kVersion2,
        kelvo_support::SecretBytes(std::vector<std::uint8_t>(32, key_byte)), envelope);
  }
};

TEST(SealedRunState, RestoreKeepsTheHeldStateOfTheSameIdentity) {
  control::SealedRunMap map;
  SealedRun run;
  ASSERT_TRUE(map.restore(run.run_id, run.state()));
  ASSERT_TRUE(map.with(run.run_id, [](control::SealedRunState& s) { runs::reset(s, 7); }));
  EXPECT_TRUE(map.restore(run.run_id, run.state()));
  std::optional<std::uint64_t> mark;
  map.with(run.run_id, [&mark](control::SealedRunState& s) { mark = runs::progress(s).attempt_mark; });
  EXPECT_EQ(mark, 7u);
  EXPECT_EQ(map.restore(run.run_id, run.state(0x11)).error(), "sealed_run_identity_conflict");
  auto other_order = run;
  std::swap(other_order.recipients[0], other_order.recipients[1]);
  EXPECT_EQ(map.restore(run.run_id, other_order.state()).error(), "sealed_run_identity_conflict");
  map.forget(run.run_id);
  EXPECT_FALSE(map.has(run.run_id));
  EXPECT_FALSE(map.with(run.run_id, [](control::SealedRunState&) { FAIL(); }));
}

TEST(SealedRunState, EmbeddingIsExactlyOneFrame) {
  SealedRun run;
  const std::string one = frame(run.envelope, run.attempt, 0, "[0.5]", false);
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {one.substr(0, one.size() - 1), std::nullopt},
      {one + frame(run.envelope, run.attempt, 1, "x", false).substr(0, 0) +
           frame(run.envelope, run.attempt, 1, "x", false).substr(0, 10),
       "sealed_frames_malformed"},
      {one + frame(run.envelope, run.attempt, 1, "x", false), "sealed_frames_malformed"},
      {frame(run.envelope, Uuid::generate_v4(), 0, "[0.5]", false).substr(0, one.size() - 1),
       "sealed_frame_tag_invalid"},
  };
  for (const auto& c : cases) {
    auto state = run.state();
    // The text comes without its final line feed; the operation adds one.
    std::string text = c.text;
    if (text.ends_with('\n')) text.pop_back();
    auto opened = runs::open_embedding(state, text, run.attempt);
    if (c.code) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, *c.code);
    } else {
      ASSERT_TRUE(opened) << opened.error().code;
      EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "[0.5]");
    }
  }
}

TEST(SealedRunState, ChatFramesOpenAcrossSlicesAndWaitForANamedAttempt) {
  SealedRun run;
  auto state = run.state();
  const std::string stream = frame(run.envelope, run.attempt, 0, "Grüße, ") +
                             frame(run.envelope, run.attempt, 1, "sealed world");
  const std::size_t cut = stream.size() / 3;
  // Frames while the hub names no attempt: refused, and nothing consumed, so the same text is
  // read again once an attempt is named.
  auto early = runs::open_chat(state, 1, stream.substr(0, cut), std::nullopt, 0);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->opened_characters, 0u);
  auto unnamed = runs::open_chat(state, 1, stream.substr(cut, cut), std::nullopt, 0);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().code, "sealed_attempt_unknown");
  EXPECT_EQ(runs::progress(state).characters_received, cut);
  auto named = runs::open_chat(state, 1, stream.substr(cut), run.attempt, 3);
  ASSERT_TRUE(named) << named.error().code;
  EXPECT_EQ(named->undelivered, "ße, sealed world");
  EXPECT_EQ(named->opened_characters, 19u);
  EXPECT_EQ(state.frames_opened, 2u);
  EXPECT_EQ(runs::progress(state).characters_received, stream.size());
  EXPECT_TRUE(state.pending_text.empty());

  // A gap, a foreign attempt and bytes that are not text each give their code.
  struct Case {
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {frame(run.envelope, run.attempt, 3, "gap"), "sealed_frames_malformed"},
      {frame(run.envelope, Uuid::generate_v4(), 2, "other"), "sealed_frame_tag_invalid"},
      {frame(run.envelope, run.attempt, 2, "\xff\xfe"), "sealed_frame_not_utf8"},
  };
  for (const auto& c : cases) {
    auto copy = run.state();
    copy.frames_opened = 2;
    auto refused = runs::open_chat(copy, 1, c.text, run.attempt, 0);
    ASSERT_FALSE(refused) << c.code;
    EXPECT_EQ(refused.error().code, c.code);
  }
}

TEST(SealedRunState, AHubStreamingPastTheBoundsIsRefusedAndNothingIsCommitted) {
  SealedRun run;
  // A tail that never ends a frame, and an answer larger than the opened bound.
  const std::string endless(control::sealed_runs::kPendingTextBound + 1, 'A');
  const std::string big(60'000, 'x');
  std::string many;
  for (std::uint32_t i = 0; i < control::sealed_runs::kOpenedTextBound / big.size() + 1; ++i) {
    many += frame(run.envelope, run.attempt, i, big);
  }
  for (const std::string* text : std::vector<const std::string*>{&endless, &many}) {
    auto state = run.state();
    auto refused = runs::open_chat(state, 1, *text, run.attempt, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "sealed_answer_too_large");
    EXPECT_EQ(runs::progress(state).characters_received, 0u);
    EXPECT_TRUE(state.pending_text.empty());
    EXPECT_TRUE(state.opened_text.empty());
    EXPECT_EQ(state.frames_opened, 0u);
  }
}

TEST(SealedRunState, SettleEmitsOneEventAndAnswersTheVerification) {
  SealedRun run;
  auto state = run.state();
  state.frames_opened = 4;
  const Uuid job = Uuid::generate_v4();
  const Uuid served = run.recipients[1];
  for (bool verified : {true, false}) {
    std::vector<std::pair<std::string, boost::json::object>> events;
    runs::SettleSeam seam;
    seam.verify = [verified](const control::SealedRunState&, std::string_view answer)
        -> std::expected<void, control::CoreRefusal> {
      EXPECT_EQ(answer, "the answer");
      if (verified) return {};
      return std::unexpected(control::CoreRefusal{"sealed_answer_integrity_failed", {}});
    };
    seam.emit = [&events](std::string_view event, const boost::json::object& fields) {
      events.emplace_back(event, fields);
    };
    auto outcome = runs::settle(state, {job, served, "the answer"}, seam);
    EXPECT_EQ(outcome.has_value(), verified);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "sealed-run-settled");
    const boost::json::object expected{{"jobId", job.to_string()}, {"sealedTo", 2},
                                       {"servedNodeId", served.to_string()}, {"frames", 4},
                                       {"verified", verified}, {"plaintextOnWire", false}};
    EXPECT_EQ(events[0].second, expected);
  }
}

TEST(SealedRunState, ControlStateHoldsItsRunsUnderOneLock) {
  auto state = control::ControlState::create({});
  SealedRun run;
  EXPECT_FALSE(state->has_sealed_run(run.run_id));
  ASSERT_TRUE(state->restore_sealed_run(run.run_id, run.state()));
  std::size_t count = 0;
  EXPECT_TRUE(state->with_sealed_run(
      run.run_id, [&count](control::SealedRunState& s) { count = runs::recipient_count(s); }));
  EXPECT_EQ(count, 2u);
  state->forget_sealed_run(run.run_id);
  EXPECT_FALSE(state->has_sealed_run(run.run_id));
}

}  // namespace
