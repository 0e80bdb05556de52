#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::client {

// Declaration order is part of the contract: callers and logs rely on it.
enum class ClientErrorKind : std::uint8_t {
  InvalidBaseUrl,
  InsecureTransport,
  ClientBuild,
  InvalidTrustBundle,
  EmptyTrustBundle,
  Transport,
  Rejected,
  RateLimited,
  InvalidResponse,
  ArtifactTooLarge,
  MissingModelBinding,
  ModelVerificationFailed,
  ArtifactSizeMismatch,
  MissingModuleBinding,
  MeshRequiresTlsHub,
  EnrollmentNeverRidesTheMesh,
  Protocol,
  // Found before any request: the grant's digest text cannot name an artifact.
  InvalidArtifactDigest,
};

std::string_view debug_name(ClientErrorKind kind);

// The hub's refusal body.
struct ErrorEnvelope {
  std::string code;
  std::optional<std::string> cause;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> resets_at;

  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<ErrorEnvelope>(
        "ErrorEnvelope", UnknownKeys::Ignore, required("code", &ErrorEnvelope::code),
        optional("cause", &ErrorEnvelope::cause, WhenNone::Omit),
        optional("retryAfterSeconds", &ErrorEnvelope::retry_after_seconds, WhenNone::Omit),
        optional("resetsAt", &ErrorEnvelope::resets_at, WhenNone::Omit));
  }
};

// nullopt when the body is not a readable envelope.
std::optional<ErrorEnvelope> read_error_envelope(std::string_view body);

// The code of a refusal whose body was not the hub's envelope.
inline constexpr std::string_view kUnreadableRefusalCode = "unparseable_error";

struct Rejection {
  std::uint16_t status = 0;
  std::string code;
  // As for a rate limit: the envelope's, else the Retry-After header's. A busy hub's 503 says
  // when to come back.
  std::optional<std::uint64_t> retry_after_seconds;
  // The envelope's, when the hub said when its limit resets.
  std::optional<std::string> resets_at;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

struct RateLimit {
  std::string code;
  std::optional<std::string> cause;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> resets_at;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

// The text of the HTTP or TLS failure behind ClientBuild, InvalidTrustBundle, Transport and
// InvalidResponse.
struct Underlying {
  std::string text;
  // Set only for a Transport failure known to have come before any byte of the request left:
  // the hub cannot have acted on it. Unset whenever that is in doubt.
  bool nothing_sent = false;
  friend bool operator==(const Underlying&, const Underlying&) = default;
};

// The one error of every hub call: a kind with the fields that kind carries.
class ClientError {
 public:
  using Detail =
      std::variant<std::monostate, Underlying, Rejection, RateLimit, protocol::ProtocolError>;

  // For the kinds without fields.
  explicit ClientError(ClientErrorKind kind) : kind_(kind) {}

  static ClientError with_underlying(ClientErrorKind kind, std::string text);
  // Transport, for a call that failed before any of its request was sent.
  static ClientError unsent_transport(std::string text);
  static ClientError rejected(std::uint16_t status, std::string code,
                              std::optional<std::uint64_t> retry_after_seconds = std::nullopt,
                              std::optional<std::string> resets_at = std::nullopt);
  static ClientError rate_limited(RateLimit limit);
  static ClientError protocol(protocol::ProtocolError error);

  ClientErrorKind kind() const { return kind_; }

  // Null unless the kind carries that detail.
  const Underlying* underlying() const { return std::get_if<Underlying>(&detail_); }
  const Rejection* rejection() const { return std::get_if<Rejection>(&detail_); }
  const RateLimit* rate_limit() const { return std::get_if<RateLimit>(&detail_); }
  const protocol::ProtocolError* protocol_error() const {
    return std::get_if<protocol::ProtocolError>(&detail_);
  }

  // Whether the call failed before any of its request left, so the hub cannot have acted on it.
  bool nothing_sent() const {
    const auto* cause = underlying();
    return kind_ == ClientErrorKind::Transport && cause != nullptr && cause->nothing_sent;
  }

  // The fixed sentence, with the status and code where the kind has them.
  std::string message() const;
  // The kind's name with its fields.
  std::string debug() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(ClientErrorKind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  ClientErrorKind kind_;
  Detail detail_;
};

// Seconds from a Retry-After text: optional "+" and decimal digits within 64 bits, after
// white space is trimmed. Dates, signs, fractions and overflow give nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view text);

// Turns an answer with an unexpected status into Rejected or RateLimited.
ClientError classify_rejection(std::uint16_t status, std::optional<std::string_view> retry_after,
                               std::string_view body);

}  // namespace kelvo_agent_core::client
