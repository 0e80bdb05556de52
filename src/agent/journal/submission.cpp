#include "agent/journal/submission.hpp"

#include <array>
#include <map>
#include <ostream>
#include <span>
#include <utility>

#include "agent_core/protocol/results.hpp"
#include "support/blocking_pool.hpp"
#include "support/json.hpp"

namespace kelvo_agent::journal {
namespace {

namespace json = kelvo_support::json;
using client::ClientError;
using client::ClientErrorKind;

constexpr std::array<std::string_view, 2> kFenceCodes = {"stale_or_invalid_completion",
                                                         "stale_or_invalid_result_fence"};
constexpr std::array<std::string_view, 3> kServingCodes = {"stale_or_invalid_completion",
                                                           "stale_or_invalid_result_fence",
                                                           "assignment_not_in_serving_group"};
constexpr std::array<std::string_view, 5> kEmbedCodes = {
    "stale_or_invalid_completion", "stale_or_invalid_result_fence",
    "assignment_not_in_serving_group", "embed_request_unavailable", "embed_model_manifest_missing"};
constexpr std::array<std::string_view, 4> kCollectionCodes = {
    "stale_or_invalid_completion", "stale_or_invalid_result_fence", "collection_spec_unavailable",
    "collection_job_binding_missing"};

// The outcome line: compact JSON with its keys in ascending byte order.
class Outcome {
 public:
  Outcome& text(std::string_view key, std::string_view value) {
    return put(key, [&](json::Writer& w) { w.string(value); });
  }
  Outcome& flag(std::string_view key, bool value) {
    return put(key, [&](json::Writer& w) { w.boolean(value); });
  }
  Outcome& number(std::string_view key, std::uint64_t value) {
    return put(key, [&](json::Writer& w) { w.unsigned_integer(value); });
  }
  Outcome& null(std::string_view key) {
    return put(key, [](json::Writer& w) { w.null(); });
  }

  std::string line() const {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    for (const auto& [key, value] : fields_) {
      writer.key(key);
      writer.raw(value);
    }
    writer.end_object();
    out.push_back('\n');
    return out;
  }

 private:
  template <class Write>
  Outcome& put(std::string_view key, Write write) {
    std::string value;
    json::Writer writer(value);
    write(writer);
    fields_.insert_or_assign(std::string(key), std::move(value));
    return *this;
  }

