#include "agent/linux_state/linux_secret_service.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/linux_state/linux_state_custody.hpp"
#include "agent/linux_state/linux_state_directory.hpp"
#include "support/file_access.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::linux_secret_service {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::size_t kMaxSecret = linux_state::kMaxCustodyFile;
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr std::string_view kGenericSchema = "org.freedesktop.Secret.Generic";

struct BusFree {
  void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
};
struct MessageFree {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusFree>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageFree>;

// sd_bus_error is freed on every path.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

using Fail = std::unexpected<CustodyError>;

// The operation's deadline; a call cut short by it marks the whole operation as timed out.
struct Deadline {
  Clock::time_point at;
  bool passed = false;

  std::optional<std::uint64_t> remaining_usec() {
    const auto now = Clock::now();
    if (now >= at) {
      passed = true;
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(at - now).count());
  }
};

// A service that keeps no content types (gnome-keyring among them) answers "text/plain" for
// every secret; the bytes are checked as an envelope by the caller either way.
bool accepted_content_type(std::string_view type) {
  return type == kContentType || type == "text/plain";
}

bool valid_unique_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 255 || name[0] != ':') return false;
  return std::ranges::all_of(name.substr(1), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// One connection and Secret Service session, serving one operation.
class Session {
 public:
  static std::expected<Session, CustodyError> connect(const BusSettings& settings,
                                                      Deadline& deadline);

  using Append = std::function<int(sd_bus_message*)>;
  std::expected<MessagePtr, CustodyError> call(const std::string& path, const char* interface,
                                               const char* member, const Append& append,
                                               bool mutating);
  std::expected<void, CustodyError> ensure_unlocked(const std::string& object_path,
                                                    const char* interface);
  std::expected<std::optional<std::string>, CustodyError> find(const std::string& reference);
  std::expected<SecretBytes, CustodyError> read_item(const std::string& item_path);

  const std::string& collection_path() const { return collection_path_; }
  const ItemName& item() const { return item_; }
  const std::string& session_path() const { return session_path_; }
  sd_bus* bus() const { return bus_.get(); }

 private:
  Session(BusPtr bus, std::string owner, Deadline& deadline)
      : bus_(std::move(bus)), service_owner_(std::move(owner)), deadline_(&deadline) {}

  std::expected<MessagePtr, CustodyError> send(MessagePtr call, CustodyError on_failure);

  BusPtr bus_;
  std::string service_owner_;
  std::string collection_path_;
  std::string session_path_;
  Deadline* deadline_;
  ItemName item_;
};

std::expected<void, CustodyError> check_socket(const fs::path& directory, const fs::path& socket) {
  namespace file_access = kelvo_support::file_access;
  const auto euid = ::geteuid();
  const auto dir_status = file_access::status(directory);
  const auto socket_status = file_access::status(socket);
  if (!dir_status || !socket_status) return Fail(CustodyError::Unavailable);
  if (dir_status->kind != file_access::Kind::Directory || (dir_status->mode & 0077) != 0 ||
      dir_status->owner != euid) {
    return Fail(CustodyError::Unavailable);
  }
  const auto canonical = file_access::resolve(directory);
  if (!canonical || !linux_state::same_components(*canonical, directory)) {
    return Fail(CustodyError::Unavailable);
  }
  if (socket_status->kind != file_access::Kind::Socket || socket_status->owner != euid) {
    return Fail(CustodyError::Unavailable);
  }
  return {};
}

std::expected<linux_state::FileDescriptor, CustodyError> connect_socket(const fs::path& socket,
                                                                        Deadline& deadline) {
  linux_state::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(CustodyError::Unavailable);
  // A listener with a full backlog would hold a blocking connect without end; the send timeout
  // bounds that wait for local sockets.
  const auto remaining = deadline.remaining_usec();
  if (!remaining) return Fail(CustodyError::Unavailable);
  timeval wait{.tv_sec = static_cast<time_t>(*remaining / 1000000),
               .tv_usec = static_cast<suseconds_t>(*remaining % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
    return Fail(CustodyError::Unavailable);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& native = socket.native();
  if (native.size() >= sizeof(address.sun_path)) return Fail(CustodyError::Unavailable);
  std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EAGAIN || errno == ETIMEDOUT) deadline.passed = true;
    return Fail(CustodyError::Unavailable);
  }
  const timeval unbounded{};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &unbounded, sizeof unbounded) != 0) {
    return Fail(CustodyError::Unavailable);
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    return Fail(CustodyError::Unavailable);
  }
  return fd;
}

