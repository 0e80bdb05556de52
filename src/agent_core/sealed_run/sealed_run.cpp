#include "agent_core/sealed_run/sealed_run.hpp"

#include <algorithm>
#include <limits>

#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent_core::sealed_run {

namespace crypto = kelvo_support::crypto;
namespace base64 = kelvo_support::base64;
using kelvo_support::SecretBytes;
using kelvo_support::Uuid;

namespace {

constexpr std::size_t kTagSize = crypto::kAesGcmTagSize;
constexpr std::size_t kWrappedKeySize = kNonceSize + kContentKeySize + kTagSize;
constexpr std::size_t kFrameHeaderSize = 4 + kNonceSize;

std::unexpected<SealedRunError> fail(SealedRunError error) { return std::unexpected(error); }

std::string wrap_binding(std::string_view version, const Uuid& envelope_id, const Uuid& node_id,
                         std::string_view ephemeral_public_key_base64) {
  std::string out(version);
  out += ":wrap:";
  out += envelope_id.to_string();
  out += ':';
  out += node_id.to_string();
  out += ':';
  out += ephemeral_public_key_base64;
  return out;
}

std::string prompt_binding(std::string_view version, const Uuid& envelope_id) {
  return std::string(version) + ":prompt:" + envelope_id.to_string();
}

std::string answer_binding(std::string_view version, const Uuid& envelope_id,
                           const Uuid& attempt_id, std::uint32_t index) {
  return std::string(version) + ":answer:" + envelope_id.to_string() + ":" +
         attempt_id.to_string() + ":" + std::to_string(index);
}

std::expected<SecretBytes, SealedRunError> wrap_key(std::string_view version,
                                                    const SealedRunKeyPair& ephemeral,
                                                    std::span<const std::uint8_t> recipient_key,
                                                    const Uuid& envelope_id) {
  if (recipient_key.size() != crypto::kX25519KeySize) {
    return fail(SealedRunError::EnvelopeMalformed);
  }
  auto shared = ephemeral.private_key().shared_secret(recipient_key);
  if (!shared) return fail(SealedRunError::KeyAgreementFailed);
  const std::string salt = envelope_id.to_string();
  auto derived = crypto::hkdf_sha256(shared->span(), crypto::bytes_of(salt),
                                     crypto::bytes_of(version), kContentKeySize);
  if (!derived) return fail(SealedRunError::KeyAgreementFailed);
  return std::move(*derived);
}

std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
  return (static_cast<std::uint32_t>(bytes[0]) << 24U) |
         (static_cast<std::uint32_t>(bytes[1]) << 16U) |
         (static_cast<std::uint32_t>(bytes[2]) << 8U) | static_cast<std::uint32_t>(bytes[3]);
}

std::expected<SecretBytes, SealedRunError> open_frames_with(
    std::string_view version, std::span<const std::uint8_t> content_key, const Uuid& envelope_id,
    const Uuid& attempt_id, std::span<const SealedFrame> frames, bool unpad) {
  const auto known = known_version(version);
  if (!known) return fail(SealedRunError::EnvelopeMalformed);
  std::vector<std::uint8_t> joined;
  const auto give_up = [&joined](SealedRunError error) {
    kelvo_support::wipe_bytes(joined);
    return fail(error);
  };
  for (const auto& frame : frames) {
    const std::string binding = answer_binding(*known, envelope_id, attempt_id, frame.index);
    auto opened =
        crypto::aes256gcm_open(content_key, frame.nonce, frame.ciphertext, crypto::bytes_of(binding));
    if (!opened) return give_up(SealedRunError::FrameTagInvalid);
    if (unpad && *known == kVersion2) {
      auto plain = unpad_plaintext(opened->span());
      if (!plain) return give_up(plain.error());
      joined.insert(joined.end(), plain->span().begin(), plain->span().end());
    } else {
      joined.insert(joined.end(), opened->span().begin(), opened->span().end());
    }
  }
  return SecretBytes(std::move(joined));
}

}  // namespace

std::string_view code(SealedRunError error) {
  switch (error) {
    case SealedRunError::EnvelopeMalformed:
      return "sealed_envelope_malformed";
    case SealedRunError::PromptNotForThisNode:
      return "sealed_prompt_not_for_this_node";
    case SealedRunError::PromptTagInvalid:
      return "sealed_prompt_tag_invalid";
    case SealedRunError::FramesMalformed:
      return "sealed_frames_malformed";
    case SealedRunError::FrameTagInvalid:
      return "sealed_frame_tag_invalid";
    case SealedRunError::RecipientsExceedBound:
      return "sealed_recipients_exceed_bound";
    case SealedRunError::KeyAgreementFailed:
      return "sealed_key_agreement_failed";
    case SealedRunError::PaddingMalformed:
      return "sealed_padding_malformed";
    case SealedRunError::PaddingExceedsBound:
      return "sealed_padding_exceeds_bound";
  }
  return "sealed_envelope_malformed";
}

std::optional<std::string_view> known_version(std::string_view text) {
  if (text == kVersion1) return kVersion1;
  if (text == kVersion2) return kVersion2;
  return std::nullopt;
}

