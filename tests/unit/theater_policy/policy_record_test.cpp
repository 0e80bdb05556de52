#include "theater_policy/policy_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace kelvo_theater_policy {
namespace {

namespace fs = std::filesystem;

PolicyRecord small_record() {
  PolicyRecord record;
  record.revision = 3;
  record.policy.media_destination_grants = {{DestinationKind::Device,
                                             "33333333-1111-4111-8111-111111111111", "Den TV",
                                             MediaRoute::GatewayPlaintextSegments}};
  record.policy.room_audience = AudienceFriendPools{{{"pool-a", "Ann"}}};
  record.policy.generator_allowlist = {EngineGenerator{EngineKind::LmStudio, "qwen"}};
  return record;
}

std::string message_of(const PolicyResult<ConfiguredRecord>& result) {
  return result ? "ok" : result.error().message;
}

TEST(PolicyRecord, WrittenIndentedAndReadBackWithTheDigestOfItsBytes) {
  const auto written = serialize_record(small_record());
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            "{\n"
            "  \"schemaVersion\": \"kelvo.theater-policy/1\",\n"
            "  \"revision\": 3,\n"
            "  \"policy\": {\n"
            "    \"mediaDestinationGrants\": [\n"
            "      {\n"
            "        \"kind\": \"device\",\n"
            "        \"id\": \"33333333-1111-4111-8111-111111111111\",\n"
            "        \"label\": \"Den TV\",\n"
            "        \"route\": \"gatewayPlaintextSegments\"\n"
            "      }\n"
            "    ],\n"
            "    \"microphoneAllowed\": false,\n"
            "    \"roomAudience\": {\n"
            "      \"kind\": \"friendPools\",\n"
            "      \"pools\": [\n"
            "        {\n"
            "          \"poolId\": \"pool-a\",\n"
            "          \"label\": \"Ann\"\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"dailyGenerationMicroCredits\": 0,\n"
            "    \"generatorAllowlist\": [\n"
            "      {\n"
            "        \"kind\": \"engineManaged\",\n"
            "        \"engine\": \"lmStudio\",\n"
            "        \"modelKey\": \"qwen\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
  const auto read = decode_configured(*written);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->view.policy, small_record().policy);
  EXPECT_EQ(read->view.version, (PolicyVersion{3, sha256_hex(*written)}));
  EXPECT_TRUE(read->view.configured);
  EXPECT_EQ(read->view.effective, EffectivePolicy::unavailable());
  EXPECT_EQ(read->view.effective.live.code, "theater_live_disabled");
  EXPECT_FALSE(read->recovery_incarnation_id);

  // Same choices, other white space: another file digest.
  const auto compact =
      decode_configured(R"({"schemaVersion":"kelvo.theater-policy/1","revision":3,)"
                        R"("policy":)" +
                        compact_policy(small_record().policy) + "}");
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->view.policy, read->view.policy);
  EXPECT_NE(compact->view.version.file_sha256, read->view.version.file_sha256);

  auto second = small_record();
  second.schema_version = kRecordV2;
  second.recovery_incarnation_id =
      kelvo_support::Uuid::parse("9b2d3c4e-5f60-4a7b-8c9d-0e1f2a3b4c5d");
  const auto v2 = decode_configured(*serialize_record(second));
  ASSERT_TRUE(v2) << v2.error().message;
  EXPECT_EQ(v2->recovery_incarnation_id, second.recovery_incarnation_id);

  const auto missing = missing_view();
  EXPECT_EQ(missing.version, (PolicyVersion{0, "missing"}));
  EXPECT_FALSE(missing.configured);
  EXPECT_EQ(missing.policy, PolicyInput{});
}