// Sign-in and Hello, driven here against the operation's deadline: left to the first call, the
// library would wait for them on its own much longer limit.
std::expected<void, CustodyError> wait_until_ready(sd_bus* bus, Deadline& deadline) {
  for (;;) {
    const int ready = sd_bus_is_ready(bus);
    if (ready > 0) return {};
    if (ready < 0) return Fail(CustodyError::Unavailable);
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return Fail(CustodyError::Unavailable);
    if (processed > 0) continue;
    const auto remaining = deadline.remaining_usec();
    if (!remaining) return Fail(CustodyError::Unavailable);
    const int waited = sd_bus_wait(bus, *remaining);
    if (waited < 0 && waited != -EINTR) return Fail(CustodyError::Unavailable);
  }
}

// A call to the bus driver; any failure makes custody unavailable.
std::expected<MessagePtr, CustodyError> driver_call(sd_bus* bus, Deadline& deadline,
                                                    const char* member, const char* argument) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kBusName, kBusPath, kBusName, member) < 0) {
    return Fail(CustodyError::Unavailable);
  }
  MessagePtr message(raw);
  if (sd_bus_message_append(message.get(), "s", argument) < 0) {
    return Fail(CustodyError::Unavailable);
  }
  const auto remaining = deadline.remaining_usec();
  if (!remaining) return Fail(CustodyError::Unavailable);
  BusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus, message.get(), *remaining, &error.error, &reply) < 0) {
    if (deadline.remaining_usec() == std::nullopt) deadline.passed = true;
    return Fail(CustodyError::Unavailable);
  }
  return MessagePtr(reply);
}

// The one bus the Secret Service is looked for on: the user's own, and only when the session
// names it.
fs::path bus_socket(const BusSettings& settings) {
  return settings.runtime_root / std::to_string(::geteuid()) / "bus";
}
std::string bus_address(const BusSettings& settings) {
  return "unix:path=" + bus_socket(settings).native();
}