std::expected<SealedRunKeyPair, SealedRunError> SealedRunKeyPair::from_seed(
    std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return fail(SealedRunError::KeyAgreementFailed);
  auto key = crypto::X25519PrivateKey::from_bytes(seed);
  if (!key) return fail(SealedRunError::KeyAgreementFailed);
  return SealedRunKeyPair(std::move(*key));
}

std::string SealedRunKeyPair::public_key_base64() const {
  return base64::encode_standard(key_.public_key());
}

std::expected<SecretBytes, SealedRunError> generate_seed() {
  std::vector<std::uint8_t> drawn(kSeedSize);
  const auto filled = crypto::fill_random(drawn);
  // Handed to the wiping holder at once, so a partial draw is wiped too.
  SecretBytes seed(std::move(drawn));
  if (!filled) return fail(SealedRunError::KeyAgreementFailed);
  return seed;
}

std::expected<std::vector<std::uint8_t>, SealedRunError> pad_plaintext(
    std::span<const std::uint8_t> plaintext) {
  const std::size_t n = plaintext.size();
  if (n > std::numeric_limits<std::size_t>::max() - 4 - kPaddingBlock) {
    return fail(SealedRunError::PaddingExceedsBound);
  }
  const std::size_t total = (n + 4 + kPaddingBlock - 1) / kPaddingBlock * kPaddingBlock;
  const std::size_t fill = total - n - 4;
  if (fill > std::numeric_limits<std::uint32_t>::max()) {
    return fail(SealedRunError::PaddingExceedsBound);
  }
  std::vector<std::uint8_t> out(total, 0);
  std::ranges::copy(plaintext, out.begin());
  const auto p = static_cast<std::uint32_t>(fill);
  out[total - 4] = static_cast<std::uint8_t>(p >> 24U);
  out[total - 3] = static_cast<std::uint8_t>(p >> 16U);
  out[total - 2] = static_cast<std::uint8_t>(p >> 8U);
  out[total - 1] = static_cast<std::uint8_t>(p);
  return out;
}

std::expected<SecretBytes, SealedRunError> unpad_plaintext(std::span<const std::uint8_t> padded) {
  const std::size_t m = padded.size();
  if (m < 4) return fail(SealedRunError::PaddingMalformed);
  const std::size_t fill = read_be32(padded.last(4));
  if (fill > m - 4) return fail(SealedRunError::PaddingMalformed);
  const std::size_t data = m - 4 - fill;
  const auto zeros = padded.subspan(data, fill);
  if (!std::ranges::all_of(zeros, [](std::uint8_t b) { return b == 0; })) {
    return fail(SealedRunError::PaddingMalformed);
  }
  return SecretBytes::copy_of(padded.first(data));
}

std::expected<SealedEnvelope, SealedRunError> seal_envelope_with(
    std::span<const std::uint8_t> plaintext, std::span<const Recipient> recipients,
    const SealingInputs& inputs) {
  const auto version = known_version(inputs.version);
  if (!version) return fail(SealedRunError::EnvelopeMalformed);
  if (recipients.empty() || recipients.size() > kMaxRecipients ||
      recipients.size() != inputs.wrap_nonces.size()) {
    return fail(SealedRunError::RecipientsExceedBound);
  }
  if (inputs.ephemeral == nullptr || inputs.content_key.size() != kContentKeySize) {
    return fail(SealedRunError::KeyAgreementFailed);
  }
  std::vector<std::uint8_t> padded;
  std::span<const std::uint8_t> body = plaintext;
  if (*version == kVersion2) {
    if (plaintext.size() > kMaxPaddedPlaintext) return fail(SealedRunError::PaddingExceedsBound);
    auto made = pad_plaintext(plaintext);
    if (!made) return fail(made.error());
    padded = std::move(*made);
    body = padded;
  }
  // The padded copy holds the prompt; it is wiped on every way out.
  struct Wiper {
    std::vector<std::uint8_t>& bytes;
    ~Wiper() { kelvo_support::wipe_bytes(bytes); }
  } wiper{padded};

  SealedRunEnvelope record;
  record.schema_version = std::string(*version);
  record.envelope_id = inputs.envelope_id;
  record.ephemeral_public_key_base64 = inputs.ephemeral->public_key_base64();
  record.recipients.reserve(recipients.size());
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const auto& recipient = recipients[i];
    auto public_key = base64::decode_standard(recipient.public_key_base64);
    if (!public_key) return fail(SealedRunError::EnvelopeMalformed);
    auto key = wrap_key(*version, *inputs.ephemeral, *public_key, inputs.envelope_id);
    if (!key) return fail(key.error());
    const std::string binding = wrap_binding(*version, inputs.envelope_id, recipient.node_id,
                                             record.ephemeral_public_key_base64);
    auto wrapped = crypto::aes256gcm_seal(key->span(), inputs.wrap_nonces[i], inputs.content_key,
                                          crypto::bytes_of(binding));
    if (!wrapped) return fail(SealedRunError::KeyAgreementFailed);
    std::vector<std::uint8_t> entry(inputs.wrap_nonces[i].begin(), inputs.wrap_nonces[i].end());
    entry.insert(entry.end(), wrapped->begin(), wrapped->end());
    record.recipients.push_back({recipient.node_id, base64::encode_standard(entry)});
  }
  const std::string binding = prompt_binding(*version, inputs.envelope_id);
  auto sealed =
      crypto::aes256gcm_seal(inputs.content_key, inputs.body_nonce, body, crypto::bytes_of(binding));
  if (!sealed) return fail(SealedRunError::KeyAgreementFailed);
  record.nonce_base64 = base64::encode_standard(inputs.body_nonce);
  record.ciphertext_base64 = base64::encode_standard(*sealed);
  return SealedEnvelope{std::move(record), SecretBytes::copy_of(inputs.content_key)};
}

