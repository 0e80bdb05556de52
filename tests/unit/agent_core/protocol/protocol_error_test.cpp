#include "agent_core/protocol/protocol_error.hpp"

#include <gtest/gtest.h>

namespace kelvo_agent_core::protocol {
namespace {

TEST(ProtocolError, MessagesAndNamesFollowDeclarationOrder) {
  struct Case {
    ProtocolError error;
    std::string_view name;
    std::string_view message;
  };
  const Case cases[] = {
      {ProtocolError::UnsupportedContractVersion, "UnsupportedContractVersion",
       "the response used an unsupported contract version"},
      {ProtocolError::InvalidCredentialRotationWindow, "InvalidCredentialRotationWindow",
       "the rotation response used an invalid activation or expiration window"},
      {ProtocolError::UnexpectedRenewalStatus, "UnexpectedRenewalStatus",
       "the renewal response used an unexpected status"},
      {ProtocolError::InvalidSocialAgentLease, "InvalidSocialAgentLease",
       "the agent lease format is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_name(c.error), c.name);
    EXPECT_EQ(message(c.error), c.message);
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
