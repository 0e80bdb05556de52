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

TEST(RuntimeClass, WritesItsWordsIntoTextAndValueTrees) {
  EXPECT_EQ(json::write(RuntimeClass::NativeApproved), "\"native-approved\"");
  EXPECT_EQ(json::to_value(RuntimeClass::Microvm), boost::json::value("microvm"));
  EXPECT_EQ(json::write(NetworkAccessClass::LoopbackPreview), "\"loopback-preview\"");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
