#include "agent_core/protocol/results.hpp"

namespace kelvo_agent_core::protocol {

std::string completion_idempotency_key(const AssignmentGrant& grant) {
  return "kelvo-completion:" + grant.assignment_id.to_string() + ":" +
         std::to_string(grant.fence_epoch);
}

namespace detail {

void write_envelope_head(json::Writer& writer, const AssignmentGrant& grant,
                         std::string_view completion_idempotency_key) {
  writer.begin_object();
  writer.key("schemaVersion");
  writer.string(kContractTag);
  writer.key("assignmentId");
  json::write(writer, grant.assignment_id);
  writer.key("jobId");
  json::write(writer, grant.job_id);
  writer.key("nodeId");
  json::write(writer, grant.node_id);
  writer.key("fenceToken");
  json::write(writer, grant.fence_token);
  writer.key("fenceEpoch");
  writer.unsigned_integer(grant.fence_epoch);
  writer.key("completionIdempotencyKey");
  writer.string(completion_idempotency_key);
}

}  // namespace detail
}  // namespace kelvo_agent_core::protocol

void kelvo_support::json::Form<kelvo_agent_core::protocol::CollectionShardCandidateResult>::write(
    Writer& w, const kelvo_agent_core::protocol::CollectionShardCandidateResult& in) {
  kelvo_agent_core::protocol::detail::write_envelope_head(w, in.grant,
                                                          in.completion_idempotency_key);
  w.key("result");
  json::write(w, in.result);
  if (in.holding != nullptr) {
    w.key("holding");
    json::write(w, *in.holding);
  }
  w.key("metering");
  json::write(w, in.metering);
  w.end_object();
}

KELVO_JSON_INSTANTIATE_RECORD(kelvo_agent_core::protocol::AcceptedResultReceipt);
