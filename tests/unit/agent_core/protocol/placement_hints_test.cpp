#include "agent_core/protocol/placement_hints.hpp"

#include <gtest/gtest.h>

#include "record_checks.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::expect_refused;

TEST(LlmPlacementHint, AbsentGpuLayersReadsAsNoneAndIsWrittenAsNull) {
  const LlmPlacementHint hint = kelvo_test::expect_round_trip<LlmPlacementHint>(
      R"({"schemaVersion":"kelvo.llm-placement-hint/2","cpuMoeLayers":4294967295,"gpuLayers":null,)"
      R"("threads":0,"hostResidentBytes":18446744073709551615,"acceleratorResidentBytes":0,)"
      R"("basis":"anything"})");
  EXPECT_FALSE(hint.gpu_layers.has_value());

  auto absent = json::read<LlmPlacementHint>(
      R"({"basis":"planner-heuristic-advisory","acceleratorResidentBytes":1,"hostResidentBytes":2,)"
      R"("threads":8,"cpuMoeLayers":3,"schemaVersion":"kelvo.llm-placement-hint/1"})");
  ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
  EXPECT_EQ(json::write(*absent),
            R"({"schemaVersion":"kelvo.llm-placement-hint/1","cpuMoeLayers":3,"gpuLayers":null,)"
            R"("threads":8,"hostResidentBytes":2,"acceleratorResidentBytes":1,)"
            R"("basis":"planner-heuristic-advisory"})");
}

TEST(LlmPlacementHint, RefusesUnknownKeysAndOutOfRangeNumbers) {
  const std::string base =
      R"({"schemaVersion":"kelvo.llm-placement-hint/1","cpuMoeLayers":3,"gpuLayers":20,)"
      R"("threads":8,"hostResidentBytes":2,"acceleratorResidentBytes":1,)"
      R"("basis":"planner-heuristic-advisory")";
  expect_refused<LlmPlacementHint>(base + R"(,"numa":0})", ErrorKind::UnknownKey, "`numa`");
  expect_refused<LlmPlacementHint>(
      R"({"schemaVersion":"v","cpuMoeLayers":4294967296,"threads":1,"hostResidentBytes":0,)"
      R"("acceleratorResidentBytes":0,"basis":"b"})",
      ErrorKind::Range, "cpuMoeLayers");
  expect_refused<LlmPlacementHint>(
      R"({"schemaVersion":"v","cpuMoeLayers":1,"threads":-1,"hostResidentBytes":0,)"
      R"("acceleratorResidentBytes":0,"basis":"b"})",
      ErrorKind::Type, "threads");
}

TEST(LanBlobHint, TakesAnyTextAndRefusesShapeFaults) {
  kelvo_test::expect_round_trip<LanBlobHint>(
      R"({"blake3Hash":"not a hash","providerEndpointIds":[]})");
  kelvo_test::expect_round_trip<LanBlobHint>(
      R"({"blake3Hash":"af","providerEndpointIds":["b","a","b"]})");
  expect_refused<LanBlobHint>(R"({"blake3Hash":"a","providerEndpointIds":[],"size":1})",
                              ErrorKind::UnknownKey, "`size`");
  expect_refused<LanBlobHint>(R"({"blake3Hash":1,"providerEndpointIds":[]})", ErrorKind::Type,
                              "blake3Hash");
  expect_refused<LanBlobHint>(R"({"blake3Hash":"a","providerEndpointIds":["x",2]})",
                              ErrorKind::Type, "providerEndpointIds[1]");
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