  std::map<std::string, std::string> fields_;
};

Outcome common(const Submission& submission, const protocol::AssignmentGrant& grant) {
  Outcome outcome;
  outcome.text("nodeId", submission.node_id.to_string())
      .text("jobId", grant.job_id.to_string())
      .text("assignmentId", grant.assignment_id.to_string());
  return outcome;
}

// The facts of each kind that its accepted outcome adds.
void add_facts(Outcome&, const ManifestReadyPhase&) {}
void add_facts(Outcome& o, const WasmReadyPhase& p) {
  o.text("outputDigest", p.result.output_digest).number("fuelConsumed", p.metering.fuel_consumed);
}
void add_facts(Outcome& o, const NativeReadyPhase& p) {
  o.text("outputDigest", p.result.output_digest).number("exitCode", p.result.exit_code);
}
void add_facts(Outcome& o, const LlmReadyPhase& p) {
  o.number("tokensGenerated", p.result.tokens_generated).flag("truncated", p.result.truncated);
}
void add_facts(Outcome& o, const EngineReadyPhase& p) {
  o.number("tokensGenerated", p.result.tokens_generated)
      .flag("truncated", p.result.truncated)
      .flag("engineManaged", true)
      .text("engine", p.result.engine_model.engine);
}
void add_facts(Outcome& o, const LlmSealedReadyPhase& p) {
  o.number("tokensGenerated", p.result.tokens_generated)
      .number("promptTokens", p.result.prompt_tokens)
      .flag("truncated", p.result.truncated)
      .text("promptCustody", "sealed");
}
void add_facts(Outcome& o, const EmbedReadyPhase& p) {
  o.number("inputCount", p.result.input_count)
      .number("dimensions", p.result.dimensions)
      .number("tokensEmbedded", p.result.tokens_embedded)
      .number("outputSizeBytes", p.result.output_size_bytes)
      .text("vectorsPostedAs", "bytes");
}
void add_facts(Outcome& o, const EmbedSealedReadyPhase& p) {
  o.number("inputCount", p.result.input_count)
      .number("dimensions", p.result.dimensions)
      .number("tokensEmbedded", p.result.tokens_embedded)
      .text("promptCustody", "sealed");
}
void add_facts(Outcome& o, const CollectionReadyPhase& p) {
  o.text("collectionId", p.result.collection_id.to_string())
      .text("sourceId", p.result.source_id.to_string())
      .number("shardIndex", p.result.shard_index)
      .text("outcome", p.result.outcome)
      .flag("vectorsPosted", false);
  if (p.result.failure_cause) {
    o.text("failureCause", *p.result.failure_cause);
  } else {
    o.null("failureCause");
  }
  if (p.holding && p.holding->sealed_file_id) {
    o.text("sealedCopy", p.holding->sealed_file_id->to_string());
  } else {
    o.null("sealedCopy");
  }
}

bool is_clearing(const ClientError& error, std::span<const std::string_view> codes) {
  const client::Rejection* rejection = error.rejection();
  if (error.kind() != ClientErrorKind::Rejected || rejection == nullptr) return false;
  if (rejection->status != 409) return false;
  for (std::string_view code : codes) {
    if (rejection->code == code) return true;
  }
  return false;
}

void print(const Submission& submission, const Outcome& outcome) {
  // One write of the whole line, so lines of concurrent writers never interleave within it.
  const std::string line = outcome.line();
  submission.out.write(line.data(), static_cast<std::streamsize>(line.size()));
  submission.out.flush();
}

// The procedure every kind shares: one exchange, then clear and print only on a settled answer.
// The clear is file work: it runs where the submission says.
template <class Phase>
SubmissionResult settle(const Submission& submission, const Phase& phase,
                        std::span<const std::string_view> codes,
                        std::expected<protocol::AcceptedResultReceipt, ClientError> answer) {
  const bool clearing = !answer && is_clearing(answer.error(), codes);
  if (answer || clearing) {
    auto removing = kelvo_support::blocking_pool::run_or_here(
        submission.files, [&path = submission.journal_path] { return clear(path); });
    if (auto cleared = co_await std::move(removing); !cleared) {
      co_return std::unexpected(SubmissionError{cleared.error()});
    }
  }
  if (answer) {
    Outcome outcome = common(submission, phase.grant);
    outcome.text("status", "accepted")
        .text("resultDigest", answer->result_digest)
        .text("evidenceDigest", answer->evidence_digest)
        .flag("acceptedWork", true)
        .flag("completionJournalCleared", true);
    add_facts(outcome, phase);
    print(submission, outcome);
    co_return true;
  }
  if (clearing) {
    Outcome outcome = common(submission, phase.grant);
    outcome.text("status", "available")
        .flag("acceptedWork", false)
        .text("reason", answer.error().rejection()->code);
    print(submission, outcome);
    co_return false;
  }
  co_return std::unexpected(SubmissionError{std::move(answer.error())});
}

}  // namespace

std::string SubmissionError::message() const {
  if (const auto* error = std::get_if<ClientError>(&cause)) return error->message();
  return std::get<JournalFailure>(cause).message();
}

SubmissionResult submit_journaled_result(const Submission& submission,
                                         const ManifestReadyPhase& phase) {
  const protocol::CandidateResult body{phase.grant, phase.completion_idempotency_key, phase.result,
                                       phase.metering};
  auto answer = co_await submission.hub.submit_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kFenceCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_wasm_result(const Submission& submission,
                                              const WasmReadyPhase& phase) {
  const protocol::WasmCandidateResult body{phase.grant, phase.completion_idempotency_key,
                                           phase.result, phase.output_base64, phase.metering};
  auto answer = co_await submission.hub.submit_wasm_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kFenceCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_native_result(const Submission& submission,
                                                const NativeReadyPhase& phase) {
  const protocol::NativeCandidateResultWire body{phase.grant, phase.completion_idempotency_key,
                                                 phase.result, phase.output_base64, phase.metering};
  auto answer = co_await submission.hub.submit_native_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kFenceCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_llm_result(const Submission& submission,
                                             const LlmReadyPhase& phase) {
  const protocol::LlmCandidateResult body{phase.grant, phase.completion_idempotency_key,
                                          phase.result, phase.metering};
  auto answer = co_await submission.hub.submit_llm_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kServingCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_engine_result(const Submission& submission,
                                                const EngineReadyPhase& phase) {
  const protocol::LlmEngineCandidateResult body{phase.grant, phase.completion_idempotency_key,
                                                phase.result, phase.metering};
  auto answer = co_await submission.hub.submit_llm_engine_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kServingCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_llm_sealed_result(const Submission& submission,
                                                    const LlmSealedReadyPhase& phase) {
  const protocol::LlmSealedCandidateResult body{phase.grant, phase.completion_idempotency_key,
                                                phase.result, phase.metering};
  auto answer = co_await submission.hub.submit_llm_sealed_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kServingCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_embed_result(const Submission& submission,
                                               const EmbedReadyPhase& phase) {
  const protocol::EmbedServeCandidateResult body{phase.grant, phase.completion_idempotency_key,
                                                 phase.result, phase.output_base64, phase.metering};
  auto answer = co_await submission.hub.submit_embed_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kEmbedCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_embed_sealed_result(const Submission& submission,
                                                      const EmbedSealedReadyPhase& phase) {
  const protocol::EmbedServeSealedCandidateResult body{
      phase.grant, phase.completion_idempotency_key, phase.result, phase.output_base64,
      phase.metering};
  auto answer = co_await submission.hub.submit_embed_sealed_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kServingCodes, std::move(answer));
  co_return co_await std::move(settling);
}

SubmissionResult submit_journaled_collection_result(const Submission& submission,
                                                    const CollectionReadyPhase& phase) {
  const protocol::CollectionShardCandidateResult body{
      phase.grant, phase.completion_idempotency_key, phase.result,
      phase.holding ? &*phase.holding : nullptr, phase.metering};
  auto answer = co_await submission.hub.submit_collection_result(submission.credential, body);
  // Made before it is awaited: g++ 12 mishandles a by-value argument inside `co_await`.
  auto settling = settle(submission, phase, kCollectionCodes, std::move(answer));
  co_return co_await std::move(settling);
}

}  // namespace kelvo_agent::journal
