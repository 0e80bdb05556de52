#pragma once

// Sealed runs: a prompt sealed to chosen serving nodes under a fresh content key wrapped for each
// node's X25519 key, and the answer frames sealed under that content key.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto.hpp"
#include "support/json_record.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::sealed_run {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kContentKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxRecipients = 64;
inline constexpr std::size_t kPaddingBlock = 4096;
inline constexpr std::size_t kMaxPaddedPlaintext = 196604;
inline constexpr std::string_view kVersion1 = "kelvo.sealed-run/1";
inline constexpr std::string_view kVersion2 = "kelvo.sealed-run/2";

enum class SealedRunError : std::uint8_t {
  EnvelopeMalformed,
  PromptNotForThisNode,
  PromptTagInvalid,
  FramesMalformed,
  FrameTagInvalid,
  RecipientsExceedBound,
  KeyAgreementFailed,
  PaddingMalformed,
  PaddingExceedsBound,
};

// The snake_case code, which is also the display text.
std::string_view code(SealedRunError error);

// The static tag equal to the text, or nothing.
std::optional<std::string_view> known_version(std::string_view text);

class SealedRunKeyPair {
 public:
  // The seed is the X25519 private key.
  static std::expected<SealedRunKeyPair, SealedRunError> from_seed(
      std::span<const std::uint8_t> seed);

  const std::array<std::uint8_t, kelvo_support::crypto::kX25519KeySize>& public_key() const {
    return key_.public_key();
  }
  // Standard base64 with padding, as the serving-key binding carries it.
  std::string public_key_base64() const;
  const kelvo_support::crypto::X25519PrivateKey& private_key() const { return key_; }

 private:
  explicit SealedRunKeyPair(kelvo_support::crypto::X25519PrivateKey key) : key_(std::move(key)) {}

  kelvo_support::crypto::X25519PrivateKey key_;
};

// 32 bytes from the system random source.
std::expected<kelvo_support::SecretBytes, SealedRunError> generate_seed();

struct SealedRunRecipient {
  kelvo_support::Uuid node_id;
  std::string wrapped_key_base64;

  friend bool operator==(const SealedRunRecipient&, const SealedRunRecipient&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<SealedRunRecipient>(
        "SealedRunRecipient", UnknownKeys::Refuse, required("nodeId", &SealedRunRecipient::node_id),
        required("wrappedKeyBase64", &SealedRunRecipient::wrapped_key_base64));
  }
};

struct SealedRunEnvelope {
  std::string schema_version;
  kelvo_support::Uuid envelope_id;
  std::string ephemeral_public_key_base64;
  std::vector<SealedRunRecipient> recipients;
  std::string nonce_base64;
  std::string ciphertext_base64;

  friend bool operator==(const SealedRunEnvelope&, const SealedRunEnvelope&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using E = SealedRunEnvelope;
    return record<E>("SealedRunEnvelope", UnknownKeys::Refuse,
                     required("schemaVersion", &E::schema_version),
                     required("envelopeId", &E::envelope_id),
                     required("ephemeralPublicKeyBase64", &E::ephemeral_public_key_base64),
                     required("recipients", &E::recipients),
                     required("nonceBase64", &E::nonce_base64),
                     required("ciphertextBase64", &E::ciphertext_base64));
  }
};

// A serving node as sealing is given it: its id and its X25519 public key in standard base64.
struct Recipient {
  kelvo_support::Uuid node_id;
  std::string public_key_base64;
};

struct SealedEnvelope {
  SealedRunEnvelope record;
  kelvo_support::SecretBytes content_key;
};

// Every random input of sealing, so that the core is deterministic.
struct SealingInputs {
  std::string_view version;
  const SealedRunKeyPair* ephemeral = nullptr;
  std::vector<std::array<std::uint8_t, kNonceSize>> wrap_nonces;
  kelvo_support::Uuid envelope_id;
  std::span<const std::uint8_t> content_key;
  std::array<std::uint8_t, kNonceSize> body_nonce{};
};

std::expected<SealedEnvelope, SealedRunError> seal_envelope(std::span<const std::uint8_t> plaintext,
                                                            std::span<const Recipient> recipients);
std::expected<SealedEnvelope, SealedRunError> seal_envelope_with(
    std::span<const std::uint8_t> plaintext, std::span<const Recipient> recipients,
    const SealingInputs& inputs);

// The body plaintext, unpadded for version 2.
std::expected<kelvo_support::SecretBytes, SealedRunError> open_envelope(
    const SealedRunEnvelope& envelope, std::span<const std::uint8_t> content_key);

std::expected<std::vector<std::uint8_t>, SealedRunError> pad_plaintext(
    std::span<const std::uint8_t> plaintext);
std::expected<kelvo_support::SecretBytes, SealedRunError> unpad_plaintext(
    std::span<const std::uint8_t> padded);

struct SealedFrame {
  std::uint32_t index = 0;
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::vector<std::uint8_t> ciphertext;  // with its 16-byte tag

  friend bool operator==(const SealedFrame&, const SealedFrame&) = default;
};

struct ParsedFrames {
  std::vector<SealedFrame> frames;
  std::string remainder;
};

// Complete lines must be contiguous frames from `first_index`; the text after the last line feed
// is handed back as the remainder.
std::expected<ParsedFrames, SealedRunError> parse_frames(std::string_view text,
                                                         std::uint32_t first_index);

// The concatenated plaintexts; chat frames of version 2 are unpadded one by one.
std::expected<kelvo_support::SecretBytes, SealedRunError> open_frames(
    std::string_view version, std::span<const std::uint8_t> content_key,
    const kelvo_support::Uuid& envelope_id, const kelvo_support::Uuid& attempt_id,
    std::span<const SealedFrame> frames);
std::expected<kelvo_support::SecretBytes, SealedRunError> open_embed_frames(
    std::string_view version, std::span<const std::uint8_t> content_key,
    const kelvo_support::Uuid& envelope_id, const kelvo_support::Uuid& attempt_id,
    std::span<const SealedFrame> frames);

// "sha256:" and 64 lowercase hex digits.
std::string plaintext_sha256(std::span<const std::uint8_t> bytes);

}  // namespace kelvo_agent_core::sealed_run
