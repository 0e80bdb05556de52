#pragma once

// An embedding run: the body that starts it, the receipt, and its state with the vectors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/attestation_records.hpp"
#include "agent_core/protocol/consume_attribution.hpp"
#include "agent_core/protocol/consume_sealed_payload.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// Its bytes are digested by the app-operation journal: key order and omissions are fixed.
struct ConsumeEmbedCreateRequest {
  std::string schema_version{kContractTag};
  std::optional<std::string> model_digest;
  std::optional<std::vector<std::string>> inputs;
  std::optional<SealedRunEnvelope> sealed_inputs;
  std::string idempotency_key;
  std::optional<ConsumeAppAttribution> app_attribution;

  friend bool operator==(const ConsumeEmbedCreateRequest&,
                         const ConsumeEmbedCreateRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeEmbedCreateRequest;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>("ConsumeEmbedCreateRequest", UnknownKeys::Refuse,
                     required("schemaVersion", &R::schema_version),
                     optional("modelDigest", &R::model_digest, kOmit),
                     optional("inputs", &R::inputs, kOmit),
                     optional("sealedInputs", &R::sealed_inputs, kOmit),
                     required("idempotencyKey", &R::idempotency_key),
                     optional("appAttribution", &R::app_attribution, kOmit));
  }
};

struct ConsumeEmbedCreateReceipt {
  std::string schema_version;
  kelvo_support::Uuid job_id;
  std::optional<kelvo_support::Uuid> group_id;
  std::string model_digest;
  std::uint32_t dimensions = 0;
  std::string outcome;
  std::optional<std::string> prompt_custody;
  std::string trust_basis;

  friend bool operator==(const ConsumeEmbedCreateReceipt&,
                         const ConsumeEmbedCreateReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeEmbedCreateReceipt;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>("ConsumeEmbedCreateReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("jobId", &R::job_id),
                     optional("groupId", &R::group_id, kOmit),
                     required("modelDigest", &R::model_digest),
                     required("dimensions", &R::dimensions), required("outcome", &R::outcome),
                     optional("promptCustody", &R::prompt_custody, kOmit),
                     required("trustBasis", &R::trust_basis));
  }
};

struct ConsumeEmbedResultResponse {
  std::string schema_version;
  kelvo_support::Uuid job_id;
  std::string job_state;
  bool done = false;
  std::string model_digest;
  std::uint32_t dimensions = 0;
  std::optional<std::uint32_t> input_count;
  std::optional<std::uint64_t> tokens_embedded;
  std::optional<std::string> output_base64;
  std::string verification;
  std::optional<std::string> prompt_custody;
  std::optional<kelvo_support::Uuid> assignment_id;
  std::optional<kelvo_support::Uuid> served_node_id;
  std::optional<std::string> plaintext_sha256;
  std::optional<AttestedCount> attested_count;
  std::string trust_basis;

  friend bool operator==(const ConsumeEmbedResultResponse&,
                         const ConsumeEmbedResultResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeEmbedResultResponse;
    constexpr auto kOmit = WhenNone::Omit;
    return record<R>(
        "ConsumeEmbedResultResponse", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("jobId", &R::job_id),
        required("jobState", &R::job_state), required("done", &R::done),
        required("modelDigest", &R::model_digest), required("dimensions", &R::dimensions),
        optional("inputCount", &R::input_count, kOmit),
        optional("tokensEmbedded", &R::tokens_embedded, kOmit),
        optional("outputBase64", &R::output_base64, kOmit),
        required("verification", &R::verification),
        optional("promptCustody", &R::prompt_custody, kOmit),
        optional("assignmentId", &R::assignment_id, kOmit),
        optional("servedNodeId", &R::served_node_id, kOmit),
        optional("plaintextSha256", &R::plaintext_sha256, kOmit),
        optional("attestedCount", &R::attested_count, kOmit),
        required("trustBasis", &R::trust_basis));
  }
};

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeEmbedCreateRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeEmbedCreateReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeEmbedResultResponse);
