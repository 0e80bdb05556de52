#include "agent/consume/consume_prepared.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent/control/control.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelvo_agent::consume;
namespace sealed_run = kelvo_agent_core::sealed_run;
using kelvo_support::Uuid;

constexpr std::string_view kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const Uuid kNodeA = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kNodeB = *Uuid::parse("22222222-2222-4222-8222-222222222222");

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

PreparedSeal seal_of(std::string_view plaintext, std::vector<Uuid> nodes) {
  std::vector<sealed_run::Recipient> recipients;
  for (const Uuid& node : nodes) {
    std::vector<std::uint8_t> seed(32, static_cast<std::uint8_t>(node.bytes()[0]));
    auto pair = sealed_run::SealedRunKeyPair::from_seed(seed);
    recipients.push_back({node, pair->public_key_base64()});
  }
  const auto plain = bytes_of(plaintext);
  auto sealed = sealed_run::seal_envelope(plain, recipients);
  PreparedSeal seal;
  seal.envelope = sealed->record;
  std::array<std::uint8_t, 32> key{};
  std::ranges::copy(sealed->content_key.span(), key.begin());
  seal.content_key = PreparedContentKey(key);
  seal.recipients = std::move(nodes);
  return seal;
}

PreparedChat plain_chat(std::string prompt) {
  PreparedChat chat;
  chat.model_digest = std::string(kDigest);
  chat.prompt = std::move(prompt);
  chat.max_tokens = 512;
  chat.temperature_milli = 700;
  return chat;
}

PreparedChat sealed_chat() {
  PreparedChat chat = plain_chat("");
  chat.prompt.reset();
  const auto artifact = PreparedChat::prompt_artifact(512, 700, "sealed question");
  chat.sealed = seal_of(artifact->view(), {kNodeA, kNodeB});
  return chat;
}

std::string refusal_code(const std::expected<void, CoreRefusal>& result) {
  return result ? std::string("ok") : result.error().code();
}

TEST(ConsumePrepared, ChatValidationRulesInOrder) {
  using Edit = std::function<void(PreparedChat&)>;
  kelvo_agent_core::protocol::LlmRunCitation citation{kNodeA, kNodeB, 7, 8191, std::string(kDigest),
                                                     1000};
  struct Case {
    const char* name;
    Edit edit;
    bool passes;
  };
  const Case cases[] = {
      {"as made", [](PreparedChat&) {}, true},
      {"upper-case digest",
       [](PreparedChat& c) { c.model_digest.back() = 'F'; }, false},
      {"63 digits", [](PreparedChat& c) { c.model_digest.pop_back(); }, false},
      {"no prefix", [](PreparedChat& c) { c.model_digest = c.model_digest.substr(7); }, false},
      {"maxTokens 0", [](PreparedChat& c) { c.max_tokens = 0; }, false},
      {"maxTokens 4097", [](PreparedChat& c) { c.max_tokens = 4097; }, false},
      {"maxTokens 4096", [](PreparedChat& c) { c.max_tokens = 4096; }, true},
      {"temperature 2001", [](PreparedChat& c) { c.temperature_milli = 2001; }, false},
      {"temperature 0", [](PreparedChat& c) { c.temperature_milli = 0; }, true},
      {"empty bot id", [](PreparedChat& c) { c.bot_id = ""; }, false},
      {"pinned not a uuid", [](PreparedChat& c) { c.pinned_node = "node-a"; }, false},
      {"task type alone", [](PreparedChat& c) { c.task_type = "general"; }, false},
      {"basis alone", [](PreparedChat& c) { c.task_type_basis = "heuristic"; }, false},
      {"named-model basis",
       [](PreparedChat& c) {
         c.task_type = "general";
         c.task_type_basis = "caller-named-model";
       },
       false},
      {"task and basis",
       [](PreparedChat& c) {
         c.task_type = "code";
         c.task_type_basis = "agent-hint";
       },
       true},
      {"four citations",
       [citation](PreparedChat& c) {
         c.citations.emplace();
         for (std::uint32_t i = 0; i < 4; ++i) {
           auto one = citation;
           one.chunk_index = i;
           c.citations->push_back(one);
         }
       },
       true},
      {"five citations",
       [citation](PreparedChat& c) {
         c.citations.emplace();
         for (std::uint32_t i = 0; i < 5; ++i) {
           auto one = citation;
           one.chunk_index = i;
           c.citations->push_back(one);
         }
       },
       false},
      {"citations differing only in score",
       [citation](PreparedChat& c) {
         auto other = citation;
         other.score_milli = 3;
         c.citations = std::vector{citation, other};
       },
       false},
      {"shard index 8",
       [citation](PreparedChat& c) {
         auto bad = citation;
         bad.shard_index = 8;
         c.citations = std::vector{bad};
       },
       false},
      {"empty citation list", [](PreparedChat& c) { c.citations.emplace(); }, false},
      {"prompt and seal", [](PreparedChat& c) { c.sealed = sealed_chat().sealed; }, false},
      {"neither", [](PreparedChat& c) { c.prompt.reset(); }, false},
  };
  for (const Case& c : cases) {
    PreparedChat chat = plain_chat("hello");
    c.edit(chat);
    const auto result = chat.validate_for_journal();
    EXPECT_EQ(result.has_value(), c.passes) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(),
                CoreRefusal::with_cause(
                    "app_operation_prepared_invalid",
                    "the saved operation does not match its bounded prepared request"))
          << c.name;
    }
  }
}

