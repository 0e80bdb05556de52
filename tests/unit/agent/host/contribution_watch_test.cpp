#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent/host/contribution.hpp"
#include "support/temp_dir.hpp"

namespace kelvo_agent::contribution {
namespace {

using hardware::PowerReading;

std::string policy_text(std::string_view extra = "", std::string_view idle = "0") {
  return R"({"schemaVersion":"kelvo.contribution-policy/1","enabled":true,"idleSeconds":)" +
         std::string(idle) + R"(,"onlyOnAc":false,"minBatteryPercent":0)" +
         (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

class Watch : public ::testing::Test {
 protected:
  void write(std::string_view content, mode_t mode = 0600) {
    // Through a rename, as the policy writers do.
    const auto staged = dir_.write("policy.json.next", content, mode);
    std::filesystem::rename(staged, path_);
  }
  kelvo_test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "policy.json";
};

TEST_F(Watch, MissingFileStaysQuietUntilOneAppears) {
  PolicyWatch watch(Citizenship::Home);
  EXPECT_FALSE(watch.refresh(path_));
  EXPECT_FALSE(watch.refresh(path_));
  EXPECT_EQ(watch.state().status, PolicyStatus::Missing);
  EXPECT_EQ(eligibility_label(watch.state(), {}, {}), "policy-missing");

  write(policy_text());
  EXPECT_TRUE(watch.refresh(path_));
  EXPECT_EQ(watch.state().status, PolicyStatus::Loaded);
  EXPECT_FALSE(watch.refresh(path_));

  std::filesystem::remove(path_);
  EXPECT_TRUE(watch.refresh(path_));
  EXPECT_EQ(watch.state(), PolicyState{});
  EXPECT_FALSE(watch.refresh(path_));
}

// Something at the path that is not a private regular file is a refused policy, not an absent
// one, and the refusal names the file and why; removing it makes the policy missing again.
TEST_F(Watch, ALinkOrFifoAtThePathIsRefusedByName) {
  const auto target = dir_.write("real.json", policy_text());
  const std::vector<
      std::pair<std::string, void (*)(const std::filesystem::path&, const std::filesystem::path&)>>
      plants = {
          {"link",
           [](const std::filesystem::path& at, const std::filesystem::path& to) {
             std::filesystem::create_symlink(to, at);
           }},
          {"fifo", [](const std::filesystem::path& at,
                      const std::filesystem::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      };
  for (const auto& [name, plant] : plants) {
    PolicyWatch watch(Citizenship::Home);
    write(policy_text());
    EXPECT_TRUE(watch.refresh(path_)) << name;
    std::filesystem::remove(path_);
    plant(path_, target);
    EXPECT_TRUE(watch.refresh(path_)) << name;
    EXPECT_EQ(watch.state().status, PolicyStatus::Invalid) << name;
    ASSERT_TRUE(watch.refusal()) << name;
    EXPECT_EQ(
        *watch.refusal(),
        path_.string() + ": " +
            (name == "link" ? "the contribution policy path must be canonical"
                            : "the contribution policy must be a bounded private regular file"))
        << name;
    EXPECT_FALSE(watch.refresh(path_)) << name << ": read again though nothing changed";
    std::filesystem::remove(path_);
    EXPECT_TRUE(watch.refresh(path_)) << name;
    EXPECT_EQ(watch.state().status, PolicyStatus::Missing) << name;
    EXPECT_FALSE(watch.refusal()) << name;
  }
}

TEST_F(Watch, ModeFixTurnsInvalidIntoLoaded) {
  PolicyWatch watch(Citizenship::Home);
  write(policy_text(), 0644);
  EXPECT_TRUE(watch.refresh(path_));
  EXPECT_EQ(watch.state().status, PolicyStatus::Invalid);
  EXPECT_EQ(eligibility_label(watch.state(), {}, {}), "policy-invalid");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_TRUE(watch.refresh(path_));
  EXPECT_EQ(watch.state().status, PolicyStatus::Loaded);
}

TEST_F(Watch, ReportsOnlyChangesOfOutcome) {
  PolicyWatch watch(Citizenship::Home);
  write(policy_text());
  EXPECT_TRUE(watch.refresh(path_));
  // Same content through a new inode: read again, but no change.
  write(policy_text());
  EXPECT_FALSE(watch.refresh(path_));
  write(policy_text(R"("teach":true)"));
  EXPECT_TRUE(watch.refresh(path_));
  EXPECT_EQ(watch.state().policy->teach, true);
  // Another cause of invalidity is no change.
  write(R"({"schemaVersion":"kelvo.contribution-policy/2","enabled":true,"idleSeconds":0,)"
        R"("onlyOnAc":false,"minBatteryPercent":0})");
  EXPECT_TRUE(watch.refresh(path_));
  write(policy_text(R"("shareCeilings":{"gpuPercent":101})"));
  EXPECT_FALSE(watch.refresh(path_));
  EXPECT_EQ(watch.state().status, PolicyStatus::Invalid);
}

TEST_F(Watch, AppliesItsCitizenship) {
  write(policy_text(R"("teach":false)"));
  PolicyWatch worker(Citizenship::Worker);
  EXPECT_TRUE(worker.refresh(path_));
  EXPECT_EQ(worker.state().status, PolicyStatus::Invalid);
  EXPECT_TRUE(load_current_policy(path_));
}

// Readings under which every rule passes.
HostReadings calm() {
  return {.idle_seconds = 3600, .power = {80, true, true}, .thermal_nominal = true};
}

// Named builders rather than lambdas in the table: g++ 12 fails on a lambda inside the aggregate
// at -O3.
HostReadings readings(std::optional<std::uint64_t> idle, hardware::PowerReading power,
                      std::optional<bool> thermal) {
  return {.idle_seconds = idle, .power = power, .thermal_nominal = thermal};
}

ContributionPolicy parsed(std::string_view extra = "", std::string_view idle = "0") {
  auto policy = parse_contribution_policy(policy_text(extra, idle));
  if (!policy) throw std::runtime_error(policy.error().message());
  return *policy;
}

TEST(Eligibility, RulesAndLabels) {
  struct Case {
    std::string name;
    ContributionPolicy policy;
    HostReadings readings;
    std::optional<std::uint16_t> minutes;
    std::optional<std::string_view> label;
  };
  const auto night = parsed(R"("activeHours":{"start":"22:00","end":"06:00"})");
  const auto all_day = parsed(R"("activeHours":{"start":"09:00","end":"09:00"})");
  const auto office = parsed(R"("activeHours":{"start":"09:00","end":"17:00"})");
  const auto ac_only = [] {
    auto p = parsed();
    p.only_on_ac = true;
    return p;
  }();
  const auto floor = [](std::uint8_t percent) {
    auto p = parsed();
    p.min_battery_percent = percent;
    return p;
  };
  const auto disabled = [] {
    auto p = parsed();
    p.enabled = false;
    p.only_on_ac = true;
    return p;
  }();
  const std::vector<Case> cases = {
      {"eligible", parsed(), calm(), std::nullopt, std::nullopt},
      {"disabled wins over every other rule", disabled, readings(3600, {80, false, true}, false),
       std::nullopt, "policy-disabled"},
      {"window needs the time", night, calm(), std::nullopt, "local-time-unknown"},
      {"whole-day window still needs the time", all_day, calm(), std::nullopt,
       "local-time-unknown"},
      {"whole-day window", all_day, calm(), 1000, std::nullopt},
      {"wrap 23:59 inside", night, calm(), 1439, std::nullopt},
      {"wrap 00:00 inside", night, calm(), 0, std::nullopt},
      {"wrap 22:00 inside", night, calm(), 1320, std::nullopt},
      {"wrap 06:00 outside", night, calm(), 360, "outside-active-hours"},
      {"office 17:00 outside", office, calm(), 1020, "outside-active-hours"},
      {"office 08:59 outside", office, calm(), 539, "outside-active-hours"},
      {"office 09:00 inside", office, calm(), 540, std::nullopt},
      {"no idle rule ignores unknown idle", parsed(),
       readings(std::nullopt, {80, true, true}, true), std::nullopt, std::nullopt},
      {"idle unknown", parsed("", "300"), readings(std::nullopt, {80, true, true}, true),
       std::nullopt, "idle-unknown"},
      {"idle equal passes", parsed("", "300"), readings(300, {80, true, true}, true), std::nullopt,
       std::nullopt},
      {"not idle", parsed("", "300"), readings(299, {80, true, true}, true), std::nullopt,
       "not-idle"},
      {"power unknown", ac_only, readings(3600, {80, std::nullopt, true}, true), std::nullopt,
       "power-unknown"},
      {"on battery", ac_only, readings(3600, {80, false, true}, true), std::nullopt, "on-battery"},
      {"battery allowed without ac rule", parsed(), readings(3600, {5, false, true}, true),
       std::nullopt, std::nullopt},
      {"floor applies on mains too", floor(10), readings(3600, {5, true, true}, true), std::nullopt,
       "battery-low"},
      {"floor equal passes", floor(10), readings(3600, {10, false, true}, true), std::nullopt,
       std::nullopt},
      {"desktop passes the floor", floor(50), readings(3600, {std::nullopt, true, false}, true),
       std::nullopt, std::nullopt},
      {"presence unknown", floor(50), readings(3600, {std::nullopt, true, std::nullopt}, true),
       std::nullopt, "battery-unknown"},
      {"percent unknown", floor(50), readings(3600, {std::nullopt, true, true}, true), std::nullopt,
       "battery-unknown"},
      {"thermal unknown without any limit", parsed(),
       readings(3600, {80, true, true}, std::nullopt), std::nullopt, "thermal-unknown"},
      {"throttled", parsed(), readings(3600, {80, true, true}, false), std::nullopt,
       "thermal-throttled"},
  };
  for (const Case& c : cases) {
    const Eligibility rule = evaluate_eligibility(c.policy, c.readings, c.minutes);
    EXPECT_EQ(eligibility_rule_label(rule), c.label) << c.name;
  }
  EXPECT_EQ(static_cast<int>(Eligibility::ThermalThrottled), 10);
}

TEST(Eligibility, LabelAsksForTheTimeOnlyWithActiveHours) {
  int asked = 0;
  std::optional<std::string> answer = "23:30";
  const LocalTimeProbe probe = [&] {
    ++asked;
    return answer;
  };
  const PolicyState plain{PolicyStatus::Loaded, parsed()};
  EXPECT_EQ(eligibility_label(plain, calm(), probe), std::nullopt);
  EXPECT_EQ(asked, 0);

  const PolicyState night{PolicyStatus::Loaded,
                          parsed(R"("activeHours":{"start":"22:00","end":"06:00"})")};
  EXPECT_EQ(eligibility_label(night, calm(), probe), std::nullopt);
  answer = "12:00";
  EXPECT_EQ(eligibility_label(night, calm(), probe), "outside-active-hours");
  answer = "7:00";
  EXPECT_EQ(eligibility_label(night, calm(), probe), "local-time-unknown");
  answer.reset();
  EXPECT_EQ(eligibility_label(night, calm(), probe), "local-time-unknown");
  EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace kelvo_agent::contribution
