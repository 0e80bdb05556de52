#include "agent/consume/consume_prepared.hpp"

#include <functional>
#include <span>

#include "agent/control/control.hpp"
#include "agent_core/runners/embed_serve_runner.hpp"
#include "agent_core/runners/llm_generate_runner.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/invariant.hpp"
#include "support/json.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::consume {

namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace sealed_run = kelvo_agent_core::sealed_run;
using kelvo_support::SecretBytes;
using kelvo_support::SecretText;

constexpr std::uint32_t kPreparedMaxTokens = 4096;
constexpr std::uint32_t kPreparedMaxTemperatureMilli = 2000;
constexpr std::size_t kPreparedPromptMax = 65'536;
constexpr std::size_t kPreparedEmbedArtifactMax = 196'608;
constexpr std::size_t kPreparedMaxInputs = 64;
constexpr std::size_t kPreparedMaxInputBytes = 2048;
constexpr std::uint32_t kPreparedMaxDimensions = 8192;
constexpr std::size_t kPreparedMaxCitations = 4;
constexpr std::size_t kPreparedMaxRecipients = 64;
// The longest body text whatever the cap: the largest padded plaintext with its tag, in base64.
constexpr std::size_t kPreparedCiphertextMaxChars = 262'168;

CoreRefusal prepared_invalid() {
  return CoreRefusal::with_cause("app_operation_prepared_invalid",
                                 "the saved operation does not match its bounded prepared request");
}

std::unexpected<CoreRefusal> refuse_prepared() { return std::unexpected(prepared_invalid()); }

// Clear text is written into a buffer of exactly its size, reserved before the first byte:
// a string that grew would free each shorter copy of the text without wiping it.
SecretText written_once(std::size_t size,
                        const std::function<void(kelvo_support::json::Writer&)>& write) {
  std::string out;
  out.reserve(size);
  const char* const buffer = out.data();
  kelvo_support::json::Writer w(out);
  write(w);
  const bool in_place = out.data() == buffer && out.size() == size;
  SecretText text(std::move(out));
  if (!in_place) throw kelvo_support::InvariantFailure("a clear-text artifact outgrew its buffer");
  return text;
}

std::span<const std::uint8_t> prepared_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view prepared_bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

InputBinding prepared_binding_of(std::string_view bytes) {
  return {kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(prepared_text_bytes(bytes))),
          bytes.size()};
}

// A nil identifier never names a node or an envelope.
bool prepared_recipients_hold(const std::vector<Uuid>& recipients) {
  if (recipients.empty() || recipients.size() > kPreparedMaxRecipients) return false;
  return std::ranges::none_of(recipients, [](const Uuid& id) { return id == Uuid{}; });
}

// Clear text read out of a sealed plaintext is wiped with it.
struct WipedPrompt {
  kelvo_agent_core::llm_generate_runner::LlmPromptRequest request;
  ~WipedPrompt() { kelvo_support::wipe_string(request.prompt); }
};

struct WipedInputs {
  kelvo_agent_core::embed_serve_runner::EmbedRequest request;
  ~WipedInputs() {
    for (std::string& input : request.inputs) kelvo_support::wipe_string(input);
  }
};

std::expected<std::size_t, CoreRefusal> prepared_sealed_input_count(const PreparedSeal& seal) {
  auto plaintext = seal.validated_plaintext(kEmbedSealCap);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto parsed = kelvo_agent_core::embed_serve_runner::parse_embed_request(
      prepared_bytes_text(plaintext->span()));
  if (!parsed) return refuse_prepared();
  WipedInputs inputs{std::move(*parsed)};
  return inputs.request.inputs.size();
}

