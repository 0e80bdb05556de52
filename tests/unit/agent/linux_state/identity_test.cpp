#include "agent/linux_state/identity.hpp"

#include <gtest/gtest.h>

#include "unit/agent/linux_state/custody_fixture.hpp"

namespace {

using namespace kelvo_agent::identity;
using kelvo_test::credential;

IdentityRecord pending(const IdentityRecord& active, char seed) {
  IdentityRecord next = active;
  next.credential_state = CredentialState::PendingActivation;
  next.previous_credential = active.credential;
  next.previous_credential_expires_at = active.credential_expires_at;
  next.credential = credential(seed);
  next.credential_expires_at = "2031-01-01T00:00:00Z";
  return next;
}

TEST(IdentityRecordJson, WritesCompactInKeyOrderAndLeavesActiveStateOut) {
  const auto active = kelvo_test::identity();
  const std::string expected =
      R"({"schemaVersion":"kelvo.agent-identity/1","organizationId":"11111111-1111-4111-8111-111111111111",)"
      R"("poolId":"22222222-2222-4222-8222-222222222222","nodeId":"33333333-3333-4333-8333-333333333333",)"
      R"("credential":")" +
      active.credential + R"(","credentialExpiresAt":"2030-01-01T00:00:00Z"})";
  EXPECT_EQ(json::write(active), expected);
  EXPECT_EQ(read_identity_record(expected).value(), active);

  const auto rotating = pending(active, 'b');
  const auto text = json::write(rotating);
  EXPECT_NE(text.find(R"("credentialState":"pending_activation","previousCredential":")"),
            std::string::npos);
  EXPECT_EQ(read_identity_record(text).value(), rotating);
}

TEST(IdentityRecordJson, ReadingRules) {
  const std::string head =
      R"({"schemaVersion":"kelvo.agent-identity/1","organizationId":"11111111-1111-4111-8111-111111111111",)"
      R"("poolId":"22222222-2222-4222-8222-222222222222","credential":"c","credentialExpiresAt":"e",)";
  struct Case {
    std::string tail;
    bool reads;
  };
  const Case cases[] = {
      {R"("nodeId":"33333333-3333-4333-8333-333333333333"})", true},
      {R"("nodeId":"33333333-3333-4333-8333-333333333333","credentialState":"active"})", true},
      {R"("nodeId":"33333333-3333-4333-8333-333333333333","credentialState":null})", false},
      {R"("nodeId":"33333333-3333-4333-8333-333333333333","credentialState":"Active"})", false},
      {R"("nodeId":"33333333-3333-4333-8333-333333333333","previousCredential":null})", true},
      {R"("nodeId":"33333333-3333-4333-8333-333333333333","comment":"x"})", false},
      {R"("nodeId":"33333333-3333-4333-8333-333333333333","nodeId":"33333333-3333-4333-8333-333333333333"})",
       false},
      {R"("nodeId":"{33333333-3333-4333-8333-333333333333}"})", true},
      {R"("nodeId":"33333333-3333-4333-8333-33333333333Z"})", false},
      {R"("nodeId":"33333333-3333-4333-8333-333333333333"} {})", false},
      {R"("credentialState":"active"})", false},  // nodeId missing
  };
  for (const auto& c : cases) {
    auto read = read_identity_record(head + c.tail);
    EXPECT_EQ(read.has_value(), c.reads) << c.tail;
    if (read) {
      EXPECT_EQ(read->node_id, kelvo_test::identity().node_id);
    }
  }
  const auto missing = read_identity_record(head.substr(0, head.size() - 1) + "}");
  EXPECT_NE(missing.error().to_string().find("nodeId"), std::string::npos);
}

TEST(IdentityRecordJson, KeyRefusalsNameTheKeyInBackquotes) {
  const std::string start = R"({"schemaVersion":"kelvo.agent-identity/1",)";
  const std::string rest =
      R"("organizationId":"11111111-1111-4111-8111-111111111111",)"
      R"("poolId":"22222222-2222-4222-8222-222222222222",)"
      R"("nodeId":"33333333-3333-4333-8333-333333333333","credential":"c",)"
      R"("credentialExpiresAt":"e"})";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {start + rest.substr(rest.find("\"poolId\"")), "missing field `organizationId`"},
      {start + R"("schemaVersion":"x",)" + rest, "duplicate field `schemaVersion`"},
      {start + R"("Credential":"c",)" + rest,
       "unknown field `Credential`, expected one of `schemaVersion`, `organizationId`, `poolId`, "
       "`nodeId`, `credential`, `credentialExpiresAt`, `credentialState`, `previousCredential`, "
       "`previousCredentialExpiresAt`"},
  };
  for (const auto& c : cases) {
    const auto read = read_identity_record(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().to_string().starts_with(c.message)) << read.error().to_string();
  }
}

