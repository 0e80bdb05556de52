#pragma once

// What a guest or worker daemon may answer and run; pure checks, no files, no state.

#include <optional>
#include <string_view>

#include "agent/base/membership.hpp"

namespace kelvo_agent::membership {

// True when a guest daemon answers `verb`.
bool guest_verb_allowed(std::string_view verb);
// True when a worker daemon answers `verb`.
bool worker_verb_allowed(std::string_view verb);

// The refusal code of the control gate for `verb` on a daemon of `citizenship`, none to go on.
std::optional<std::string_view> membership_gate(Citizenship citizenship, std::string_view verb);

// None when a guest may run a grant of `runner_digest`; otherwise the refusal code.
std::optional<std::string_view> guest_grant_allowed(bool wasm_batch_tier, bool native_tier,
                                                    std::string_view runner_digest);

}  // namespace kelvo_agent::membership
