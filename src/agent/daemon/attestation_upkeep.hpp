#pragma once

// The attestation work beside the cycle: signing the hub's liveness challenges and binding the
// serving key once per session. Private to the daemon's sources.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/attestation/attestation_identity.hpp"
#include "agent/attestation/attestation_liveness.hpp"
#include "agent_core/protocol/attestation_records.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::daemon {

struct DaemonRuntime;

using AttestationLedger =
    attestation_liveness::ChallengeLedger<kelvo_agent_core::protocol::AttestationAnswer>;

// A challenge enters a signed statement line and event lines as it is.
inline constexpr std::size_t kLongestChallenge = 1024;
inline constexpr std::string_view kChallengeUnfit =
    "the hub's challenge holds a line break or is longer than 1024 bytes";

struct SignedAnswer {
  std::string challenge;
  kelvo_agent_core::protocol::AttestationAnswer answer;
  kelvo_support::Uuid session_id;
  attestation_identity::MeasuredCodeIdentity code;
};
struct CodeIdentityUnmeasurable {
  std::string message;
};
struct SigningFailed {
  std::string text;
};
using SigningOutcome = std::variant<SignedAnswer, CodeIdentityUnmeasurable, SigningFailed>;

struct BoundKey {
  kelvo_agent_core::protocol::ServingKeyBinding binding;
  std::string minted_at;
};
struct NoCustody {};
struct BindingFailed {
  std::string text;
};
using BindingOutcome = std::variant<BoundKey, NoCustody, BindingFailed>;

// A heartbeat answer carried a challenge.
void note_attestation_challenge(DaemonRuntime& runtime, std::string_view challenge,
                                const kelvo_support::Timestamp& now);
// A heartbeat failed or was refused: the answer it carried rides on the next one.
void attestation_beat_failed(DaemonRuntime& runtime);

}  // namespace kelvo_agent::daemon
