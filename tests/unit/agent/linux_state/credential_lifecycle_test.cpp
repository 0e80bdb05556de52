#include "agent/linux_state/credential_lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "agent/linux_state/credential_lifecycle_view.hpp"
#include "unit/agent/linux_state/custody_fixture.hpp"

namespace {

using namespace kelvo_agent::credential_lifecycle;
namespace json = kelvo_support::json;

Timestamp at(std::string_view text) { return *Timestamp::parse_rfc3339(text); }

TEST(AlternateCredentialRecord, RoundTripsAndRefusesOtherShapes) {
  auto alternate =
      AlternateCredential::make(kelvo_test::identity().node_id, kelvo_test::credential('r'),
                                "2030-01-01T00:00:00Z", at("2026-01-02T03:04:05Z"));
  EXPECT_EQ(alternate.retained_at, "2026-01-02T03:04:05Z");
  const auto text = json::write(alternate);
  EXPECT_TRUE(text.starts_with(
      R"({"schemaVersion":"kelvo.agent-alternate-credential/1","nodeId":"33333333-)"));
  EXPECT_EQ(json::read<AlternateCredential>(text).value(), alternate);

  auto sixth = text;
  sixth.insert(sixth.size() - 1, R"(,"note":"")");
  EXPECT_FALSE(json::read<AlternateCredential>(sixth));
  auto bad_id = text;
  bad_id.replace(bad_id.find("33333333-"), 9, "zzzzzzzz-");
  EXPECT_FALSE(json::read<AlternateCredential>(bad_id));
  // The reader checks no tag; the custody store does.
  auto other_tag = text;
  other_tag.replace(other_tag.find("/1"), 2, "/2");
  EXPECT_TRUE(json::read<AlternateCredential>(other_tag));

  // The array form: the five values in key order read as the same record, and nothing else does.
  const std::string values = "\"kelvo.agent-alternate-credential/1\",\"" +
                             alternate.node_id.to_string() + "\",\"" + alternate.credential +
                             "\",\"2030-01-01T00:00:00Z\",\"2026-01-02T03:04:05Z\"";
  EXPECT_EQ(json::read<AlternateCredential>("[" + values + "]").value(), alternate);
  for (const std::string& refused :
       {"[" + values.substr(0, values.rfind(',')) + "]", "[" + values + ",\"x\"]",
        "[" + values.substr(0, values.find(',')) + ",\"not-a-uuid\"" +
            values.substr(values.find(',', values.find(',') + 1)) + "]",
        std::string("[]")}) {
    EXPECT_FALSE(json::read<AlternateCredential>(refused)) << refused;
  }
  EXPECT_EQ(json::write(json::read<AlternateCredential>("[" + values + "]").value()), text);

  EXPECT_EQ(AlternateCredential::make({}, "c", "e", Timestamp::from_unix(400000000000)).retained_at,
            "");
  alternate.credential_expires_at = "never";
  EXPECT_FALSE(alternate.expires_at());
}

TEST(FallbackCandidate, OnlyAnUnexpiredAlternateAfterAnAuthenticationRefusal) {
  const auto now = at("2026-06-01T00:00:00Z");
  auto alternate = AlternateCredential::make(
      kelvo_test::identity().node_id, kelvo_test::credential('r'), "2026-06-01T00:00:01Z", now);
  auto expiring_now = alternate;
  expiring_now.credential_expires_at = "2026-06-01T00:00:00Z";
  auto unparsable = alternate;
  unparsable.credential_expires_at = "tomorrow";
  using K = HubFailure::Kind;
  const HubFailure auth{K::Refusal, 401, "device_authentication_failed"};
  struct Case {
    const char* name;
    HubFailure failure;
    std::optional<AlternateCredential> alternate;
    bool tried;
    bool yields;
  };
  const Case cases[] = {
      {"authentication refusal", auth, alternate, false, true},
      {"already tried", auth, alternate, true, false},
      {"other code", {K::Refusal, 401, "other"}, alternate, false, false},
      {"no code", {K::Refusal, 401, std::nullopt}, alternate, false, false},
      {"403", {K::Refusal, 403, "device_authentication_failed"}, alternate, false, false},
      {"rate limit", {K::RateLimited, std::nullopt, std::nullopt}, alternate, false, false},
      {"transport", {K::Transport, std::nullopt, std::nullopt}, alternate, false, false},
      {"no alternate", auth, std::nullopt, false, false},
      {"expires exactly now", auth, expiring_now, false, false},
      {"unparsable expiry", auth, unparsable, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallback_candidate(c.failure, c.alternate, now, c.tried).has_value(), c.yields)
        << c.name;
  }
}

TEST(HubLinkFailed, SortsFailuresAndKeepsTheExpiredStateSticky) {
  HubLink link;
  const auto t0 = at("2026-06-01T00:00:00Z");
  link.failed({HubFailure::Kind::Refusal, 403, "denied"}, "refused", t0,
              at("2026-06-01T00:01:00Z"));
  EXPECT_EQ(link.state, LinkState::Refused);
  EXPECT_EQ(link.last_answered_at, t0);
  const auto t1 = at("2026-06-01T00:02:00Z");
  link.failed({HubFailure::Kind::Transport, {}, {}}, "down", t1, std::nullopt);
  link.failed({HubFailure::Kind::Transport, {}, {}}, "down", t1, std::nullopt);
  EXPECT_EQ(link.state, LinkState::Unreachable);
  EXPECT_EQ(link.consecutive_failures, 3u);
  EXPECT_EQ(link.last_answered_at, t0);
  EXPECT_FALSE(link.next_attempt_at);

  CredentialClock clock;
  clock.expires_at = at("2026-07-01T00:00:00Z");
  clock.assumed_lifetime = std::chrono::hours(24 * 30);
  const auto view = hub_view(link, std::nullopt, clock, t1);
  EXPECT_EQ(
      boost::json::serialize(view.at("lastFailure")),
      R"({"at":"2026-06-01T00:02:00Z","code":null,"error":"down","fallbackTried":false,"kind":"transport","status":null})");
  EXPECT_TRUE(view.at("url").is_null());

  link.state = LinkState::CredentialExpired;
  link.failed({HubFailure::Kind::RateLimited, {}, {}}, "slow down", t1, std::nullopt);
  EXPECT_EQ(link.state, LinkState::CredentialExpired);
  EXPECT_EQ(link.last_failure->status, 429);
  EXPECT_EQ(link.last_failure->kind, "refusal");
  link.failed({HubFailure::Kind::Transport, {}, {}}, "down", t1, std::nullopt);
  EXPECT_EQ(link.state, LinkState::CredentialExpired);
  EXPECT_EQ(link.consecutive_failures, 5u);
}

TEST(HubView, CredentialClockAtHalfLife) {
  const auto now = at("2026-06-01T00:00:00Z");
  CredentialClock clock;
  clock.assumed_lifetime = std::chrono::hours(24 * 30);
  clock.alternate_retained = true;
  HubLink link;
  link.consecutive_failures = std::numeric_limits<std::uint64_t>::max();
  link.failed({HubFailure::Kind::Transport, {}, {}}, "down", now, std::nullopt);
  EXPECT_EQ(link.consecutive_failures, std::numeric_limits<std::uint64_t>::max());

  clock.expires_at = at("2026-06-16T00:00:00Z");
  auto view = hub_view(link, std::string("https://hub.test"), clock, now);
  const auto& credential = view.at("credential").as_object();
  EXPECT_TRUE(credential.at("rotationDue").as_bool());
  EXPECT_EQ(credential.at("rotationDueAt").as_string(), "2026-06-01T00:00:00Z");
  EXPECT_EQ(credential.at("remainingSeconds").as_int64(), 15 * 24 * 3600);
  EXPECT_EQ(credential.at("assumedLifetimeSeconds").as_int64(), 30 * 24 * 3600);
  EXPECT_TRUE(credential.at("alternateRetained").as_bool());
  EXPECT_EQ(view.at("url").as_string(), "https://hub.test");

  clock.expires_at = at("2026-06-16T00:00:01Z");
  EXPECT_FALSE(hub_view(link, {}, clock, now).at("credential").at("rotationDue").as_bool());

  clock.expires_at = at("2026-05-01T00:00:00Z");
  clock.alternate_retained.reset();
  view = hub_view(link, {}, clock, now);
  EXPECT_EQ(view.at("credential").at("remainingSeconds").as_int64(), 0);
  EXPECT_TRUE(view.at("credential").at("rotationDue").as_bool());
  EXPECT_TRUE(view.at("credential").at("alternateRetained").is_null());

  std::string previous;
  for (const auto& member : view) {
    EXPECT_LT(previous, std::string(member.key()));
    previous = member.key();
  }
}

}  // namespace
