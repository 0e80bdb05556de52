#include "agent_core/join_code/join_code.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "support/base64.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::join_code {
namespace {

constexpr std::string_view kPayloadTag = "kelvo.join-code/1";
constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";

struct Payload {
  std::string schema_version;
  std::string control_plane_url;
  kelvo_support::Uuid pool_id;
  std::string invitation_token;
  std::optional<std::string> ca_certificate_pem;
  std::string expires_at;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    return record<Payload>(
        "JoinCodePayload", UnknownKeys::Refuse, required("schemaVersion", &Payload::schema_version),
        required("controlPlaneUrl", &Payload::control_plane_url),
        required("poolId", &Payload::pool_id),
        required("invitationToken", &Payload::invitation_token),
        optional("caCertificatePem", &Payload::ca_certificate_pem, WhenNone::Omit),
        required("expiresAt", &Payload::expires_at));
  }
};

struct ErrorText {
  std::string_view name;
  std::string_view message;
};

constexpr std::array<ErrorText, 10> kErrors{{
    {"EncodedLength", "join code exceeds the maximum encoded length"},
    {"Prefix", "join code prefix is not "},
    {"Encoding", "join code payload encoding is invalid"},
    {"Payload", "join code payload is not a valid kelvo.join-code/1 document"},
    {"Version", "join code schema version is not kelvo.join-code/1"},
    {"ControlPlaneUrl", "join code control plane URL must be a bare http(s) origin"},
    {"ControlPlanePort", "join code control plane URL port is above 65535"},
    {"InvitationToken", "join code invitation token is malformed"},
    {"CertificateAuthority",
     "join code certificate authority must be a bounded PEM certificate bundle"},
    {"Expiry", "join code expiry is not an RFC 3339 timestamp"},
}};

// The token is a secret: no copy of it may outlive the parse.
void wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

}  // namespace

std::string message(JoinCodeError error) {
  std::string out(kErrors.at(static_cast<std::size_t>(error)).message);
  if (error == JoinCodeError::Prefix) out += kJoinCodePrefix.substr(0, kJoinCodePrefix.size() - 1);
  return out;
}

std::string_view debug_name(JoinCodeError error) {
  return kErrors.at(static_cast<std::size_t>(error)).name;
}

std::expected<void, JoinCodeError> validated_control_plane_url(std::string_view url) {
  const auto refused = std::unexpected(JoinCodeError::ControlPlaneUrl);
  auto result = boost::urls::parse_absolute_uri(url);
  if (!result) return refused;
  // A view of its own: read through the result, g++ 12 at -O2 sees a null view behind it.
  const boost::urls::url_view parsed = *result;
  const auto scheme = parsed.scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) return refused;
  if (!parsed.encoded_user().empty() || parsed.has_password() || parsed.has_query() ||
      parsed.has_fragment()) {
    return refused;
  }
  if (!parsed.encoded_path().empty() && parsed.encoded_path() != "/") return refused;
  if (!parsed.has_authority() || parsed.encoded_host().empty()) return refused;
  // The URL grammar takes any run of digits as a port; the client could never reach it.
  if (auto port = parsed.port(); !port.empty()) {
    const auto digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos &&
        (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535)) {
      return std::unexpected(JoinCodeError::ControlPlanePort);
    }
  }
  return {};
}

std::expected<void, JoinCodeError> validated_invitation_token(std::string_view token) {
  if (token.size() != kInvitationTokenPrefix.size() + 43 ||
      !token.starts_with(kInvitationTokenPrefix)) {
    return std::unexpected(JoinCodeError::InvitationToken);
  }
  const auto tail = token.substr(kInvitationTokenPrefix.size());
  if (!std::ranges::all_of(tail, kelvo_support::base64::is_url_char)) {
    return std::unexpected(JoinCodeError::InvitationToken);
  }
  return {};
}

std::expected<JoinCode, JoinCodeError> parse_join_code(std::string_view text) {
  if (text.size() > kMaxEncodedLength) return std::unexpected(JoinCodeError::EncodedLength);
  if (!text.starts_with(kJoinCodePrefix)) return std::unexpected(JoinCodeError::Prefix);
  const auto encoded = text.substr(kJoinCodePrefix.size());
  if (encoded.empty() || !std::ranges::all_of(encoded, kelvo_support::base64::is_url_char)) {
    return std::unexpected(JoinCodeError::Encoding);
  }
  auto decoded = kelvo_support::base64::decode_url(encoded);
  if (!decoded) return std::unexpected(JoinCodeError::Encoding);
  const kelvo_support::SecretBytes bytes(std::move(*decoded));
  const std::string_view json(reinterpret_cast<const char*>(bytes.span().data()), bytes.size());

  auto payload = kelvo_support::json::read<Payload>(json);
  if (!payload) return std::unexpected(JoinCodeError::Payload);
  kelvo_support::SecretText token(std::move(payload->invitation_token));
  wipe(payload->invitation_token);

  if (payload->schema_version != kPayloadTag) return std::unexpected(JoinCodeError::Version);
  if (auto url = validated_control_plane_url(payload->control_plane_url); !url) {
    return std::unexpected(url.error());
  }
  if (auto valid = validated_invitation_token(token.view()); !valid) {
    return std::unexpected(valid.error());
  }
  if (const auto& pem = payload->ca_certificate_pem;
      pem && (pem->empty() || pem->size() > kMaxCertificateAuthorityLength ||
              pem->find(kCertificateBegin) == std::string::npos)) {
    return std::unexpected(JoinCodeError::CertificateAuthority);
  }
  auto expires_at = kelvo_support::Timestamp::parse_rfc3339(payload->expires_at);
  if (!expires_at) return std::unexpected(JoinCodeError::Expiry);

  return JoinCode{std::move(payload->control_plane_url), std::move(token), payload->pool_id,
                  std::move(payload->ca_certificate_pem), *expires_at};
}

}  // namespace kelvo_agent_core::join_code
