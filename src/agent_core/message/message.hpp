#pragma once

// Sealed message records and the opening of a message envelope under its thread key. Only the
// reading side lives here: the daemon never seals a message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/protocol/raw_json.hpp"
#include "agent_core/seal/seal.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::message {

inline constexpr std::string_view kDeliverySchema = "kelvo.message-delivery/1";
inline constexpr std::string_view kThreadKeySchema = "kelvo.thread-key-envelope/1";
inline constexpr std::string_view kEnvelopeSchema = "kelvo.message-envelope/1";
inline constexpr std::size_t kMaxCiphertextBytes = 32768;
inline constexpr std::size_t kMaxTextBytes = 8192;
inline constexpr std::size_t kMaxAttachments = 8;

struct ThreadKeyEnvelope {
  std::string schema_version;
  std::string nonce_base64;
  std::string ciphertext_base64;

  friend bool operator==(const ThreadKeyEnvelope&, const ThreadKeyEnvelope&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ThreadKeyEnvelope;
    return record<R>("ThreadKeyEnvelope", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("nonceBase64", &R::nonce_base64),
                     required("ciphertextBase64", &R::ciphertext_base64));
  }
};

struct MessageEnvelope {
  std::string schema_version;
  kelvo_support::Uuid sender_device_id;
  std::uint64_t sequence = 0;
  std::string nonce_base64;
  std::string ciphertext_base64;

  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MessageEnvelope;
    return record<R>("MessageEnvelope", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("senderDeviceId", &R::sender_device_id),
                     required("sequence", &R::sequence), required("nonceBase64", &R::nonce_base64),
                     required("ciphertextBase64", &R::ciphertext_base64));
  }
};

struct MessageDelivery {
  std::string schema_version;
  ThreadKeyEnvelope thread_key;
  MessageEnvelope message;

  friend bool operator==(const MessageDelivery&, const MessageDelivery&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MessageDelivery;
    return record<R>("MessageDelivery", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("threadKey", &R::thread_key), required("message", &R::message));
  }
};

struct MessageBody {
  std::string schema_version;
  kelvo_support::Uuid thread_id;
  kelvo_support::Uuid sender_device_id;
  std::uint64_t sequence = 0;
  std::string sent_at;
  std::string text;
  std::vector<kelvo_support::Uuid> attachments;
  std::optional<protocol::RawJson> routing;
  std::optional<std::string> sender_handle;
  std::optional<std::string> recipient_handle;
  std::optional<kelvo_support::Uuid> recipient_bot_id;

  friend bool operator==(const MessageBody&, const MessageBody&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MessageBody;
    constexpr auto omit = WhenNone::Omit;
    return record<R>(
        "MessageBody", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("threadId", &R::thread_id), required("senderDeviceId", &R::sender_device_id),
        required("sequence", &R::sequence), required("sentAt", &R::sent_at),
        required("text", &R::text), defaulted("attachments", &R::attachments),
        optional("routing", &R::routing, omit), optional("senderHandle", &R::sender_handle, omit),
        optional("recipientHandle", &R::recipient_handle, omit),
        optional("recipientBotId", &R::recipient_bot_id, omit));
  }
};

// 1 to 64 bytes of a-z, 0-9, "-" and "_", beginning with a letter or digit.
bool message_handle_valid(std::string_view text);

// "kelvo.message-envelope/1:<sender, hyphenated>:<sequence>".
std::string message_aad(const kelvo_support::Uuid& sender_device_id, std::uint64_t sequence);

std::expected<void, seal::SealError> check_body(const MessageBody& body);

// The thread key is borrowed; the body comes back only once every check passed.
std::expected<MessageBody, seal::SealError> open_message(std::span<const std::uint8_t> thread_key,
                                                          const MessageEnvelope& envelope);

}  // namespace kelvo_agent_core::message
