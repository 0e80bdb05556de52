#include "agent/membership/membership_documents.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <map>

#include "agent/membership/membership_runtime.hpp"
#include "support/json_value.hpp"
#include "support/fake_environment.hpp"

namespace kelvo_agent::membership {
namespace {

namespace bj = boost::json;

using kelvo_test::env_of;

std::string join_document(std::string code, std::string extra = "") {
  return R"({"schemaVersion":"kelvo.commons-join/1","ring":"pilot","joinCode":")" + code +
         R"(","poolId":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","hubOrigin":"https://hub.example",)"
         R"("caPinned":true,"maxUses":12,"mintedAt":"m","expiresAt":"2001-01-01T00:00:00Z")" +
         extra + "}";
}

TEST(JoinDocument, AvailableAnswerPrintsExactly) {
  const auto answer = join_document_answer("channels/stable/all/all/commons.json",
                                           join_document(std::string(16, 'c'), R"(,"x":[1])"));
  EXPECT_EQ(kelvo_support::json::write_sorted(answer),
            R"({"caPinned":true,"expiresAt":"2001-01-01T00:00:00Z","hubOrigin":"https://hub.example",)"
            R"("joinCode":"cccccccccccccccc","joinCodePrinted":false,"maxUses":12,)"
            R"("poolId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","ring":"pilot",)"
            R"("schemaVersion":"kelvo.agent-control/1","status":"available",)"
            R"("target":"channels/stable/all/all/commons.json"})");
}

TEST(JoinDocument, FailuresAndRefusals) {
  const std::string refused_sentence =
      "Did erazed arer's signed invitation is not one this version of Lumaveste can read.";
  const std::string not_record = "the join document is not an kelvo.commons-join/1 record";
  struct Case {
    LaneOutcome outcome;
    const char* status;
    std::string cause;
    std::string sentence;
  };
  std::string without_minted = join_document(std::string(16, 'c'));
  without_minted.erase(without_minted.find(R"("mintedAt":"m",)"), 15);
  std::string twice = join_document(std::string(16, 'c'), R"(,"ring":"x")");
  std::string other_tag = join_document(std::string(16, 'c'));
  other_tag.replace(other_tag.find("commons-join/1"), 14, "commons-join/2");
  const Case cases[] = {
      {std::unexpected(LaneFailure{LaneFailureKind::Unconfigured, "no lane origin"}),
       "unconfigured", "no lane origin",
       "This install cannot reach did erazed arer: its package names no lane to read the pool's "
       "signed invitation from."},
      {std::unexpected(LaneFailure{LaneFailureKind::Absent,
                                   "update target is not present in signed metadata"}),
       "not-open", "update target is not present in signed metadata",
       "Did erazed arer has not opened yet."},
      {std::unexpected(LaneFailure{LaneFailureKind::Failed,
                                   "the staged document disagrees with what the lane signed"}),
       "unreachable", "the staged document disagrees with what the lane signed",
       "Did erazed arer's invitation could not be read from the lane just now."},
      // A long failure (a URL and a library's text) keeps its first 240 characters.
      {std::unexpected(LaneFailure{LaneFailureKind::Failed, std::string(200, 'x') + "\u00e9" +
                                                                std::string(100, 'y')}),
       "unreachable", std::string(200, 'x') + "\u00e9" + std::string(39, 'y'),
       "Did erazed arer's invitation could not be read from the lane just now."},
      {join_document(std::string(15, 'c')), "refused", "the join document's code is malformed",
       refused_sentence},
      {join_document(std::string(8193, 'c')), "refused", "the join document's code is malformed",
       refused_sentence},
      {join_document(std::string(8192, 'c')), "available", "", ""},
      {without_minted, "refused", not_record, refused_sentence},
      {twice, "refused", not_record, refused_sentence},
      {" \n" + join_document(std::string(16, 'c')) + "\t", "available", "", ""},
      {"[]", "refused", not_record, refused_sentence},
      {other_tag, "refused", "the join document declares an unsupported schema version",
       refused_sentence},
  };
  for (const Case& c : cases) {
    const auto answer = join_document_answer("t", c.outcome);
    EXPECT_EQ(answer.at("status"), c.status) << c.cause;
    if (c.cause.empty()) continue;
    EXPECT_EQ(answer.at("cause"), bj::value(c.cause));
    EXPECT_EQ(answer.at("sentence"), bj::value(c.sentence));
    if (std::string_view(c.status) == "refused") {
      EXPECT_EQ(answer.at("code"), "commons_join_document_invalid");
      EXPECT_FALSE(answer.contains("target"));
    } else {
      EXPECT_EQ(answer.at("target"), "t");
    }
  }
}

TEST(JoinDocument, RespondChoosesTheRingAndRefusesOtherVerbs) {
  std::string asked;
  const LaneReader reader = [&](const std::filesystem::path&, std::string_view target) {
    asked = target;
    return LaneOutcome(join_document(std::string(16, 'c')));
  };
  auto answer = respond("membership-join-document", "/state", reader, env_of({}));
  EXPECT_EQ(asked, "channels/pilot/all/all/commons.json");
  EXPECT_EQ(answer.at("target"), bj::value(asked));
  answer = respond("membership-join-document", "/state", reader,
                   env_of({{"KELVO_UPDATE_RING", ""}}));
  EXPECT_EQ(asked, "channels//all/all/commons.json");
  answer = respond("membership-join-documents", "/state", reader, env_of({}));
  EXPECT_EQ(kelvo_support::json::write_sorted(answer),
            R"({"code":"unknown_control_verb","schemaVersion":"kelvo.agent-control/1","status":"refused"})");
}

std::string workload(std::string name, std::string fields = "") {
  std::map<std::string, std::string> values = {
      {"moduleDigest", "\"sha256:" + std::string(64, 'z') + "\""},
      {"moduleSizeBytes", "100"},
      {"maxRuntimeSeconds", "60"},
      {"memoryBytes", "1000"},
      {"maxInputBytes", "10"},
  };
  // Overrides as "key=value;key=value"; an empty value drops the key.
  for (std::size_t at = 0; at < fields.size();) {
    const std::size_t end = std::min(fields.find(';', at), fields.size());
    const std::string item = fields.substr(at, end - at);
    const std::size_t eq = item.find('=');
    if (eq + 1 == item.size()) {
      values.erase(item.substr(0, eq));
    } else {
      values[item.substr(0, eq)] = item.substr(eq + 1);
    }
    at = end + 1;
  }
  std::string text = R"({"name":")" + name + R"(","version":"1")";
  for (const auto& [key, value] : values) text += ",\"" + key + "\":" + value;
  return text + "}";
}

std::string manifest(const std::vector<std::string>& workloads) {
  std::string list;
  for (const auto& w : workloads) list += (list.empty() ? "" : ",") + w;
  return R"({"schemaVersion":"kelvo.commons-workloads/1","ring":"r","publishedAt":"p","workloads":[)" +
         list + "]}";
}

TEST(CuratedManifest, ChecksInOrderAtTheCaps) {
  struct Case {
    std::string document;
    std::string refusal;  // empty: accepted
  };
  const std::vector<std::string> sixty_four(64, workload("w"));
  std::vector<std::string> sixty_five = sixty_four;
  sixty_five.push_back(workload("w"));
  const Case cases[] = {
      {manifest({}), ""},
      {manifest(sixty_four), ""},
      {manifest(sixty_five), "the curated workloads manifest names more than sixty-four workloads"},
      {manifest({workload("a", "maxRuntimeSeconds=600;memoryBytes=536870912;maxInputBytes=8388608;"
                               "moduleSizeBytes=16777216")}),
       ""},
      {manifest({workload("a", "maxRuntimeSeconds=601")}),
       "curated workload a exceeds the worker runtime cap"},
      {manifest({workload("a", "maxRuntimeSeconds=0")}),
       "curated workload a exceeds the worker runtime cap"},
      {manifest({workload("a", "memoryBytes=536870913")}),
       "curated workload a exceeds the worker memory cap"},
      {manifest({workload("a", "maxInputBytes=8388609")}),
       "curated workload a exceeds the worker input cap"},
      {manifest({workload("a", "moduleSizeBytes=16777217")}),
       "curated workload a exceeds the worker module cap"},
      {manifest({workload("a", "moduleDigest=\"sha256:abc\";maxRuntimeSeconds=0")}),
       "curated workload a carries a malformed module digest"},
      {manifest({workload("a", "moduleSizeBytes=0;maxInputBytes=0")}),
       "curated workload a exceeds the worker input cap"},
      {manifest({workload("ok"), workload("b", "memoryBytes=0")}),
       "curated workload b exceeds the worker memory cap"},
      {manifest({workload("a", "maxInputBytes=")}),
       "the curated workloads manifest is not an kelvo.commons-workloads/1 record"},
      {manifest({workload("a", "moduleSizeBytes=-1")}),
       "the curated workloads manifest is not an kelvo.commons-workloads/1 record"},
      {R"({"schemaVersion":"kelvo.commons-workloads/2","ring":"r","publishedAt":"p","workloads":[]})",
       "the curated workloads manifest declares an unsupported schema version"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_curated_manifest(c.document);
    if (c.refusal.empty()) {
      EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.refusal;
      EXPECT_EQ(parsed.error(), c.refusal);
    }
  }
  const auto read = parse_curated_manifest(manifest({workload("a"), workload("b", "replicaCount=5")}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->workloads[0].replica_count, 2u);
  EXPECT_EQ(read->workloads[1].replica_count, 5u);
}

TEST(WorkerBoundary, FirstMatchingDigestDecides) {
  const std::string digest = "sha256:" + std::string(64, 'z');
  auto set = CuratedSet{*parse_curated_manifest(manifest(
                            {workload("a", "moduleSizeBytes=100;maxRuntimeSeconds=30"),
                             workload("b", "moduleSizeBytes=200")})),
                        "sha", std::nullopt};
  kelvo_agent_core::protocol::AssignmentGrant grant;
  grant.wasm_module_digest = digest;
  grant.wasm_module_size_bytes = 100;
  EXPECT_EQ(worker_boundary_for(Citizenship::Guest, set, grant), WorkerBoundary(NotAWorker{}));
  EXPECT_EQ(worker_boundary_for(Citizenship::Worker, std::nullopt, grant),
            WorkerBoundary(Refused{"curated-manifest-unavailable"}));
  EXPECT_EQ(worker_boundary_for(Citizenship::Worker, set, grant),
            WorkerBoundary(WorkerCaps{30, 1000, 10, 100}));
  grant.wasm_module_size_bytes = 200;
  EXPECT_EQ(worker_boundary_for(Citizenship::Worker, set, grant),
            WorkerBoundary(Refused{"module-size-disagrees-with-the-curated-manifest"}));
  grant.wasm_module_size_bytes.reset();
  EXPECT_EQ(worker_boundary_for(Citizenship::Worker, set, grant),
            WorkerBoundary(Refused{"module-size-disagrees-with-the-curated-manifest"}));
  grant.wasm_module_digest = "sha256:" + std::string(64, 'Z');
  EXPECT_EQ(worker_boundary_for(Citizenship::Worker, set, grant),
            WorkerBoundary(Refused{"module-not-in-the-curated-manifest"}));
  grant.wasm_module_digest.reset();
  EXPECT_EQ(worker_boundary_for(Citizenship::Worker, set, grant),
            WorkerBoundary(Refused{"grant-names-no-module"}));
}

TEST(CuratedRefresh, ScheduleAndEvents) {
  EXPECT_FALSE(membership_facts_due(Citizenship::Guest, false, 0, 5));
  EXPECT_TRUE(membership_facts_due(Citizenship::Worker, false, 0, 1));
  EXPECT_FALSE(membership_facts_due(Citizenship::Worker, true, 0, 7));
  EXPECT_TRUE(membership_facts_due(Citizenship::Worker, true, 0, 10));
  EXPECT_TRUE(membership_facts_due(Citizenship::Worker, true, 1, 11));

  auto runtime = MembershipRuntime::with_profile(Citizenship::Worker, {}, env_of({}));
  std::vector<std::string> events;
  const Emit sink = [&](std::string_view name, bj::object) { events.emplace_back(name); };
  LaneOutcome next = std::unexpected(LaneFailure{LaneFailureKind::Absent, "gone"});
  const LaneReader reader = [&](const std::filesystem::path&, std::string_view) { return next; };
  const auto env = env_of({{"KELVO_UPDATE_RING", "stable"}});

  refresh_curated(runtime, "/s", reader, "t1", sink, env);
  refresh_curated(runtime, "/s", reader, "t2", sink, env);
  next = manifest({workload("a")});
  refresh_curated(runtime, "/s", reader, "t3", sink, env);
  refresh_curated(runtime, "/s", reader, "t4", sink, env);
  EXPECT_EQ(runtime.curated->verified_at, "t4");
  next = "not json";
  refresh_curated(runtime, "/s", reader, "t5", sink, env);
  EXPECT_TRUE(runtime.curated.has_value());
  next = std::unexpected(LaneFailure{LaneFailureKind::Failed, "gone"});
  refresh_curated(runtime, "/s", reader, "t6", sink, env);
  EXPECT_EQ(events, (std::vector<std::string>{"curated-source-unavailable", "curated-source-loaded",
                                              "curated-source-unavailable"}));
  const auto view = runtime.view().at("curatedSource");
  EXPECT_EQ(view.at("status"), "loaded");
  EXPECT_EQ(view.at("names"), bj::array{"a@1"});
  EXPECT_EQ(view.at("checkedAt"), "t6");
  EXPECT_EQ(view.at("verifiedAt"), "t4");
  EXPECT_EQ(view.at("error"), "gone");
  // A long failure is kept and reported by its first 240 characters.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\u00e9";
  next = std::unexpected(LaneFailure{LaneFailureKind::Failed, long_text});
  std::vector<std::string> errors;
  const Emit keep = [&](std::string_view, bj::object fields) {
    errors.emplace_back(fields.at("error").as_string());
  };
  refresh_curated(runtime, "/s", reader, "t7", keep, env);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front(), long_text.substr(0, 480));
  EXPECT_EQ(runtime.view().at("curatedSource").at("error").as_string(), long_text.substr(0, 480));
  EXPECT_EQ(view.at("manifestSha256").as_string().size(), 64u);
}

}  // namespace
}  // namespace kelvo_agent::membership
