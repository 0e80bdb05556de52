#pragma once

// The sealed payload of a run, under the names the consume records use. The record and its
// readers live with the sealing itself.

#include "agent_core/sealed_run/sealed_run.hpp"

namespace kelvo_agent_core::protocol {

using SealedRunEnvelope = kelvo_agent_core::sealed_run::SealedRunEnvelope;
using SealedRunRecipient = kelvo_agent_core::sealed_run::SealedRunRecipient;

}  // namespace kelvo_agent_core::protocol
