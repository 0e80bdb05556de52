#include "agent/journal/work_journal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "agent_core/protocol/results.hpp"
#include "support/fixture.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::journal {
namespace {

namespace json = kelvo_support::json;

std::string golden(std::string_view name) {
  return kelvo_test::fixture_text("journal/" + std::string(name) + ".json");
}

// The text with its one occurrence of `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::logic_error("fixture edit does not match once: " + std::string(from));
  }
  return text.replace(at, from.size(), to);
}

// The phase object wrapped in an array: a positional form that nothing writes.
std::string as_array_phase(const std::string& text) {
  std::string edited = with(text, "\"phase\":{", "\"phase\":[{");
  return edited.substr(0, edited.size() - 1) + "]}";
}

TEST(WorkJournalTest, EveryPhaseRoundTripsByteForByte) {
  const struct {
    const char* fixture;
    const char* tag;
  } cases[] = {
      {"offered", "offered"},
      {"ready_to_submit", "ready_to_submit"},
      {"wasm_ready_to_submit", "wasm_ready_to_submit"},
      {"native_ready_to_submit", "native_ready_to_submit"},
      {"llm_ready_to_submit", "llm_ready_to_submit"},
      {"engine_ready_to_submit", "engine_ready_to_submit"},
      {"collection_ready_to_submit", "collection_ready_to_submit"},
      {"collection_ready_to_submit_without_holding", "collection_ready_to_submit"},
      {"embed_ready_to_submit", "embed_ready_to_submit"},
      {"llm_sealed_ready_to_submit", "llm_sealed_ready_to_submit"},
      {"embed_sealed_ready_to_submit", "embed_sealed_ready_to_submit"},
  };
  for (const auto& c : cases) {
    const std::string text = golden(c.fixture);
    auto journal = json::read<WorkJournal>(text);
    ASSERT_TRUE(journal.has_value()) << c.fixture << ": " << journal.error().to_string();
    EXPECT_EQ(phase_tag(journal->phase), c.tag);
    EXPECT_EQ(journal->schema_version, kWorkJournalSchemaVersion);
    const std::string written = json::write(*journal);
    EXPECT_EQ(written, text) << c.fixture;
    auto again = json::read<WorkJournal>(written);
    ASSERT_TRUE(again.has_value()) << c.fixture;
    EXPECT_EQ(*again, *journal) << c.fixture;
  }
}

TEST(WorkJournalTest, ReadyPhasesCarryTheKeyOfTheirGrant) {
  auto journal = json::read<WorkJournal>(golden("wasm_ready_to_submit"));
  ASSERT_TRUE(journal.has_value());
  const auto& phase = std::get<WasmReadyPhase>(journal->phase);
  EXPECT_EQ(phase.completion_idempotency_key,
            "kelvo-completion:0b8e6f7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b:18446744073709551615");
  EXPECT_EQ(phase.completion_idempotency_key, protocol::completion_idempotency_key(phase.grant));
}

TEST(WorkJournalTest, OfferedJournalIsWrittenInItsExactForm) {
  auto grant = json::read<protocol::AssignmentGrant>(
      kelvo_test::fixture_text("protocol/assignment_grant_full.json"));
  ASSERT_TRUE(grant.has_value());
  const WorkJournal journal = WorkJournal::offered(grant->node_id, *grant);
  EXPECT_EQ(journal.schema_version, "kelvo.agent-work-journal/1");
  EXPECT_EQ(&journal.grant(), &std::get<OfferedPhase>(journal.phase).grant);
  EXPECT_EQ(json::write(journal), golden("offered"));
}

TEST(WorkJournalTest, GrantComesFromWhicheverPhaseHoldsIt) {
  auto journal = json::read<WorkJournal>(golden("engine_ready_to_submit"));
  ASSERT_TRUE(journal.has_value());
  const auto& phase = std::get<EngineReadyPhase>(journal->phase);
  EXPECT_EQ(&journal->grant(), &phase.grant);
  EXPECT_EQ(journal->grant().fence_epoch, 18446744073709551615u);
}

