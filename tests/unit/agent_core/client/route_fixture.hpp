#pragma once

// One fake hub per test suite and a fresh client per test, for the route tests.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/client/client.hpp"
#include "agent_core/client/client_test_support.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"

namespace kelvo_agent_core::client {

inline const std::string kCredentialText =
    "kelvo_device_v1_6f1c2a4e-0b7d-4c55-9e0f-3a2b1c4d5e6f." + std::string(43, 'Q');
inline constexpr std::string_view kTagged = R"({"schemaVersion":"kelvo.contracts/1")";

class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new kelvo_test::FakeHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    hub_->reset();
    client_.emplace(AgentClient::new_with_ca_bundle(hub_->base_url(), false, hub_->ca_pem(),
                                                    kelvo_test::quick_options())
                        .value());
  }

  static protocol::AssignmentGrant grant() {
    return kelvo_support::json::read<protocol::AssignmentGrant>(
               kelvo_test::fixture_text("protocol/assignment_grant_minimal.json"))
        .value();
  }

  // The outcome of one route call, reduced to an error or "ok" for the table.
  using Outcome = std::optional<ClientError>;
  template <class T>
  static Outcome outcome_of(const std::expected<T, ClientError>& result) {
    if (result) return std::nullopt;
    return result.error();
  }

  inline static kelvo_test::FakeHub* hub_ = nullptr;
  std::optional<AgentClient> client_;
  protocol::DeviceCredential credential_ =
      protocol::DeviceCredential::parse(kCredentialText).value();
};

}  // namespace kelvo_agent_core::client