TEST(PolicyRecord, RefusalsOfStoredBytes) {
  const std::string policy = compact_policy(small_record().policy);
  const std::string v1 = R"({"schemaVersion":"kelvo.theater-policy/1",)";
  const std::string v2 = R"({"schemaVersion":"kelvo.theater-policy/2",)";
  const std::string not_closed = "the policy is not a closed Theater record";
  const std::string unsupported = "the policy schema and recovery incarnation are not supported";
  const std::string unsorted_policy =
      R"({"mediaDestinationGrants":[{"kind":"room","id":"b","label":"B","route":"relaySealed"},)"
      R"({"kind":"device","id":"a","label":"A","route":"relaySealed"}],"microphoneAllowed":false,)"
      R"("roomAudience":{"kind":"nobody"},"dailyGenerationMicroCredits":0,"generatorAllowlist":[]})";
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"{", not_closed},
      {v1 + R"("revision":1,"policy":)" + policy + R"(,"extra":1})", not_closed},
      {v1 + R"("revision":1,"revision":1,"policy":)" + policy + "}", not_closed},
      {v1 + R"("revision":"1","policy":)" + policy + "}", not_closed},
      {v1 + R"("revision":-1,"policy":)" + policy + "}", not_closed},
      {v1 + R"("revision":1.0,"policy":)" + policy + "}", not_closed},
      {v1 + R"("revision":1,"policy":{}})", not_closed},
      {v1 + R"("revision":1,"recoveryIncarnationId":null,"policy":)" + policy + "}", unsupported},
      {v2 + R"("revision":1,"policy":)" + policy + "}", unsupported},
      {v2 +
           R"("revision":1,"recoveryIncarnationId":"9b2d3c4e-5f60-1a7b-8c9d-0e1f2a3b4c5d","policy":)" +
           policy + "}",
       unsupported},
      {v2 +
           R"("revision":1,"recoveryIncarnationId":"9b2d3c4e-5f60-4a7b-cc9d-0e1f2a3b4c5d","policy":)" +
           policy + "}",
       unsupported},
      {R"({"schemaVersion":"kelvo.theater-policy/3","revision":1,"policy":)" + policy + "}",
       unsupported},
      {v1 + R"("revision":0,"policy":)" + policy + "}",
       "the policy revision is outside the safe integer range"},
      {v1 + R"("revision":9007199254740992,"policy":)" + policy + "}",
       "the policy revision is outside the safe integer range"},
      {v1 + R"("revision":9007199254740991,"policy":)" + policy + "}", "ok"},
      {v1 + R"("revision":1,"policy":)" + unsorted_policy + "}",
       "the policy record is not normalized"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_configured(c.bytes);
    EXPECT_EQ(message_of(decoded), c.message) << c.bytes;
    if (!decoded) {
      EXPECT_EQ(decoded.error().code, "theater_policy_invalid");
    }
  }
}

TEST(PolicyRecord, ReadingTheFileKeepsItsBounds) {
  kelvo_test::TempDir dir;
  const auto path = dir.path() / "policy.json";
  const auto put = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  };
  put("");
  EXPECT_EQ(message_of(read_configured(path)),
            "the policy must be a non-empty record no larger than 64 KiB");
  put(*serialize_record(small_record()));
  EXPECT_EQ(message_of(read_configured(path)), "ok");
  put(std::string(kRecordBound + 1, ' '));
  EXPECT_EQ(read_configured(path).error().code, "theater_policy_unsafe_path");
  EXPECT_EQ(read_configured(dir.path() / "absent").error().code, "theater_policy_unsafe_path");

  PolicyInput wide;
  for (int i = 0; i < 32; ++i) {
    wide.media_destination_grants.push_back({DestinationKind::Device,
                                             std::string(120, 'a') + std::to_string(i),
                                             std::string(256, 'l'), MediaRoute::RelaySealed});
  }
  EXPECT_TRUE(normalize_for_record(wide));
  auto record = small_record();
  record.policy = wide;
  for (auto& grant : record.policy.media_destination_grants) grant.label = std::string(2000, 'l');
  EXPECT_EQ(serialize_record(record).error(),
            PolicyError("theater_policy_invalid", "the policy record exceeds 64 KiB"));
}

}  // namespace
}  // namespace kelvo_theater_policy
