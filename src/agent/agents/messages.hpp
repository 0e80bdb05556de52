#pragma once

// Message threads on disk, the inbox of received deliveries, staged text of a send, and the
// "messages-" control verbs. Nothing here writes a thread record or removes a valid delivery.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_core/message/message.hpp"
#include "agent_core/protocol/raw_json.hpp"
#include "agent_core/tool_delivery/tool_delivery.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::control {
class ControlState;
}

namespace kelvo_agent::control {
struct VerbRow;
}  // namespace kelvo_agent::control

namespace kelvo_agent::messages {

using kelvo_agent_core::message::MessageDelivery;
using kelvo_agent_core::message::MessageEnvelope;
using kelvo_agent_core::tool_delivery::ToolDeliveryEnvelope;

inline constexpr std::size_t kMaxThreadLines = 10000;
inline constexpr std::size_t kMaxInboxFileBytes = 49152;
// A thread's record line is far shorter: a sealed message's ciphertext is at most 32 KiB, about
// 43 KiB once in base64. A longer line is not held; it counts as an unreadable line.
inline constexpr std::size_t kMaxThreadLineBytes = 64 * 1024;
// The prefix of a thread file read at most: its first 10,000 lines of that length.
inline constexpr std::size_t kMaxThreadReadBytes = kMaxThreadLines * (kMaxThreadLineBytes + 2);
inline constexpr std::size_t kMaxPayloadBytes = 32768;
inline constexpr std::size_t kMaxStagedTextBytes = 8192;

struct MessageRecord {
  std::string schema_version;
  kelvo_support::Uuid thread_id;
  kelvo_support::Uuid sender_device_id;
  kelvo_support::Uuid recipient_device_id;
  std::uint64_t sequence = 0;
  std::string direction;
  std::string recorded_at;
  std::optional<std::string> delivered_via;
  std::optional<std::string> sender_handle;
  std::optional<std::string> recipient_handle;
  MessageEnvelope envelope;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MessageRecord;
    constexpr auto omit = WhenNone::Omit;
    return record<R>(
        "MessageRecord", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
        required("threadId", &R::thread_id), required("senderDeviceId", &R::sender_device_id),
        required("recipientDeviceId", &R::recipient_device_id), required("sequence", &R::sequence),
        required("direction", &R::direction), required("recordedAt", &R::recorded_at),
        optional("deliveredVia", &R::delivered_via, omit),
        optional("senderHandle", &R::sender_handle, omit),
        optional("recipientHandle", &R::recipient_handle, omit),
        required("envelope", &R::envelope));
  }
};

enum class DeliveryVia : std::uint8_t { MeshDirect, HubCourier };
constexpr auto json_words(DeliveryVia) {
  return std::array{kelvo_support::json::Word<DeliveryVia>{"mesh-direct", DeliveryVia::MeshDirect},
                    kelvo_support::json::Word<DeliveryVia>{"hub-courier", DeliveryVia::HubCourier}};
}

struct ReceivedDelivery {
  std::string schema_version;
  kelvo_support::Uuid sender_device_id;
  kelvo_support::Uuid recipient_device_id;
  DeliveryVia via = DeliveryVia::MeshDirect;
  std::string payload_base64;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ReceivedDelivery;
    return record<R>("ReceivedDelivery", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     required("senderDeviceId", &R::sender_device_id),
                     required("recipientDeviceId", &R::recipient_device_id),
                     required("via", &R::via), required("payloadBase64", &R::payload_base64));
  }
};

using ValidatedDelivery = std::variant<MessageDelivery, ToolDeliveryEnvelope>;

struct StagedDelivery {
  std::filesystem::path path;
  MessageDelivery delivery;
  DeliveryVia via = DeliveryVia::MeshDirect;
};

// The "messages" body of a control request; no reachable verb reads more than "threadId".
struct MessagesBody {
  std::optional<kelvo_support::Uuid> thread_id;
  std::optional<std::string> text_path;
  std::optional<kelvo_support::Uuid> recipient_device_id;
  std::optional<std::vector<kelvo_support::Uuid>> attachments;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> sender_handle;
  std::optional<std::string> recipient_handle;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = MessagesBody;
    constexpr auto omit = WhenNone::Omit;
    return record<R>("MessagesBody", UnknownKeys::Refuse, optional("threadId", &R::thread_id, omit),
                     optional("textPath", &R::text_path, omit),
                     optional("recipientDeviceId", &R::recipient_device_id, omit),
                     optional("attachments", &R::attachments, omit),
                     optional("limit", &R::limit, omit),
                     optional("senderHandle", &R::sender_handle, omit),
                     optional("recipientHandle", &R::recipient_handle, omit));
  }
};

// UTC RFC 3339 with "Z" and a fraction only when not zero.
std::string now_rfc3339();

// Readable records of messages/<thread>.jsonl in file order; empty when there is no file.
std::vector<MessageRecord> read_records(const std::filesystem::path& state_dir,
                                        const kelvo_support::Uuid& thread_id);
// The sequence of the thread's last readable record; none when it has none.
std::optional<std::uint64_t> last_sequence(const std::filesystem::path& state_dir,
                                           const kelvo_support::Uuid& thread_id);
// Thread summaries, latest activity first.
boost::json::array list_threads(const std::filesystem::path& state_dir);

// Valid message deliveries in the inbox, in directory order; every failing ".json" file is moved
// to a fresh subdirectory of messages/inbox/held.
std::vector<StagedDelivery> staged_deliveries(const std::filesystem::path& state_dir,
                                              const kelvo_support::Uuid& device_id);

// An invalid-data error carries one of the fixed sentences.
struct DeliveryRefusal {
  std::string sentence;
  std::error_code code;  // set for system errors; the sentence is then their text
};
std::expected<ValidatedDelivery, DeliveryRefusal> validate_delivery_payload(
    const kelvo_support::Uuid& sender, const kelvo_support::Uuid& recipient,
    std::span<const std::uint8_t> payload);

// The text of a file a local client staged for a send, or the refusal answer to send back.
std::expected<std::string, boost::json::object> read_staged_text(std::string_view path);

// What the control state shows of records it can open: the last `limit`, each opened with the
// thread key or marked unopenable with the opener's sentence.
boost::json::array render_records(std::span<const MessageRecord> records,
                                  std::span<const std::uint8_t> thread_key, std::uint64_t read_mark,
                                  std::size_t limit);

bool read_body(const std::optional<kelvo_agent_core::protocol::RawJson>& raw,
               std::optional<MessagesBody>& out);

boost::json::object respond(std::string_view verb, const std::optional<MessagesBody>& body,
                            control::ControlState& state);

// The control verbs this family answers, registered with the control router.
std::vector<control::VerbRow> verb_rows();

}  // namespace kelvo_agent::messages
