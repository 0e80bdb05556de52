#include "agent_core/message/message.hpp"

#include <algorithm>
#include <array>

#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace kelvo_agent_core::message {
namespace {

using seal::SealError;
using seal::SealErrorKind;

constexpr std::array<std::string_view, 3> kBodySchemas = {
    "kelvo.message-body/1", "kelvo.message-body/2", "kelvo.message-body/3"};

std::unexpected<SealError> fail(SealErrorKind kind, std::string_view detail = {}) {
  return std::unexpected(SealError{kind, detail});
}

bool handle_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool message_handle_valid(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text.front() == '-' || text.front() == '_') return false;
  return std::ranges::all_of(text, handle_byte);
}

std::string message_aad(const kelvo_support::Uuid& sender_device_id, std::uint64_t sequence) {
  return std::string(kEnvelopeSchema) + ":" + sender_device_id.to_string() + ":" +
         std::to_string(sequence);
}

std::expected<void, SealError> check_body(const MessageBody& body) {
  if (std::ranges::find(kBodySchemas, body.schema_version) == kBodySchemas.end()) {
    return fail(SealErrorKind::Version);
  }
  if (body.schema_version == kBodySchemas[0] && (body.sender_handle || body.recipient_handle)) {
    return fail(SealErrorKind::Version);
  }
  for (const auto* handle : {&body.sender_handle, &body.recipient_handle}) {
    if (*handle && !message_handle_valid(**handle)) {
      return fail(SealErrorKind::Bound,
                  "a handle is 1 through 64 characters of lowercase letters, digits, - and _");
    }
  }
  if (body.text.size() > kMaxTextBytes) {
    return fail(SealErrorKind::Bound, "the message text exceeds 8 KiB");
  }
  if (body.text.empty() && body.attachments.empty()) {
    return fail(SealErrorKind::Bound, "a message carries text or an attachment");
  }
  if (body.attachments.size() > kMaxAttachments) {
    return fail(SealErrorKind::Bound, "a message carries at most eight attachments");
  }
  return {};
}

std::expected<MessageBody, SealError> open_message(std::span<const std::uint8_t> thread_key,
                                                    const MessageEnvelope& envelope) {
  if (envelope.schema_version != kEnvelopeSchema) return fail(SealErrorKind::Version);
  const auto nonce = kelvo_support::base64::decode_standard(envelope.nonce_base64);
  if (!nonce || nonce->size() != seal::kNonceSize) return fail(SealErrorKind::Decode, "nonce");
  const auto ciphertext = kelvo_support::base64::decode_standard(envelope.ciphertext_base64);
  if (!ciphertext) return fail(SealErrorKind::Decode, "ciphertext");
  if (ciphertext->size() > kMaxCiphertextBytes) {
    return fail(SealErrorKind::Bound, "the sealed message exceeds 32 KiB");
  }
  const auto key = seal::SealKey::from_bytes(thread_key);
  if (!key) return fail(SealErrorKind::Cipher);
  const auto aad = message_aad(envelope.sender_device_id, envelope.sequence);
  const auto plaintext =
      seal::open_bytes(*key, kelvo_support::crypto::bytes_of(aad), *nonce, *ciphertext);
  if (!plaintext) return std::unexpected(plaintext.error());
  const auto bytes = plaintext->span();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto body = kelvo_support::json::read<MessageBody>(text);
  if (!body) return fail(SealErrorKind::Decode, "message body");
  if (auto checked = check_body(*body); !checked) return std::unexpected(checked.error());
  if (body->sender_device_id != envelope.sender_device_id ||
      body->sequence != envelope.sequence) {
    return fail(SealErrorKind::Decode, "the envelope does not match its message");
  }
  return std::move(*body);
}

}  // namespace kelvo_agent_core::message
