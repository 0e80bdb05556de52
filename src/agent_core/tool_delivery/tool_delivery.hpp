#pragma once

// The envelope of a sealed tool call or result between two devices; only read and checked here.

#include <string>
#include <string_view>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::tool_delivery {

inline constexpr std::string_view kToolDeliverySchema = "kelvo.tool-delivery/1";

struct ToolDeliveryEnvelope {
  std::string schema_version;
  std::string kind;
  kelvo_support::Uuid call_id;
  kelvo_support::Uuid sender_device_id;
  kelvo_support::Uuid recipient_device_id;
  std::string nonce_base64;
  std::string ciphertext_base64;

  friend bool operator==(const ToolDeliveryEnvelope&, const ToolDeliveryEnvelope&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ToolDeliveryEnvelope;
    return record<R>("ToolDeliveryEnvelope", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version), required("kind", &R::kind),
                     required("callId", &R::call_id),
                     required("senderDeviceId", &R::sender_device_id),
                     required("recipientDeviceId", &R::recipient_device_id),
                     required("nonceBase64", &R::nonce_base64),
                     required("ciphertextBase64", &R::ciphertext_base64));
  }
};

}  // namespace kelvo_agent_core::tool_delivery
