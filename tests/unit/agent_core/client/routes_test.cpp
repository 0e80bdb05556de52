#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "agent_core/client/client.hpp"
#include "agent_core/client/client_test_support.hpp"
#include "agent_core/client/route_fixture.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"

namespace kelvo_agent_core::client {
namespace {

using kelvo_test::FakeHub;
using kelvo_test::HubAnswer;
using kelvo_test::quick_options;
using kelvo_test::run_awaitable;
namespace json = kelvo_support::json;

TEST_F(Routes, StatusWordsTagsAndBodies) {
  using protocol::ProtocolError;
  const auto g = grant();
  struct Case {
    std::string name;
    HubAnswer answer;
    std::function<Outcome()> call;
    std::optional<ClientError> error;  // nullopt: success; InvalidResponse compared by kind
    std::string sent_body;             // empty: not checked
  };
  const auto invalid = ClientError(ClientErrorKind::InvalidResponse);
  auto post = [](std::string path, int status, std::string body) {
    return HubAnswer{
        .method = "POST", .path = std::move(path), .status = status, .body = std::move(body)};
  };
  const std::string lease_keys =
      R"({"schemaVersion":"kelvo.contracts/1","assignmentId":"0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b",)"
      R"("fenceToken":"d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6","fenceEpoch":7)";
  auto ack = [&] { return outcome_of(run_awaitable(client_->acknowledge(credential_, g))); };
  auto renew = [&] { return outcome_of(run_awaitable(client_->renew_lease(credential_, g))); };
  auto session = [&] {
    return outcome_of(run_awaitable(client_->open_session(credential_, "0.1.49")));
  };
  const Case cases[] = {
      {"session opened",
       post(
           "/v1/agent/sessions", 201,
           std::string(kTagged) +
               R"(,"sessionId":"6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f","expiresAt":"2030-01-01T00:00:00Z"})"),
       session, std::nullopt, R"({"schemaVersion":"kelvo.contracts/1","agentVersion":"0.1.49"})"},
      {"session answered 202", post("/v1/agent/sessions", 202, "{}"), session,
       ClientError::rejected(202, "unparseable_error"), ""},
      {"acknowledged",
       post("/v1/agent/assignments/acknowledge", 202,
            std::string(kTagged) + R"(,"status":"acknowledged"})"),
       ack, std::nullopt, lease_keys + "}"},
      {"acknowledgement with another known word",
       post("/v1/agent/assignments/acknowledge", 202,
            std::string(kTagged) + R"(,"status":"accepted"})"),
       ack, ClientError::protocol(ProtocolError::UnexpectedAcknowledgementStatus), ""},
      {"acknowledgement with an unknown word",
       post("/v1/agent/assignments/acknowledge", 202,
            std::string(kTagged) + R"(,"status":"done"})"),
       ack, invalid, ""},
      {"renewed",
       post("/v1/agent/assignments/renew", 202,
            std::string(kTagged) +
                R"(,"status":"renewed","leaseExpiresAt":"2030-01-01T00:00:00Z"})"),
       renew, std::nullopt, lease_keys + "}"},
      {"renewal with a wrong tag and the right word",
       post(
           "/v1/agent/assignments/renew", 202,
           R"({"schemaVersion":"kelvo.contracts/11","status":"renewed","leaseExpiresAt":"2030-01-01T00:00:00Z"})"),
       renew, ClientError::protocol(ProtocolError::UnsupportedContractVersion), ""},
      {"renewal with a wrong tag and a wrong word",
       post(
           "/v1/agent/assignments/renew", 202,
           R"({"schemaVersion":"kelvo.contracts/2","status":"released","leaseExpiresAt":"2030-01-01T00:00:00Z"})"),
       renew, ClientError::protocol(ProtocolError::UnsupportedContractVersion), ""},
      {"renewal answered 200",
       post("/v1/agent/assignments/renew", 200,
            std::string(kTagged) +
                R"(,"status":"renewed","leaseExpiresAt":"2030-01-01T00:00:00Z"})"),
       renew, ClientError::rejected(200, "unparseable_error"), ""},
      {"release for shutdown",
       post("/v1/agent/assignments/release", 202,
            std::string(kTagged) + R"(,"status":"released"})"),
       [&] {
         return outcome_of(run_awaitable(client_->release_assignment(
             credential_, g, protocol::AssignmentReleaseReason::Shutdown)));
       },
       std::nullopt, lease_keys + R"(,"reason":"shutdown"})"},
      {"release with the renewal's word",
       post("/v1/agent/assignments/release", 202, std::string(kTagged) + R"(,"status":"renewed"})"),
       [&] {
         return outcome_of(run_awaitable(client_->release_assignment(
             credential_, g, protocol::AssignmentReleaseReason::TierRefused)));
       },
       ClientError::protocol(ProtocolError::UnexpectedReleaseStatus), ""},
      {"leave",
       post(
           "/v1/agent/leave", 202,
           std::string(kTagged) +
               R"(,"status":"left","credentials":1,"sessions":2,"assignments":0,"requeued":0,"exhausted":0})"),
       [&] { return outcome_of(run_awaitable(client_->leave(credential_))); }, std::nullopt, "{}"},
      {"heartbeat with an empty answer", post("/v1/agent/heartbeat", 202, ""),
       [&] {
         auto beat = json::read<protocol::NodeHeartbeat>(
                         kelvo_test::fixture_text("protocol/node_heartbeat_minimal.json"))
                         .value();
         return outcome_of(run_awaitable(client_->heartbeat(credential_, beat)));
       },
       invalid, kelvo_test::fixture_text("protocol/node_heartbeat_minimal.json")},
      {"claim with no work, body ignored", post("/v1/agent/assignments/claim", 204, "not a grant"),
       [&] {
         auto claimed = run_awaitable(client_->claim(credential_));
         EXPECT_TRUE(claimed.has_value() && !claimed->has_value());
         return outcome_of(claimed);
       },
       std::nullopt, R"({"schemaVersion":"kelvo.contracts/1"})"},
      {"claim granted with epoch 0",
       post("/v1/agent/assignments/claim", 200,
            [] {
              auto text = kelvo_test::fixture_text("protocol/assignment_grant_minimal.json");
              text.replace(text.find("\"fenceEpoch\":7"), 14, "\"fenceEpoch\":0");
              return text;
            }()),
       [&] {
         auto claimed = run_awaitable(client_->claim(credential_));
         EXPECT_TRUE(claimed.has_value() && claimed->has_value() && (*claimed)->fence_epoch == 0);
         return outcome_of(claimed);
       },
       std::nullopt, ""},
      {"claim without a required key",
       post("/v1/agent/assignments/claim", 200, std::string(kTagged) + "}"),
       [&] { return outcome_of(run_awaitable(client_->claim(credential_))); }, invalid, ""},
      {"claim with another tag",
       post("/v1/agent/assignments/claim", 200,
            [] {
              auto text = kelvo_test::fixture_text("protocol/assignment_grant_minimal.json");
              text.replace(text.find("contracts/1"), 11, "contracts/0");
              return text;
            }()),
       [&] { return outcome_of(run_awaitable(client_->claim(credential_))); },
       ClientError::protocol(ProtocolError::UnsupportedContractVersion), ""},
      {"claim answered 202", post("/v1/agent/assignments/claim", 202, R"({"code":"later"})"),
       [&] { return outcome_of(run_awaitable(client_->claim(credential_))); },
       ClientError::rejected(202, "later"), ""},
      {"claim rate limited",
       HubAnswer{.method = "POST",
                 .path = "/v1/agent/assignments/claim",
                 .status = 429,
                 .headers = {{"Retry-After", "12"}},
                 .body = R"({"code":"slow_down"})"},
       [&] { return outcome_of(run_awaitable(client_->claim(credential_))); },
       ClientError::rate_limited({"slow_down", {}, 12, {}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->reset();
    hub_->script(c.answer);
    auto result = c.call();
    if (!c.error) {
      EXPECT_FALSE(result.has_value()) << result->debug();
    } else if (c.error->kind() == ClientErrorKind::InvalidResponse) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->kind(), ClientErrorKind::InvalidResponse) << result->debug();
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.error) << result->debug();
    }
    auto seen = hub_->requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.answer.path);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + kCredentialText);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    if (!c.sent_body.empty()) {
      EXPECT_EQ(seen[0].body, c.sent_body);
    }
  }
}

