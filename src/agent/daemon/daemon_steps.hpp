#pragma once

// The cycle's hub-facing steps, in the order the cycle calls them. Private to the daemon's
// sources; each is defined in the module named beside it.

#include <expected>
#include <string>

#include "agent/daemon/daemon_runtime.hpp"
#include "support/time.hpp"

namespace kelvo_agent::daemon {

// collection_releases.cpp: the shards the hub's last answer released.
Task<void> release_collection_shards(DaemonRuntime& runtime);

// capabilities.cpp: a consent (native jobs, engine serving, teaching) given or withdrawn since
// the last sensing is noticed before any door or claim relies on it.
Task<void> check_native_consent(DaemonRuntime& runtime);
// capabilities.cpp: senses the capability vector into the runtime; the error's text otherwise.
// A failure that is a passing shortage of descriptors or memory is marked as such.
Task<Outcome> sense_capabilities(DaemonRuntime& runtime);
// capabilities.cpp: the owner's re-scan and confirm-and-advertise requests.
Task<void> rescan_and_advertise(DaemonRuntime& runtime);

// benchmarks.cpp: the disk and host bandwidth benchmarks asked for or due this cycle, one after
// the other. An error (of the journal or the session step) ends the run.
Task<Outcome> run_benchmarks(DaemonRuntime& runtime);

// membership_facts.cpp: a worker's curated manifest, pool statistics and credits.
Task<void> refresh_membership_facts(DaemonRuntime& runtime);

// eligibility.cpp: probes, label, membership arbitration; sets `ineligible_label`.
Task<void> evaluate_eligibility(DaemonRuntime& runtime);

// session.cpp: keeps a usable hub session, opening one (or falling back to the alternate
// credential) when needed; whether one is held afterwards. An error ends the run.
Task<std::expected<bool, CommandError>> ensure_session(DaemonRuntime& runtime,
                                                       const kelvo_support::Timestamp& now);
// session.cpp: the hub view the control socket shows. It reads the personal pool file, so the
// first form is for a caller off the io threads (the start-up's pool); the cycle awaits the
// second, which reads on the blocking pool.
void publish_hub_view(DaemonRuntime& runtime);
Task<void> publish_hub_view_on_pool(DaemonRuntime& runtime);

// heartbeat.cpp: the cycle's full heartbeat with the offer; whether the hub accepted it. The
// capabilities are sensed before it is called. An error ends the run.
Task<std::expected<bool, CommandError>> heartbeat(DaemonRuntime& runtime,
                                                  const kelvo_support::Timestamp& now);
// heartbeat.cpp: the light heartbeat; false when the session is gone. Sets
// `light_beat_accepted` when the hub accepted it.
Task<bool> heartbeat_during_execution(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);
// heartbeat.cpp: the farewell of the drain; true when it was sent.
Task<bool> farewell(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);

// credential_upkeep.cpp: collects the finished rotation and swap.
Task<void> collect_credential_tasks(DaemonRuntime& runtime);
// credential_upkeep.cpp: starts a rotation when one is due (a session is held and this cycle's
// full or light heartbeat was accepted).
void maybe_start_rotation(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);

// attestation_upkeep.cpp: collects and starts signing, polls and binds the serving key.
Task<void> attestation_upkeep(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);
// attestation_upkeep.cpp: what an adopted session or a "node_not_admitted" refusal does to the
// pending attestation answers.
void attestation_session_opened(DaemonRuntime& runtime, const kelvo_support::Timestamp& now);
void attestation_node_refused(DaemonRuntime& runtime);
// attestation_upkeep.cpp: the attestation view the control socket shows; its pointer is read on
// the blocking pool.
Task<void> publish_attestation_view(DaemonRuntime& runtime);

// claim.cpp: release, claim or run. An error ends the run.
Task<Outcome> work_step(DaemonRuntime& runtime);

}  // namespace kelvo_agent::daemon
