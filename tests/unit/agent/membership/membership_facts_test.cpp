#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "agent/membership/membership_operations.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/credential_checksum.hpp"
#include "support/fake_hub.hpp"

namespace kelvo_agent::membership {
namespace {

namespace bj = boost::json;

// A worker's facts refresh against the fake hub over TLS: a failed call keeps the last facts and
// is named in the facts error; a good one replaces them.
TEST(MembershipFacts, HubFailuresAreNamedAndKeepTheLastFacts) {
  kelvo_test::FakeHub hub;
  auto client = kelvo_agent_core::client::AgentClient::build(hub.base_url(), false, hub.ca_pem(),
                                                             std::nullopt);
  ASSERT_TRUE(client.has_value());
  const auto credential = kelvo_agent_core::protocol::DeviceCredential::parse(
      std::string(kelvo_agent_core::protocol::credential_checksum::kDevicePrefix) +
      "3b241101-e2bb-4255-8caf-4136c566a962." + std::string(43, 'a'));
  ASSERT_TRUE(credential.has_value());

  auto runtime = MembershipRuntime::with_profile(
      Citizenship::Worker, {}, [](std::string_view) { return std::optional<std::string>(); });
  std::vector<bj::object> published;
  int clock = 0;
  MembershipSteps steps{nullptr, {}, [&](const bj::object& view) { published.push_back(view); },
                        [&] { return "T" + std::to_string(++clock); }};
  const LaneReader reader = [](const std::filesystem::path&, std::string_view) {
    return LaneOutcome(std::unexpected(LaneFailure{LaneFailureKind::Absent, "gone"}));
  };
  const auto refresh = [&](std::uint64_t cycle) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io,
                          refresh_membership_facts(runtime, steps, "/s", reader, *client,
                                                   *credential, cycle),
                          [](std::exception_ptr) {});
    io.run();
  };

  hub.script({.method = "GET", .path = "/v1/meta/pool-stats", .status = 200,
              .body = R"({"nodes":3})"});
  refresh(1);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(runtime.pool, bj::parse(R"({"nodes":3})"));
  ASSERT_TRUE(runtime.facts_error);
  EXPECT_TRUE(runtime.facts_error->starts_with("credits: ")) << *runtime.facts_error;
  EXPECT_EQ(runtime.facts_refreshed_at, "T1");
  EXPECT_EQ(runtime.curated_error, "gone");

  // Not due: a set was checked, no post-work countdown, and cycle 2 is no fifth.
  refresh(2);
  EXPECT_EQ(published.size(), 1u);

  hub.reset();
  runtime.post_work_countdown = 1;
  refresh(3);
  EXPECT_EQ(runtime.post_work_countdown, 0);
  EXPECT_EQ(runtime.pool, bj::parse(R"({"nodes":3})"));
  ASSERT_TRUE(runtime.facts_error);
  EXPECT_TRUE(runtime.facts_error->starts_with("pool-stats: ")) << *runtime.facts_error;
  EXPECT_NE(runtime.facts_error->find("; credits: "), std::string::npos);
  EXPECT_EQ(published.back().at("factsError"), bj::value(*runtime.facts_error));
}

}  // namespace
}  // namespace kelvo_agent::membership