TEST_F(Routes, UnauthenticatedRoutesSendNoBearer) {
  hub_->script({.method = "GET",
                .path = "/v1/meta/pool-stats",
                .status = 200,
                .body = R"({"nodes": 3, "note":"no tag here"})"});
  auto stats = run_awaitable(client_->pool_stats());
  ASSERT_TRUE(stats.has_value()) << stats.error().debug();
  EXPECT_EQ(stats->compact, R"({"nodes":3,"note":"no tag here"})");

  hub_->script(
      {.method = "POST",
       .path = "/v1/agent/enroll",
       .status = 201,
       .body = kelvo_test::fixture_text("protocol/agent_enrollment_response_minimal.json")});
  auto request = json::read<protocol::AgentEnrollmentRequest>(
                     kelvo_test::fixture_text("protocol/agent_enrollment_request_minimal.json"))
                     .value();
  auto enrolled = run_awaitable(client_->enroll(request));
  EXPECT_TRUE(enrolled.has_value()) << enrolled.error().debug();

  auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 2U);
  for (const auto& r : seen) EXPECT_FALSE(r.header("authorization").has_value()) << r.path;
  EXPECT_EQ(seen[1].body,
            kelvo_test::fixture_text("protocol/agent_enrollment_request_minimal.json"));
}

