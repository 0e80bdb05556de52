// Readers and writers of the hub records whose headers have no source of their own, compiled
// once here instead of in every source that reads or writes them.

#include "agent_core/protocol/account_records.hpp"
#include "agent_core/protocol/actor_records.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/attestation_records.hpp"
#include "agent_core/protocol/benchmark_report.hpp"
#include "agent_core/protocol/capacity_offer.hpp"
#include "agent_core/protocol/heartbeat.hpp"
#include "agent_core/protocol/lease.hpp"
#include "agent_core/protocol/mesh.hpp"
#include "agent_core/protocol/metering.hpp"
#include "agent_core/protocol/placement_hints.hpp"
#include "agent_core/protocol/sealed_storage.hpp"
#include "agent_core/protocol/serving_group.hpp"
#include "agent_core/protocol/session.hpp"
#include "agent_core/protocol/shard_chunk_entry.hpp"
#include "agent_core/protocol/workload_policy.hpp"

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentAccountStatusResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentAccountLinkCodeResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentAccountRecoveryCodeResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::BotDefinition);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ToolDirectoryHome);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ToolOfferWire);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ToolDirectoryEntry);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentDirectoryEntry);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AssignmentGrant);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AttestationCodeIdentity);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AttestationRotation);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AttestationEnrollmentRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AttestationEnrollmentReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AttestationAnswer);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ServingKeyBinding);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ServingKeyBindingReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AttestedCount);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentBenchmarkReport);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentBenchmarkReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::GpuOffer);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CpuOffer);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::RamOffer);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::StoreOffer);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::OfferCategories);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::OfferLease);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CapacityOffer);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::Accelerator);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CapabilityVector);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::MeshHeartbeat);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::NodeHeartbeat);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentAcknowledgeRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentReleaseRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentAcknowledgeReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentReleaseReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentRenewReceipt);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::MeshCandidate);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::MeshPeer);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::MeshRelayGrant);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::MeshDirectory);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CandidateMetering);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::NativeCandidateMetering);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::WasmCandidateMetering);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::LanBlobHint);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::LlmPlacementHint);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SealedRelease);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SealedFetch);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SealedReconstructionSource);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SealedReconstruction);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::SealedCiphertextUpload);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ServingGroupMemberContext);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ServingGroupContext);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentSessionRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentSession);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentLeaveResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::CommonsCreditTerms);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AgentCreditsResponse);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ShardChunkEntry);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::ResourceRequest);
KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::WorkloadPolicy);