TEST(WorkJournalTest, PhaseReadsTheSameWhereverStateStands) {
  const std::string first = golden("ready_to_submit");
  const std::string last =
      with(with(first, "\"phase\":{\"state\":\"ready_to_submit\",", "\"phase\":{"),
           "\"bytesUploaded\":6}}}", "\"bytesUploaded\":6},\"state\":\"ready_to_submit\"}}");
  const std::string middle =
      with(with(first, "\"phase\":{\"state\":\"ready_to_submit\",", "\"phase\":{"),
           ",\"completion_idempotency_key\"",
           ",\"state\":\"ready_to_submit\",\"completion_idempotency_key\"");
  auto expected = json::read<WorkJournal>(first);
  ASSERT_TRUE(expected.has_value());
  for (const std::string& text : {last, middle}) {
    auto moved = json::read<WorkJournal>(text);
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    EXPECT_EQ(*moved, *expected);
    EXPECT_EQ(json::write(*moved), first);
  }
}

TEST(WorkJournalTest, KeysAPhaseDoesNotHaveAreSkippedAndDropped) {
  const struct {
    const char* fixture;
    const char* from;
    const char* to;
  } cases[] = {
      {"ready_to_submit", "\"completion_idempotency_key\"",
       "\"output_base64\":\"AA==\",\"completion_idempotency_key\""},
      {"wasm_ready_to_submit", "\"output_base64\"", "\"holding\":null,\"output_base64\""},
      {"offered", "\"grant\"", "\"later_field\":{\"any\":[1,2]},\"grant\""},
      {"collection_ready_to_submit_without_holding", ",\"holding\":null", ""},
  };
  for (const auto& c : cases) {
    const std::string text = golden(c.fixture);
    auto plain = json::read<WorkJournal>(text);
    auto extended = json::read<WorkJournal>(with(text, c.from, c.to));
    ASSERT_TRUE(plain.has_value() && extended.has_value())
        << c.fixture << ": " << extended.error().to_string();
    EXPECT_EQ(*extended, *plain) << c.fixture;
    EXPECT_EQ(json::write(*extended), text) << c.fixture;
  }
}

