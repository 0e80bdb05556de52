#include "agent_core/diagnostics/scanner.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/diagnostics/redaction.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent_core::diagnostics {
namespace {

namespace bj = boost::json;

std::string report_with(const std::string& members) {
  return R"({"schemaVersion":"kelvo.diagnostics-report/1")" + members + "}";
}

std::string reason_of(std::string_view bytes) {
  const auto scanned = scan(bytes);
  return scanned ? "ok" : std::string(reason_word(scanned.error().reason));
}

TEST(DiagnosticsScanner, ReportsTheFirstFaultInOrder) {
  const std::string strings512 = [] {
    std::string members;
    for (int i = 0; i < 511; ++i) members += R"(,"k)" + std::to_string(i) + R"(":"a")";
    return members;
  }();
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {std::string(65537, 'x'), "oversized"},
      {"\xff\xfe", "not-json"},
      {report_with(",\"a\":\"\xff\""), "not-json"},
      {report_with(R"(,"a":"kelvo_device_v1_x")"), "forbidden-substring"},
      {report_with(R"(,"a":"kelvo-join-v1.x")"), "forbidden-substring"},
      {report_with(R"(,"a":"https://x")"), "forbidden-substring"},
      {report_with(R"(,"a":"x/home/y")"), "forbidden-substring"},
      {report_with(R"(,"a":"host.local")"), "forbidden-substring"},
      {report_with(R"(,"a":"me@x")"), "forbidden-substring"},
      {report_with(R"(,"a":"q\"q")"), "forbidden-substring"},
      {"[1]", "not-an-object"},
      {R"({"schemaVersion":"kelvo.diagnostics-report/2"})", "schema-unknown"},
      {report_with(R"(,"a":{"b":{"c":{"d":1}}})"), "ok"},
      {report_with(R"(,"a":{"b":{"c":{"d":{}}}})"), "ok"},
      {report_with(R"(,"a":{"b":{"c":{"d":{"e":1}}}})"), "too-deep"},
      {report_with(strings512), "ok"},
      {report_with(strings512 + R"(,"z":"b")"), "too-many-strings"},
      {report_with(R"(,"aB9":1,")" + std::string(31, 'a') + "b\":1"), "ok"},
      {report_with(R"(,"":1)"), "key-rejected"},
      {report_with(R"(,"Ab":1)"), "key-rejected"},
      {report_with(R"(,"a_b":1)"), "key-rejected"},
      {report_with(R"(,"a-b":1)"), "key-rejected"},
      {report_with(",\"" + std::string(33, 'a') + "\":1"), "key-rejected"},
      {report_with(R"(,"a":"withheld","b":"two words")"), "value-rejected"},
      {report_with(R"(,"a":"Upper")"), "value-rejected"},
      {report_with(R"(,"a":"24.04")"), "value-rejected"},
      {report_with(R"(,"a":"6.8.0-45-generic","b":"2026-01-01T00:00:00.5Z")"), "ok"},
      {report_with(R"(,"sourceSha":")" + std::string(40, '0') + "\""), "ok"},
      {report_with(R"(,"other":")" + std::string(40, '0') + "\""), "value-rejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(c.bytes), c.reason) << c.bytes.substr(0, 120);
  }
  // Exactly the largest size passes the size check and fails on what follows it.
  EXPECT_EQ(reason_of(std::string(65536, 'x')), "not-json");
}

TEST(DiagnosticsScanner, ClassifiesShapesAndKeyBoundShapes) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string key, value;
    std::optional<ValueClass> expected;
  };
  const std::vector<Case> cases = {
      {"a", "lease-renewed", ValueClass::Word},
      {"a", "id-1", ValueClass::Pseudonym},
      {"a", "id-9999", ValueClass::Pseudonym},
      {"a", "id-10000", ValueClass::Word},
      {"a", "2026-01-01T00:00:00Z", ValueClass::Timestamp},
      {"a", "2026-01-01T00:00:00+00:00", std::nullopt},
      {"a", "6.8.0-45-generic", ValueClass::Version},
      {"a", "1.2.3+build", std::nullopt},
      {"a", "123456.1.1", std::nullopt},
      {"a", "0f8fad5b-d9cb-469f-a165-70867728950e", ValueClass::Uuid},
      {"a", "0F8FAD5B-D9CB-469F-A165-70867728950E", std::nullopt},
      {"digest", digest, ValueClass::Digest},
      {"a", digest, std::nullopt},
      {"sourceSha", "abc", ValueClass::Word},
      {"sourceFile", "daemon_cycle.cpp", ValueClass::SourceFile},
      {"sourceFile", "agent/daemon.cpp", std::nullopt},
      {"leavesTheMachine", "collectionBoundary", ValueClass::SectionName},
      {"a", std::string(129, 'a'), std::nullopt},
      {"a", "caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.key, c.value), c.expected) << c.key << " " << c.value;
  }
  EXPECT_TRUE(is_source_file(std::string(64, 'a') + ".cpp"));
  EXPECT_FALSE(is_source_file(std::string(65, 'a') + ".cpp"));
  EXPECT_FALSE(is_source_file(".cpp"));
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(bounded(wide).size(), 480U);
  EXPECT_EQ(bounded("short"), "short");
}

TEST(DiagnosticsRedaction, KeepsAllowlistedShapesAndPseudonymizesIds) {
  Redaction redaction;
  const std::string first = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string second = "1f8fad5b-d9cb-469f-a165-70867728950e";
  auto kept = redaction.redact_receipt(bj::parse(
      R"({"schemaVersion":"kelvo.agent-contribution-daemon/1","event":"lease-renewed","assignmentId":")" +
      first + R"("})"));
  EXPECT_EQ(kelvo_support::json::write_sorted(kept),
            R"({"assignmentId":"id-1","event":"lease-renewed"})");
  EXPECT_EQ(redaction.dropped(), 1U);
  EXPECT_EQ(redaction.pseudonymized(), 1U);

  kept = redaction.redact_receipt(bj::parse(
      R"({"jobId":")" + first + R"(","groupId":")" + second +
      R"(","requestId":"0F8FAD5B-D9CB-469F-A165-70867728950E","cause":"the origin did not answer",)"
      R"("code":"word","status":"id-3","sizeBytes":1234,"bytes":"1234","held":["x"],)"
      R"("from":{"state":"running","secret":"x","to":{"state":"a"}},"to":[1],"token":{"a":1}})"));
  EXPECT_EQ(kelvo_support::json::write_sorted(kept),
            R"({"bytes":"withheld","cause":"withheld","code":"word","from":{"state":"running"},)"
            R"("groupId":"id-2","jobId":"id-1","requestId":"withheld","sizeBytes":1234,)"
            R"("status":"withheld"})");
  // held, to, token and inside from: secret and the nested to.
  EXPECT_EQ(redaction.dropped(), 6U);
  EXPECT_EQ(redaction.withheld(), 4U);
  EXPECT_EQ(redaction.pseudonymized(), 2U);

  EXPECT_TRUE(redaction.redact_receipt(bj::value("text")).empty());
  EXPECT_EQ(redaction.withheld(), 5U);
}

}  // namespace
}  // namespace kelvo_agent_core::diagnostics
