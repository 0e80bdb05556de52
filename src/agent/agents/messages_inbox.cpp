#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agents/messages.hpp"
#include "agent/control/control_answers.hpp"
#include "support/base64.hpp"
#include "support/hex.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace kelvo_agent::messages {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace message = kelvo_agent_core::message;
using kelvo_support::UniqueFd;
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

// Reads at most `limit` bytes, retrying interrupted reads; a negative errno on failure.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const auto got = ::read(fd, bytes.data() + filled, limit - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

struct Examined {
  ValidatedDelivery delivery;
  DeliveryVia via = DeliveryVia::MeshDirect;
};

std::expected<Examined, DeliveryRefusal> examine(const fs::path& path, const Uuid& device) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return system_refusal(errno);
  if (!S_ISREG(status.st_mode) || status.st_size < 1 ||
      static_cast<std::uint64_t>(status.st_size) > kMaxInboxFileBytes) {
    return refuse("the received delivery file is not a bounded regular file");
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return system_refusal(errno);
  const auto bytes = read_at_most(fd.get(), kMaxInboxFileBytes + 1);
  if (!bytes) return system_refusal(bytes.error());
  if (bytes->empty() || bytes->size() > kMaxInboxFileBytes) {
    return refuse("the received delivery file is out of bounds");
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
  std::error_code error;
  fs::create_directories(held, error);
  if (error || ::chmod(held.c_str(), 0700) != 0) return;
  auto name = kelvo_support::text::decode_lossy(path.filename().string());
  if (name.empty()) name = "delivery.json";
  for (std::size_t attempt = 0; attempt < kHeldNameAttempts; ++attempt) {
    const auto id = Uuid::generate_v4();
    const auto directory = held / kelvo_support::hex::encode(id.bytes());
    if (::mkdir(directory.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return;
    }
    if (::chmod(directory.c_str(), 0700) != 0 ||
        ::rename(path.c_str(), (directory / name).c_str()) != 0) {
      ::rmdir(directory.c_str());
    }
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
  std::error_code error;
  fs::directory_iterator entries(inbox, error);
  if (error) return listed;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) break;
    const auto path = it->path();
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
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return std::unexpected(unreadable("not a regular file"));
    return std::unexpected(unreadable(kelvo_support::os_error_text(errno)));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(unreadable(kelvo_support::os_error_text(errno)));
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(unreadable("not a regular file"));
  auto too_large = [](std::uint64_t size) {
    return control::error_response_with_cause(
        "messages_text_too_large", std::to_string(size) + " bytes exceeds the " +
                                       std::to_string(kMaxStagedTextBytes) +
                                       "-byte message bound");
  };
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > kMaxStagedTextBytes) return std::unexpected(too_large(size));
  auto bytes = read_at_most(fd.get(), kMaxStagedTextBytes + 1);
  if (!bytes) return std::unexpected(unreadable(kelvo_support::os_error_text(bytes.error())));
  if (bytes->size() > kMaxStagedTextBytes) return std::unexpected(too_large(bytes->size()));
  if (!kelvo_support::text::valid_utf8(*bytes)) {
    return std::unexpected(control::error_response("messages_text_must_be_utf8"));
  }
  if (kelvo_support::text::trim(*bytes).empty()) {
    return std::unexpected(control::error_response("messages_text_empty"));
  }
  return std::move(*bytes);
}

}  // namespace kelvo_agent::messages
