#pragma once

// Every failure of the lane client and of the signed descriptors that ride in its targets.

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tuf/error.hpp"

namespace kelvo_agent_core::update {

enum class UpdateErrorKind : std::uint8_t {
  InvalidTrustedRoot,
  InvalidRepositoryUrl,
  InvalidStateDirectory,
  SharedStateDirectory,
  InvalidTargetLimit,
  UnsafeTargetName,
  TargetNotFound,
  TargetTooLarge,
  InvalidAgentTargetMetadata,
  AgentTargetPlatformMismatch,
  InvalidWindowsMsiTargetMetadata,
  WindowsMsiTargetPlatformMismatch,
  InvalidLaneOrigin,
  InvalidMacosPkgTargetMetadata,
  MacosPkgTargetPlatformMismatch,
  InvalidPersonalPackageTargetMetadata,
  PersonalPackageTargetPlatformMismatch,
  PersonalPackageProductMismatch,
  TrustAnchorUnconfigured,
  InvalidTrustAnchorFile,
  Repository,
  Io,
};

// One variant and its single payload: a fixed reason (never built from input), a path, the TUF
// client's error or a system error, as the kind says.
class UpdateError {
 public:
  static UpdateError plain(UpdateErrorKind kind) { return UpdateError(kind); }
  static UpdateError reason(UpdateErrorKind kind, std::string_view fixed_reason);
  static UpdateError path(UpdateErrorKind kind, std::filesystem::path path);
  static UpdateError repository(kelvo_tuf::Error error);
  static UpdateError io(std::error_code error);

  UpdateErrorKind kind() const { return kind_; }
  // The fixed message with its payload.
  std::string message() const;
  // The variant's name, with the payload's debug form in parentheses when there is one.
  std::string debug() const;
  // The TUF error of Repository.
  const kelvo_tuf::Error* repository_error() const {
    return kind_ == UpdateErrorKind::Repository ? &tuf_ : nullptr;
  }
  // The system error of Io (empty otherwise).
  std::error_code io_error() const { return io_; }
  std::string_view reason_text() const { return reason_; }

  friend bool operator==(const UpdateError& a, const UpdateError& b) {
    return a.kind_ == b.kind_ && a.reason_ == b.reason_ && a.path_ == b.path_ &&
           a.tuf_.kind == b.tuf_.kind && a.tuf_.message == b.tuf_.message && a.io_ == b.io_;
  }

 private:
  explicit UpdateError(UpdateErrorKind kind) : kind_(kind) {}

  UpdateErrorKind kind_;
  std::string reason_;
  std::filesystem::path path_;
  kelvo_tuf::Error tuf_;
  std::error_code io_;
};

std::string_view debug_name(UpdateErrorKind kind);

// The first 240 characters (scalar values) of a cause.
std::string bounded_cause(std::string_view text);
// Adds the remedy that `cause`, whole or bounded, names when it tells of the refusal of a stored
// trusted root, whole under "remedy": bounded_cause cuts it off.
void add_stored_root_remedy(boost::json::object& fields, std::string_view cause);

}  // namespace kelvo_agent_core::update