bool prepared_citations_hold(const std::vector<protocol::LlmRunCitation>& citations) {
  if (citations.empty() || citations.size() > kPreparedMaxCitations) return false;
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const auto& c = citations[i];
    if (!kelvo_support::is_sha256_digest_text(c.chunk_sha256) || c.shard_index > 7 ||
        c.chunk_index > 8191 || c.score_milli > 1000) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      const auto& earlier = citations[j];
      if (earlier.collection_id == c.collection_id && earlier.source_id == c.source_id &&
          earlier.shard_index == c.shard_index && earlier.chunk_index == c.chunk_index) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string_view sealed_run_version_1() { return sealed_run::kVersion1; }

bool canonical_prepared_base64(std::string_view text, std::size_t byte_count) {
  auto decoded = kelvo_support::base64::decode_standard(text);
  if (!decoded || decoded->size() != byte_count) return false;
  return kelvo_support::base64::encode_standard(*decoded) == text;
}

PreparedContentKey::PreparedContentKey(std::span<const std::uint8_t, 32> key) {
  std::ranges::copy(key, bytes.begin());
}

PreparedContentKey::~PreparedContentKey() {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

std::expected<SecretBytes, CoreRefusal> PreparedSeal::validated_plaintext(std::uint64_t cap) const {
  if (!sealed_run::known_version(envelope.schema_version)) return refuse_prepared();
  if (envelope.envelope_id == Uuid{}) return refuse_prepared();
  if (!prepared_recipients_hold(recipients)) return refuse_prepared();
  if (envelope.recipients.size() != recipients.size()) return refuse_prepared();
  if (!canonical_prepared_base64(envelope.ephemeral_public_key_base64, 32)) {
    return refuse_prepared();
  }
  if (!canonical_prepared_base64(envelope.nonce_base64, sealed_run::kNonceSize)) {
    return refuse_prepared();
  }
  if (envelope.ciphertext_base64.size() > cap ||
      envelope.ciphertext_base64.size() > kPreparedCiphertextMaxChars) {
    return refuse_prepared();
  }
  for (std::size_t i = 0; i < envelope.recipients.size(); ++i) {
    const auto& entry = envelope.recipients[i];
    if (entry.node_id != recipients[i]) return refuse_prepared();
    for (std::size_t j = 0; j < i; ++j) {
      if (entry.node_id == recipients[j]) return refuse_prepared();
    }
    if (!canonical_prepared_base64(entry.wrapped_key_base64, 60)) return refuse_prepared();
  }
  {
    SecretText written(kelvo_support::json::write(envelope));
    if (written.size() > cap) return refuse_prepared();
  }
  auto body = kelvo_support::base64::decode_standard(envelope.ciphertext_base64);
  if (!body || body->size() < 16) return refuse_prepared();
  auto opened = sealed_run::open_envelope(envelope, content_key.bytes);
  if (!opened) return refuse_prepared();
  return std::move(*opened);
}

std::expected<void, CoreRefusal> PreparedSeal::restore(control::ControlState& state,
                                                       const Uuid& run_id) const {
  PreparedOutputRecovery recovery{envelope.envelope_id, content_key, recipients,
                                  {envelope.schema_version}};
  return recovery.restore(state, run_id);
}

std::expected<void, CoreRefusal> PreparedOutputRecovery::restore(control::ControlState& state,
                                                                 const Uuid& run_id) const {
  const auto tag = sealed_run::known_version(version.text);
  if (!tag || envelope_id == Uuid{} || !prepared_recipients_hold(recipients)) return refuse_prepared();
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (recipients[i] == recipients[j]) return refuse_prepared();
    }
  }
  auto restored = state.restore_sealed_run(
      run_id, control::SealedRunState::fresh(recipients, *tag,
                                             SecretBytes::copy_of(content_key.bytes), envelope_id));
  if (restored) return {};
  const std::string_view code = restored.error() == "sealed_run_identity_conflict"
                                    ? "sealed_run_identity_conflict"
                                    : "sealed_run_state_unavailable";
  return std::unexpected(
      CoreRefusal::with_cause(code, "the prepared sealed run could not be restored"));
}

std::expected<SecretText, CoreRefusal> prepared_bytes(const PreparedSeal& seal) {
  return SecretText(kelvo_support::json::write(seal.envelope));
}

std::expected<void, CoreRefusal> sealed_prompt_too_large(const protocol::SealedRunEnvelope& envelope,
                                                         std::size_t recipients,
                                                         std::uint64_t cap) {
  const SecretText written(kelvo_support::json::write(envelope));
  if (written.size() <= cap) return {};
  return std::unexpected(CoreRefusal::with_cause(
      "sealed_prompt_too_large",
      "this sealed request is " + std::to_string(written.size()) + " bytes sealed to " +
          std::to_string(recipients) + " recipient(s) and the cap is " + std::to_string(cap) +
          "; padding rounds the request up to a multiple of 4096 bytes, so shorten the ask (JSON "
          "escapes count) or name fewer recipients"));
}

