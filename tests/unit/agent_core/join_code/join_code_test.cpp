#include "agent_core/join_code/join_code.hpp"

#include <gtest/gtest.h>

#include <span>

#include "support/base64.hpp"

namespace kelvo_agent_core::join_code {
namespace {

const std::string kToken = std::string(kInvitationTokenPrefix) + std::string(42, 'A') + "_";
const std::string kCa = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

std::string encode(std::string_view json) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  return std::string(kJoinCodePrefix) + kelvo_support::base64::encode_url(bytes);
}

// A payload with one member replaced (or, with an empty value, left out).
std::string payload(std::string_view replaced_key = "", std::string_view replacement = "",
                    std::string_view extra = "") {
  const std::pair<std::string_view, std::string> members[] = {
      {"schemaVersion", R"("kelvo.join-code/1")"},
      {"controlPlaneUrl", R"("https://hub.example")"},
      {"poolId", R"("6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f")"},
      {"invitationToken", "\"" + kToken + "\""},
      {"expiresAt", R"("2030-01-02T03:04:05+01:00")"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    std::string_view written = key == replaced_key ? replacement : std::string_view(value);
    if (written.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":" + std::string(written);
  }
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

TEST(JoinCode, AcceptsAWellFormedCode) {
  auto code = parse_join_code(encode(payload(
      "", "", R"("caCertificatePem":)" + json_text("-----BEGIN CERTIFICATE-----\\nMIIB\\n"))));
  ASSERT_TRUE(code.has_value()) << debug_name(code.error());
  EXPECT_EQ(code->control_plane_url, "https://hub.example");
  EXPECT_EQ(code->invitation_token.view(), kToken);
  EXPECT_EQ(code->pool_id.to_string(), "6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f");
  EXPECT_EQ(code->ca_certificate_pem, "-----BEGIN CERTIFICATE-----\nMIIB\n");
  EXPECT_EQ(code->expires_at.to_rfc3339(), "2030-01-02T03:04:05+01:00");
}

TEST(JoinCode, ChecksInTheirOrder) {
  struct Case {
    std::string name;
    std::string code;
    std::optional<JoinCodeError> error;
  };
  using E = JoinCodeError;
  const std::string valid = encode(payload());
  const std::string with_spaces = encode(payload() + "  ");
  const Case cases[] = {
      {"valid", valid, {}},
      {"one byte over the limit, wrong prefix too", std::string(kMaxEncodedLength + 1, 'x'),
       E::EncodedLength},
      {"limit is measured, not refused", std::string(kMaxEncodedLength, 'x'), E::Prefix},
      {"short of the prefix", "kelvo-join", E::Prefix},
      {"other prefix", "kelvo-jOin-v1." + valid.substr(kJoinCodePrefix.size()), E::Prefix},
      {"prefix alone", std::string(kJoinCodePrefix), E::Encoding},
      {"padding", valid + "=", E::Encoding},
      {"standard alphabet plus", valid.substr(0, valid.size() - 1) + "+", E::Encoding},
      {"standard alphabet slash", valid.substr(0, valid.size() - 1) + "/", E::Encoding},
      {"dangling character", std::string(kJoinCodePrefix) + "e30xY", E::Encoding},
      {"spare bits set", std::string(kJoinCodePrefix) + "e31", E::Encoding},
      {"not JSON", encode("not json"), E::Payload},
      {"trailing text", encode(payload() + "x"), E::Payload},
      {"trailing spaces", with_spaces, {}},
      {"seventh key", encode(payload("", "", R"("note":1)")), E::Payload},
      {"repeated key",
       encode(payload("", "", R"("poolId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f")")), E::Payload},
      {"missing token", encode(payload("invitationToken")), E::Payload},
      {"null expiry", encode(payload("expiresAt", "null")), E::Payload},
      {"numeric url", encode(payload("controlPlaneUrl", "7")), E::Payload},
      {"pool id not a UUID", encode(payload("poolId", R"("pool-1")")), E::Payload},
      {"pool id upper case without hyphens",
       encode(payload("poolId", R"("6F1C2A4E0B7D4C559E0F3A2B1C4D5E6F")")),
       {}},
      {"other version", encode(payload("schemaVersion", R"("kelvo.join-code/2")")), E::Version},
      {"url with path", encode(payload("controlPlaneUrl", R"("https://hub.example/v1")")),
       E::ControlPlaneUrl},
      {"url with query", encode(payload("controlPlaneUrl", R"("https://hub.example/?a=1")")),
       E::ControlPlaneUrl},
      {"url with fragment", encode(payload("controlPlaneUrl", R"("https://hub.example/#a")")),
       E::ControlPlaneUrl},
      {"url with user", encode(payload("controlPlaneUrl", R"("https://me@hub.example")")),
       E::ControlPlaneUrl},
      {"url with password", encode(payload("controlPlaneUrl", R"("https://:pw@hub.example")")),
       E::ControlPlaneUrl},
      {"ftp url", encode(payload("controlPlaneUrl", R"("ftp://hub.example")")), E::ControlPlaneUrl},
      {"http to any host", encode(payload("controlPlaneUrl", R"("http://hub.example:8080/")")), {}},
      {"highest port", encode(payload("controlPlaneUrl", R"("https://hub.example:65535")")), {}},
      {"port one past the highest",
       encode(payload("controlPlaneUrl", R"("https://hub.example:65536")")), E::ControlPlanePort},
      {"port far past the highest",
       encode(payload("controlPlaneUrl", R"("https://hub.example:99999999999999999999")")),
       E::ControlPlanePort},
      {"port with leading zeros", encode(payload("controlPlaneUrl", R"("https://h.example:08443")")),
       {}},
      {"token of 58", encode(payload("invitationToken", json_text(kToken.substr(1)))),
       E::InvitationToken},
      {"token of 60", encode(payload("invitationToken", json_text(kToken + "A"))),
       E::InvitationToken},
      {"token with a dot",
       encode(payload("invitationToken", json_text(kToken.substr(0, 58) + "."))),
       E::InvitationToken},
      {"token with another prefix",
       encode(payload("invitationToken", json_text("kelvo_device_v1_" + kToken.substr(16)))),
       E::InvitationToken},
      {"null authority", encode(payload("", "", R"("caCertificatePem":null)")), {}},
      {"empty authority", encode(payload("", "", R"("caCertificatePem":"")")),
       E::CertificateAuthority},
      {"authority without a certificate",
       encode(payload("", "", R"("caCertificatePem":"-----BEGIN PRIVATE KEY-----")")),
       E::CertificateAuthority},
      // Such an authority cannot fit in a code: the code's own bound refuses it first.
      {"authority over 16384 bytes",
       encode(payload("", "",
                      R"("caCertificatePem":)" +
                          json_text("-----BEGIN CERTIFICATE-----" + std::string(16385 - 27, 'A')))),
       E::EncodedLength},
      {"expiry without offset", encode(payload("expiresAt", R"("2030-01-02T03:04:05")")),
       E::Expiry},
      {"expiry as a date", encode(payload("expiresAt", R"("02/01/2030")")), E::Expiry},
      {"expiry in the past", encode(payload("expiresAt", R"("2001-01-01T00:00:00Z")")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = parse_join_code(c.code);
    if (c.error) {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(debug_name(code.error()), debug_name(*c.error));
    } else {
      EXPECT_TRUE(code.has_value()) << debug_name(code.error());
    }
  }
}

TEST(JoinCode, Messages) {
  EXPECT_EQ(message(JoinCodeError::Prefix), "join code prefix is not kelvo-join-v1");
  EXPECT_EQ(message(JoinCodeError::Payload),
            "join code payload is not a valid kelvo.join-code/1 document");
  EXPECT_EQ(debug_name(JoinCodeError::CertificateAuthority), "CertificateAuthority");
  EXPECT_EQ(message(JoinCodeError::ControlPlanePort),
            "join code control plane URL port is above 65535");
}

}  // namespace
}  // namespace kelvo_agent_core::join_code
