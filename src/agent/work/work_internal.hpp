#pragma once

// Helpers the work path's sources share. Private to src/agent/work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/journal/journal_file.hpp"
#include "agent/journal/submission.hpp"
#include "agent/work/work.hpp"
#include "support/blocking_pool.hpp"

namespace kelvo_agent::work {

WorkFailure failure(WorkError kind, std::string detail = {});
// The journal's refusal, naming the file.
WorkFailure journal_failure(const std::filesystem::path& path,
                            const journal::JournalFailure& error);

// Awaits `step` and keeps its result in `into`, so that a race or a budget can run it.
template <class T>
Task<void> keep_result(Task<T> step, T& into) {
  into = co_await std::move(step);
}

Result apply(kelvo_agent_core::state::AgentMachine& machine,
             const kelvo_agent_core::state::AgentEvent& event);
// Granted, acknowledged, executing or result ready.
bool holds_assignment(const kelvo_agent_core::state::AgentMachine& machine);
// AssignmentReleased only from the granted state.
Result release_if_granted(kelvo_agent_core::state::AgentMachine& machine);
// Granted with the journalled grant, as it must be before the acknowledgement: after a restart
// or a lost session the machine holds no grant, or one it no longer runs.
Result hold_journalled_grant(kelvo_agent_core::state::AgentMachine& machine,
                             const protocol::AssignmentGrant& grant);
// The daemon's blocking pool, where the work path's file work runs; empty for a context built
// without one (a test's), which then works in place.
inline boost::asio::any_io_executor file_executor(const WorkContext& context) {
  return kelvo_support::blocking_pool::executor_of(context.blocking);
}

// Runs `work` (journal reads and writes, the policy's files, host probes) on the daemon's
// blocking pool, so the io thread keeps serving. Once begun it runs to its end: a stop raced with
// the caller is heard after it.
template <class F>
Task<std::invoke_result_t<F&>> on_pool(const WorkContext& context, F work) {
  auto running = kelvo_support::blocking_pool::run_or_here(file_executor(context), std::move(work));
  co_return co_await std::move(running);
}

// The journal's reads and writes, on the pool; a refusal names the file. A stored journal whose
// directory sync failed is reported and goes on.
Task<std::expected<std::optional<journal::WorkJournal>, WorkFailure>> load_journal(
    const WorkContext& context);
Task<Result> store_journal(const WorkContext& context, const journal::WorkJournal& record,
                           DaemonServices& services);
Task<Result> clear_journal(const WorkContext& context);

// A 409 with one of the codes that say the hub no longer holds the assignment for this node.
bool is_superseded(const kelvo_agent_core::client::ClientError& error);

// Submits a ready journal and hands its outcome lines to the daemon; the error's text otherwise.
Task<std::expected<bool, std::string>> submit_and_report(WorkContext& context,
                                                         DaemonServices& services,
                                                         const journal::WorkJournal& held);
// ResultAccepted or AssignmentReleased when the machine still waits on the result.
Task<Result> settle_submitted(WorkContext& context, bool accepted);
// The result a run has just journalled, submitted and settled; a failed delivery is reported and
// keeps the ready journal. A stop does not cut the submission short: from then on it has what is
// left of the drain budget, past which the journal stays for the drain and the next start.
Task<Result> submit_journalled_run(WorkContext& context, DaemonServices& services,
                                   const journal::WorkJournal& ready);
// The lease renewal's verdict, unless the stop comes first (none then).
Task<std::optional<RenewalVerdict>> renew_unless_stopped(WorkContext& context,
                                                         DaemonServices& services,
                                                         const protocol::AssignmentGrant& grant);
// An offer handed back while the run goes on (a run the owner's policy or a higher pool took
// back): a stop meanwhile leaves it what is left of the drain budget, past which the offer stays
// for the drain and the next start.
Task<Result> release_within_stop(WorkContext& context, DaemonServices& services, std::string cause,
                                 protocol::AssignmentReleaseReason reason);
// A run that a stop or an update restart ended goes back to the hub within what is left of the
// drain budget; past it the offer stays for the drain and the next start.
Task<Result> release_abandoned_run(WorkContext& context, DaemonServices& services,
                                   const std::string& cause);

// Prepared by the offered-assignment checks for the supervised run.
struct PreparedRun {
  protocol::AssignmentGrant grant;
  std::vector<std::uint8_t> input;
  std::optional<std::vector<std::uint8_t>> module;
  std::optional<std::vector<std::uint8_t>> native_spec;
  std::optional<std::filesystem::path> tool_path;
};

Task<Result> supervise_run(WorkContext& context, DaemonServices& services, PreparedRun run);

Task<Result> execute_engine_assignment(WorkContext& context, DaemonServices& services,
                                       const protocol::AssignmentGrant& grant);

}  // namespace kelvo_agent::work
