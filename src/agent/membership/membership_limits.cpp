#include "agent/membership/membership_limits.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "agent_core/runners/runner.hpp"

namespace kelvo_agent::membership {
namespace {

constexpr std::array<std::string_view, 10> kWorkerVerbs = {
    "status",       "shutdown",     "advertise",    "policy-read",   "policy-write",
    "update-check", "update-stage", "update-apply", "update-status", "hardware-scan"};

constexpr std::array<std::string_view, 3> kGuestOnlyVerbs = {"readiness", "seal-status",
                                                             "pool-availability"};

bool listed(std::span<const std::string_view> list, std::string_view verb) {
  return std::ranges::find(list, verb) != list.end();
}

}  // namespace

bool worker_verb_allowed(std::string_view verb) { return listed(kWorkerVerbs, verb); }

bool guest_verb_allowed(std::string_view verb) {
  return listed(kWorkerVerbs, verb) || listed(kGuestOnlyVerbs, verb) ||
         verb.starts_with("consume-");
}

std::optional<std::string_view> membership_gate(Citizenship citizenship, std::string_view verb) {
  switch (citizenship) {
    case Citizenship::Home:
      return std::nullopt;
    case Citizenship::Guest:
      if (guest_verb_allowed(verb)) return std::nullopt;
      return "guest_membership";
    case Citizenship::Worker:
      if (worker_verb_allowed(verb)) return std::nullopt;
      return "worker_membership";
  }
  return std::nullopt;
}

std::optional<std::string_view> guest_grant_allowed(bool wasm_batch_tier, bool native_tier,
                                                    std::string_view runner_digest) {
  if (runner_digest == kelvo_agent_core::runner::wasm_batch_runner_digest()) {
    if (wasm_batch_tier) return std::nullopt;
    return "guest-tier-refuses-wasm-batch";
  }
  if (runner_digest == kelvo_agent_core::runner::native_batch_runner_digest()) {
    if (native_tier) return std::nullopt;
    return "guest-tier-refuses-native";
  }
  return "guest-tier-refuses-runner";
}

}  // namespace kelvo_agent::membership
