#pragma once

// The sealed-file door: a small WebDAV server on 127.0.0.1 that lets local apps holding a grant
// list the pool's sealed files, fetch one and store a new one through the daemon. It is up only
// while the owner has switched it on; apps find its port in the discovery file.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/door_seats.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent {
struct StopSignal;
}  // namespace kelvo_agent

namespace kelvo_agent::control {
class ControlState;
}  // namespace kelvo_agent::control

namespace kelvo_agent::sealed_access {
struct CatalogEntry;
}  // namespace kelvo_agent::sealed_access

namespace kelvo_agent::sealed_webdav {

inline constexpr std::string_view kDiscoveryFile = "sealed-webdav.json";
inline constexpr std::string_view kDiscoverySchema = "kelvo.sealed-webdav-discovery/1";
inline constexpr std::size_t kConnectionPermits = 4;

// What the door asks of the daemon's descriptors: refusals close at once, so its sockets are its
// places and as many closing.
inline kelvo_agent::DoorClaim seat_claim() {
  return {.door = "webdav",
          .usual = {.places = kConnectionPermits, .closing = kConnectionPermits, .lingering = 0}};
}

// The door's time limits; tests shorten them.
struct DoorLimits {
  std::chrono::milliseconds tick{250};
  // A door that is off or up passes again at least this often, even unwoken.
  std::chrono::milliseconds settled_pass{60000};
  std::chrono::milliseconds head_byte{20000};
  std::chrono::milliseconds body{20000};
  std::chrono::milliseconds connection{140000};
  std::chrono::milliseconds answer_wait{120000};
};

struct DiscoveryRecord {
  std::string host{"127.0.0.1"};
  std::string path{"/"};
  std::uint16_t port = 0;
  std::string schema_version{kDiscoverySchema};
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = DiscoveryRecord;
    return record<R>("DiscoveryRecord", UnknownKeys::Refuse, required("host", &R::host),
                     required("path", &R::path), required("port", &R::port),
                     required("schemaVersion", &R::schema_version));
  }
};

// Follows the door switch until the stop: binds and unbinds the listener, keeps the discovery
// file in the door directory, and publishes the port and runtime error in the access state. The
// discovery file is written and removed on `files`, or in place without it.
boost::asio::awaitable<void> lifecycle(std::filesystem::path door_directory,
                                       std::shared_ptr<control::ControlState> control,
                                       std::shared_ptr<kelvo_agent::StopSignal> stop,
                                       DoorLimits limits = {},
                                       boost::asio::any_io_executor files = {});

// Written durably over the final path with mode 0600; the error's text.
std::expected<void, std::string> write_discovery(const std::filesystem::path& final_path,
                                                 const DiscoveryRecord& record);

// The app token of a Bearer or Basic Authorization value (1 to 256 bytes), or none.
std::optional<std::string> credential(std::optional<std::string_view> header);

// Percent-encodes every byte but letters, digits and "-._~", with upper-case digits.
std::string encoded_name(std::string_view name);

// One multistatus response: the root's for none, else the entry's.
std::string prop_response(const sealed_access::CatalogEntry* entry);

}  // namespace kelvo_agent::sealed_webdav
