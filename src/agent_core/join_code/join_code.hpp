#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/secret.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

// The one-line join code that brings a machine into a pool.
namespace kelvo_agent_core::join_code {

// Fixed prefixes shared with the hub that issues the codes and tokens.
inline constexpr std::string_view kJoinCodePrefix = "kelvo-join-v1.";
inline constexpr std::string_view kInvitationTokenPrefix = "kelvo_invite_v1_";
// Referral tokens travel beside a join code, never inside it.
inline constexpr std::string_view kReferralTokenPrefix = "kelvo_referral_v1_";
inline constexpr std::size_t kMaxEncodedLength = 8192;
inline constexpr std::size_t kMaxCertificateAuthorityLength = 16384;

// Declaration order is the order of the parser's checks.
enum class JoinCodeError {
  EncodedLength,
  Prefix,
  Encoding,
  Payload,
  Version,
  ControlPlaneUrl,
  ControlPlanePort,
  InvitationToken,
  CertificateAuthority,
  Expiry,
};

std::string message(JoinCodeError error);
std::string_view debug_name(JoinCodeError error);

struct JoinCode {
  std::string control_plane_url;  // verbatim
  kelvo_support::SecretText invitation_token;
  kelvo_support::Uuid pool_id;
  std::optional<std::string> ca_certificate_pem;  // verbatim
  kelvo_support::Timestamp expires_at;
};

// Neither the expiry nor the pool is compared with anything here.
std::expected<JoinCode, JoinCodeError> parse_join_code(std::string_view text);

// A bare http or https origin; whether plain http may be used is the client's decision.
std::expected<void, JoinCodeError> validated_control_plane_url(std::string_view url);

std::expected<void, JoinCodeError> validated_invitation_token(std::string_view token);

}  // namespace kelvo_agent_core::join_code
