#include "agent_core/protocol/workload_policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "record_checks.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::expect_refused;

constexpr std::string_view kResources =
    R"({"cpuLogicalCores":2,"memoryBytes":1,"storageBytes":3,"acceleratorVendor":null,)"
    R"("acceleratorMemoryBytes":null})";

std::string policy_with(std::string_view tail, std::string_view classification = "public",
                        std::string_view secret = "none") {
  return R"({"dataClassification":")" + std::string(classification) +
         R"(","allowedOperatingSystems":["windows","linux","windows"],"allowedArchitectures":[],)"
         R"("runtime":"oci","networkAccess":"none","secretAccess":")" +
         std::string(secret) + R"(","hostFilesystemAccess":"none","maxRuntimeSeconds":0)" +
         std::string(tail) + "}";
}

TEST(WorkloadPolicy, ReadsAndWritesBackWithListOrderAndNullAcceleratorKeys) {
  const WorkloadPolicy policy = kelvo_test::expect_round_trip<WorkloadPolicy>(
      policy_with(",\"resources\":" + std::string(kResources)));
  EXPECT_EQ(
      policy.allowed_operating_systems,
      (std::vector{OperatingSystem::Windows, OperatingSystem::Linux, OperatingSystem::Windows}));
  EXPECT_TRUE(policy.allowed_architectures.empty());

  // The hub may leave the accelerator keys out; the stored text then holds them as null.
  auto omitted = json::read<ResourceRequest>(
      R"({"storageBytes":3,"memoryBytes":18446744073709551615,"cpuLogicalCores":4294967295})");
  ASSERT_TRUE(omitted.has_value()) << omitted.error().to_string();
  EXPECT_EQ(json::write(*omitted),
            R"({"cpuLogicalCores":4294967295,"memoryBytes":18446744073709551615,"storageBytes":3,)"
            R"("acceleratorVendor":null,"acceleratorMemoryBytes":null})");
}

TEST(WorkloadPolicy, RefusesUnknownKeysWordsAndMissingOrNullResources) {
  const std::string resources = ",\"resources\":" + std::string(kResources);
  expect_refused<WorkloadPolicy>(policy_with(resources + R"(,"gpuAccess":"none")"),
                                 ErrorKind::UnknownKey, "`gpuAccess`");
  expect_refused<WorkloadPolicy>(policy_with(resources, "Public"), ErrorKind::UnknownWord,
                                 "\"restricted\"");
  expect_refused<WorkloadPolicy>(policy_with(resources, "public", "read-only"),
                                 ErrorKind::UnknownWord, "secretAccess");
  expect_refused<WorkloadPolicy>(policy_with(""), ErrorKind::MissingKey, "resources");
  expect_refused<WorkloadPolicy>(policy_with(R"(,"resources":null)"), ErrorKind::Type,
                                 "struct ResourceRequest");
  expect_refused<WorkloadPolicy>(
      policy_with(
          R"(,"resources":{"cpuLogicalCores":4294967296,"memoryBytes":1,"storageBytes":3})"),
      ErrorKind::Range, "resources.cpuLogicalCores");
  expect_refused<WorkloadPolicy>(
      policy_with(R"(,"resources":{"cpuLogicalCores":1,"memoryBytes":1,"storageBytes":3,"tpu":1})"),
      ErrorKind::UnknownKey, "`tpu`");
  expect_refused<WorkloadPolicy>(
      policy_with(R"(,"resources":{"cpuLogicalCores":1,"memoryBytes":1,"storageBytes":3,)"
                  R"("acceleratorVendor":"NVIDIA"})"),
      ErrorKind::UnknownWord, "resources.acceleratorVendor");
}

// The two access keys take only the word "none", as text or as {"none": null}, the same on the
// buffered path as from text, and are always written back as the text.
TEST(WorkloadPolicy, AccessKeysDenyEverythingInEitherFormOnBothPaths) {
  const std::string written = policy_with(",\"resources\":" + std::string(kResources));
  const auto with = [&written](std::string_view key, std::string_view value) {
    std::string text = written;
    const std::string at = "\"" + std::string(key) + "\":\"none\"";
    text.replace(text.find(at), at.size(), "\"" + std::string(key) + "\":" + std::string(value));
    return text;
  };
  const auto without = [&written](std::string_view key) {
    std::string text = written;
    const std::string at = ",\"" + std::string(key) + "\":\"none\"";
    return text.erase(text.find(at), at.size());
  };
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {with("hostFilesystemAccess", R"({"none":null})"), true},
      {with("secretAccess", R"( { "none" : null } )"), true},
      {with("secretAccess", R"("None")"), false},
      {with("secretAccess", R"("none ")"), false},
      {with("hostFilesystemAccess", "null"), false},
      {with("hostFilesystemAccess", R"({"none":1})"), false},
      {with("hostFilesystemAccess", R"({"none":null,"x":1})"), false},
      {with("hostFilesystemAccess", R"({"x":null})"), false},
      {with("hostFilesystemAccess", "{}"), false},
      {with("secretAccess", R"(["none"])"), false},
      {with("secretAccess", "0"), false},
      {with("secretAccess", "true"), false},
      {with("secretAccess", R"("none","secretAccess":"none")"), false},
      {with("secretAccess", R"("none","hostFilesystemAccess":{"none":null})"), false},
      {without("secretAccess"), false},
      {without("hostFilesystemAccess"), false},
  };
  for (const auto& c : cases) {
    const auto direct = json::read<WorkloadPolicy>(c.text);
    const auto buffered = kelvo_test::read_buffered<WorkloadPolicy>(c.text);
    EXPECT_EQ(direct.has_value(), c.reads) << c.text;
    EXPECT_EQ(buffered.has_value(), c.reads) << c.text;
    if (direct && buffered) {
      EXPECT_EQ(*direct, *buffered) << c.text;
      EXPECT_EQ(json::write(*direct), written) << c.text;
    }
  }
}

TEST(RuntimeClass, WritesItsWordsIntoTextAndValueTrees) {
  EXPECT_EQ(json::write(RuntimeClass::NativeApproved), "\"native-approved\"");
  EXPECT_EQ(json::to_value(RuntimeClass::Microvm), boost::json::value("microvm"));
  EXPECT_EQ(json::write(NetworkAccessClass::LoopbackPreview), "\"loopback-preview\"");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
