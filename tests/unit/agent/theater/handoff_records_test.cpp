#include "agent/theater/handoff_records.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "agent/theater/handoff_broker.hpp"

namespace kelvo_agent::theater_handoff {
namespace {

using kelvo_support::Uuid;

TEST(HandoffRecords, ValueRulesAtTheirEdges) {
  struct Case {
    std::string_view rule;
    std::string value;
    bool valid;
  };
  const std::string euro = "\u20ac";  // three bytes
  std::string label_256;
  for (int i = 0; i < 85; ++i) label_256 += euro;
  label_256 += "a";
  const Case cases[] = {
      {"mime", "video/mp4", true},
      {"mime", "video/", false},
      {"mime", "video/x", true},
      {"mime", "video/" + std::string(122, 'x'), true},
      {"mime", "video/" + std::string(123, 'x'), false},
      {"mime", "video/mp4;codecs=avc1", false},
      {"mime", "video/mp 4", false},
      {"mime", "Video/mp4", false},
      {"mime", "audio/mp4", false},
      {"mime", "video/mp4\x7f", false},
      {"label", "Living room", true},
      {"label", "", false},
      {"label", label_256, true},
      {"label", label_256 + "b", false},
      {"label", "a\tb", false},
      {"label", "a\x7f", false},
      {"label", "a\u0085", false},
      {"label", "a\u00a0b", true},
      {"label", "a\xc3", false},
      {"label", "\xc0\xaf", false},
      {"label", "\xed\xa0\x80", false},
      {"digest", "sha256:" + std::string(64, 'a'), true},
      {"digest", "sha256:" + std::string(64, 'A'), false},
      {"digest", "sha256:" + std::string(63, 'a'), false},
      {"digest", "SHA256:" + std::string(64, 'a'), false},
      {"generation", "gen_1-A", true},
      {"generation", std::string(64, 'g'), true},
      {"generation", std::string(65, 'g'), false},
      {"generation", "", false},
      {"generation", "a.b", false},
  };
  for (const auto& c : cases) {
    bool got = false;
    if (c.rule == "mime") got = valid_video_mime(c.value);
    if (c.rule == "label") got = valid_destination_label(c.value);
    if (c.rule == "digest") got = valid_file_digest(c.value);
    if (c.rule == "generation") got = valid_generation_id(c.value);
    EXPECT_EQ(got, c.valid) << c.rule << " " << c.value.size() << " bytes: " << c.value;
  }

  const SourceClock good{.state = PlaybackState::Paused,
                         .time_ms = kMaxTimeMs,
                         .width = 1,
                         .height = 16'384,
                         .file_generation_id = "g"};
  EXPECT_TRUE(valid_source_clock(good));
  auto late = good;
  late.time_ms = kMaxTimeMs + 1;
  auto narrow = good;
  narrow.width = 0;
  auto tall = good;
  tall.height = 16'385;
  auto unnamed = good;
  unnamed.file_generation_id.clear();
  for (const auto& bad : {late, narrow, tall, unnamed}) EXPECT_FALSE(valid_source_clock(bad));
}

TEST(HandoffRecords, GatewayOriginIsExactlyWhatAParserGivesBack) {
  struct Case {
    std::string origin;
    bool valid;
  };
  const Case cases[] = {
      {"http://192.168.1.5:8090", true},
      {"https://tv.local", true},
      {"http://tv.local:443", true},
      {"http://[fe80::1]:8090", true},
      {"http://192.168.1.5:8090/", false},
      {"HTTP://192.168.1.5:8090", false},
      {"http://TV.local", false},
      {"http://192.168.1.5:80", false},
      {"https://192.168.1.5:443", false},
      {"http://192.168.1.5:08090", false},
      {"http://192.168.1.5:", false},
      {"http://192.168.1.5:65536", false},
      {"http://192.168.1.5:8090/v1", false},
      {"http://192.168.1.5:8090?q", false},
      {"http://192.168.1.5:8090#f", false},
      {"http://ann@192.168.1.5:8090", false},
      {"http://ann:pw@192.168.1.5:8090", false},
      {"http://192.168.001.5", false},
      {"http://0x7f.0.0.1", false},
      {"http://1.2.3", false},
      {"http://[FE80::1]", false},
      {"http://[fe80:0::1]", false},
      {"ftp://192.168.1.5", false},
      {"http://", false},
      {"http://" + std::string(117, 'a') + ".b:1", true},
      {"http://" + std::string(118, 'a') + ".b:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_gateway_origin(c.origin), c.valid) << c.origin;
  }
}

TEST(HandoffRecords, OnlyAWellFormedSecretMatchesItsDigest) {
  const std::string secret(43, 'A');
  const auto stored = sha256_secret(secret);
  EXPECT_EQ(stored, "sha256:" + sha256_hex(secret));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(secret_hash_matches(secret, stored));
  // Texts outside the secret form never match, even against their own digest.
  for (const std::string& other : {std::string(42, 'A'), std::string(44, 'A'),
                                   std::string(42, 'A') + "+", std::string(42, 'A') + "/"}) {
    EXPECT_FALSE(secret_hash_matches(other, sha256_secret(other))) << other;
  }
  EXPECT_FALSE(secret_hash_matches(std::string(42, 'A') + "B", stored));
  EXPECT_FALSE(secret_hash_matches(secret, stored.substr(0, 70)));
}

TEST(HandoffRecords, ReviewCardTextAndAddresses) {
  const auto request = *Uuid::parse("7B00AA11-0000-4000-8000-000000000009");
  const ReviewFacts facts{
      .request_id = request,
      .app_token_id = *Uuid::parse("aaaaaaaa-1111-4111-8111-111111111111"),
      .destination_device_id = *Uuid::parse("33333333-1111-4111-8111-111111111111"),
      .destination_label = "Den TV",
      .size_bytes = 1048576,
      .mime = "video/mp4",
      .file_sha256 = "sha256:" + std::string(64, 'f'),
      .source_clock = {.state = PlaybackState::Playing,
                       .time_ms = 61000,
                       .width = 1920,
                       .height = 1080,
                       .file_generation_id = "g-1"},
      .gateway_origin = "http://192.168.1.5:8090",
      .policy_card = "Theater permission\n\nline two",
  };
  const std::string expected =
      "Theater media handoff\n"
      "\n"
      "Request: 7b00aa11-0000-4000-8000-000000000009\n"
      "App token: aaaaaaaa-1111-4111-8111-111111111111\n"
      "Destination: \"Den TV\" [33333333-1111-4111-8111-111111111111]\n"
      "File: 1048576 bytes, video/mp4, sha256:" +
      std::string(64, 'f') +
      "\n"
      "Captured source: Playing at 61000 ms, 1920x1080, generation g-1\n"
      "Gateway: http://192.168.1.5:8090\n"
      "Gateway sees plaintext media. This preview sends the original file over unencrypted local "
      "HTTP.\n"
      "Anyone holding the single-use link can redeem it; the named recipient is not a hardware "
      "binding.\n"
      "Upload expires after 10 minutes. The one-use link expires after 2 minutes. A redeemed "
      "media lease expires after 30 minutes.\n"
      "\n"
      "Entire proposed Theater policy:\n"
      "Theater permission\n\nline two";
  EXPECT_EQ(render_review(facts), expected);

  EXPECT_EQ(link_for(facts.gateway_origin, request, "T"),
            "http://192.168.1.5:8090/v1/theater/handoff/7b00aa11-0000-4000-8000-000000000009"
            "#theater-handoff=T");
  EXPECT_EQ(media_url_for(facts.gateway_origin, request),
            "http://192.168.1.5:8090/v1/theater/media/7b00aa11-0000-4000-8000-000000000009");
  EXPECT_EQ(boost::json::serialize(write_status({})),
            R"({"schemaVersion":"kelvo.theater-handoff-status/1","status":"idle"})");
}

}  // namespace
}  // namespace kelvo_agent::theater_handoff
