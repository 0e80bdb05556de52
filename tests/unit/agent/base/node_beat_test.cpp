#include "agent/base/node_beat.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "agent/base/build_info.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent {
namespace {

using kelvo_support::Timestamp;
using kelvo_support::Uuid;

struct Sender {
  std::string name;
  std::uint64_t sequence;
  std::int64_t window;
  std::int64_t expected_seconds;
};

// Every sender's beat holds the same eight keys in writing order; only its window differs.
TEST(NodeBeat, EverySenderBuildsTheRequiredKeysWithItsOwnWindow) {
  const std::vector<Sender> senders{
      {"daemon beat of an eligible node", 41, kDaemonAvailabilitySeconds, 120},
      {"daemon beat withheld or farewell", 42, 0, 0},
      {"heartbeat-once and run-once", 0, kAvailabilitySeconds, 300},
  };
  const auto node = Uuid::generate_v4();
  const auto session = Uuid::generate_v4();
  // Close to a day's end, with nanoseconds, so the window crosses the boundary.
  const auto observed = Timestamp::from_unix(1'893'455'999, 250'000'000);
  for (const auto& sender : senders) {
    const auto beat = node_beat(node, session, sender.sequence, observed, sender.window,
                                kelvo_agent_core::protocol::CapabilityVector{});
    const auto body = boost::json::parse(kelvo_support::json::write(beat)).as_object();
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "nodeId", "sessionId", "sequence",
                                              "observedAt", "availableUntil", "capabilities",
                                              "agentVersion"}))
        << sender.name;
    EXPECT_EQ(body.at("nodeId"), node.to_string().c_str()) << sender.name;
    EXPECT_EQ(body.at("sessionId"), session.to_string().c_str()) << sender.name;
    EXPECT_EQ(body.at("sequence").to_number<std::uint64_t>(), sender.sequence) << sender.name;
    EXPECT_EQ(body.at("agentVersion").as_string(), build_info::kAgentVersion) << sender.name;
    EXPECT_EQ(beat.available_until.unix_seconds() - observed.unix_seconds(),
              sender.expected_seconds)
        << sender.name;
    EXPECT_EQ(beat.available_until.nanos(), observed.nanos()) << sender.name;
    if (sender.window == 0) {
      EXPECT_EQ(beat.available_until, beat.observed_at) << sender.name;
    }
  }
}

}  // namespace
}  // namespace kelvo_agent
