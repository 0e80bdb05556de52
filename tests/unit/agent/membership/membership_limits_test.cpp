#include "agent/membership/membership_limits.hpp"

#include <gtest/gtest.h>

#include "agent_core/runners/runner.hpp"

namespace kelvo_agent::membership {
namespace {

TEST(MembershipGate, GuestAndWorkerVerbLists) {
  struct Case {
    const char* verb;
    const char* guest;   // refusal code, or "" when answered
    const char* worker;
  };
  const Case cases[] = {
      {"status", "", ""},
      {"update-apply", "", ""},
      {"hardware-scan", "", ""},
      {"readiness", "", "worker_membership"},
      {"seal-status", "", "worker_membership"},
      {"pool-availability", "", "worker_membership"},
      {"consume-chat-start", "", "worker_membership"},
      {"consume-", "", "worker_membership"},
      {"tools-status", "guest_membership", "worker_membership"},
      {"membership-join-document", "guest_membership", "worker_membership"},
      {"Status", "guest_membership", "worker_membership"},
      {" status", "guest_membership", "worker_membership"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(membership_gate(Citizenship::Guest, c.verb).value_or(""), std::string_view(c.guest))
        << c.verb;
    EXPECT_EQ(membership_gate(Citizenship::Worker, c.verb).value_or(""), std::string_view(c.worker))
        << c.verb;
    EXPECT_FALSE(membership_gate(Citizenship::Home, c.verb)) << c.verb;
  }
}

TEST(GuestGrant, TiersDecideTheTwoBuiltInRunnersOnly) {
  const std::string wasm = kelvo_agent_core::runner::wasm_batch_runner_digest();
  const std::string native = kelvo_agent_core::runner::native_batch_runner_digest();
  std::string upper_wasm = wasm;
  for (char& c : upper_wasm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    bool wasm_tier, native_tier;
    std::string digest;
    const char* refusal;
  };
  const Case cases[] = {
      {true, false, wasm, ""},
      {true, false, native, "guest-tier-refuses-native"},
      {false, true, native, ""},
      {false, true, wasm, "guest-tier-refuses-wasm-batch"},
      {false, false, wasm, "guest-tier-refuses-wasm-batch"},
      {false, false, native, "guest-tier-refuses-native"},
      {true, true, upper_wasm, "guest-tier-refuses-runner"},
      {true, true, wasm + " ", "guest-tier-refuses-runner"},
      {true, true, "sha256:" + std::string(64, '0'), "guest-tier-refuses-runner"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guest_grant_allowed(c.wasm_tier, c.native_tier, c.digest).value_or(""),
              std::string_view(c.refusal))
        << c.digest;
  }
}

}  // namespace
}  // namespace kelvo_agent::membership
