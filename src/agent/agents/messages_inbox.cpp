#include <cerrno>

#include "agent/agents/messages.hpp"
#include "agent/control/control_answers.hpp"
#include "support/base64.hpp"
#include "support/file_access.hpp"
#include "support/hex.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace kelvo_agent::messages {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace message = kelvo_agent_core::message;
namespace file_access = kelvo_support::file_access;
using kelvo_support::Uuid;

constexpr std::size_t kHeldNameAttempts = 16;

std::unexpected<DeliveryRefusal> refuse(std::string_view sentence) {
  return std::unexpected(DeliveryRefusal{std::string(sentence), {}});
}

std::unexpected<DeliveryRefusal> system_refusal(int error_number) {
  return std::unexpected(DeliveryRefusal{kelvo_support::os_error_text(error_number),
                                         std::error_code(error_number, std::generic_category())});
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Examined {
  ValidatedDelivery delivery;
  DeliveryVia via = DeliveryVia::MeshDirect;
};

std::expected<Examined, DeliveryRefusal> examine(const fs::path& path, const Uuid& device) {
  // Whatever a transport left there is checked on the descriptor: a link, a FIFO or an oversized
  // file is refused without a wait and without reading past the bound.
  // A file within the bound when opened that reads outside it has changed meanwhile.
  file_access::Status opened;
  const auto bytes = file_access::read_file(path, {.max_bytes = kMaxInboxFileBytes}, &opened);
  const bool bounded_when_opened = opened.kind == file_access::Kind::Regular && opened.size >= 1 &&
                                   opened.size <= kMaxInboxFileBytes;
  if (!bytes) {
    if (bytes.error().kind == file_access::FileError::TooLarge && bounded_when_opened) {
      return refuse("the received delivery file is out of bounds");
    }
    if (file_access::refused(bytes.error())) {
      return refuse("the received delivery file is not a bounded regular file");
    }
    return system_refusal(bytes.error().sys_errno != 0 ? bytes.error().sys_errno : EIO);
  }
  if (bytes->empty()) {
    return refuse(bounded_when_opened ? "the received delivery file is out of bounds"
                                      : "the received delivery file is not a bounded regular file");
  }
  const auto wrapper = kelvo_support::json::read<ReceivedDelivery>(*bytes);
  if (!wrapper) return refuse("the received delivery wrapper is invalid");
  if (wrapper->schema_version != "kelvo.received-delivery/1") {
    return refuse("the received delivery wrapper version is unsupported");
  }
  if (wrapper->recipient_device_id != device) {
    return refuse("the received delivery is not for this device");
  }
  const auto payload = kelvo_support::base64::decode_standard(wrapper->payload_base64);
  if (!payload) return refuse("the received delivery payload is not base64");
  if (kelvo_support::base64::encode_standard(*payload) != wrapper->payload_base64) {
    return refuse("the received delivery payload is not canonical base64");
  }
  auto validated = validate_delivery_payload(wrapper->sender_device_id, device, *payload);
  if (!validated) return std::unexpected(std::move(validated.error()));
  return Examined{std::move(*validated), wrapper->via};
}

// Moves a failing file into a fresh held subdirectory. The rename is the one step that moves
// it, so a file is always either in the inbox or held, never both and never lost.
void hold(const fs::path& path, const fs::path& inbox) {
  const auto held = inbox / "held";
  if (!file_access::make_directory(held, {.mode = 0700})) return;
  auto name = kelvo_support::text::decode_lossy(path.filename().string());
  if (name.empty()) name = "delivery.json";
  for (std::size_t attempt = 0; attempt < kHeldNameAttempts; ++attempt) {
    const auto id = Uuid::generate_v4();
    const auto directory = held / kelvo_support::hex::encode(id.bytes());
    auto made =
        file_access::make_directory(directory, {.mode = 0700, .parents = false, .fresh = true});
    if (!made) {
      if (made.error().sys_errno == EEXIST) continue;
      return;
    }
    if (!file_access::move(path, directory / name)) (void)file_access::remove_directory(directory);
    return;
  }
}

bj::object unreadable(std::string_view cause) {
  return control::error_response_with_cause("messages_text_unreadable", cause);
}

}  // namespace

