#include "agent_core/protocol/serving_group.hpp"

#include <gtest/gtest.h>

#include "record_checks.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::expect_refused;

constexpr std::string_view kMember =
    R"({"memberIndex":0,"endpointId":"e0","layerStart":0,"layerEnd":20})";

std::string group_with(std::string_view members, std::string_view role = "\"worker\"") {
  return R"({"groupId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
         R"("groupFenceToken":"11111111-2222-4333-8444-555555555555","memberIndex":1,"role":)" +
         std::string(role) + R"(,"members":)" + std::string(members) + "}";
}

TEST(ServingGroupContext, ReadsAndWritesBackItsRoster) {
  const ServingGroupContext group = kelvo_test::expect_round_trip<ServingGroupContext>(group_with(
      R"([{"memberIndex":0,"endpointId":"e0","layerStart":0,"layerEnd":20},)"
      R"({"memberIndex":4294967295,"endpointId":"E1 any text","layerStart":20,"layerEnd":4294967295}])"));
  ASSERT_EQ(group.members.size(), 2u);
  EXPECT_EQ(group.role, ServingRole::Worker);
  EXPECT_EQ(group.members[1].layer_end, UINT32_MAX);
  // An incoherent roster is grant validation's to refuse, not the reader's.
  kelvo_test::expect_round_trip<ServingGroupContext>(group_with("[]", "\"coordinator\""));

  auto upper = json::read<ServingGroupContext>(
      R"({"groupId":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",)"
      R"("groupFenceToken":"11111111-2222-4333-8444-555555555555","memberIndex":0,)"
      R"("role":"coordinator","members":[]})");
  ASSERT_TRUE(upper.has_value());
  EXPECT_NE(json::write(*upper).find("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"), std::string::npos);
}

TEST(ServingGroupContext, RefusesShapeFaultsInTheGroupAndItsMembers) {
  const std::string members = "[" + std::string(kMember) + "]";
  expect_refused<ServingGroupContext>(group_with(members, "\"Coordinator\""),
                                      ErrorKind::UnknownWord, "\"coordinator\", \"worker\"");
  expect_refused<ServingGroupContext>(
      R"({"groupId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
      R"("groupFenceToken":"11111111-2222-4333-8444-555555555555","memberIndex":1,"role":"worker"})",
      ErrorKind::MissingKey, "members");
  expect_refused<ServingGroupContext>(
      group_with(R"([{"memberIndex":0,"endpointId":"e0","layerStart":0}])"), ErrorKind::MissingKey,
      "layerEnd");
  expect_refused<ServingGroupContext>(
      group_with(R"([{"memberIndex":0,"endpointId":"e0","layerStart":0,"layerEnd":1,"gpu":1}])"),
      ErrorKind::UnknownKey, "members[0]");
  std::string extra = group_with(members);
  extra.insert(1, R"("epoch":1,)");
  expect_refused<ServingGroupContext>(extra, ErrorKind::UnknownKey, "`epoch`");
  for (std::string_view bad : {"4294967296", "-1", "1.0"}) {
    expect_refused<ServingGroupContext>(
        group_with(R"([{"memberIndex":0,"endpointId":"e0","layerStart":)" + std::string(bad) +
                   R"(,"layerEnd":1}])"),
        bad == "4294967296" ? ErrorKind::Range : ErrorKind::Type, "members[0].layerStart");
  }
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