TEST(ConsumePrepared, PromptArtifactBoundsDecide) {
  // The artifact adds 89 bytes to a prompt of plain letters at 512 and 700.
  EXPECT_EQ(PreparedChat::prompt_artifact(512, 700, "")->size(), 89U);
  struct Case {
    std::string prompt;
    bool passes;
  };
  const Case cases[] = {
      {std::string(65'447, 'a'), true},
      {std::string(65'448, 'a'), false},
      {std::string(65'536, 'a'), false},
      {std::string(40'000, '\n'), false},
      {std::string(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_chat(c.prompt).validate_for_journal().has_value(), c.passes) << c.prompt.size();
  }
  EXPECT_EQ(PreparedChat::prompt_artifact(1, 2, "a\"\x01")->view(),
            R"({"schemaVersion":"kelvo.llm-prompt/1","prompt":"a\"\u0001","maxTokens":1,"temperatureMilli":2})");
}

TEST(ConsumePrepared, SealedChatRules) {
  using Edit = std::function<void(PreparedChat&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool passes;
  };
  const Case cases[] = {
      {"as made", [](PreparedChat&) {}, true},
      {"pinned recipient", [](PreparedChat& c) { c.pinned_node = kNodeB.to_string(); }, true},
      {"pinned stranger",
       [](PreparedChat& c) { c.pinned_node = "33333333-3333-4333-8333-333333333333"; }, false},
      {"other maxTokens", [](PreparedChat& c) { c.max_tokens = 511; }, false},
      {"recipients reordered",
       [](PreparedChat& c) { std::swap(c.sealed->recipients[0], c.sealed->recipients[1]); },
       false},
      {"no recipients",
       [](PreparedChat& c) {
         c.sealed->recipients.clear();
         c.sealed->envelope.recipients.clear();
       },
       false},
      {"recipient twice",
       [](PreparedChat& c) {
         c.sealed->recipients[1] = kNodeA;
         c.sealed->envelope.recipients[1].node_id = kNodeA;
       },
       false},
      {"third version", [](PreparedChat& c) { c.sealed->envelope.schema_version = "kelvo.sealed-run/3"; },
       false},
      {"nil envelope", [](PreparedChat& c) { c.sealed->envelope.envelope_id = Uuid{}; }, false},
      {"ephemeral without padding",
       [](PreparedChat& c) { c.sealed->envelope.ephemeral_public_key_base64.pop_back(); }, false},
      {"wrapped key of 61 bytes",
       [](PreparedChat& c) {
         auto key = *kelvo_support::base64::decode_standard(
             c.sealed->envelope.recipients[0].wrapped_key_base64);
         key.push_back(0);
         c.sealed->envelope.recipients[0].wrapped_key_base64 =
             kelvo_support::base64::encode_standard(key);
       },
       false},
      {"ciphertext past the chat cap",
       [](PreparedChat& c) { c.sealed->envelope.ciphertext_base64 = std::string(98'305, 'A'); },
       false},
      {"wrong content key", [](PreparedChat& c) { c.sealed->content_key.bytes[0] ^= 1U; }, false},
  };
  for (const Case& c : cases) {
    PreparedChat chat = sealed_chat();
    c.edit(chat);
    EXPECT_EQ(chat.validate_for_journal().has_value(), c.passes) << c.name;
  }
  const PreparedChat chat = sealed_chat();
  EXPECT_EQ(chat.sealed_recipient_count().value(), std::optional<std::size_t>(2));
  EXPECT_EQ(plain_chat("x").sealed_recipient_count().value(), std::optional<std::size_t>());
  const auto binding = chat.input_binding();
  ASSERT_TRUE(binding.has_value());
  const std::string envelope_text = kelvo_support::json::write(chat.sealed->envelope);
  EXPECT_EQ(binding->length, envelope_text.size());
}

TEST(ConsumePrepared, InputBindingIgnoresFieldsOutsideTheInput) {
  const PreparedChat chat = plain_chat("hello");
  PreparedChat pinned = chat;
  pinned.pinned_node = kNodeA.to_string();
  const std::string artifact =
      R"({"schemaVersion":"kelvo.llm-prompt/1","prompt":"hello","maxTokens":512,"temperatureMilli":700})";
  const auto expected = InputBinding{
      kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(bytes_of(artifact))),
      artifact.size()};
  EXPECT_EQ(chat.input_binding().value(), expected);
  EXPECT_EQ(chat.input_binding().value(), expected);
  EXPECT_EQ(pinned.input_binding().value(), expected);

  const auto request = pinned.request("idem-1");
  EXPECT_EQ(kelvo_support::json::write(request),
            R"({"schemaVersion":"kelvo.contracts/1","modelDigest":")" + std::string(kDigest) +
                R"(","prompt":"hello","maxTokens":512,"temperatureMilli":700,"idempotencyKey":"idem-1","queueIfUnavailable":true,"pinnedNodeId":")" +
                kNodeA.to_string() + R"("})");
}

TEST(ConsumePrepared, EmbeddingRules) {
  PreparedEmbed embed;
  embed.model_digest = std::string(kDigest);
  embed.dimensions = 8;
  embed.inputs = std::vector<std::string>{"one", "two"};
  EXPECT_TRUE(embed.validate_for_journal().has_value());
  EXPECT_EQ(embed.input_and_sealed_recipient_counts().value(),
            (std::pair<std::size_t, std::optional<std::size_t>>{2, std::nullopt}));
  for (std::optional<std::uint32_t> dimensions : {std::optional<std::uint32_t>{},
                                                  std::optional<std::uint32_t>{8193},
                                                  std::optional<std::uint32_t>{0}}) {
    PreparedEmbed bad = embed;
    bad.dimensions = dimensions;
    EXPECT_FALSE(bad.validate_for_journal().has_value());
  }
  PreparedEmbed long_input = embed;
  long_input.inputs->push_back(std::string(2049, 'x'));
  EXPECT_FALSE(long_input.validate_for_journal().has_value());

  PreparedEmbed sealed = embed;
  sealed.inputs.reset();
  const auto artifact = PreparedEmbed::input_artifact({"a", "b", "c"});
  EXPECT_EQ(artifact->view(), R"({"schemaVersion":"kelvo.embed-request/1","inputs":["a","b","c"]})");
  // Every escape class and an empty list: each artifact is written into a buffer of exactly its
  // size, and a wrong size would throw instead of answering.
  EXPECT_EQ(PreparedEmbed::input_artifact({"q\"\\", std::string("\t\x01\x7f\xc3\xa9", 5)})->view(),
            R"({"schemaVersion":"kelvo.embed-request/1","inputs":["q\"\\","\t\u0001)"
            "\x7f\xc3\xa9\"]}");
  EXPECT_EQ(PreparedEmbed::input_artifact({})->view(),
            R"({"schemaVersion":"kelvo.embed-request/1","inputs":[]})");
  sealed.sealed = seal_of(artifact->view(), {kNodeA});
  EXPECT_EQ(sealed.input_and_sealed_recipient_counts().value(),
            (std::pair<std::size_t, std::optional<std::size_t>>{3, 1}));
  // A seal holding a prompt where inputs belong is refused.
  sealed.sealed = sealed_chat().sealed;
  EXPECT_FALSE(sealed.validate_for_journal().has_value());
  // The embedding cap is larger, but never the fixed ciphertext bound.
  PreparedSeal huge = seal_of(artifact->view(), {kNodeA});
  huge.envelope.ciphertext_base64 = std::string(262'169, 'A');
  EXPECT_FALSE(huge.validated_plaintext(kEmbedSealCap).has_value());
}

TEST(ConsumePrepared, SizeBoundOfANewSeal) {
  const PreparedChat chat = sealed_chat();
  const std::size_t length = kelvo_support::json::write(chat.sealed->envelope).size();
  EXPECT_TRUE(sealed_prompt_too_large(chat.sealed->envelope, 2, length).has_value());
  const auto refused = sealed_prompt_too_large(chat.sealed->envelope, 2, length - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "sealed_prompt_too_large");
  EXPECT_EQ(refused.error().cause(),
            "this sealed request is " + std::to_string(length) + " bytes sealed to 2 recipient(s) "
            "and the cap is " + std::to_string(length - 1) +
            "; padding rounds the request up to a multiple of 4096 bytes, so shorten the ask (JSON "
            "escapes count) or name fewer recipients");
}

TEST(ConsumePrepared, RecordsReadStrictlyAndRecoveriesRestoreOnce) {
  const PreparedChat chat = sealed_chat();
  const std::string written = kelvo_support::json::write(chat);
  EXPECT_EQ(kelvo_support::json::read<PreparedChat>(written), chat);
  EXPECT_NE(written.find(R"("pinnedNode":null,"preferFastest":false)"), std::string::npos);
  EXPECT_EQ(written.find("appAttribution"), std::string::npos);

  std::string keys = "[";
  for (int i = 0; i < 32; ++i) keys += (i ? ",1" : "1");
  keys += "]";
  const std::string ids = R"(["11111111-1111-4111-8111-111111111111"])";
  const std::string envelope_id = "44444444-4444-4444-8444-444444444444";
  const std::string recovery_text =
      R"({"envelopeId":")" + envelope_id + R"(","contentKey":)" + keys + R"(,"recipients":)" + ids + "}";
  const auto recovery = kelvo_support::json::read<PreparedOutputRecovery>(recovery_text);
  ASSERT_TRUE(recovery.has_value());
  EXPECT_EQ(recovery->version.text, "kelvo.sealed-run/1");

  const std::string refused_texts[] = {
      recovery_text.substr(0, recovery_text.size() - 1) + R"(,"extra":1})",
      recovery_text.substr(0, recovery_text.size() - 1) + R"(,"recipients":[]})",
      R"({"envelopeId":")" + envelope_id + R"(","contentKey":[1,2],"recipients":)" + ids + "}",
      R"({"envelopeId":")" + envelope_id + R"(","contentKey":)" + keys.substr(0, keys.size() - 2) +
          R"(256],"recipients":)" + ids + "}",
      R"({"envelopeId":")" + envelope_id + R"(","contentKey":)" + keys + "}",
  };
  for (const std::string& text : refused_texts) {
    EXPECT_FALSE(kelvo_support::json::read<PreparedOutputRecovery>(text).has_value()) << text;
  }

  kelvo_test::TempDir dir;
  kelvo_agent::control::ControlStateOptions options;
  options.state_dir = dir.path();
  const auto state = kelvo_agent::control::ControlState::create(std::move(options));
  const Uuid run = Uuid::generate_v4();
  EXPECT_EQ(refusal_code(recovery->restore(*state, run)), "ok");
  EXPECT_EQ(refusal_code(recovery->restore(*state, run)), "ok");
  PreparedOutputRecovery other = *recovery;
  other.envelope_id = Uuid::generate_v4();
  const auto conflict = other.restore(*state, run);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), CoreRefusal::with_cause("sealed_run_identity_conflict",
                                                      "the prepared sealed run could not be restored"));
  PreparedOutputRecovery twice = *recovery;
  twice.recipients.push_back(kNodeA);
  EXPECT_EQ(refusal_code(twice.restore(*state, Uuid::generate_v4())),
            "app_operation_prepared_invalid");
  // A seal restores under its envelope's own identity and version.
  EXPECT_EQ(refusal_code(chat.sealed->restore(*state, Uuid::generate_v4())), "ok");
}

}  // namespace
