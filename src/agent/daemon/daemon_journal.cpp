// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <sstream>
#include <variant>

#include "agent/daemon/daemon_runtime.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/journal/submission.hpp"
#include "agent/journal/work_journal.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace state = kelvo_agent_core::state;

constexpr std::array<std::string_view, 3> kReleaseCodes = {
    "assignment_cancelled", "assignment_lease_expired", "stale_or_invalid_fence"};

Outcome failure(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

journal::SubmissionResult submit_phase(const journal::Submission& submission,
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

bool holds_assignment(const state::AgentState& current) {
  return std::holds_alternative<state::Granted>(current) ||
         std::holds_alternative<state::Acknowledged>(current) ||
         std::holds_alternative<state::Executing>(current) ||
         std::holds_alternative<state::ResultReady>(current);
}

}  // namespace

Task<Outcome> DaemonRuntime::submit_ready_journal() {
  auto loaded = journal::load(journal_path);
  if (!loaded) co_return failure(loaded.error().message());
  if (!*loaded) co_return Outcome{};
  const journal::WorkJournal& held = **loaded;
  if (held.node_id != node_id) co_return failure("the work journal belongs to a different node");
  if (std::holds_alternative<journal::OfferedPhase>(held.phase)) co_return Outcome{};

  const auto bearer = credential->get();
  // The outcome record is gathered first, so it leaves as one line beside the events.
  std::ostringstream outcome;
  const journal::Submission submission{.hub = *hub,
                                       .credential = bearer,
                                       .journal_path = journal_path,
                                       .node_id = node_id,
                                       .out = outcome};
  auto submitted = co_await submit_phase(submission, held.phase);
  if (const auto text = outcome.str(); !text.empty()) events.write_raw(text);
  if (!submitted) {
    emit("submission-unavailable", {{"assignmentId", held.grant().assignment_id.to_string()},
                                    {"error", submitted.error().message()}});
  }
  co_return Outcome{};
}

Task<Outcome> DaemonRuntime::release_offered_journal(std::string cause,
                                                     protocol::AssignmentReleaseReason reason) {
  auto loaded = journal::load(journal_path);
  if (!loaded) co_return failure(loaded.error().message());
  if (!*loaded) co_return Outcome{};
  const auto* offered = std::get_if<journal::OfferedPhase>(&(*loaded)->phase);
  if (offered == nullptr) co_return Outcome{};
  const auto& grant = offered->grant;
  const auto assignment = grant.assignment_id.to_string();

  const auto bearer = credential->get();
  auto answer = co_await hub->release_assignment(bearer, grant, reason);
  if (answer) {
    emit("released",
         {{"assignmentId", assignment}, {"jobId", grant.job_id.to_string()}, {"cause", cause}});
  } else if (const auto* refusal = answer.error().rejection();
             refusal != nullptr && refusal->status == 409 &&
             std::find(kReleaseCodes.begin(), kReleaseCodes.end(), refusal->code) !=
                 kReleaseCodes.end()) {
    emit("release-superseded", {{"assignmentId", assignment}, {"code", refusal->code}});
  } else {
    emit("release-unavailable",
         {{"assignmentId", assignment}, {"error", answer.error().message()}});
    co_return Outcome{};
  }
  if (auto cleared = journal::clear(journal_path); !cleared) {
    co_return failure(cleared.error().message());
  }
  if (holds_assignment(machine.state())) {
    if (auto applied = machine.apply(state::AgentEvent{state::event::AssignmentReleased{}});
        !applied) {
      co_return failure(std::string(message(applied.error())));
    }
  }
  co_return Outcome{};
}

}  // namespace kelvo_agent::daemon
