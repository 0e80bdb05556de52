#pragma once

// Helpers the work path's sources share. Private to src/agent/work.

#include <expected>
#include <string>

#include "agent/journal/journal_file.hpp"
#include "agent/journal/submission.hpp"
#include "agent/work/work.hpp"

namespace kelvo_agent::work {

WorkFailure failure(WorkError kind, std::string detail = {});
WorkFailure journal_failure(const journal::JournalFailure& error);

Result apply(kelvo_agent_core::state::AgentMachine& machine,
             const kelvo_agent_core::state::AgentEvent& event);
// Granted, acknowledged, executing or result ready.
bool holds_assignment(const kelvo_agent_core::state::AgentMachine& machine);
// AssignmentReleased only from the granted state.
Result release_if_granted(kelvo_agent_core::state::AgentMachine& machine);
Result clear_journal(const WorkContext& context);

// A 409 with one of the codes that say the hub no longer holds the assignment for this node.
bool is_superseded(const kelvo_agent_core::client::ClientError& error);

// Submits a ready journal and hands its outcome lines to the daemon; the error's text otherwise.
Task<std::expected<bool, std::string>> submit_and_report(WorkContext& context,
                                                         DaemonServices& services,
                                                         const journal::WorkJournal& held);
// ResultAccepted or AssignmentReleased when the machine still waits on the result.
Task<Result> settle_submitted(WorkContext& context, bool accepted);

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
