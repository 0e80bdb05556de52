#pragma once

// Result envelopes: the bodies that submit a finished piece of work to the hub, one per kind of
// result, and the hub's receipt. An envelope only refers to the journalled pieces and the grant,
// so every attempt for one journal entry writes the same bytes without copying them.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_core/runners/collection_embed_runner.hpp"
#include "agent_core/runners/embed_serve_runner.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "agent_core/runners/llm_generate_runner.hpp"
#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/protocol/inner_results.hpp"
#include "agent_core/protocol/lease.hpp"
#include "agent_core/protocol/metering.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::protocol {
namespace json = kelvo_support::json;

// "kelvo-completion:<assignment id>:<fence epoch>": the same for every attempt to submit one
// completion of one assignment under one fence epoch.
std::string completion_idempotency_key(const AssignmentGrant& grant);

// An envelope whose inner result stands alone.
template <class Result, class Metering>
struct ResultEnvelope {
  const AssignmentGrant& grant;
  std::string_view completion_idempotency_key;
  const Result& result;
  const Metering& metering;
};

// An envelope that also carries the work's output bytes as standard base64 text.
template <class Result, class Metering>
struct OutputResultEnvelope {
  const AssignmentGrant& grant;
  std::string_view completion_idempotency_key;
  const Result& result;
  std::string_view output_base64;
  const Metering& metering;
};

struct CollectionShardCandidateResult {
  const AssignmentGrant& grant;
  std::string_view completion_idempotency_key;
  const collection_embed_runner::CollectionShardResult& result;
  // No holding (a failed shard): the key is left out, never written as null.
  const collection_embed_runner::CollectionShardHolding* holding = nullptr;
  const CandidateMetering& metering;
};

using CandidateResult = ResultEnvelope<Sha256ManifestResult, CandidateMetering>;
using WasmCandidateResult = OutputResultEnvelope<WasmBatchResult, WasmCandidateMetering>;
using NativeCandidateResultWire = OutputResultEnvelope<NativeBatchResult, NativeCandidateMetering>;
using LlmCandidateResult =
    ResultEnvelope<llm_generate_runner::LlmGeneratedResult, CandidateMetering>;
using LlmEngineCandidateResult =
    ResultEnvelope<llm_engine_runner::LlmEngineGeneratedResult, CandidateMetering>;
using LlmSealedCandidateResult = ResultEnvelope<LlmSealedGeneratedResult, CandidateMetering>;
using EmbedServeCandidateResult =
    OutputResultEnvelope<embed_serve_runner::EmbedServeResult, CandidateMetering>;
using EmbedServeSealedCandidateResult =
    OutputResultEnvelope<EmbedServeSealedResult, CandidateMetering>;

// The hub's answer to every result submission. A receipt that reads and carries the contract
// tag is an acceptance, whichever status word it holds.
struct AcceptedResultReceipt {
  std::string schema_version;
  AcceptedStatus status = AcceptedStatus::Accepted;
  std::string result_digest;
  std::string evidence_digest;

  friend bool operator==(const AcceptedResultReceipt&, const AcceptedResultReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AcceptedResultReceipt;
    return record<R>("AcceptedResultReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("resultDigest", &R::result_digest),
                     required("evidenceDigest", &R::evidence_digest));
  }
};

namespace detail {
// Opens the envelope and writes the keys every envelope shares, up to `completionIdempotencyKey`.
void write_envelope_head(json::Writer& writer, const AssignmentGrant& grant,
                         std::string_view completion_idempotency_key);
}  // namespace detail

}  // namespace kelvo_agent_core::protocol

// Envelopes are written, never read.
template <class Result, class Metering>
struct kelvo_support::json::Form<kelvo_agent_core::protocol::ResultEnvelope<Result, Metering>> {
  static void write(Writer& w,
                    const kelvo_agent_core::protocol::ResultEnvelope<Result, Metering>& in) {
    kelvo_agent_core::protocol::detail::write_envelope_head(w, in.grant,
                                                            in.completion_idempotency_key);
    w.key("result");
    json::write(w, in.result);
    w.key("metering");
    json::write(w, in.metering);
    w.end_object();
  }
};

template <class Result, class Metering>
struct kelvo_support::json::Form<
    kelvo_agent_core::protocol::OutputResultEnvelope<Result, Metering>> {
  static void write(Writer& w,
                    const kelvo_agent_core::protocol::OutputResultEnvelope<Result, Metering>& in) {
    kelvo_agent_core::protocol::detail::write_envelope_head(w, in.grant,
                                                            in.completion_idempotency_key);
    w.key("result");
    json::write(w, in.result);
    w.key("outputBase64");
    w.string(in.output_base64);
    w.key("metering");
    json::write(w, in.metering);
    w.end_object();
  }
};

template <>
struct kelvo_support::json::Form<kelvo_agent_core::protocol::CollectionShardCandidateResult> {
  static void write(Writer& w,
                    const kelvo_agent_core::protocol::CollectionShardCandidateResult& in);
};

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AcceptedResultReceipt);
