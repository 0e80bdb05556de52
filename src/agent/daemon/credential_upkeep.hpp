#pragma once

// Taking a rotated or swapped identity into the running daemon, and the retained alternate the
// session falls back to. Private to the daemon's sources.

#include <optional>
#include <string>

#include "agent/daemon/daemon_runtime.hpp"

namespace kelvo_agent::daemon {

// Nothing changes unless the credential, its expiry and the hand-off all take.
std::expected<void, std::string> adopt_identity(DaemonRuntime& runtime,
                                                const identity::IdentityRecord& record);

// What custody holds when its active credential is not the one in use: a rotation made outside
// the daemon (`rotate-credential` by hand) that the hub now holds to. None while custody may hold
// what the daemon has not taken in yet (its own rotation or a swap, until collected), when it
// holds the same credential, or when it cannot be read. Read on the upkeep pool.
struct CustodyCredential {
  identity::IdentityRecord record;
  kelvo_agent_core::protocol::DeviceCredential credential;
  std::optional<credential_lifecycle::AlternateCredential> alternate;

  CustodyCredential(identity::IdentityRecord stored,
                    kelvo_agent_core::protocol::DeviceCredential parsed,
                    std::optional<credential_lifecycle::AlternateCredential> kept)
      : record(std::move(stored)), credential(std::move(parsed)), alternate(std::move(kept)) {}
  CustodyCredential(CustodyCredential&&) = default;
  CustodyCredential& operator=(CustodyCredential&&) = default;
  ~CustodyCredential();
};
Task<std::optional<CustodyCredential>> newer_custody_credential(DaemonRuntime& runtime);

// Takes custody's credential, which the hub has just accepted, into the running state.
void adopt_custody_credential(DaemonRuntime& runtime, CustodyCredential custody);

// The credential to try once more after the hub refused `refused` as unknown (401
// "device_authentication_failed"):
// - the one the daemon's own rotation made, when that rotation has finished: it is collected
//   here, as the cycle would, before custody is looked at;
// - while that rotation still runs, none: the refusal takes its usual course;
// - else, once per run of failures (the fallback-tried mark), a newer one in custody, made by
//   hand beside the daemon. Trying it sets the mark.
struct RetryCredential {
  kelvo_agent_core::protocol::DeviceCredential credential;
  std::optional<CustodyCredential> custody;  // to adopt once the hub has taken it
};
Task<std::optional<RetryCredential>> credential_after_refusal(
    DaemonRuntime& runtime, const kelvo_agent_core::protocol::DeviceCredential& refused);

// The alternate to try after the hub refused the active credential; records what custody holds.
Task<std::optional<credential_lifecycle::AlternateCredential>> fallback_alternate(
    DaemonRuntime& runtime, const credential_lifecycle::HubFailure& failure,
    const kelvo_support::Timestamp& now);

// The alternate the hub just accepted becomes the credential in use; custody follows in the
// background.
void swap_to_alternate(DaemonRuntime& runtime,
                       const credential_lifecycle::AlternateCredential& alternate,
                       kelvo_agent_core::protocol::DeviceCredential credential);

}  // namespace kelvo_agent::daemon