TEST(WorkJournalTest, HoldingIsAbsentNullOrARecord) {
  auto without = json::read<WorkJournal>(golden("collection_ready_to_submit_without_holding"));
  auto with_holding = json::read<WorkJournal>(golden("collection_ready_to_submit"));
  ASSERT_TRUE(without.has_value() && with_holding.has_value());
  EXPECT_FALSE(std::get<CollectionReadyPhase>(without->phase).holding.has_value());
  const auto& holding = std::get<CollectionReadyPhase>(with_holding->phase).holding;
  ASSERT_TRUE(holding.has_value());
  EXPECT_EQ(holding->sealed_file_id->to_string(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
}

TEST(WorkJournalTest, ReadFailsOnTheRulesItBreaks) {
  using json::ErrorKind;
  const std::string ready = golden("ready_to_submit");
  const std::string native = golden("native_ready_to_submit");
  const std::string phase_head = "\"phase\":{\"state\":\"ready_to_submit\",";
  const std::string top_node = "\"kelvo.agent-work-journal/1\",\"nodeId\"";
  const struct {
    const char* what;
    std::string text;
    ErrorKind kind;
    const char* path;
    const char* mentions;
  } cases[] = {
      {"unknown key at the top",
       with(ready, top_node, "\"kelvo.agent-work-journal/1\",\"extra\":1,\"nodeId\""),
       ErrorKind::UnknownKey, "", "`schemaVersion`, `nodeId`, `phase`"},
      {"unknown key in the result",
       with(ready, "\"inputSizeBytes\":4096}", "\"inputSizeBytes\":4096,\"extra\":1}"),
       ErrorKind::UnknownKey, "phase.result", "extra"},
      {"unknown key in the metering",
       with(ready, "\"bytesUploaded\":6}", "\"bytesUploaded\":6,\"x\":0}"), ErrorKind::UnknownKey,
       "phase.metering", "x"},
      {"unknown key in the attested count",
       with(golden("llm_sealed_ready_to_submit"), "\"signature\"", "\"extra\":1,\"signature\""),
       ErrorKind::UnknownKey, "phase.result.attestedCount", "extra"},
      {"output missing from a native phase", with(native, ",\"output_base64\":\"+/8AAQ==\"", ""),
       ErrorKind::MissingKey, "phase", "output_base64"},
      {"state unknown", with(ready, "\"state\":\"ready_to_submit\"", "\"state\":\"running\""),
       ErrorKind::UnknownWord, "phase.state",
       "\"offered\", \"ready_to_submit\", \"wasm_ready_to_submit\", \"native_ready_to_submit\", "
       "\"llm_ready_to_submit\", \"engine_ready_to_submit\", \"collection_ready_to_submit\", "
       "\"embed_ready_to_submit\", \"llm_sealed_ready_to_submit\", "
       "\"embed_sealed_ready_to_submit\""},
      {"state in another case",
       with(ready, "\"state\":\"ready_to_submit\"", "\"state\":\"Offered\""),
       ErrorKind::UnknownWord, "phase.state", "Offered"},
      {"state missing", with(ready, phase_head, "\"phase\":{"), ErrorKind::MissingKey, "phase",
       "state"},
      {"state twice", with(ready, phase_head, phase_head + "\"state\":\"offered\","),
       ErrorKind::DuplicateKey, "phase", "state"},
      {"state not a string", with(ready, "\"state\":\"ready_to_submit\"", "\"state\":1"),
       ErrorKind::Type, "phase.state", ""},
      {"field twice",
       with(ready, "\"completion_idempotency_key\"",
            "\"completion_idempotency_key\":\"k\",\"completion_idempotency_key\""),
       ErrorKind::DuplicateKey, "phase", "completion_idempotency_key"},
      {"phase not an object", as_array_phase(golden("offered")), ErrorKind::Type, "phase",
       "WorkJournalPhase"},
      {"node id not a UUID", with(ready, top_node + ":\"11111111-", top_node + ":\"x1111111-"),
       ErrorKind::InvalidValue, "nodeId", ""},
      {"top level an array", "[" + ready + "]", ErrorKind::Type, "", "WorkJournal"},
      {"top-level key twice",
       with(ready, top_node, "\"kelvo.agent-work-journal/1\",\"schemaVersion\":\"x\",\"nodeId\""),
       ErrorKind::DuplicateKey, "", "schemaVersion"},
  };
  for (const auto& c : cases) {
    auto read = json::read<WorkJournal>(c.text);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().kind, c.kind) << c.what << ": " << read.error().to_string();
    EXPECT_EQ(read.error().path, c.path) << c.what;
    EXPECT_NE(read.error().message.find(c.mentions), std::string::npos)
        << c.what << ": " << read.error().message;
  }
}

TEST(WorkJournalTest, FirstMissingKeyIsReportedInFieldOrder) {
  const struct {
    std::string text;
    const char* missing;
  } cases[] = {
      {"{}", "schemaVersion"},
      {"{\"phase\":{\"state\":\"offered\",\"grant\":{}},\"nodeId\":\"x\"}", "schemaVersion"},
      {"{\"schemaVersion\":\"kelvo.agent-work-journal/1\"}", "nodeId"},
      {"{\"schemaVersion\":\"s\",\"nodeId\":\"11111111-2222-4333-8444-555555555555\"}", "phase"},
      {"{\"schemaVersion\":\"s\",\"nodeId\":\"11111111-2222-4333-8444-555555555555\","
       "\"phase\":{\"state\":\"wasm_ready_to_submit\",\"output_base64\":\"\"}}",
       "grant"},
  };
  for (const auto& c : cases) {
    auto read = json::read<WorkJournal>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, "missing field `" + std::string(c.missing) + "`") << c.text;
  }
  // With the grant present, the fields after it come in order too.
  const std::string native = golden("native_ready_to_submit");
  const auto grant_end = native.find(",\"completion_idempotency_key\"");
  const std::string grant_only = native.substr(0, grant_end) + "}}";
  auto read = json::read<WorkJournal>(grant_only);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "missing field `completion_idempotency_key`");
}

TEST(WorkJournalTest, GrantSkipsKeysItDoesNotKnow) {
  const std::string text = golden("offered");
  auto plain = json::read<WorkJournal>(text);
  auto extended = json::read<WorkJournal>(
      with(text, "\"jobId\"", "\"futureGrantField\":{\"nested\":true},\"jobId\""));
  ASSERT_TRUE(plain.has_value() && extended.has_value()) << extended.error().to_string();
  EXPECT_EQ(*extended, *plain);
}

}  // namespace
}  // namespace kelvo_agent::journal
