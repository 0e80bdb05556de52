#include "agent/consume/run_states.hpp"

#include <array>

namespace kelvo_agent::consume {
namespace {

struct RunState {
  std::string_view word;
  RunEnd end;
  // A direct chat ends only on these; a direct embedding on these and on an expired run.
  bool ends_direct_chat;
  bool ends_direct_embedding;
};

constexpr std::array<RunState, 11> kRunStates{{
    {"queued", RunEnd::Going, false, false},
    {"assigned", RunEnd::Going, false, false},
    {"running", RunEnd::Going, false, false},
    {"uploading", RunEnd::Going, false, false},
    {"verifying", RunEnd::Going, false, false},
    {"accepted", RunEnd::Accepted, false, false},
    {"cancelled", RunEnd::Cancelled, true, true},
    {"failed_exhausted", RunEnd::Failed, true, true},
    {"timed_out", RunEnd::Failed, false, false},
    {"quarantined", RunEnd::Failed, false, false},
    {"expired", RunEnd::Failed, false, true},
}};

const RunState* find_state(std::string_view job_state) {
  for (const auto& state : kRunStates) {
    if (state.word == job_state) return &state;
  }
  return nullptr;
}

}  // namespace

std::optional<RunEnd> run_end(std::string_view job_state) {
  const auto* state = find_state(job_state);
  if (state == nullptr) return std::nullopt;
  return state->end;
}

bool ended_without_output(std::string_view job_state, RunWaiter waiter, RunWork work) {
  const auto* state = find_state(job_state);
  if (state == nullptr) return false;
  if (waiter == RunWaiter::App) {
    return state->end == RunEnd::Cancelled || state->end == RunEnd::Failed;
  }
  return work == RunWork::Chat ? state->ends_direct_chat : state->ends_direct_embedding;
}

}  // namespace kelvo_agent::consume
