#include "agent_core/protocol/assignment_grant.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"
#include "record_checks.hpp"
#include "support/fixture.hpp"

namespace kelvo_agent_core::protocol {
namespace {

using kelvo_support::json::ErrorKind;
using kelvo_test::expect_refused;

std::string minimal_with(std::string_view inserted) {
  std::string text = kelvo_test::fixture_text("protocol/assignment_grant_minimal.json");
  text.insert(text.size() - 1, inserted);
  return text;
}

std::string minimal_replacing(std::string_view from, std::string_view to) {
  std::string text = kelvo_test::fixture_text("protocol/assignment_grant_minimal.json");
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(AssignmentGrant, EveryKeyRoundTripsThroughTheJournalsReadingPath) {
  const AssignmentGrant grant =
      kelvo_test::expect_golden<AssignmentGrant>("protocol/assignment_grant_full.json");
  ASSERT_TRUE(grant.llm_engine_model.has_value());
  ASSERT_TRUE(grant.serving_group.has_value());
  EXPECT_EQ(grant.serving_group->members.size(), 2u);
  EXPECT_EQ(grant.lease_expires_at.offset_minutes(), 120);

  // The journal stores the grant inside its own records and reads it back from there.
  const std::string stored =
      R"({"phase":"running","grant":)" + json::write(grant) + R"(,"attempts":[1,2]})";
  auto doc = json::Document::parse(stored);
  ASSERT_TRUE(doc.has_value());
  for (json::Member member : doc->root().members()) {
    if (member.key != "grant") continue;
    auto back = json::read<AssignmentGrant>(member.value());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, grant);
    EXPECT_EQ(json::write(*back), json::write(grant));
  }

  const AssignmentGrant copy = grant;
  AssignmentGrant changed = copy;
  changed.serving_group->members[0].endpoint_id = "changed";
  EXPECT_EQ(copy, grant);
  EXPECT_NE(changed, grant);
}

TEST(AssignmentGrant, TwelveRequiredKeysAloneReadWithEveryBindingNone) {
  const AssignmentGrant grant =
      kelvo_test::expect_golden<AssignmentGrant>("protocol/assignment_grant_minimal.json");
  EXPECT_EQ(grant.fence_epoch, 7u);
  EXPECT_FALSE(grant.wasm_module_digest || grant.wasm_module_size_bytes ||
               grant.native_spec_digest || grant.native_spec_size_bytes || grant.lan_blob_hint ||
               grant.llm_model_digest || grant.llm_model_size_bytes ||
               grant.llm_model_lan_blob_hint || grant.serving_group || grant.llm_placement_hint ||
               grant.llm_model_kind || grant.llm_engine_model);
}

TEST(AssignmentGrant, UnknownKeysAndNullBindingsVanishWhenWrittenBack) {
  const std::string minimal = kelvo_test::fixture_text("protocol/assignment_grant_minimal.json");
  for (std::string_view extra :
       {R"(,"futureKey":{"nested":[1,{"x":null}]})", R"(,"futureList":[[],[{}]])",
        R"(,"wasmModuleDigest":null)", R"(,"llmPlacementHint":null,"servingGroup":null)",
        R"(,"llmModelKind":"anything-but-chat")"}) {
    auto grant = json::read<AssignmentGrant>(minimal_with(extra));
    ASSERT_TRUE(grant.has_value()) << extra << ": " << grant.error().to_string();
    if (extra.find("llmModelKind") == std::string_view::npos) {
      EXPECT_EQ(json::write(*grant), minimal) << extra;
    } else {
      EXPECT_EQ(grant->llm_model_kind, "anything-but-chat");
    }
  }
}

TEST(AssignmentGrant, RefusesWhatBreaksItsForms) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string_view names;
  };
  const Case cases[] = {
      {minimal_with(R"(,"servingGroup":null,"servingGroup":null)"), ErrorKind::DuplicateKey,
       "servingGroup"},
      {minimal_replacing(R"("leaseExpiresAt":"2026-12-14T05:45:00Z",)", ""), ErrorKind::MissingKey,
       "leaseExpiresAt"},
      {R"({"schemaVersion":"kelvo.contracts/1"})", ErrorKind::MissingKey, "assignmentId"},
      {minimal_replacing(R"("fenceEpoch":7)", R"("fenceEpoch":-1)"), ErrorKind::Type, "fenceEpoch"},
      {minimal_replacing(R"("fenceEpoch":7)", R"("fenceEpoch":1.5)"), ErrorKind::Type,
       "fenceEpoch"},
      {minimal_replacing(R"("fenceEpoch":7)", R"("fenceEpoch":"7")"), ErrorKind::Type,
       "fenceEpoch"},
      {minimal_replacing(R"("fenceEpoch":7)", R"("fenceEpoch":18446744073709551616)"),
       ErrorKind::Range, "fenceEpoch"},
      {minimal_replacing("2026-12-14T05:45:00Z", "2026-12-14T05:45:00"), ErrorKind::InvalidValue,
       "leaseExpiresAt"},
      {minimal_replacing(R"("maxRuntimeSeconds":0,)", R"("maxRuntimeSeconds":0,"gpu":true,)"),
       ErrorKind::UnknownKey, "policy"},
      {minimal_with(R"(,"llmEngineModel":{"engine":"ollama","key":"k","size":1})"),
       ErrorKind::UnknownKey, "llmEngineModel"},
      {minimal_with(R"(,"lanBlobHint":{"blake3Hash":"h"})"), ErrorKind::MissingKey, "lanBlobHint"},
      {minimal_with(R"(,"wasmModuleSizeBytes":-4)"), ErrorKind::Type, "wasmModuleSizeBytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_refused<AssignmentGrant>(c.text, c.kind, c.names);
  }
  // Zero reads: only the state machine refuses it.
  auto zero =
      json::read<AssignmentGrant>(minimal_replacing(R"("fenceEpoch":7)", R"("fenceEpoch":0)"));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->fence_epoch, 0u);
}

}  // namespace
}  // namespace kelvo_agent_core::protocol
