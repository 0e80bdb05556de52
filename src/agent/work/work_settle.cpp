// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>

#include "agent/base/background.hpp"
#include "agent/base/durable_write.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/journal/submission.hpp"
#include "agent/work/work.hpp"
#include "agent/work/work_internal.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/results.hpp"
#include "support/base64.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::work {
namespace {

namespace asio = boost::asio;
namespace state = kelvo_agent_core::state;
namespace client = kelvo_agent_core::client;
namespace outcome = child_runner::outcome;

constexpr std::array<std::string_view, 3> kReleaseCodes = {
    "assignment_cancelled", "assignment_lease_expired", "stale_or_invalid_fence"};

bool is_release_code(const client::ClientError& error) {
  const auto* refusal = error.rejection();
  return refusal != nullptr && refusal->status == 409 &&
         std::find(kReleaseCodes.begin(), kReleaseCodes.end(), refusal->code) !=
             kReleaseCodes.end();
}

// A release step that ended by an exception: a failure that names it, never a release.
WorkFailure release_failure(const TaskFailure& ended) {
  return failure(WorkError::Hub, "releasing the offered assignment failed: " + ended.text);
}

// Completes once the spawned step has ended; a wait that is dropped leaves the step running.
template <class T>
Task<void> ended_of(Spawned<T> step) {
  while (step.running()) {
    co_await step.ended();
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Runs a hub step of the work path to its end, unless the stop comes first: from then on it has
// what is left of the drain budget, past which it is cancelled at its hub exchange and the journal
// stays whole for the drain's own pass and the next start. Spawned on its own, so that waiting
// for it can be given up and taken up again without cutting it short. Its end (a value, or a
// failure with its text), or none when it was dropped at the budget.
template <class T>
Task<std::optional<TaskEnd<T>>> within_stop(DaemonServices& services, std::string_view step_name,
                                            Task<T> step) {
  auto spawned = Spawned<T>::start(co_await asio::this_coro::executor, std::move(step));
  bool ended = co_await services.until_stopped(ended_of(spawned));
  if (!ended) {
    services.note_drain(false);
    ended = co_await services.drain_bounded(step_name, ended_of(spawned));
  }
  if (!ended) {
    spawned.cancel();
    co_await ended_of(spawned);
    co_return std::nullopt;
  }
  co_return spawned.take();
}

Task<void> renew_into(WorkContext& context, const protocol::AssignmentGrant& grant,
                      std::optional<RenewalVerdict>& into) {
  const auto bearer = context.credential();
  const auto answer = co_await context.hub->renew_lease(bearer, grant);
  into = renewal_verdict(answer);
}

}  // namespace

std::string WorkFailure::message() const {
  switch (kind) {
    case WorkError::CapabilitiesNotSensed:
      return "capabilities were not sensed before a claim";
    case WorkError::ForeignJournal:
      return "the work journal belongs to a different node";
    case WorkError::EngineGrantWithoutReference:
      return "the engine grant carries no reference";
    default:
      return detail;
  }
}

WorkFailure failure(WorkError kind, std::string detail) { return {kind, std::move(detail)}; }

WorkFailure journal_failure(const std::filesystem::path& path,
                            const journal::JournalFailure& error) {
  auto failed = failure(WorkError::Journal, path.string() + ": " + error.message());
  failed.passing = error.transient();
  return failed;
}

Result apply(state::AgentMachine& machine, const state::AgentEvent& event) {
  if (auto applied = machine.apply(event); !applied) {
    return std::unexpected(failure(WorkError::Transition, std::string(message(applied.error()))));
  }
  return {};
}

bool holds_assignment(const state::AgentMachine& machine) {
  const auto& current = machine.state();
  return std::holds_alternative<state::Granted>(current) ||
         std::holds_alternative<state::Acknowledged>(current) ||
         std::holds_alternative<state::Executing>(current) ||
         std::holds_alternative<state::ResultReady>(current);
}

Result release_if_granted(state::AgentMachine& machine) {
  if (!std::holds_alternative<state::Granted>(machine.state())) return {};
  return apply(machine, state::event::AssignmentReleased{});
}

Result hold_journalled_grant(state::AgentMachine& machine, const protocol::AssignmentGrant& grant) {
  const state::Assignment journalled{grant.assignment_id, grant.fence_token, grant.fence_epoch};
  if (const auto* granted = std::get_if<state::Granted>(&machine.state());
      granted != nullptr && granted->assignment == journalled) {
    return {};
  }
  if (holds_assignment(machine)) {
    if (auto released = apply(machine, state::event::AssignmentReleased{}); !released) {
      return released;
    }
  }
  return apply(machine, state::event::GrantAccepted{grant.assignment_id, grant.fence_token,
                                                    grant.fence_epoch});
}

Task<std::expected<std::optional<journal::WorkJournal>, WorkFailure>> load_journal(
    const WorkContext& context) {
  auto loading = on_pool(context, [&path = context.journal_path] { return journal::load(path); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(journal_failure(context.journal_path, loaded.error()));
  co_return std::move(*loaded);
}

Task<Result> store_journal(const WorkContext& context, const journal::WorkJournal& record,
                           DaemonServices& services) {
  auto storing = on_pool(
      context, [&path = context.journal_path, &record] { return journal::store(path, record); });
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(journal_failure(context.journal_path, stored.error()));
  report_durability([&](std::string_view event,
                        const boost::json::object& fields) { services.event(event, fields); },
                    context.journal_path, *stored);
  co_return Result{};
}

Task<Result> clear_journal(const WorkContext& context) {
  auto clearing = on_pool(context, [&path = context.journal_path] { return journal::clear(path); });
  if (auto cleared = co_await std::move(clearing); !cleared) {
    co_return std::unexpected(journal_failure(context.journal_path, cleared.error()));
  }
  co_return Result{};
}

bool is_superseded(const client::ClientError& error) { return is_release_code(error); }

journal::SubmissionResult submit_ready_phase(const journal::Submission& submission,
                                             const journal::WorkJournalPhase& phase) {
  using namespace journal;
  if (const auto* p = std::get_if<ManifestReadyPhase>(&phase)) {
    return submit_journaled_result(submission, *p);
  }
  if (const auto* p = std::get_if<WasmReadyPhase>(&phase)) {
    return submit_journaled_wasm_result(submission, *p);
  }
  if (const auto* p = std::get_if<NativeReadyPhase>(&phase)) {
    return submit_journaled_native_result(submission, *p);
  }
  if (const auto* p = std::get_if<LlmReadyPhase>(&phase)) {
    return submit_journaled_llm_result(submission, *p);
  }
  if (const auto* p = std::get_if<EngineReadyPhase>(&phase)) {
    return submit_journaled_engine_result(submission, *p);
  }
  if (const auto* p = std::get_if<CollectionReadyPhase>(&phase)) {
    return submit_journaled_collection_result(submission, *p);
  }
  if (const auto* p = std::get_if<EmbedReadyPhase>(&phase)) {
    return submit_journaled_embed_result(submission, *p);
  }
  if (const auto* p = std::get_if<LlmSealedReadyPhase>(&phase)) {
    return submit_journaled_llm_sealed_result(submission, *p);
  }
  return submit_journaled_embed_sealed_result(submission, std::get<EmbedSealedReadyPhase>(phase));
}

Task<std::expected<bool, std::string>> submit_and_report(WorkContext& context,
                                                         DaemonServices& services,
                                                         const journal::WorkJournal& held) {
  const auto bearer = context.credential();
  // The outcome record is gathered first, so it leaves as one line beside the events.
  std::ostringstream outcome_text;
  const journal::Submission submission{.hub = *context.hub,
                                       .credential = bearer,
                                       .journal_path = context.journal_path,
                                       .node_id = context.node_id,
                                       .out = outcome_text,
                                       .files = file_executor(context)};
  auto submitted = co_await submit_ready_phase(submission, held.phase);
  if (const auto text = outcome_text.str(); !text.empty()) services.outcome_lines(text);
  if (!submitted) co_return std::unexpected(submitted.error().message());
  co_return *submitted;
}

Task<Result> settle_submitted(WorkContext& context, bool accepted) {
  auto& machine = *context.machine;
  if (!std::holds_alternative<state::ResultReady>(machine.state())) co_return Result{};
  if (accepted) co_return apply(machine, state::event::ResultAccepted{});
  co_return apply(machine, state::event::AssignmentReleased{});
}

// A submission the hub did not take leaves the ready journal whole: the cycle's submission step
// sends it again under the same key.
Task<Result> settle_or_keep(WorkContext& context, DaemonServices& services,
                            const journal::WorkJournal& held,
                            const std::expected<bool, std::string>& submitted) {
  if (!submitted) {
    services.event(
        "submission-unavailable",
        {{"assignmentId", held.grant().assignment_id.to_string()}, {"error", submitted.error()}});
    co_return Result{};
  }
  co_return co_await settle_submitted(context, *submitted);
}

Task<Result> submit_journalled_run(WorkContext& context, DaemonServices& services,
                                   const journal::WorkJournal& ready) {
  // Made before it is awaited: g++ 12 mishandles argument temporaries inside `co_await`.
  auto submission = submit_and_report(context, services, ready);
  auto settling = within_stop(services, "submit-ready-journal", std::move(submission));
  auto ended = co_await std::move(settling);
  if (!ended) co_return Result{};
  // A submission that threw is one the hub did not take: the journal stays ready, and the owner
  // reads why.
  std::expected<bool, std::string> submitted =
      *ended ? std::move(**ended) : std::unexpected(std::move(ended->error().text));
  co_return co_await settle_or_keep(context, services, ready, submitted);
}

Task<Result> release_within_stop(WorkContext& context, DaemonServices& services, std::string cause,
                                 protocol::AssignmentReleaseReason reason) {
  auto release = release_offered_journal(context, services, std::move(cause), reason);
  auto settling = within_stop(services, "release-offered-journal", std::move(release));
  auto ended = co_await std::move(settling);
  if (!ended) co_return Result{};
  if (!*ended) co_return std::unexpected(release_failure(ended->error()));
  co_return std::move(**ended);
}

Task<std::optional<RenewalVerdict>> renew_unless_stopped(WorkContext& context,
                                                         DaemonServices& services,
                                                         const protocol::AssignmentGrant& grant) {
  std::optional<RenewalVerdict> verdict;
  (void)co_await services.until_stopped(renew_into(context, grant, verdict));
  co_return verdict;
}

Task<Result> release_abandoned_run(WorkContext& context, DaemonServices& services,
                                   const std::string& cause) {
  Result released;
  auto release = release_offered_journal(context, services, cause,
                                         protocol::AssignmentReleaseReason::Shutdown);
  // Past the budget the offer stays "offered"; the drain and the next start hand it back. A
  // release that throws passes its exception on through the budget.
  (void)co_await services.drain_bounded("release-abandoned-run",
                                        keep_result(std::move(release), released));
  co_return released;
}

Task<Result> submit_ready_journal(WorkContext& context, DaemonServices& services) {
  auto loaded = co_await load_journal(context);
  // A local program holding every descriptor must not end the daemon: the result stays journalled
  // and the next pass submits it.
  if (!loaded && loaded.error().passing) co_return Result{};
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return Result{};
  const journal::WorkJournal& held = **loaded;
  if (held.node_id != context.node_id) {
    co_return std::unexpected(failure(WorkError::ForeignJournal));
  }
  if (std::holds_alternative<journal::OfferedPhase>(held.phase)) co_return Result{};

  // A result that waited for a later pass still holds the machine; settling frees it for the
  // next grant.
  const auto submitted = co_await submit_and_report(context, services, held);
  co_return co_await settle_or_keep(context, services, held, submitted);
}

Task<Result> release_offered_journal(WorkContext& context, DaemonServices& services,
                                     std::string cause, protocol::AssignmentReleaseReason reason) {
  // A shortage of descriptors leaves the offer where it is: a later cycle, the drain or the next
  // start hands it back.
  auto loaded = co_await load_journal(context);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return Result{};
  const auto* offered = std::get_if<journal::OfferedPhase>(&(*loaded)->phase);
  if (offered == nullptr) co_return Result{};
  const auto& grant = offered->grant;
  const auto assignment = grant.assignment_id.to_string();

  const auto bearer = context.credential();
  auto answer = co_await context.hub->release_assignment(bearer, grant, reason);
  if (answer) {
    services.event(
        "released",
        {{"assignmentId", assignment}, {"jobId", grant.job_id.to_string()}, {"cause", cause}});
  } else if (is_release_code(answer.error())) {
    services.event("release-superseded",
                   {{"assignmentId", assignment}, {"code", answer.error().rejection()->code}});
  } else {
    services.event("release-unavailable",
                   {{"assignmentId", assignment}, {"error", answer.error().message()}});
    co_return Result{};
  }
  if (auto cleared = co_await clear_journal(context); !cleared) co_return cleared;
  if (holds_assignment(*context.machine)) {
    co_return apply(*context.machine, state::event::AssignmentReleased{});
  }
  co_return Result{};
}

// ---- shared with the one-shot work cycle ---------------------------------------------------

std::uint64_t fuel_budget(std::uint64_t max_runtime_seconds) {
  constexpr std::uint64_t kFuelPerSecond = 200'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (max_runtime_seconds > kMax / kFuelPerSecond) return kMax;
  return max_runtime_seconds * kFuelPerSecond;
}

std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  const auto count = elapsed.count();
  if (count <= 0) return 0;
  return static_cast<std::uint64_t>(count) / 1'000'000;
}

child_runner::ChildExecutionRequest child_request(
    const protocol::AssignmentGrant& grant, std::vector<std::uint8_t> input,
    std::optional<std::vector<std::uint8_t>> module,
    std::optional<std::vector<std::uint8_t>> native_spec,
    std::optional<std::filesystem::path> tool_path, std::uint64_t paced_seconds,
    std::filesystem::path executable) {
  child_runner::ChildExecutionRequest request;
  request.program = std::move(executable);
  request.input = std::move(input);
  request.input_digest = grant.input_digest;
  request.input_size_bytes = grant.input_size_bytes;
  request.max_runtime_seconds = grant.policy.max_runtime_seconds;
  request.paced_execution_seconds = paced_seconds;
  if (native_spec && tool_path && grant.native_spec_digest) {
    request.runner = child_runner::NativeBatchRun{.spec = std::move(*native_spec),
                                                  .spec_digest = *grant.native_spec_digest,
                                                  .tool_path = std::move(*tool_path)};
  } else if (module && grant.wasm_module_digest) {
    request.runner =
        child_runner::WasmBatchRun{.module = std::move(*module),
                                   .module_digest = *grant.wasm_module_digest,
                                   .fuel_budget = fuel_budget(grant.policy.max_runtime_seconds),
                                   .memory_limit_bytes = grant.policy.resources.memory_bytes};
  } else {
    request.runner = child_runner::Sha256ManifestRun{};
  }
  return request;
}

std::optional<journal::WorkJournal> ready_journal(const kelvo_support::Uuid& node_id,
                                                  const protocol::AssignmentGrant& grant,
                                                  const child_runner::ChildExecutionOutcome& ended,
                                                  std::uint64_t runtime_milliseconds,
                                                  std::uint64_t downloaded) {
  journal::WorkJournal made = journal::WorkJournal::offered(node_id, grant);
  const auto key = protocol::completion_idempotency_key(grant);
  const auto base64 = [](const std::vector<std::uint8_t>& bytes) {
    return kelvo_support::base64::encode_standard(bytes);
  };
  if (const auto* manifest = std::get_if<outcome::Sha256Manifest>(&ended)) {
    const auto text = kelvo_support::json::write(manifest->result);
    made.phase =
        journal::ManifestReadyPhase{.grant = grant,
                                    .completion_idempotency_key = key,
                                    .result = manifest->result,
                                    .metering = {.runtime_milliseconds = runtime_milliseconds,
                                                 .bytes_downloaded = downloaded,
                                                 .bytes_uploaded = text.size()}};
    return made;
  }
  if (const auto* wasm = std::get_if<outcome::WasmBatch>(&ended)) {
    made.phase = journal::WasmReadyPhase{.grant = grant,
                                         .completion_idempotency_key = key,
                                         .result = wasm->result,
                                         .output_base64 = base64(wasm->output),
                                         .metering = {.runtime_milliseconds = runtime_milliseconds,
                                                      .bytes_downloaded = downloaded,
                                                      .bytes_uploaded = wasm->output.size(),
                                                      .fuel_consumed = wasm->fuel_consumed}};
    return made;
  }
  if (const auto* native = std::get_if<outcome::NativeBatch>(&ended)) {
    made.phase =
        journal::NativeReadyPhase{.grant = grant,
                                  .completion_idempotency_key = key,
                                  .result = native->result,
                                  .output_base64 = base64(native->output),
                                  .metering = {.runtime_milliseconds = runtime_milliseconds,
                                               .bytes_downloaded = downloaded,
                                               .bytes_uploaded = native->output.size()}};
    return made;
  }
  return std::nullopt;
}

// ---- lease renewal -------------------------------------------------------------------------

kelvo_support::Timestamp renewal_deadline(const kelvo_support::Timestamp& from,
                                          const kelvo_support::Timestamp& to) {
  constexpr std::int64_t kNano = 1'000'000'000;
  const std::int64_t seconds = to.unix_seconds() - from.unix_seconds();
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanos()) - from.nanos();
  // Within about 285 years the difference fits in nanoseconds; beyond, halving the seconds is
  // close enough for a lease.
  std::int64_t half_seconds = seconds / 2;
  std::int64_t half_nanos = 0;
  if (seconds > -9 * kNano && seconds < 9 * kNano) {
    const std::int64_t half = (seconds * kNano + nanos) / 2;
    half_seconds = half / kNano;
    half_nanos = half % kNano;
  }
  std::int64_t at_nanos = static_cast<std::int64_t>(from.nanos()) + half_nanos;
  std::int64_t at_seconds = from.unix_seconds() + half_seconds;
  if (at_nanos < 0) {
    at_nanos += kNano;
    at_seconds -= 1;
  }
  return kelvo_support::Timestamp::from_unix(at_seconds, static_cast<std::uint32_t>(at_nanos));
}

RenewalVerdict renewal_verdict(
    const std::expected<kelvo_support::Timestamp, client::ClientError>& answer) {
  if (answer) return Renewed{*answer};
  const auto* refusal = answer.error().rejection();
  if (refusal != nullptr && refusal->status == 409) {
    std::string_view reason = "assignment_superseded";
    if (refusal->code == "assignment_cancelled") reason = "assignment_cancelled";
    if (refusal->code == "assignment_lease_expired") reason = "lease_expired";
    return Denied{refusal->code, reason};
  }
  return Unavailable{answer.error().message()};
}

}  // namespace kelvo_agent::work
