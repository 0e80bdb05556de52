#include "agent/consume/consume_verify.hpp"

#include "agent_core/attestation/attestation.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/base64.hpp"

namespace kelvo_agent::consume {

namespace {

std::unexpected<CoreRefusal> sealed_integrity_failed(std::string cause) {
  return std::unexpected(
      CoreRefusal::with_cause("sealed_answer_integrity_failed", std::move(cause)));
}

// What both answers share once their digest matched: a count signed by a pinned serving node.
struct SignedCount {
  const std::optional<kelvo_support::Uuid>& served_node_id;
  const std::optional<kelvo_support::Uuid>& assignment_id;
  const std::optional<kelvo_agent_core::protocol::AttestedCount>& attested_count;
  std::uint64_t first_count = 0;
  std::uint64_t second_count = 0;
};

std::expected<void, CoreRefusal> verify_signed_count(const PinsRead& pins,
                                                     const kelvo_support::Uuid& job_id,
                                                     const SignedCount& count,
                                                     std::string_view digest) {
  if (!count.attested_count || !count.served_node_id || !count.assignment_id) {
    return sealed_integrity_failed("the hub's view carries no signed count for this run");
  }
  if (!pins) return sealed_integrity_failed("the pins could not be read: " + pins.error().text);
  const auto key = attestation_pins::pinned_spki(*pins, *count.served_node_id);
  if (!key) {
    return sealed_integrity_failed(
        "the serving node's attestation key is not pinned on this device");
  }
  const auto signature = kelvo_support::base64::decode_url(count.attested_count->signature);
  if (!signature) return sealed_integrity_failed("the signed count is not base64url");
  const std::string signed_text = kelvo_agent_core::attestation::attested_count_signed_bytes(
      count.served_node_id->to_string(), job_id.to_string(), count.assignment_id->to_string(),
      count.first_count, count.second_count, digest, count.attested_count->counter);
  if (!kelvo_agent_core::attestation::verify_attestation_signature(
          *key, {reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()},
          *signature)) {
    return sealed_integrity_failed(
        "the serving node's signed count does not verify with its pinned attestation key");
  }
  return {};
}

}  // namespace

std::expected<void, CoreRefusal> verify_sealed_answer(
    const PinsRead& pins, const kelvo_support::Uuid& job_id,
    const kelvo_agent_core::protocol::ConsumeLlmStreamResponse& slice, std::string_view opened) {
  const std::string digest = kelvo_agent_core::sealed_run::plaintext_sha256(
      {reinterpret_cast<const std::uint8_t*>(opened.data()), opened.size()});
  if (slice.plaintext_sha256 != digest) {
    return sealed_integrity_failed(
        "the opened answer's digest is not the one the serving node signed");
  }
  return verify_signed_count(pins, job_id,
                             {slice.served_node_id, slice.assignment_id, slice.attested_count,
                              slice.prompt_tokens.value_or(0), slice.tokens_generated.value_or(0)},
                             digest);
}

std::expected<void, CoreRefusal> verify_sealed_vectors(
    const PinsRead& pins, const kelvo_support::Uuid& job_id,
    const kelvo_agent_core::protocol::ConsumeEmbedResultResponse& result,
    std::span<const std::uint8_t> opened) {
  const std::string digest = kelvo_agent_core::sealed_run::plaintext_sha256(opened);
  if (result.plaintext_sha256 != digest) {
    return sealed_integrity_failed(
        "the opened vectors' digest is not the one the serving node signed");
  }
  return verify_signed_count(pins, job_id,
                             {result.served_node_id, result.assignment_id, result.attested_count,
                              result.tokens_embedded.value_or(0), 0},
                             digest);
}

}  // namespace kelvo_agent::consume
