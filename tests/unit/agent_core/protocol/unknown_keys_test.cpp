// Each record read from the hub either skips a key it does not know or refuses it by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  const char* name;
  std::string text;
  Reader read;
  bool refuses;
  const char* a_known_key;  // listed in a refusal
};

template <class T>
std::string error_of(std::string_view text) {
  return read_error<T>(text);
}

std::string fixture(const char* name) {
  return fixture_text(std::string("protocol/") + name + ".json");
}

std::vector<Row> rows() {
  return {
      {"enrolment answer", fixture("agent_enrollment_response_full"),
       error_of<AgentEnrollmentResponse>, false, ""},
      {"guest profile", R"({"tiers":{},"label":"l"})", error_of<GuestProfile>, false, ""},
      {"guest tiers", R"({"native":true})", error_of<GuestTiers>, false, ""},
      {"rotation answer", fixture("agent_credential_rotation_response"),
       error_of<AgentCredentialRotationResponse>, false, ""},
      {"activation receipt", fixture("device_credential_activation_receipt"),
       error_of<DeviceCredentialActivationReceipt>, false, ""},
      {"session", fixture("agent_session"), error_of<AgentSession>, false, ""},
      {"leave answer", fixture("agent_leave_response"), error_of<AgentLeaveResponse>, false, ""},
      {"credits answer", fixture("agent_credits_full"), error_of<AgentCreditsResponse>, false, ""},
      {"credit terms", R"({"banked":"b","greenLight":"g"})", error_of<CommonsCreditTerms>, false,
       ""},
      {"heartbeat answer", fixture("heartbeat_receipt_full"), error_of<HeartbeatReceipt>, false,
       ""},
      {"pool engine models",
       R"({"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","models":[],)"
       R"("offeredAt":""})",
       error_of<NodeEngineModels>, false, ""},
      {"collection release",
       R"({"sourceId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f",)"
       R"("shardIndex":0,"shardFileSha256":""})",
       error_of<CollectionRelease>, false, ""},
      {"mesh directory", fixture("mesh_directory_full"), error_of<MeshDirectory>, false, ""},
      {"mesh peer", R"({"endpointId":"e","candidates":[],"hubTunnel":false})", error_of<MeshPeer>,
       false, ""},
      {"mesh relay", R"({"state":"s","budgetBytes":0,"usedBytes":0})", error_of<MeshRelayGrant>,
       false, ""},
      {"mesh candidate", R"({"address":"a","basis":"b"})", error_of<MeshCandidate>, false, ""},
      {"sealed release", fixture("sealed_release"), error_of<SealedRelease>, false, ""},
      {"sealed fetch", fixture("sealed_fetch_full"), error_of<SealedFetch>, false, ""},
      {"sealed reconstruction", fixture("sealed_reconstruction_full"),
       error_of<SealedReconstruction>, false, ""},
      {"reconstruction source",
       R"({"index":0,"shardIndex":0,"sizeBytes":0,"sha256Digest":"",)"
       R"("blake3Hash":"","providerEndpointIds":[]})",
       error_of<SealedReconstructionSource>, false, ""},
      {"sealed upload", fixture("sealed_ciphertext_upload"), error_of<SealedCiphertextUpload>,
       false, ""},
      {"engine model", fixture("engine_model_full"), error_of<EngineModel>, false, ""},
      {"engine licence", R"({"source":"s","excerpt":"e","textSha256":"d","truncated":false})",
       error_of<EngineLicense>, false, ""},
      {"bot definition", fixture("bot_definition_full"), error_of<BotDefinition>, false, ""},
      {"tool directory entry", fixture("tool_directory_entry_full"), error_of<ToolDirectoryEntry>,
       false, ""},
      {"tool home", R"({"nodeId":"5f0c2d1e-8b7a-4c6d-9e8f-1a2b3c4d5e6f","label":""})",
       error_of<ToolDirectoryHome>, false, ""},
      {"agent directory entry", fixture("agent_directory_entry_full"),
       error_of<AgentDirectoryEntry>, false, ""},
      {"attestation enrolment receipt", fixture("attestation_enrollment_receipt"),
       error_of<AttestationEnrollmentReceipt>, false, ""},
      {"serving key receipt", fixture("serving_key_binding_receipt"),
       error_of<ServingKeyBindingReceipt>, false, ""},
      {"engine model reference", fixture("engine_model_reference_full"),
       error_of<EngineModelReference>, true, "engineDigest"},
      {"attestation rotation", fixture("attestation_rotation"), error_of<AttestationRotation>, true,
       "newKeyDigest"},
      {"serving key binding", fixture("serving_key_binding"), error_of<ServingKeyBinding>, true,
       "servingPublicKeyBase64"},
      {"attested count", fixture("attested_count"), error_of<AttestedCount>, true, "counter"},
  };
}

TEST(UnknownKeys, EachRecordFollowsItsPolicy) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.read(row.text), "");
    // A repeated unknown key holding nested values; known keys follow it.
    std::string extended = row.text;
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
