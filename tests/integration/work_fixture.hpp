#pragma once

// What the work-path tests share: the text statistics grant, its artifacts and the fake hub's
// answers for one assignment.

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "agent_core/protocol/assignment_grant.hpp"
#include "node_state_fixture.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/fake_hub.hpp"
#include "support/json_record.hpp"

namespace kelvo_test::work_fixture {

namespace fs = std::filesystem;
namespace protocol = kelvo_agent_core::protocol;

inline const fs::path kFixtures = KELVO_WASM_FIXTURE_DIR;
inline constexpr std::string_view kAssignment = "0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kContract = "kelvo.contracts/1";

inline std::string bytes_of(const fs::path& path) { return kelvo_test::slurp(path); }

inline std::string text_at(const boost::json::object& record, std::string_view key) {
  const auto* found = record.if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

inline std::string digest_of(std::string_view text) {
  return kelvo_support::sha256_digest_text(kelvo_support::crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

inline std::string base64_of(std::string_view text) {
  return kelvo_support::base64::encode_standard(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

inline std::string rfc3339_in(std::chrono::seconds from_now) {
  const auto at = std::chrono::system_clock::now() + from_now;
  return kelvo_support::Timestamp::from_unix(
             std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count())
      .to_rfc3339();
}

// What text_stats_native prints for `input`: the output the WebAssembly run must match.
inline std::string native_output(const std::string& input) {
  const fs::path native = kFixtures / "c" / "text_stats_native";
  return kelvo_test::run_process(native, {native.string()}, {}, input).out;
}

inline std::string grant_json(const std::string& input, const std::string& module,
                              std::string_view lease, std::string_view runner_digest) {
  protocol::AssignmentGrant grant;
  grant.schema_version = std::string(kContract);
  grant.assignment_id = *kelvo_support::Uuid::parse(kAssignment);
  grant.job_id = *kelvo_support::Uuid::parse("5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d");
  grant.node_id = *kelvo_support::Uuid::parse(kelvo_test::kNodeId);
  grant.workload_id = *kelvo_support::Uuid::parse("99999999-8888-4777-a666-555555555555");
  grant.fence_token = *kelvo_support::Uuid::parse("d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");
  grant.fence_epoch = 7;
  grant.lease_expires_at = *kelvo_support::Timestamp::parse_rfc3339(lease);
  grant.runner_digest = std::string(runner_digest);
  grant.input_digest = digest_of(input);
  grant.input_size_bytes = input.size();
  grant.policy.allowed_operating_systems = {protocol::OperatingSystem::Linux};
  grant.policy.allowed_architectures = {protocol::Architecture::X86_64};
  grant.policy.runtime = protocol::RuntimeClass::NativeApproved;
  grant.policy.max_runtime_seconds = 60;
  grant.policy.resources = {1, 64ULL << 20, 1ULL << 20, std::nullopt, std::nullopt};
  grant.wasm_module_digest = digest_of(module);
  grant.wasm_module_size_bytes = module.size();
  return kelvo_support::json::write(grant);
}

// Polls `ready` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The hub opens a session of an hour on every ask.
inline void script_session(const FakeHub& hub) {
  hub.script({.method = "POST",
              .path = "/v1/agent/sessions",
              .status = 201,
              .body = R"({"schemaVersion":"kelvo.contracts/1","sessionId":")"
                      "3c3c3c3c-1111-4222-8333-444444444444"
                      R"(","expiresAt":")" +
                      rfc3339_in(std::chrono::hours(1)) + "\"}"});
}

// The hub's standing answers for one grant; `delay` holds back every answer after the claim.
inline void script_work(const FakeHub& hub, const std::string& grant, const std::string& input,
                        const std::string& module, const std::string& served_input,
                        const std::string& served_module, double delay = 0) {
  script_session(hub);
  hub.script({.method = "POST",
              .path = "/v1/agent/heartbeat",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted","receivedAt":")" +
                      rfc3339_in({}) + R"(","availableUntil":")" +
                      rfc3339_in(std::chrono::minutes(5)) + "\"}"});
  hub.script(
      {.method = "POST", .path = "/v1/agent/assignments/claim", .status = 200, .body = grant});
  hub.script({.method = "GET",
              .path = "/v1/agent/artifacts/" + digest_of(input),
              .status = 200,
              .delay_seconds = delay,
              .body_base64 = base64_of(served_input)});
  hub.script({.method = "GET",
              .path = "/v1/agent/workload-modules/" + digest_of(module),
              .status = 200,
              .delay_seconds = delay,
              .body_base64 = base64_of(served_module)});
  hub.script({.method = "POST",
              .path = "/v1/agent/assignments/acknowledge",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"acknowledged"})",
              .delay_seconds = delay});
  hub.script({.method = "POST",
              .path = "/v1/agent/wasm-results",
              .status = 202,
              .body = R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
                      R"("resultDigest":"sha256:r","evidenceDigest":"sha256:e"})",
              .delay_seconds = delay});
}

}  // namespace kelvo_test::work_fixture
