#pragma once

// An engine grant for the LM Studio model "qwen-7b" with its prompt as the input artifact, and
// the fake hub's answers around it: a session, beats, claims that find nothing, the artifact, the
// acknowledgement and the result. A test queues the grant itself as a once-only claim answer.

#include <chrono>
#include <string>
#include <string_view>

#include "agent_core/protocol/assignment_grant.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/fake_hub.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"

namespace kelvo_test::engine_grants {

inline std::string rfc3339_from_now(std::chrono::seconds offset) {
  const auto at = std::chrono::system_clock::now() + offset;
  return kelvo_support::Timestamp::from_unix(
             std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count())
      .to_rfc3339();
}

inline std::string sha256_name(std::string_view text) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

inline constexpr std::string_view kAssignment = "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

inline kelvo_agent_core::protocol::AssignmentGrant engine_grant(const std::string& prompt) {
  namespace protocol = kelvo_agent_core::protocol;
  using namespace std::chrono_literals;
  protocol::AssignmentGrant grant;
  grant.schema_version = "kelvo.contracts/1";
  grant.assignment_id = *kelvo_support::Uuid::parse(kAssignment);
  grant.job_id = *kelvo_support::Uuid::parse("5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d");
  grant.node_id = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  grant.workload_id = *kelvo_support::Uuid::parse("99999999-8888-4777-a666-555555555555");
  grant.fence_token = *kelvo_support::Uuid::parse("d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");
  grant.fence_epoch = 7;
  grant.lease_expires_at = *kelvo_support::Timestamp::parse_rfc3339(rfc3339_from_now(10min));
  grant.runner_digest = std::string(kelvo_agent_core::runner::llm_engine_generate_runner_digest());
  grant.input_digest = sha256_name(prompt);
  grant.input_size_bytes = prompt.size();
  grant.policy.allowed_operating_systems = {protocol::OperatingSystem::Linux};
  grant.policy.allowed_architectures = {protocol::Architecture::X86_64};
  grant.policy.runtime = protocol::RuntimeClass::NativeApproved;
  grant.policy.network_access = protocol::NetworkAccessClass::LoopbackPreview;
  grant.policy.max_runtime_seconds = 60;
  grant.policy.resources = {1, 64ULL << 20, 1ULL << 20, std::nullopt, std::nullopt};
  grant.llm_engine_model = protocol::EngineModelReference{"lm-studio", "qwen-7b", std::nullopt};
  return grant;
}

inline void script_engine_hub(const FakeHub& hub, const std::string& prompt) {
  using namespace std::chrono_literals;
  hub.script({.method = "POST",
              .path = "/v1/agent/sessions",
              .status = 201,
              .body = R"({"schemaVersion":"kelvo.contracts/1","sessionId":")"
                      "3c3c3c3c-1111-4222-8333-444444444444"
                      R"(","expiresAt":")" +
                      rfc3339_from_now(1h) + "\"}"});
  hub.script({.method = "POST",
              .path = "/v1/agent/heartbeat",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","receivedAt":")" +
                      rfc3339_from_now({}) + R"(","availableUntil":")" + rfc3339_from_now(5min) +
                      "\"}"});
  hub.script({.method = "POST", .path = "/v1/agent/assignments/claim", .status = 204});
  hub.script({.method = "GET",
              .path = "/v1/agent/artifacts/" + sha256_name(prompt),
              .status = 200,
              .body = prompt});
  hub.script({.method = "POST",
              .path = "/v1/agent/assignments/acknowledge",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged"})"});
  hub.script({.method = "POST",
              .path = "/v1/agent/llm-results",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                      R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})"});
}

// The next claim hands out `grant`, ahead of the claims that find nothing.
inline void queue_engine_grant(const FakeHub& hub,
                               const kelvo_agent_core::protocol::AssignmentGrant& grant) {
  hub.script({.method = "POST",
              .path = "/v1/agent/assignments/claim",
              .status = 200,
              .body = kelvo_support::json::write(grant),
              .once = true});
}

}  // namespace kelvo_test::engine_grants