std::expected<Session, CustodyError> Session::connect(const BusSettings& settings,
                                                      Deadline& deadline) {
  const auto euid = ::geteuid();
  const auto address = settings.environment("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !linux_state::valid_utf8(*address)) return Fail(CustodyError::Unavailable);
  const fs::path socket = bus_socket(settings);
  const fs::path directory = socket.parent_path();
  if (*address != bus_address(settings)) return Fail(CustodyError::Unavailable);
  if (auto checked = check_socket(directory, socket); !checked) return Fail(checked.error());
  auto fd = connect_socket(socket, deadline);
  if (!fd) return Fail(fd.error());

  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return Fail(CustodyError::Unavailable);
  BusPtr bus(raw);
  const auto call_limit = static_cast<std::uint64_t>(settings.limit.count()) * 1000;
  if (sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      sd_bus_set_method_call_timeout(bus.get(), call_limit) < 0 ||
      sd_bus_set_fd(bus.get(), fd->get(), fd->get()) < 0) {
    return Fail(CustodyError::Unavailable);
  }
  // The connection owns the descriptor from here and closes it.
  (void)fd->release();
  if (sd_bus_start(bus.get()) < 0) return Fail(CustodyError::Unavailable);
  if (auto ready = wait_until_ready(bus.get(), deadline); !ready) return Fail(ready.error());

  auto owner_reply = driver_call(bus.get(), deadline, "GetNameOwner", kServiceName);
  if (!owner_reply) return Fail(owner_reply.error());
  const char* owner = nullptr;
  if (sd_bus_message_read(owner_reply->get(), "s", &owner) < 0 || owner == nullptr) {
    return Fail(CustodyError::Unavailable);
  }
  std::string service_owner(owner);
  auto uid_reply = driver_call(bus.get(), deadline, "GetConnectionUnixUser", owner);
  if (!uid_reply) return Fail(uid_reply.error());
  std::uint32_t uid = 0;
  if (sd_bus_message_read(uid_reply->get(), "u", &uid) < 0 || uid != euid) {
    return Fail(CustodyError::Unavailable);
  }
  if (!valid_unique_name(service_owner)) return Fail(CustodyError::Invalid);

  Session session(std::move(bus), std::move(service_owner), deadline);
  session.item_ = settings.item;
  auto alias = session.call(
      kServicePath, kServiceInterface, "ReadAlias",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "default"); }, false);
  if (!alias) return Fail(alias.error());
  const char* collection = nullptr;
  if (!sd_bus_message_has_signature(alias->get(), "o") ||
      sd_bus_message_read(alias->get(), "o", &collection) < 0) {
    return Fail(CustodyError::Invalid);
  }
  if (std::string_view(collection) == "/") return Fail(CustodyError::Unavailable);
  session.collection_path_ = collection;

  auto opened = session.call(
      kServicePath, kServiceInterface, "OpenSession",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "sv", "plain", "s", ""); }, false);
  if (!opened) return Fail(opened.error());
  sd_bus_message* reply = opened->get();
  const char* contents = nullptr;
  char type = 0;
  if (!sd_bus_message_has_signature(reply, "vo") ||
      sd_bus_message_peek_type(reply, &type, &contents) < 0 || type != 'v' || contents == nullptr) {
    return Fail(CustodyError::Invalid);
  }
  if (std::string_view(contents) != "s") return Fail(CustodyError::Invalid);
  const char* output = nullptr;
  const char* session_path = nullptr;
  if (sd_bus_message_read(reply, "v", "s", &output) < 0 ||
      sd_bus_message_read(reply, "o", &session_path) < 0) {
    return Fail(CustodyError::Invalid);
  }
  if (std::string_view(output) != "" || std::string_view(session_path) == "/") {
    return Fail(CustodyError::Invalid);
  }
  session.session_path_ = session_path;

  if (auto unlocked = session.ensure_unlocked(session.collection_path_, kCollectionInterface);
      !unlocked) {
    return Fail(unlocked.error());
  }
  return session;
}

std::expected<MessagePtr, CustodyError> Session::send(MessagePtr call, CustodyError on_failure) {
  const auto remaining = deadline_->remaining_usec();
  if (!remaining) return Fail(on_failure);
  BusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus_.get(), call.get(), *remaining, &error.error, &reply) < 0) {
    (void)deadline_->remaining_usec();
    return Fail(on_failure);
  }
  return MessagePtr(reply);
}

std::expected<MessagePtr, CustodyError> Session::call(const std::string& path,
                                                      const char* interface, const char* member,
                                                      const Append& append, bool mutating) {
  const auto transport_failure =
      mutating ? CustodyError::OutcomeUnknown : CustodyError::Unavailable;
  const auto sender_failure = mutating ? CustodyError::OutcomeUnknown : CustodyError::Invalid;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, service_owner_.c_str(), path.c_str(),
                                     interface, member) < 0) {
    return Fail(CustodyError::Invalid);
  }
  MessagePtr message(raw);
  if (append && append(message.get()) < 0) return Fail(CustodyError::Invalid);
  auto reply = send(std::move(message), transport_failure);
  if (!reply) return reply;
  const char* sender = sd_bus_message_get_sender(reply->get());
  if (sender == nullptr || service_owner_ != sender) return Fail(sender_failure);
  return reply;
}

std::expected<void, CustodyError> Session::ensure_unlocked(const std::string& object_path,
                                                           const char* interface) {
  auto reply = call(
      object_path, kPropertiesInterface, "Get",
      [interface](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", interface, "Locked");
      },
      false);
  if (!reply) return Fail(reply.error());
  char type = 0;
  const char* contents = nullptr;
  if (!sd_bus_message_has_signature(reply->get(), "v") ||
      sd_bus_message_peek_type(reply->get(), &type, &contents) < 0 || contents == nullptr ||
      std::string_view(contents) != "b") {
    return Fail(CustodyError::Invalid);
  }
  int locked = 0;
  if (sd_bus_message_read(reply->get(), "v", "b", &locked) < 0) return Fail(CustodyError::Invalid);
  if (locked != 0) return Fail(CustodyError::Locked);
  return {};
}

