#pragma once

// The cycle's hub-facing steps, in the order the cycle calls them. Private to the daemon's
// sources; each is defined in the module named beside it.

#include <expected>
#include <string>

#include "agent/daemon/daemon_runtime.hpp"

namespace kelvo_agent::daemon {

// collection_releases.cpp: the shards the hub's last answer released.
Task<void> release_collection_shards(DaemonRuntime& runtime);

// capabilities.cpp: a native consent withdrawn since the last sensing is noticed before any
// door or claim relies on it.
void check_native_consent(DaemonRuntime& runtime);
// capabilities.cpp: senses the capability vector into the runtime; the error's text otherwise.
Task<std::expected<void, std::string>> sense_capabilities(DaemonRuntime& runtime);
// capabilities.cpp: the owner's re-scan and confirm-and-advertise requests.
Task<void> rescan_and_advertise(DaemonRuntime& runtime);

// membership_facts.cpp: a worker's curated manifest, pool statistics and credits.
Task<void> refresh_membership_facts(DaemonRuntime& runtime);

// eligibility.cpp: probes, label, membership arbitration; sets `ineligible_label`.
Task<void> evaluate_eligibility(DaemonRuntime& runtime);

// session.cpp: holds the hub session and sends this cycle's full or light heartbeat; sets
// `session_held` and `beat_accepted`. An error ends the run.
Task<Outcome> hold_session_and_beat(DaemonRuntime& runtime);

// credential_upkeep.cpp / attestation_upkeep.cpp: collects finished background tasks and
// starts those that are due; nothing here ends the run.
Task<void> credential_and_attestation_upkeep(DaemonRuntime& runtime);

// session.cpp and attestation_upkeep.cpp: the views the control socket shows.
void publish_hub_view(DaemonRuntime& runtime);
void publish_attestation_view(DaemonRuntime& runtime);

// claim.cpp: release, claim or run. An error ends the run.
Task<Outcome> work_step(DaemonRuntime& runtime);

}  // namespace kelvo_agent::daemon