TEST(ValidateIdentityRecord, ChecksInOrderAndStopsAtTheFirstFailure) {
  const auto good = kelvo_test::identity();
  struct Case {
    const char* name;
    void (*edit)(IdentityRecord&);
    std::optional<IdentityError> error;
  };
  const Case cases[] = {
      {"sound", [](IdentityRecord&) {}, std::nullopt},
      {"other version, also inconsistent",
       [](IdentityRecord& r) {
         r.schema_version = "kelvo.agent-identity/2";
         r.previous_credential = "x";
       },
       IdentityError::UnsupportedVersion},
      {"pending without previous expiry",
       [](IdentityRecord& r) {
         r.credential_state = CredentialState::PendingActivation;
         r.previous_credential = credential('p');
       },
       IdentityError::InconsistentRotationState},
      {"active with previous credential",
       [](IdentityRecord& r) { r.previous_credential = credential('p'); },
       IdentityError::InconsistentRotationState},
      {"bad credential and bad date",
       [](IdentityRecord& r) {
         r.credential = "not-a-credential";
         r.credential_expires_at = "soon";
       },
       IdentityError::InvalidCredential},
      {"bad expiry", [](IdentityRecord& r) { r.credential_expires_at = "2030-01-01"; },
       IdentityError::InvalidExpiry},
  };
  for (const auto& c : cases) {
    auto record = good;
    c.edit(record);
    auto result = validate_identity_record(record);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
  EXPECT_EQ(message(IdentityError::InconsistentRotationState),
            "identity credential rotation state is inconsistent");
}

TEST(ValidateIdentityTransition, FollowsTheReplacementTable) {
  const auto active = kelvo_test::identity('a');
  const auto rotating = pending(active, 'b');
  auto activated = rotating;
  activated.credential_state = CredentialState::Active;
  activated.previous_credential.reset();
  activated.previous_credential_expires_at.reset();
  auto rolled_back = active;
  auto reexpired = activated;
  reexpired.credential_expires_at = "2032-01-01T00:00:00Z";
  auto swapped = active;
  swapped.credential = credential('s');
  auto same_credential_rotation = pending(active, 'a');
  auto other_pool = activated;
  other_pool.pool_id = *kelvo_support::Uuid::parse("44444444-4444-4444-8444-444444444444");
  const auto swap_text = swapped.credential;
  const auto other_text = credential('z');
  const auto second_rotation = pending(rotating, 'c');

  using E = IdentityError;
  struct Case {
    const char* name;
    const IdentityRecord& from;
    const IdentityRecord& to;
    std::optional<std::string_view> expected;
    std::optional<E> error;
  };
  const Case cases[] = {
      {"rotation begins", active, rotating, {}, {}},
      {"rotation with the same credential",
       active,
       same_credential_rotation,
       {},
       E::InvalidTransition},
      {"activation", rotating, activated, {}, {}},
      {"rollback", rotating, rolled_back, {}, {}},
      {"activation with another expiry", rotating, reexpired, {}, E::InvalidTransition},
      {"second rotation", rotating, second_rotation, {}, E::InvalidTransition},
      {"swap with expected credential", active, swapped, swap_text, {}},
      {"swap without expected credential", active, swapped, {}, E::InvalidTransition},
      {"swap to another credential than expected", active, swapped, other_text,
       E::InvalidTransition},
      {"scope change wins over a valid activation", rotating, other_pool, {}, E::ScopeChanged},
  };
  for (const auto& c : cases) {
    auto result = validate_identity_transition(c.from, c.to, c.expected);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(IdentityHandoffReader, ReadsNestedIdentityAndRefusesExtraKeys) {
  const auto identity_text = json::write(kelvo_test::identity());
  const auto good =
      R"({"schemaVersion":"kelvo.agent-identity-handoff/1","statePath":"/s/identity.json","identity":)" +
      identity_text + "}";
  auto handoff = read_identity_handoff(good);
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->identity, kelvo_test::identity());
  EXPECT_EQ(handoff->state_path, "/s/identity.json");

  auto extra = good;
  extra.insert(extra.size() - 1, R"(,"x":1)");
  EXPECT_FALSE(read_identity_handoff(extra));

  auto without_expiry = identity_text;
  without_expiry.erase(without_expiry.find(R"(,"credentialExpiresAt")"));
  without_expiry += "}";
  auto missing = read_identity_handoff(
      R"({"schemaVersion":"kelvo.agent-identity-handoff/1","statePath":"/s","identity":)" +
      without_expiry + "}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("credentialExpiresAt"), std::string::npos);
}

TEST(DecommissionMarkerAndProbe, MarkerIsStrictAndProbeSkipsOtherKeys) {
  const std::string base =
      R"({"schemaVersion":"kelvo.agent-decommission-marker/2","organizationId":"11111111-1111-4111-8111-111111111111","nodeId":"33333333-3333-4333-8333-333333333333")";
  EXPECT_FALSE(read_decommission_marker(base + "}")->state_reference);
  EXPECT_FALSE(read_decommission_marker(base + R"(,"stateReference":null})")->state_reference);
  EXPECT_TRUE(read_decommission_marker(
                  base + R"(,"stateReference":"55555555-5555-4555-8555-555555555555"})")
                  ->state_reference);
  EXPECT_FALSE(read_decommission_marker(base + R"(,"extra":1})"));

  DecommissionMarker marker;
  marker.organization_id = kelvo_test::identity().organization_id;
  marker.node_id = kelvo_test::identity().node_id;
  EXPECT_EQ(json::write(marker), base + "}");

  EXPECT_EQ(read_state_version(json::write(kelvo_test::identity()))->schema_version, kIdentityTag);
  EXPECT_EQ(read_state_version(R"({"a":{"b":[1,2]},"schemaVersion":"x"})")->schema_version, "x");
  EXPECT_FALSE(read_state_version(R"({"schemaVersion":"x","schemaVersion":"y"})"));
  EXPECT_FALSE(read_state_version("not json"));
  // The array form holds the tag alone.
  EXPECT_EQ(read_state_version(R"(["kelvo.agent-decommission-marker/2"])")->schema_version,
            "kelvo.agent-decommission-marker/2");
  for (const std::string_view refused : {"[]", R"(["x",2])", "[2]", R"([["x"]])"}) {
    EXPECT_FALSE(read_state_version(refused)) << refused;
  }
}

}  // namespace
