#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <string>

#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/offer.hpp"
#include "support/daemon_runtime_bed.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace asio = boost::asio;

// Doors that hold every engine port, so discovery probes nothing on this machine.
class EveryEnginePortHeld final : public LocalDoors {
 public:
  Task<void> reconcile(const contribution::PolicyState&) override { co_return; }
  Task<void> unbind() override { co_return; }
  std::vector<std::uint16_t> engine_door_ports() override { return {1235, 11435, 11434, 1234}; }
};

std::size_t discovered_lines(const std::string& out) {
  std::size_t count = 0;
  for (std::size_t at = out.find("engine-models-discovered"); at != std::string::npos;
       at = out.find("engine-models-discovered", at + 1)) {
    ++count;
  }
  return count;
}

TEST(EngineOffer, DiscoveryEveryBeatReportsOnlyChangesAndKeepsTheEnginePorts) {
  kelvo_test::DaemonRuntimeBed bed;
  kelvo_test::RuntimeChoices choices;
  choices.doors = std::make_unique<EveryEnginePortHeld>();
  choices.blocking = std::make_shared<asio::thread_pool>(1);
  auto runtime = bed.make_runtime(std::move(choices));
  const auto write_policy = [&](std::string_view extra) {
    std::ofstream(runtime->policy_path)
        << R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":0,)"
        << R"("onlyOnAc":false,"minBatteryPercent":0)" << extra << "}";
    std::filesystem::permissions(runtime->policy_path, std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
  };
  const auto beat = [&] {
    asio::io_context io;
    auto models = asio::co_spawn(io, published_engine_models(*runtime), asio::use_future);
    io.run();
    return models.get();
  };
  runtime->engine_ports = {{"ollama", 11434}};
  write_policy("");
  EXPECT_FALSE(beat());
  EXPECT_TRUE(runtime->engine_ports.empty());
  EXPECT_EQ(discovered_lines(bed.out.str()), 0u);

  write_policy(R"(,"engineModels":true)");
  const auto models = beat();
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->empty());
  EXPECT_EQ(discovered_lines(bed.out.str()), 1u);
  EXPECT_NE(bed.out.str().find(R"("from":[],"models":0,"refused":[])"), std::string::npos)
      << bed.out.str();
  EXPECT_TRUE(beat());
  EXPECT_EQ(discovered_lines(bed.out.str()), 1u);  // unchanged: no second line

  // Off and on again reports the finding again.
  write_policy(R"(,"engineModels":false)");
  EXPECT_FALSE(beat());
  write_policy(R"(,"engineModels":true)");
  EXPECT_TRUE(beat());
  EXPECT_EQ(discovered_lines(bed.out.str()), 2u);
}

}  // namespace
}  // namespace kelvo_agent::daemon