int append_attributes(sd_bus_message* m, const std::map<std::string, std::string>& attrs) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (const auto& [key, value] : attrs) {
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", key.c_str(), value.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

std::expected<std::vector<std::string>, CustodyError> read_paths(sd_bus_message* m) {
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "o") < 0) return Fail(CustodyError::Invalid);
  while (true) {
    const char* path = nullptr;
    const int r = sd_bus_message_read(m, "o", &path);
    if (r < 0) return Fail(CustodyError::Invalid);
    if (r == 0) break;
    out.emplace_back(path);
  }
  if (sd_bus_message_exit_container(m) < 0) return Fail(CustodyError::Invalid);
  return out;
}

std::expected<std::optional<std::string>, CustodyError> Session::find(
    const std::string& reference) {
  const auto expected = attributes(reference, item_.item_namespace);
  auto reply = call(
      kServicePath, kServiceInterface, "SearchItems",
      [&expected](sd_bus_message* m) { return append_attributes(m, expected); }, false);
  if (!reply) return Fail(reply.error());
  if (!sd_bus_message_has_signature(reply->get(), "aoao")) return Fail(CustodyError::Invalid);
  auto unlocked = read_paths(reply->get());
  if (!unlocked) return Fail(unlocked.error());
  auto locked = read_paths(reply->get());
  if (!locked) return Fail(locked.error());
  if (unlocked->size() + locked->size() > 1) return Fail(CustodyError::Ambiguous);
  if (locked->size() == 1) return Fail(CustodyError::Locked);
  if (unlocked->empty()) return std::optional<std::string>{};
  const std::string candidate = unlocked->front();
  if (!candidate.starts_with(collection_path_ + "/")) return Fail(CustodyError::Invalid);
  if (auto ok = ensure_unlocked(candidate, kItemInterface); !ok) return Fail(ok.error());

  auto attrs_reply = call(
      candidate, kPropertiesInterface, "Get",
      [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", kItemInterface, "Attributes");
      },
      false);
  if (!attrs_reply) return Fail(attrs_reply.error());
  sd_bus_message* m = attrs_reply->get();
  if (!sd_bus_message_has_signature(m, "v") ||
      sd_bus_message_enter_container(m, 'v', "a{ss}") <= 0 ||
      sd_bus_message_enter_container(m, 'a', "{ss}") <= 0) {
    return Fail(CustodyError::Invalid);
  }
  std::map<std::string, std::string> found;
  std::size_t entries = 0;
  while (true) {
    const char* key = nullptr;
    const char* value = nullptr;
    const int r = sd_bus_message_read(m, "{ss}", &key, &value);
    if (r < 0) return Fail(CustodyError::Invalid);
    if (r == 0) break;
    ++entries;
    found[key] = value;
  }
  // A service that stamps its generic schema onto items without one adds this entry itself.
  if (auto schema = found.find(kSchemaAttribute);
      schema != found.end() && schema->second == kGenericSchema) {
    found.erase(schema);
    --entries;
  }
  if (entries != 3 || found != expected) return Fail(CustodyError::Invalid);
  return std::optional<std::string>{candidate};
}

std::expected<SecretBytes, CustodyError> Session::read_item(const std::string& item_path) {
  if (auto ok = ensure_unlocked(item_path, kItemInterface); !ok) return Fail(ok.error());
  auto reply = call(
      item_path, kItemInterface, "GetSecret",
      [this](sd_bus_message* m) { return sd_bus_message_append(m, "o", session_path_.c_str()); },
      false);
  if (!reply) return Fail(reply.error());
  sd_bus_message* m = reply->get();
  if (!sd_bus_message_has_signature(m, "(oayays)") ||
      sd_bus_message_enter_container(m, 'r', "oayays") <= 0) {
    return Fail(CustodyError::Invalid);
  }
  const char* session = nullptr;
  const void* parameters = nullptr;
  std::size_t parameters_size = 0;
  const void* value = nullptr;
  std::size_t value_size = 0;
  const char* content_type = nullptr;
  if (sd_bus_message_read(m, "o", &session) < 0 ||
      sd_bus_message_read_array(m, 'y', &parameters, &parameters_size) < 0 ||
      sd_bus_message_read_array(m, 'y', &value, &value_size) < 0 ||
      sd_bus_message_read(m, "s", &content_type) < 0) {
    return Fail(CustodyError::Invalid);
  }
  const auto secret =
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(value), value_size);
  const bool sound = session_path_ == session && parameters_size == 0 &&
                     accepted_content_type(content_type) && value_size >= 1 &&
                     value_size <= kMaxSecret;
  auto out = sound ? SecretBytes::copy_of(secret) : SecretBytes{};
  // The reply's own copy goes with the message; clear it first.
  if (value_size != 0) std::memset(const_cast<void*>(value), 0, value_size);
  if (!sound) return Fail(CustodyError::Invalid);
  return out;
}

