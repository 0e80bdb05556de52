#include "agent/lanes/update_identity.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace identity = kelvo_agent::update_identity;

TEST(UpdateIdentity, LinuxTrustsTheLaneAloneAndTheWordsStayExact) {
  auto basis =
      identity::verify_candidate_identity("/nonexistent/candidate", "/nonexistent/running");
  ASSERT_TRUE(basis.has_value());
  EXPECT_EQ(identity::basis_word(*basis), "tuf-only");

  EXPECT_EQ(
      boost::json::serialize(
          identity::CodeIdentity{identity::DeveloperId{"TEAM123456", "com.example.agent"}}.view()),
      R"({"identifier":"com.example.agent","kind":"developer-id","teamIdentifier":"TEAM123456"})");
  EXPECT_EQ(boost::json::serialize(identity::CodeIdentity{identity::TufOnly{}}.view()),
            R"({"kind":"tuf-only"})");
  EXPECT_EQ(boost::json::serialize(identity::CodeIdentity{identity::AdhocOrUnsigned{}}.view()),
            R"({"kind":"adhoc-or-unsigned"})");

  identity::IdentityRefusal teams{identity::IdentityRefusalKind::TeamMismatch, "", "RUNNING001",
                                  "CANDIDATE1"};
  EXPECT_EQ(teams.cause(),
            "the candidate is signed by team CANDIDATE1, the running daemon by team RUNNING001; "
            "nothing installed");
  identity::IdentityRefusal ids{identity::IdentityRefusalKind::IdentifierMismatch, "", "run.id",
                                "cand.id"};
  EXPECT_EQ(ids.cause(),
            "the candidate's code identifier is cand.id, the running daemon's is run.id; nothing "
            "installed");
}
