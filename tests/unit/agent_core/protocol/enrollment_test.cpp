#include "agent_core/protocol/enrollment.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "golden.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_support::Timestamp;
using kelvo_test::expect_golden;
using kelvo_test::fixture_text;
using kelvo_test::read_error;
using kelvo_test::read_or_fail;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(Enrollment, GoldenFixturesRoundTrip) {
  const auto request =
      expect_golden<AgentEnrollmentRequest>("protocol/agent_enrollment_request_full.json");
  EXPECT_EQ(request.referral_token, "ref-2b9c");
  const auto bare =
      expect_golden<AgentEnrollmentRequest>("protocol/agent_enrollment_request_minimal.json");
  AgentEnrollmentRequest built;
  built.invitation_token = "t";
  built.agent_version = "0.9.3";
  EXPECT_EQ(json::write(built), fixture_text("protocol/agent_enrollment_request_minimal.json"));

  const auto answer =
      expect_golden<AgentEnrollmentResponse>("protocol/agent_enrollment_response_full.json");
  EXPECT_EQ(answer.admission_state, AdmissionState::Admitted);
  ASSERT_TRUE(answer.guest_profile.has_value());
  EXPECT_EQ(answer.guest_profile->tiers, (GuestTiers{true, false, true, false}));
  const auto minimal =
      expect_golden<AgentEnrollmentResponse>("protocol/agent_enrollment_response_minimal.json");
  EXPECT_FALSE(minimal.admission_state || minimal.referral_bound || minimal.citizenship ||
               minimal.guest_profile);

  const auto rotation = expect_golden<AgentCredentialRotationResponse>(
      "protocol/agent_credential_rotation_response.json");
  EXPECT_TRUE(rotation.activation_required);
  const auto receipt = expect_golden<DeviceCredentialActivationReceipt>(
      "protocol/device_credential_activation_receipt.json");
  EXPECT_TRUE(receipt.already_activated);
}

TEST(Enrollment, AdmissionStateIsReadLeniently) {
  const std::string base = fixture_text("protocol/agent_enrollment_response_full.json");
  struct Case {
    const char* value;
    std::optional<AdmissionState> expected;
  };
  const Case cases[] = {
      {R"("admitted")", AdmissionState::Admitted},
      {R"("pending")", AdmissionState::Pending},
      {R"("Admitted")", std::nullopt},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {R"({"admitted":null})", std::nullopt},
      {R"(["admitted"])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = read_or_fail<AgentEnrollmentResponse>(replaced(
        base, R"("admissionState":"admitted")", std::string(R"("admissionState":)") + c.value));
    EXPECT_EQ(answer.admission_state, c.expected) << c.value;
  }
  // The value must still be well-formed JSON.
  EXPECT_NE(read_error<AgentEnrollmentResponse>(
                replaced(base, R"("admissionState":"admitted")", R"("admissionState":[1,])")),
            "");
}

TEST(Enrollment, RefusedWordsAndKeys) {
  const std::string answer = fixture_text("protocol/agent_enrollment_response_full.json");
  const std::string rotation = fixture_text("protocol/agent_credential_rotation_response.json");
  struct Case {
    std::string error;
    const char* names;
  };
  const Case cases[] = {
      {read_error<AgentEnrollmentResponse>(
           replaced(answer, R"("approvalState":"pending")", R"("approvalState":"approved")")),
       "approvalState"},
      {read_error<AgentEnrollmentResponse>(replaced(answer, R"("approvalState":"pending")",
                                                    R"("approvalState":{"pending":null,"x":1})")),
       "approvalState"},
      {read_error<AgentEnrollmentResponse>(
           replaced(answer, R"("wasmBatch":true)", R"("wasmBatch":null)")),
       "guestProfile.tiers.wasmBatch"},
      {read_error<AgentEnrollmentResponse>(
           replaced(answer, R"("credentialExpiresAt":"2027-03-14T05:00:00Z")",
                    R"("credentialExpiresAt":"next spring")")),
       "credentialExpiresAt"},
      {read_error<AgentCredentialRotationResponse>(
           replaced(rotation, R"(,"activationDeadlineAt":"2027-03-14T05:00:00Z")", "")),
       "activationDeadlineAt"},
      {read_error<DeviceCredentialActivationReceipt>(
           R"({"schemaVersion":"kelvo.contracts/1","status":"active","alreadyActivated":true})"),
       "status"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.names), std::string::npos) << c.error;
  }
}

TEST(Enrollment, GuestProfileDefaultsAndValueWriter) {
  EXPECT_EQ(read_or_fail<GuestProfile>("{}"), GuestProfile{});
  EXPECT_EQ(read_or_fail<GuestTiers>(R"({"native":true})"),
            (GuestTiers{false, false, true, false}));

  GuestProfile profile;
  profile.tiers.serving = true;
  const boost::json::value value = json::to_value(profile);
  EXPECT_EQ(json::write_value(value),
            R"({"tiers":{"wasmBatch":false,"shardHosting":false,"native":false,"serving":true}})");
  GuestProfile labelled;
  labelled.label = "x";
  EXPECT_EQ(json::write(labelled),
            R"({"tiers":{"wasmBatch":false,"shardHosting":false,"native":false,"serving":false},)"
            R"("label":"x"})");
}

TEST(Enrollment, RotationWindowMustEndAfterTheDeadline) {
  const Timestamp deadline = *Timestamp::parse_rfc3339("2027-03-14T05:00:00Z");
  struct Case {
    const char* expires;
    bool accepted;
  };
  const Case cases[] = {
      {"2027-03-14T05:00:00Z", false},
      {"2027-03-14T07:00:00+02:00", false},  // the same instant in another offset
      {"2027-03-14T04:59:59Z", false},
      {"2027-03-14T05:00:01Z", true},
  };
  for (const auto& c : cases) {
    const auto result =
        require_credential_rotation_window(*Timestamp::parse_rfc3339(c.expires), deadline);
    EXPECT_EQ(result.has_value(), c.accepted) << c.expires;
    if (!result) {
      EXPECT_EQ(result.error(), ProtocolError::InvalidCredentialRotationWindow);
    }
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