int append_secret(sd_bus_message* m, const std::string& session_path,
                  std::span<const std::uint8_t> secret) {
  int r = sd_bus_message_open_container(m, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append(m, "o", session_path.c_str());
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', nullptr, 0);
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', secret.data(), secret.size());
  if (r >= 0) r = sd_bus_message_append(m, "s", std::string(kContentType).c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int append_create(sd_bus_message* m, const std::map<std::string, std::string>& attrs,
                  const std::string& session_path, std::span<const std::uint8_t> secret,
                  std::string_view item_label) {
  const std::string label(item_label);
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0)
    r = sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "org.freedesktop.Secret.Item.Attributes");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a{ss}");
  if (r >= 0) r = append_attributes(m, attrs);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = append_secret(m, session_path, secret);
  if (r >= 0) r = sd_bus_message_append(m, "b", 0);
  return r;
}

std::expected<SecretBytes, CustodyError> create_item(Session& session, const std::string& reference,
                                                     std::span<const std::uint8_t> secret) {
  const auto attrs = attributes(reference, session.item().item_namespace);
  auto reply = session.call(
      session.collection_path(), kCollectionInterface, "CreateItem",
      [&](sd_bus_message* m) {
        return append_create(m, attrs, session.session_path(), secret, session.item().label);
      },
      true);
  if (!reply) return Fail(reply.error());
  const char* item = nullptr;
  const char* prompt = nullptr;
  if (!sd_bus_message_has_signature(reply->get(), "oo") ||
      sd_bus_message_read(reply->get(), "oo", &item, &prompt) < 0) {
    return Fail(CustodyError::OutcomeUnknown);
  }
  if (auto ok = require_no_prompt(item, prompt); !ok) return Fail(ok.error());
  auto found = session.find(reference);
  if (!found || !*found || **found != item) return Fail(CustodyError::OutcomeUnknown);
  auto back = session.read_item(**found);
  if (!back || !std::ranges::equal(back->span(), secret)) return Fail(CustodyError::OutcomeUnknown);
  return SecretBytes{};
}

std::expected<SecretBytes, CustodyError> replace_item(Session& session, const std::string& item,
                                                      std::span<const std::uint8_t> secret) {
  auto reply = session.call(
      item, kItemInterface, "SetSecret",
      [&](sd_bus_message* m) { return append_secret(m, session.session_path(), secret); }, true);
  if (!reply) return Fail(reply.error());
  if (!sd_bus_message_has_signature(reply->get(), "")) return Fail(CustodyError::OutcomeUnknown);
  auto back = session.read_item(item);
  if (!back || !std::ranges::equal(back->span(), secret)) return Fail(CustodyError::OutcomeUnknown);
  return SecretBytes{};
}

std::expected<SecretBytes, CustodyError> delete_found(Session& session,
                                                      const std::string& reference,
                                                      const std::string& item) {
  auto reply = session.call(item, kItemInterface, "Delete", {}, true);
  if (!reply) return Fail(reply.error());
  const char* prompt = nullptr;
  if (!sd_bus_message_has_signature(reply->get(), "o") ||
      sd_bus_message_read(reply->get(), "o", &prompt) < 0) {
    return Fail(CustodyError::OutcomeUnknown);
  }
  if (std::string_view(prompt) != "/") return Fail(CustodyError::PromptRequired);
  auto found = session.find(reference);
  if (!found || *found) return Fail(CustodyError::OutcomeUnknown);
  return SecretBytes{};
}

std::expected<SecretBytes, CustodyError> execute(const Uuid& reference,
                                                 const SecretOperation& operation,
                                                 const BusSettings& settings, Deadline& deadline) {
  auto session = Session::connect(settings, deadline);
  if (!session) return Fail(session.error());
  const std::string text = reference.to_string();
  auto found = session->find(text);
  if (!found) return Fail(found.error());
  switch (operation.kind) {
    case OperationKind::Read:
      if (!*found) return Fail(CustodyError::Missing);
      return session->read_item(**found);
    case OperationKind::Create:
      if (*found) return Fail(CustodyError::Conflict);
      return create_item(*session, text, operation.secret);
    case OperationKind::Replace:
      if (!*found) return Fail(CustodyError::Missing);
      return replace_item(*session, **found, operation.secret);
    case OperationKind::Delete:
      if (!*found) return SecretBytes{};
      return delete_found(*session, text, **found);
  }
  return Fail(CustodyError::Unavailable);
}

std::expected<void, CustodyError> without_bytes(std::expected<SecretBytes, CustodyError> result) {
  if (!result) return Fail(result.error());
  return {};
}

}  // namespace