TEST_F(Routes, AccountStatusIsTaggedAndAvailabilityIsTakenAsRead) {
  hub_->script({.method = "GET",
                .path = "/v1/agent/pool-availability",
                .status = 200,
                .body = R"({"slots": [1, 2.5], "schemaVersion": "anything"})"});
  auto availability = run_awaitable(client_->pool_availability(credential_));
  ASSERT_TRUE(availability.has_value()) << availability.error().debug();
  EXPECT_EQ(availability->compact, R"({"slots":[1,2.5],"schemaVersion":"anything"})");

  const std::string account =
      R"(,"accountAccessEnabled":true,"linked":false,"pageUrl":"https://a","signIn":"x","labels":{}})";
  hub_->script({.method = "GET",
                .path = "/v1/agent/account",
                .status = 200,
                .body = std::string(kTagged) + account});
  auto status = run_awaitable(client_->account_status(credential_));
  ASSERT_TRUE(status.has_value()) << status.error().debug();
  EXPECT_TRUE(status->account_access_enabled);
  EXPECT_FALSE(status->account.has_value());

  hub_->script({.method = "GET",
                .path = "/v1/agent/account",
                .status = 200,
                .body = R"({"schemaVersion":"kelvo.contracts/1 ")" + account});
  status = run_awaitable(client_->account_status(credential_));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            ClientError::protocol(protocol::ProtocolError::UnsupportedContractVersion));
  for (const auto& request : hub_->requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("authorization"), "Bearer " + kCredentialText);
  }
}

TEST_F(Routes, ModuleDownloadChoosesDigestAndSizeSeparately) {
  const std::string wasm = "sha256:" + std::string(64, 'c');
  const std::string native = "sha256:" + std::string(64, 'd');
  struct Case {
    std::string name;
    std::optional<std::string> wasm_digest;
    std::optional<std::uint64_t> wasm_size;
    std::optional<std::string> native_digest;
    std::optional<std::uint64_t> native_size;
    std::optional<std::string> fetched;  // nullopt: MissingModuleBinding, nothing sent
  };
  const Case cases[] = {
      {"wasm binding wins", wasm, 3, native, 5, wasm},
      {"native binding alone", {}, {}, native, 3, native},
      {"wasm digest with the native size", wasm, {}, {}, 3, wasm},
      {"digest without any size", wasm, {}, native, {}, {}},
      {"no digest", {}, 3, {}, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->reset();
    for (const auto& digest : {wasm, native}) {
      hub_->script({.method = "GET",
                    .path = "/v1/agent/workload-modules/" + digest,
                    .status = 200,
                    .body = "abc"});
    }
    auto g = grant();
    g.wasm_module_digest = c.wasm_digest;
    g.wasm_module_size_bytes = c.wasm_size;
    g.native_spec_digest = c.native_digest;
    g.native_spec_size_bytes = c.native_size;
    auto bytes = run_awaitable(client_->download_workload_module(credential_, g));
    auto seen = hub_->requests();
    if (!c.fetched) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().kind(), ClientErrorKind::MissingModuleBinding);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    EXPECT_TRUE(bytes.has_value()) << bytes.error().debug();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].path, "/v1/agent/workload-modules/" + *c.fetched);
    EXPECT_EQ(seen[0].header("x-kelvo-fence-epoch"), "7");
  }
}

}  // namespace
}  // namespace kelvo_agent_core::client
