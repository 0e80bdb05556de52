#include "agent/consume/consume_verify.hpp"

#include "agent/attestation/attestation_pins.hpp"
#include "agent_core/attestation/attestation.hpp"
#include "agent_core/sealed_run/sealed_run.hpp"
#include "support/base64.hpp"

namespace kelvo_agent::consume {

namespace {

std::unexpected<CoreRefusal> sealed_integrity_failed(std::string cause) {
  return std::unexpected(
      CoreRefusal::with_cause("sealed_answer_integrity_failed", std::move(cause)));
}

}  // namespace

std::expected<void, CoreRefusal> verify_sealed_answer(
    const std::filesystem::path& state_dir, const kelvo_support::Uuid& job_id,
    const kelvo_agent_core::protocol::ConsumeLlmStreamResponse& slice, std::string_view opened) {
  const std::string digest = kelvo_agent_core::sealed_run::plaintext_sha256(
      {reinterpret_cast<const std::uint8_t*>(opened.data()), opened.size()});
  if (slice.plaintext_sha256 != digest) {
    return sealed_integrity_failed("the opened answer's digest is not the one the serving node signed");
  }
  if (!slice.attested_count || !slice.served_node_id || !slice.assignment_id) {
    return sealed_integrity_failed("the hub's view carries no signed count for this run");
  }
  auto pins = attestation_pins::load(state_dir);
  if (!pins) return sealed_integrity_failed("the pins could not be read: " + pins.error().text);
  const auto key = attestation_pins::pinned_spki(*pins, *slice.served_node_id);
  if (!key) {
    return sealed_integrity_failed("the serving node's attestation key is not pinned on this device");
  }
  const auto signature = kelvo_support::base64::decode_url(slice.attested_count->signature);
  if (!signature) return sealed_integrity_failed("the signed count is not base64url");
  const std::string signed_text = kelvo_agent_core::attestation::attested_count_signed_bytes(
      slice.served_node_id->to_string(), job_id.to_string(), slice.assignment_id->to_string(),
      slice.prompt_tokens.value_or(0), slice.tokens_generated.value_or(0), digest,
      slice.attested_count->counter);
  if (!kelvo_agent_core::attestation::verify_attestation_signature(
          *key,
          {reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()},
          *signature)) {
    return sealed_integrity_failed(
        "the serving node's signed count does not verify with its pinned attestation key");
  }
  return {};
}

}  // namespace kelvo_agent::consume