std::map<std::string, std::string> attributes(std::string_view state_reference) {
  return attributes(state_reference, ItemName{}.item_namespace);
}

std::map<std::string, std::string> attributes(std::string_view state_reference,
                                              std::string_view item_namespace) {
  return {{"application", "kelvo-compute-agent"},
          {"namespace", std::string(item_namespace)},
          {"state-reference", std::string(state_reference)}};
}

std::expected<void, CustodyError> require_no_prompt(std::string_view object_path,
                                                    std::string_view prompt_path) {
  if (prompt_path != "/") return Fail(CustodyError::PromptRequired);
  if (object_path == "/") return Fail(CustodyError::OutcomeUnknown);
  return {};
}

std::expected<SecretBytes, CustodyError> run(const Uuid& reference,
                                             const SecretOperation& operation,
                                             const BusSettings& settings) {
  const auto on_timeout = operation.kind == OperationKind::Read ? CustodyError::Unavailable
                                                                : CustodyError::OutcomeUnknown;
  std::expected<SecretBytes, CustodyError> result = Fail(CustodyError::Unavailable);
  const auto body = [&] {
    try {
      Deadline deadline{Clock::now() + settings.limit};
      auto outcome = execute(reference, operation, settings, deadline);
      result = deadline.passed ? Fail(on_timeout) : std::move(outcome);
    } catch (...) {
      result = Fail(CustodyError::Unavailable);
    }
  };
  std::thread worker;
  try {
    worker = std::thread(body);
  } catch (const std::system_error&) {
    // No worker means nothing was sent.
    return Fail(CustodyError::Unavailable);
  }
  worker.join();
  return result;
}

std::expected<void, CustodyError> SecretServiceStore::create(
    const Uuid& reference, std::span<const std::uint8_t> secret) const {
  if (reference == Uuid{} || secret.empty() || secret.size() > kMaxSecret) {
    return Fail(CustodyError::Invalid);
  }
  return without_bytes(run(reference, {OperationKind::Create, secret}, settings_));
}

std::expected<void, CustodyError> SecretServiceStore::delete_item(const Uuid& reference) const {
  if (reference == Uuid{}) return Fail(CustodyError::Invalid);
  return without_bytes(run(reference, {OperationKind::Delete, {}}, settings_));
}

std::expected<SecretBytes, CustodyError> SecretServiceStore::read(const Uuid& reference) const {
  return run(reference, {OperationKind::Read, {}}, settings_);
}

std::string SecretServiceStore::sought_at() const {
  const auto bus = bus_address(settings_);
  std::string text = "the Secret Service is looked for only at " + bus;
  const auto address = settings_.environment("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return text + ", which DBUS_SESSION_BUS_ADDRESS must name, and it is not set";
  if (*address != bus) {
    return text + ", which DBUS_SESSION_BUS_ADDRESS must name, and it names another bus";
  }
  return text;
}

std::expected<void, CustodyError> SecretServiceStore::replace(
    const Uuid& reference, std::span<const std::uint8_t> secret) const {
  return without_bytes(run(reference, {OperationKind::Replace, secret}, settings_));
}

}  // namespace kelvo_agent::linux_secret_service