std::expected<SealedEnvelope, SealedRunError> seal_envelope(std::span<const std::uint8_t> plaintext,
                                                            std::span<const Recipient> recipients) {
  auto content_key = generate_seed();
  if (!content_key) return fail(content_key.error());
  std::vector<std::array<std::uint8_t, kNonceSize>> wrap_nonces(recipients.size());
  for (auto& nonce : wrap_nonces) {
    if (!crypto::fill_random(nonce)) return fail(SealedRunError::KeyAgreementFailed);
  }
  auto seed = generate_seed();
  if (!seed) return fail(seed.error());
  auto ephemeral = SealedRunKeyPair::from_seed(seed->span());
  if (!ephemeral) return fail(ephemeral.error());
  SealingInputs inputs;
  inputs.version = kVersion2;
  inputs.ephemeral = &*ephemeral;
  inputs.wrap_nonces = std::move(wrap_nonces);
  inputs.envelope_id = Uuid::generate_v4();
  inputs.content_key = content_key->span();
  if (!crypto::fill_random(inputs.body_nonce)) return fail(SealedRunError::KeyAgreementFailed);
  return seal_envelope_with(plaintext, recipients, inputs);
}

std::expected<SecretBytes, SealedRunError> open_envelope(const SealedRunEnvelope& envelope,
                                                         std::span<const std::uint8_t> content_key) {
  const auto version = known_version(envelope.schema_version);
  if (!version) return fail(SealedRunError::EnvelopeMalformed);
  auto nonce = base64::decode_standard(envelope.nonce_base64);
  if (!nonce || nonce->size() != kNonceSize) return fail(SealedRunError::EnvelopeMalformed);
  auto body = base64::decode_standard(envelope.ciphertext_base64);
  if (!body) return fail(SealedRunError::EnvelopeMalformed);
  const std::string binding = prompt_binding(*version, envelope.envelope_id);
  auto opened = crypto::aes256gcm_open(content_key, *nonce, *body, crypto::bytes_of(binding));
  if (!opened) return fail(SealedRunError::PromptTagInvalid);
  if (*version == kVersion1) return std::move(*opened);
  return unpad_plaintext(opened->span());
}

std::expected<ParsedFrames, SealedRunError> parse_frames(std::string_view text,
                                                         std::uint32_t first_index) {
  ParsedFrames out;
  std::uint32_t expected = first_index;
  bool at_limit = false;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       end = text.find('\n', start)) {
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) return fail(SealedRunError::FramesMalformed);
    auto bytes = base64::decode_standard(line);
    if (!bytes || bytes->size() < kFrameHeaderSize + kTagSize) {
      return fail(SealedRunError::FramesMalformed);
    }
    // The index stops at its largest value; a frame after that one cannot be told apart.
    if (at_limit || read_be32(*bytes) != expected) return fail(SealedRunError::FramesMalformed);
    SealedFrame frame;
    frame.index = expected;
    std::copy_n(bytes->begin() + 4, kNonceSize, frame.nonce.begin());
    frame.ciphertext.assign(bytes->begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize),
                            bytes->end());
    out.frames.push_back(std::move(frame));
    if (expected == std::numeric_limits<std::uint32_t>::max()) {
      at_limit = true;
    } else {
      ++expected;
    }
  }
  out.remainder = std::string(text.substr(start));
  return out;
}

std::expected<SecretBytes, SealedRunError> open_frames(std::string_view version,
                                                       std::span<const std::uint8_t> content_key,
                                                       const Uuid& envelope_id,
                                                       const Uuid& attempt_id,
                                                       std::span<const SealedFrame> frames) {
  return open_frames_with(version, content_key, envelope_id, attempt_id, frames, true);
}

std::expected<SecretBytes, SealedRunError> open_embed_frames(
    std::string_view version, std::span<const std::uint8_t> content_key, const Uuid& envelope_id,
    const Uuid& attempt_id, std::span<const SealedFrame> frames) {
  return open_frames_with(version, content_key, envelope_id, attempt_id, frames, false);
}

std::string plaintext_sha256(std::span<const std::uint8_t> bytes) {
  return "sha256:" + kelvo_support::hex::encode(crypto::sha256(bytes));
}

}  // namespace kelvo_agent_core::sealed_run
