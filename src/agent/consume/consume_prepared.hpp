#pragma once

// The bounded, self-contained forms of a chat run or embedding before it reaches the hub, as the
// app-operation journal keeps them, and the sealed-run key material that opens a sealed answer
// after a restart. Every saved form is validated anew before it is used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/consume/consume_refusal.hpp"
#include "agent_core/protocol/consume_attribution.hpp"
#include "agent_core/protocol/consume_citations.hpp"
#include "agent_core/protocol/consume_embeddings.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"
#include "agent_core/protocol/consume_sealed_payload.hpp"
#include "support/json_record.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {

using kelvo_support::Uuid;

inline constexpr std::uint64_t kChatSealCap = 98'304;
inline constexpr std::uint64_t kEmbedSealCap = 294'912;

// "kelvo.sealed-run/1": what a saved recovery without "version" was sealed under.
std::string_view sealed_run_version_1();

// Decodes with the standard alphabet to exactly `byte_count` bytes and encodes back to `text`.
bool canonical_prepared_base64(std::string_view text, std::size_t byte_count);

// A content key as the journal carries it: 32 integers 0..=255. Wiped when released.
struct PreparedContentKey {
  std::array<std::uint8_t, 32> bytes{};

  PreparedContentKey() = default;
  explicit PreparedContentKey(std::span<const std::uint8_t, 32> key);
  PreparedContentKey(const PreparedContentKey&) = default;
  PreparedContentKey& operator=(const PreparedContentKey&) = default;
  ~PreparedContentKey();

  friend bool operator==(const PreparedContentKey&, const PreparedContentKey&) = default;
};

struct PreparedSeal {
  kelvo_agent_core::protocol::SealedRunEnvelope envelope;
  PreparedContentKey content_key;
  std::vector<Uuid> recipients;

  // The opened plaintext, owned (and wiped) by the caller; 98,304 for a chat, 294,912 for an
  // embedding.
  std::expected<kelvo_support::SecretBytes, CoreRefusal> validated_plaintext(
      std::uint64_t cap) const;
  // Hands the key material to the control state under the run's job id; never opens anything.
  std::expected<void, CoreRefusal> restore(control::ControlState& state,
                                           const Uuid& run_id) const;

  friend bool operator==(const PreparedSeal&, const PreparedSeal&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PreparedSeal;
    return record<R>("PreparedSeal", UnknownKeys::Refuse, required("envelope", &R::envelope),
                     required("contentKey", &R::content_key),
                     required("recipients", &R::recipients));
  }
};

// A sealed-run tag that reads as "kelvo.sealed-run/1" when a saved record lacks it.
struct RecoveryVersion {
  std::string text{"kelvo.sealed-run/1"};
  friend bool operator==(const RecoveryVersion&, const RecoveryVersion&) = default;
};

struct PreparedOutputRecovery {
  Uuid envelope_id;
  PreparedContentKey content_key;
  std::vector<Uuid> recipients;
  RecoveryVersion version;

  std::expected<void, CoreRefusal> restore(control::ControlState& state,
                                           const Uuid& run_id) const;

  friend bool operator==(const PreparedOutputRecovery&, const PreparedOutputRecovery&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PreparedOutputRecovery;
    return record<R>("PreparedOutputRecovery", UnknownKeys::Refuse,
                     required("envelopeId", &R::envelope_id),
                     required("contentKey", &R::content_key),
                     required("recipients", &R::recipients),
                     defaulted("version", &R::version));
  }
};

// What ties a saved request to the hub's record of it: the digest text and length of its
// canonical input bytes.
struct InputBinding {
  std::string digest;
  std::uint64_t length = 0;
  friend bool operator==(const InputBinding&, const InputBinding&) = default;
};

struct PreparedChat {
  std::string model_digest;
  std::optional<std::string> prompt;
  std::optional<PreparedSeal> sealed;
  std::uint32_t max_tokens = 0;
  std::uint32_t temperature_milli = 0;
  std::optional<std::string> pinned_node;
  bool prefer_fastest = false;
  std::optional<std::string> task_type;
  std::optional<std::string> task_type_basis;
  std::optional<std::string> bot_id;
  std::optional<std::vector<kelvo_agent_core::protocol::LlmRunCitation>> citations;
  std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> app_attribution;