std::expected<SecretText, CoreRefusal> PreparedChat::prompt_artifact(std::uint32_t max_tokens,
                                                                     std::uint32_t temperature_milli,
                                                                     std::string_view prompt) {
  const auto write = [&](kelvo_support::json::Writer& w, std::string_view text) {
    w.begin_object();
    w.key("schemaVersion");
    w.string("kelvo.llm-prompt/1");
    w.key("prompt");
    w.string(text);
    w.key("maxTokens");
    w.unsigned_integer(max_tokens);
    w.key("temperatureMilli");
    w.unsigned_integer(temperature_milli);
    w.end_object();
  };
  std::string frame;
  kelvo_support::json::Writer framing(frame);
  write(framing, {});
  const std::size_t size =
      frame.size() - kelvo_support::json::escaped_size({}) + kelvo_support::json::escaped_size(prompt);
  return written_once(size, [&](kelvo_support::json::Writer& w) { write(w, prompt); });
}

std::expected<void, CoreRefusal> PreparedChat::validate_for_journal() const {
  if (!kelvo_support::is_sha256_digest_text(model_digest)) return refuse_prepared();
  if (max_tokens < 1 || max_tokens > kPreparedMaxTokens) return refuse_prepared();
  if (temperature_milli > kPreparedMaxTemperatureMilli) return refuse_prepared();
  if (bot_id) return refuse_prepared();
  if (app_attribution && !app_attribution->valid()) return refuse_prepared();
  std::optional<Uuid> pinned;
  if (pinned_node) {
    pinned = Uuid::parse(*pinned_node);
    if (!pinned) return refuse_prepared();
  }
  if (task_type.has_value() != task_type_basis.has_value()) return refuse_prepared();
  if (task_type && ((*task_type != "general" && *task_type != "code") ||
                    (*task_type_basis != "heuristic" && *task_type_basis != "agent-hint"))) {
    return refuse_prepared();
  }
  if (citations && !prepared_citations_hold(*citations)) return refuse_prepared();
  if (prompt.has_value() == sealed.has_value()) return refuse_prepared();
  if (prompt) {
    if (prompt->empty() || prompt->size() > kPreparedPromptMax) return refuse_prepared();
    auto artifact = prompt_artifact(max_tokens, temperature_milli, *prompt);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    if (artifact->size() > kPreparedPromptMax) return refuse_prepared();
    return {};
  }
  auto plaintext = sealed->validated_plaintext(kChatSealCap);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto parsed =
      kelvo_agent_core::llm_generate_runner::parse_prompt_request(prepared_bytes_text(plaintext->span()));
  if (!parsed) return refuse_prepared();
  const WipedPrompt opened{std::move(*parsed)};
  if (opened.request.max_tokens != max_tokens ||
      opened.request.temperature_milli != temperature_milli) {
    return refuse_prepared();
  }
  if (pinned && std::ranges::find(sealed->recipients, *pinned) == sealed->recipients.end()) {
    return refuse_prepared();
  }
  return {};
}

std::expected<InputBinding, CoreRefusal> PreparedChat::input_binding() const {
  if (auto valid = validate_for_journal(); !valid) return std::unexpected(std::move(valid.error()));
  auto bytes = prompt ? prompt_artifact(max_tokens, temperature_milli, *prompt)
                      : prepared_bytes(*sealed);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return prepared_binding_of(bytes->view());
}

std::expected<std::optional<std::size_t>, CoreRefusal> PreparedChat::sealed_recipient_count()
    const {
  if (auto valid = validate_for_journal(); !valid) return std::unexpected(std::move(valid.error()));
  if (!sealed) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{sealed->recipients.size()};
}

protocol::ConsumeLlmRunCreateRequest PreparedChat::request(std::string_view idempotency_key) const {
  protocol::ConsumeLlmRunCreateRequest out;
  out.model_digest = model_digest;
  out.prompt = prompt;
  if (sealed) out.sealed_prompt = sealed->envelope;
  out.max_tokens = max_tokens;
  out.temperature_milli = temperature_milli;
  out.idempotency_key = std::string(idempotency_key);
  out.queue_if_unavailable = true;
  out.pinned_node_id = pinned_node;
  if (prefer_fastest) out.prefer = "fastest";
  out.task_type = task_type;
  out.task_type_basis = task_type_basis;
  out.bot_id = bot_id;
  out.citations = citations;
  out.app_attribution = app_attribution;
  return out;
}

