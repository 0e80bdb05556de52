// Each record read from the hub either skips a key it does not know or refuses it by name.

#include <gtest/gtest.h>

#include <string>

#include "agent_core/protocol/actor_records.hpp"
#include "agent_core/protocol/attestation_records.hpp"
#include "agent_core/protocol/engine_model.hpp"
#include "agent_core/protocol/enrollment.hpp"
#include "agent_core/protocol/heartbeat_receipt.hpp"
#include "agent_core/protocol/mesh.hpp"
#include "agent_core/protocol/sealed_storage.hpp"
#include "agent_core/protocol/session.hpp"
#include "golden.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_test::fixture_text;
using kelvo_test::read_error;

using Reader = std::string (*)(std::string_view);

struct Row {
  const char* fixture;
  Reader read;
  bool refuses;
  const char* a_known_key;  // listed in a refusal
};

template <class T>
std::string error_of(std::string_view text) {
  return read_error<T>(text);
}

const Row kRows[] = {
    {"agent_enrollment_response_full", error_of<AgentEnrollmentResponse>, false, ""},
    {"agent_credential_rotation_response", error_of<AgentCredentialRotationResponse>, false, ""},
    {"device_credential_activation_receipt", error_of<DeviceCredentialActivationReceipt>, false,
     ""},
    {"agent_session", error_of<AgentSession>, false, ""},
    {"agent_leave_response", error_of<AgentLeaveResponse>, false, ""},
    {"agent_credits_full", error_of<AgentCreditsResponse>, false, ""},
    {"heartbeat_receipt_full", error_of<HeartbeatReceipt>, false, ""},
    {"mesh_directory_full", error_of<MeshDirectory>, false, ""},
    {"sealed_release", error_of<SealedRelease>, false, ""},
    {"sealed_fetch_full", error_of<SealedFetch>, false, ""},
    {"sealed_reconstruction_full", error_of<SealedReconstruction>, false, ""},
    {"sealed_ciphertext_upload", error_of<SealedCiphertextUpload>, false, ""},
    {"engine_model_full", error_of<EngineModel>, false, ""},
    {"bot_definition_full", error_of<BotDefinition>, false, ""},
    {"tool_directory_entry_full", error_of<ToolDirectoryEntry>, false, ""},
    {"agent_directory_entry_full", error_of<AgentDirectoryEntry>, false, ""},
    {"attestation_enrollment_receipt", error_of<AttestationEnrollmentReceipt>, false, ""},
    {"serving_key_binding_receipt", error_of<ServingKeyBindingReceipt>, false, ""},
    {"engine_model_reference_full", error_of<EngineModelReference>, true, "engineDigest"},
    {"attestation_rotation", error_of<AttestationRotation>, true, "newKeyDigest"},
    {"serving_key_binding", error_of<ServingKeyBinding>, true, "servingPublicKeyBase64"},
    {"attested_count", error_of<AttestedCount>, true, "counter"},
};

TEST(UnknownKeys, EachRecordFollowsItsPolicy) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.fixture);
    const std::string text = fixture_text(std::string("protocol/") + row.fixture + ".json");
    ASSERT_EQ(row.read(text), "");
    // A repeated unknown key holding nested values; known keys follow it.
    std::string extended = text;
    extended.insert(1, R"("zzFuture":{"a":[1,null]},"zzFuture":"again",)");
    const std::string error = row.read(extended);
    if (!row.refuses) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_NE(error.find("zzFuture"), std::string::npos) << error;
    EXPECT_NE(error.find(row.a_known_key), std::string::npos) << error;
  }
}

TEST(UnknownKeys, IgnoredValuesMustStillBeWellFormed) {
  std::string text = fixture_text("protocol/agent_session.json");
  text.insert(1, R"("zzFuture":[1,,2],)");
  EXPECT_NE(read_error<AgentSession>(text), "");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