  std::expected<void, CoreRefusal> validate_for_journal() const;
  static std::expected<kelvo_support::SecretText, CoreRefusal> prompt_artifact(
      std::uint32_t max_tokens, std::uint32_t temperature_milli, std::string_view prompt);
  std::expected<InputBinding, CoreRefusal> input_binding() const;
  // None for a hub-readable chat.
  std::expected<std::optional<std::size_t>, CoreRefusal> sealed_recipient_count() const;
  kelvo_agent_core::protocol::ConsumeLlmRunCreateRequest request(
      std::string_view idempotency_key) const;

  friend bool operator==(const PreparedChat&, const PreparedChat&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PreparedChat;
    constexpr auto kNull = WhenNone::Null;
    return record<R>(
        "PreparedChat", UnknownKeys::Refuse, required("modelDigest", &R::model_digest),
        optional("prompt", &R::prompt, kNull), optional("sealed", &R::sealed, kNull),
        required("maxTokens", &R::max_tokens), required("temperatureMilli", &R::temperature_milli),
        optional("pinnedNode", &R::pinned_node, kNull),
        required("preferFastest", &R::prefer_fastest), optional("taskType", &R::task_type, kNull),
        optional("taskTypeBasis", &R::task_type_basis, kNull), optional("botId", &R::bot_id, kNull),
        optional("citations", &R::citations, kNull),
        optional("appAttribution", &R::app_attribution, WhenNone::Omit));
  }
};

struct PreparedEmbed {
  std::string model_digest;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::vector<std::string>> inputs;
  std::optional<PreparedSeal> sealed;
  std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> app_attribution;

  std::expected<void, CoreRefusal> validate_for_journal() const;
  static std::expected<kelvo_support::SecretText, CoreRefusal> input_artifact(
      const std::vector<std::string>& inputs);
  std::expected<InputBinding, CoreRefusal> input_binding() const;
  // The number of inputs (opened again for a sealed embedding) and, when sealed, of recipients.
  std::expected<std::pair<std::size_t, std::optional<std::size_t>>, CoreRefusal>
  input_and_sealed_recipient_counts() const;
  kelvo_agent_core::protocol::ConsumeEmbedCreateRequest request(
      std::string_view idempotency_key) const;

  friend bool operator==(const PreparedEmbed&, const PreparedEmbed&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = PreparedEmbed;
    constexpr auto kNull = WhenNone::Null;
    return record<R>("PreparedEmbed", UnknownKeys::Refuse, required("modelDigest", &R::model_digest),
                     optional("dimensions", &R::dimensions, kNull),
                     optional("inputs", &R::inputs, kNull), optional("sealed", &R::sealed, kNull),
                     optional("appAttribution", &R::app_attribution, WhenNone::Omit));
  }
};

// The envelope's bytes as its writer produces them, wiped when released.
std::expected<kelvo_support::SecretText, CoreRefusal> prepared_bytes(const PreparedSeal& seal);

// A newly sealed payload larger than `cap` bytes is "sealed_prompt_too_large".
std::expected<void, CoreRefusal> sealed_prompt_too_large(
    const kelvo_agent_core::protocol::SealedRunEnvelope& envelope, std::size_t recipients,
    std::uint64_t cap);

}  // namespace kelvo_agent::consume

template <>
struct kelvo_support::json::Form<kelvo_agent::consume::PreparedContentKey> {
  static ReadStatus read(Value v, kelvo_agent::consume::PreparedContentKey& out);
  static void write(Writer& w, const kelvo_agent::consume::PreparedContentKey& in);
};

template <>
struct kelvo_support::json::Form<kelvo_agent::consume::RecoveryVersion> {
  static ReadStatus read(Value v, kelvo_agent::consume::RecoveryVersion& out) {
    return Form<std::string>::read(v, out.text);
  }
  static void write(Writer& w, const kelvo_agent::consume::RecoveryVersion& in) {
    w.string(in.text);
  }
};

KELVO_JSON_EXTERN_RECORD(kelvo_agent::consume::PreparedSeal);
KELVO_JSON_EXTERN_RECORD(kelvo_agent::consume::PreparedOutputRecovery);
KELVO_JSON_EXTERN_RECORD(kelvo_agent::consume::PreparedChat);
KELVO_JSON_EXTERN_RECORD(kelvo_agent::consume::PreparedEmbed);