std::expected<SecretText, CoreRefusal> PreparedEmbed::input_artifact(
    const std::vector<std::string>& inputs) {
  const auto write = [](kelvo_support::json::Writer& w, std::span<const std::string> texts) {
    w.begin_object();
    w.key("schemaVersion");
    w.string("kelvo.embed-request/1");
    w.key("inputs");
    w.begin_array();
    for (const std::string& input : texts) w.string(input);
    w.end_array();
    w.end_object();
  };
  std::string frame;
  kelvo_support::json::Writer framing(frame);
  write(framing, {});
  std::size_t size = frame.size() + (inputs.empty() ? 0 : inputs.size() - 1);
  for (const std::string& input : inputs) size += kelvo_support::json::escaped_size(input);
  return written_once(size, [&](kelvo_support::json::Writer& w) { write(w, inputs); });
}

std::expected<void, CoreRefusal> PreparedEmbed::validate_for_journal() const {
  if (!kelvo_support::is_sha256_digest_text(model_digest)) return refuse_prepared();
  if (app_attribution && !app_attribution->valid()) return refuse_prepared();
  if (!dimensions || *dimensions < 1 || *dimensions > kPreparedMaxDimensions) {
    return refuse_prepared();
  }
  if (inputs.has_value() == sealed.has_value()) return refuse_prepared();
  if (inputs) {
    if (inputs->empty() || inputs->size() > kPreparedMaxInputs) return refuse_prepared();
    for (const std::string& input : *inputs) {
      if (input.empty() || input.size() > kPreparedMaxInputBytes) return refuse_prepared();
    }
    auto artifact = input_artifact(*inputs);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    if (artifact->size() > kPreparedEmbedArtifactMax) return refuse_prepared();
    return {};
  }
  auto count = prepared_sealed_input_count(*sealed);
  if (!count) return std::unexpected(std::move(count.error()));
  return {};
}

std::expected<InputBinding, CoreRefusal> PreparedEmbed::input_binding() const {
  if (auto valid = validate_for_journal(); !valid) return std::unexpected(std::move(valid.error()));
  auto bytes = inputs ? input_artifact(*inputs) : prepared_bytes(*sealed);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return prepared_binding_of(bytes->view());
}

std::expected<std::pair<std::size_t, std::optional<std::size_t>>, CoreRefusal>
PreparedEmbed::input_and_sealed_recipient_counts() const {
  if (auto valid = validate_for_journal(); !valid) return std::unexpected(std::move(valid.error()));
  if (inputs) return std::pair{inputs->size(), std::optional<std::size_t>{}};
  auto count = prepared_sealed_input_count(*sealed);
  if (!count) return std::unexpected(std::move(count.error()));
  return std::pair{*count, std::optional<std::size_t>{sealed->recipients.size()}};
}

protocol::ConsumeEmbedCreateRequest PreparedEmbed::request(std::string_view idempotency_key) const {
  protocol::ConsumeEmbedCreateRequest out;
  out.model_digest = model_digest;
  out.inputs = inputs;
  if (sealed) out.sealed_inputs = sealed->envelope;
  out.idempotency_key = std::string(idempotency_key);
  out.app_attribution = app_attribution;
  return out;
}

}  // namespace kelvo_agent::consume

kelvo_support::json::ReadStatus kelvo_support::json::Form<kelvo_agent::consume::PreparedContentKey>::read(
    Value v, kelvo_agent::consume::PreparedContentKey& out) {
  if (v.kind() != Kind::Array || v.size() != out.bytes.size()) {
    return std::unexpected(type_error(v, "an array of 32 integers 0..=255"));
  }
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    auto st = Form<std::uint8_t>::read(v.item(i), out.bytes[i]);
    if (!st) return st;
  }
  return {};
}

void kelvo_support::json::Form<kelvo_agent::consume::PreparedContentKey>::write(
    Writer& w, const kelvo_agent::consume::PreparedContentKey& in) {
  w.begin_array();
  for (std::uint8_t byte : in.bytes) w.unsigned_integer(byte);
  w.end_array();
}

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::consume::PreparedSeal);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::consume::PreparedOutputRecovery);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::consume::PreparedChat);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent::consume::PreparedEmbed);
