#pragma once

// How often an eligible node asks the hub for work: the pace doubles after every claim that
// brings nothing and starts again at the cycle length after a run, a release, a claim request
// or a change of eligibility.

#include <cstdint>

#include "agent_core/protocol/lease.hpp"
#include "support/time.hpp"

namespace kelvo_agent::daemon {

struct DaemonRuntime;

// The interval after an empty claim: doubled, at least the cycle, at most the larger of the
// cycle and two minutes.
std::uint64_t backed_off_claim_interval(std::uint64_t interval_seconds,
                                        std::uint64_t cycle_seconds);

// `now` plus whole seconds.
kelvo_support::Timestamp seconds_after(const kelvo_support::Timestamp& now, std::uint64_t seconds);

// A claim is due at once and the interval is the cycle again.
void reset_claim_pace(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);

// "work-disabled" when the owner switched contribution off, else "policy-preempted".
kelvo_agent_core::protocol::AssignmentReleaseReason ineligible_release_reason(
    const DaemonRuntime& runtime);

}  // namespace kelvo_agent::daemon