std::expected<ValidatedDelivery, DeliveryRefusal> validate_delivery_payload(
    const Uuid& sender, const Uuid& recipient, std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxPayloadBytes) {
    return refuse("a delivery payload is 1 through 32768 bytes");
  }
  const auto text = text_of(payload);
  if (auto delivery = kelvo_support::json::read<MessageDelivery>(text)) {
    if (delivery->schema_version != message::kDeliverySchema ||
        delivery->thread_key.schema_version != message::kThreadKeySchema ||
        delivery->message.schema_version != message::kEnvelopeSchema) {
      return refuse("the message delivery version is unsupported");
    }
    if (delivery->message.sender_device_id != sender) {
      return refuse("the message sender does not match its authenticated transport sender");
    }
    return std::move(*delivery);
  }
  if (auto tool = kelvo_support::json::read<ToolDeliveryEnvelope>(text)) {
    if (tool->schema_version != kelvo_agent_core::tool_delivery::kToolDeliverySchema) {
      return refuse("the tool delivery version is unsupported");
    }
    if (tool->sender_device_id != sender) {
      return refuse("the tool sender does not match its authenticated transport sender");
    }
    if (tool->recipient_device_id != recipient) {
      return refuse("the tool recipient does not match the local transport recipient");
    }
    return std::move(*tool);
  }
  return refuse("the payload is neither a supported message delivery nor a supported tool delivery");
}

std::vector<StagedDelivery> staged_deliveries(const fs::path& state_dir, const Uuid& device_id) {
  std::vector<StagedDelivery> listed;
  const auto inbox = state_dir / "messages" / "inbox";
  const auto entries = file_access::list_directory(inbox);
  if (!entries) return listed;
  for (const auto& entry : *entries) {
    const auto path = inbox / entry.name;
    const auto extension = path.extension().string();
    if (extension != ".json" || !kelvo_support::text::valid_utf8(extension)) continue;
    auto examined = examine(path, device_id);
    if (!examined) {
      hold(path, inbox);
      continue;
    }
    // A valid tool delivery stays where it is, unlisted, for whatever consumes it.
    if (auto* delivery = std::get_if<MessageDelivery>(&examined->delivery)) {
      listed.push_back(StagedDelivery{path, std::move(*delivery), examined->via});
    }
  }
  return listed;
}

std::expected<std::string, bj::object> read_staged_text(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(control::error_response("messages_path_must_be_absolute"));
  }
  // One descriptor for the checks and the read: no swap between them, no hang on a FIFO.
  const fs::path file(path);
  auto bytes = file_access::read_file(file, {.max_bytes = kMaxStagedTextBytes});
  if (!bytes) {
    const auto& failure = bytes.error();
    if (failure.kind == file_access::FileError::TooLarge) {
      // The cause names the size; one that grew past the bound while read shows one beyond it.
      const auto seen = file_access::status(file);
      const std::uint64_t size =
          seen && seen->size > kMaxStagedTextBytes ? seen->size : kMaxStagedTextBytes + 1;
      return std::unexpected(control::error_response_with_cause(
          "messages_text_too_large", std::to_string(size) + " bytes exceeds the " +
                                         std::to_string(kMaxStagedTextBytes) +
                                         "-byte message bound"));
    }
    if (failure.kind == file_access::FileError::SymbolicLink ||
        failure.kind == file_access::FileError::NotRegularFile) {
      return std::unexpected(unreadable("not a regular file"));
    }
    return std::unexpected(
        unreadable(kelvo_support::os_error_text(failure.sys_errno != 0 ? failure.sys_errno : EIO)));
  }
  if (!kelvo_support::text::valid_utf8(*bytes)) {
    return std::unexpected(control::error_response("messages_text_must_be_utf8"));
  }
  if (kelvo_support::text::trim(*bytes).empty()) {
    return std::unexpected(control::error_response("messages_text_empty"));
  }
  return std::move(*bytes);
}

}  // namespace kelvo_agent::messages
