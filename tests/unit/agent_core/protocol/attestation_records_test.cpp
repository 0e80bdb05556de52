#include "agent_core/protocol/attestation_records.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "golden.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

namespace json = kelvo_support::json;
using kelvo_test::expect_golden;
using kelvo_test::fixture_text;
using kelvo_test::read_error;

TEST(AttestationRecords, GoldenFixturesRoundTrip) {
  const auto request = expect_golden<AttestationEnrollmentRequest>(
      "protocol/attestation_enrollment_request_full.json");
  ASSERT_TRUE(request.rotation.has_value());
  EXPECT_EQ(request.rotation->schema_version, kAttestationRotationTag);
  const auto first = expect_golden<AttestationEnrollmentRequest>(
      "protocol/attestation_enrollment_request_minimal.json");
  EXPECT_FALSE(first.rotation.has_value());
  EXPECT_FALSE(first.code_identity.team_identifier || first.code_identity.identifier);

  expect_golden<AttestationRotation>("protocol/attestation_rotation.json");
  expect_golden<AttestationEnrollmentReceipt>("protocol/attestation_enrollment_receipt.json");
  EXPECT_EQ(expect_golden<AttestationAnswer>("protocol/attestation_answer.json").counter,
            UINT64_MAX);
  expect_golden<ServingKeyBinding>("protocol/serving_key_binding.json");
  expect_golden<ServingKeyBindingReceipt>("protocol/serving_key_binding_receipt.json");
  expect_golden<AttestedCount>("protocol/attested_count.json");
}

TEST(AttestationRecords, FirstEnrolmentOmitsRotationButWritesNullIdentifiers) {
  AttestationEnrollmentRequest request;
  request.public_key_spki = "K";
  request.code_identity.kind = "tuf-only";
  request.code_identity.source_sha = "unidentified";
  EXPECT_EQ(json::write(request),
            R"({"schemaVersion":"kelvo.attestation-enrollment/1","tier":"software-key",)"
            R"("publicKeySpki":"K","codeIdentity":{"kind":"tuf-only","teamIdentifier":null,)"
            R"("identifier":null,"sourceSha":"unidentified"}})");
  request.tier = AttestationTier::EnclaveKey;
  EXPECT_NE(json::write(request).find(R"("tier":"enclave-key")"), std::string::npos);
}

TEST(AttestationRecords, RotationListFromAParsedValueFailsOnOneBadElement) {
  const std::string rotation = fixture_text("protocol/attestation_rotation.json");
  const auto good = json::read_value<std::vector<AttestationRotation>>(
      boost::json::parse("[" + rotation + "," + rotation + "]"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 2u);

  const auto bad = json::read_value<std::vector<AttestationRotation>>(
      boost::json::parse("[" + rotation + ",\"sha256:00\"]"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("[1]"), std::string::npos) << bad.error().to_string();

  const auto binding = json::read_value<ServingKeyBinding>(
      boost::json::parse(fixture_text("protocol/serving_key_binding.json")));
  EXPECT_TRUE(binding.has_value());
}

TEST(AttestationRecords, MissingKeysFail) {
  struct Case {
    std::string error;
    const char* names;
  };
  const Case cases[] = {
      {read_error<AttestedCount>(R"({"counter":1})"), "signature"},
      {read_error<AttestedCount>(R"({"counter":-1,"signature":"s"})"), "counter"},
      {read_error<AttestationEnrollmentReceipt>(
           R"({"schemaVersion":"s","status":"enrolled","tier":"t","keyDigest":"d",)"
           R"("enrolledAt":"e","custodySelfReported":true,"vendorAttested":false})"),
       "credentialPrinted"},
      {read_error<ServingKeyBindingReceipt>(
           R"({"schemaVersion":"s","status":"ok","counter":1,"verifiedAt":"v"})"),
       "quarantines"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.names), std::string::npos) << c.error;
  }
  // Any status text reads; the ceremony decides what "enrolled" means.
  EXPECT_EQ(read_error<AttestationEnrollmentReceipt>(
                R"({"schemaVersion":"s","status":"Enrolled","tier":"t","keyDigest":"d",)"
                R"("enrolledAt":"e","custodySelfReported":true,"vendorAttested":false,)"
                R"("credentialPrinted":false})"),
            "");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
