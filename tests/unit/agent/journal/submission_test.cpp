#include "agent/journal/submission.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_core/client/client.hpp"
#include "support/fake_hub.hpp"
#include "support/fixture.hpp"
#include "support/json_record.hpp"
#include "unit/agent_core/client/client_test_support.hpp"

namespace kelvo_agent::journal {
namespace {

namespace fs = std::filesystem;
namespace json = kelvo_support::json;
using client::AgentClient;
using client::ClientErrorKind;

constexpr std::string_view kNodeId = "99999999-0000-4000-8000-000000000001";
constexpr std::string_view kReceipt =
    R"({"schemaVersion":"kelvo.contracts/1","status":"accepted",)"
    R"("resultDigest":"sha256:1111111111111111111111111111111111111111111111111111111111111111",)"
    R"("evidenceDigest":"sha256:2222222222222222222222222222222222222222222222222222222222222222"})";

// No proxy from the environment, and the default time limits: nothing here waits on purpose,
// and a loaded machine must not turn a slow answer into a transport failure.
client::ClientOptions patient_options() {
  client::ClientOptions options;
  options.environment = [](std::string_view) { return std::optional<std::string>(); };
  return options;
}

// The receipt under another contract tag.
std::string with_schema(std::string_view tag) {
  std::string receipt(kReceipt);
  return receipt.replace(receipt.find("kelvo.contracts/1"), 17, tag);
}

// One ready journal per kind, the collection kind with and without its holding.
struct Kind {
  const char* fixture;
  const char* route;
  std::set<std::string> clearing;
};

const std::set<std::string> kFence = {"stale_or_invalid_completion",
                                      "stale_or_invalid_result_fence"};
std::set<std::string> plus(std::set<std::string> codes, std::initializer_list<const char*> more) {
  codes.insert(more.begin(), more.end());
  return codes;
}
const std::set<std::string> kServing = plus(kFence, {"assignment_not_in_serving_group"});

const Kind kKinds[] = {
    {"ready_to_submit", "/v1/agent/results", kFence},
    {"wasm_ready_to_submit", "/v1/agent/wasm-results", kFence},
    {"native_ready_to_submit", "/v1/agent/native-results", kFence},
    {"llm_ready_to_submit", "/v1/agent/llm-results", kServing},
    {"engine_ready_to_submit", "/v1/agent/llm-results", kServing},
    {"llm_sealed_ready_to_submit", "/v1/agent/llm-results", kServing},
    {"embed_ready_to_submit", "/v1/agent/embed-results",
     plus(kServing, {"embed_request_unavailable", "embed_model_manifest_missing"})},
    {"embed_sealed_ready_to_submit", "/v1/agent/embed-results", kServing},
    {"collection_ready_to_submit", "/v1/agent/collection-results",
     plus(kFence, {"collection_spec_unavailable", "collection_job_binding_missing"})},
    {"collection_ready_to_submit_without_holding", "/v1/agent/collection-results",
     plus(kFence, {"collection_spec_unavailable", "collection_job_binding_missing"})},
};

const char* const kEveryCode[] = {
    "stale_or_invalid_completion",     "stale_or_invalid_result_fence",
    "assignment_not_in_serving_group", "embed_request_unavailable",
    "embed_model_manifest_missing",    "collection_spec_unavailable",
    "collection_job_binding_missing",
};

WorkJournal journal_of(const Kind& kind) {
  auto journal = json::read<WorkJournal>(
      kelvo_test::fixture_text("journal/" + std::string(kind.fixture) + ".json"));
  if (!journal) throw std::runtime_error(journal.error().to_string());
  return *journal;
}

// Picks the submitter by the phase, as the callers do.
SubmissionResult submit(const Submission& s, const WorkJournalPhase& phase) {
  struct Pick {
    const Submission& s;
    SubmissionResult operator()(const OfferedPhase&) const {
      throw std::logic_error("an offered journal has nothing to submit");
    }
    SubmissionResult operator()(const ManifestReadyPhase& p) const {
      return submit_journaled_result(s, p);
    }
    SubmissionResult operator()(const WasmReadyPhase& p) const {
      return submit_journaled_wasm_result(s, p);
    }
    SubmissionResult operator()(const NativeReadyPhase& p) const {
      return submit_journaled_native_result(s, p);
    }
    SubmissionResult operator()(const LlmReadyPhase& p) const {
      return submit_journaled_llm_result(s, p);
    }
    SubmissionResult operator()(const EngineReadyPhase& p) const {
      return submit_journaled_engine_result(s, p);
    }
    SubmissionResult operator()(const LlmSealedReadyPhase& p) const {
      return submit_journaled_llm_sealed_result(s, p);
    }
    SubmissionResult operator()(const EmbedReadyPhase& p) const {
      return submit_journaled_embed_result(s, p);
    }
    SubmissionResult operator()(const EmbedSealedReadyPhase& p) const {
      return submit_journaled_embed_sealed_result(s, p);
    }
    SubmissionResult operator()(const CollectionReadyPhase& p) const {
      return submit_journaled_collection_result(s, p);
    }
  };
  return std::visit(Pick{s}, phase);
}

class SubmissionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = std::make_unique<kelvo_test::FakeHub>(); }
  static void TearDownTestSuite() { hub_.reset(); }

  SubmissionTest()
      : client_(*AgentClient::build(hub_->base_url(), false, hub_->ca_pem(), std::nullopt,
                                    patient_options())),
        credential_(*protocol::DeviceCredential::parse(
            "kelvo_device_v1_3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14."
            "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe")),
        node_id_(*kelvo_support::Uuid::parse(kNodeId)) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-submission-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ / "work-journal.json";
    hub_->reset();
  }
  ~SubmissionTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Stores the kind's journal and returns it, the way a caller holds it.
  WorkJournal stored(const Kind& kind) {
    WorkJournal journal = journal_of(kind);
    auto result = store(path_, journal);
    if (!result) throw std::runtime_error(result.error().message());
    return journal;
  }

  void answer(const Kind& kind, int status, std::string body) {
    hub_->script({.method = "POST", .path = kind.route, .status = status, .body = std::move(body)});
  }

  std::expected<bool, SubmissionError> attempt(const WorkJournal& journal) {
    const Submission submission{client_, credential_, path_, node_id_, out_, {}};
    return kelvo_test::run_awaitable(submit(submission, journal.phase));
  }

  bool journal_kept() const { return fs::exists(path_); }

  static std::unique_ptr<kelvo_test::FakeHub> hub_;
  AgentClient client_;
  protocol::DeviceCredential credential_;
  kelvo_support::Uuid node_id_;
  fs::path dir_;
  fs::path path_;
  std::ostringstream out_;
};

std::unique_ptr<kelvo_test::FakeHub> SubmissionTest::hub_;

// A 503 keeps the journal; the next attempt sends the very same body, and the 202 that answers
// it retires the journal. Whatever comes next finds no journal, so the hub accepts one
// submission per assignment.
TEST_F(SubmissionTest, RetriesUnderTheSameKeyUntilAcceptedOnce) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.fixture);
    hub_->reset();
    out_.str("");
    const WorkJournal journal = stored(kind);

    answer(kind, 503, R"({"code":"hub_unavailable"})");
    auto unavailable = attempt(journal);
    ASSERT_FALSE(unavailable.has_value());
    ASSERT_NE(unavailable.error().client_error(), nullptr);
    EXPECT_EQ(unavailable.error().client_error()->kind(), ClientErrorKind::Rejected);
    EXPECT_TRUE(journal_kept());
    EXPECT_EQ(out_.str(), "");

    auto kept = load(path_);
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    answer(kind, 202, std::string(kReceipt));
    auto accepted = attempt(**kept);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    EXPECT_TRUE(*accepted);
    EXPECT_FALSE(journal_kept());
    EXPECT_EQ(out_.str(), kelvo_test::fixture_text("journal/accepted_outcome_" +
                                                   std::string(kind.fixture) + ".json") +
                              "\n");
    auto after = load(path_);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());

    const auto seen = hub_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, seen[1].body);
    const std::string key = protocol::completion_idempotency_key(journal.grant());
    for (const auto& request : seen) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, kind.route);
      EXPECT_EQ(request.header("authorization"),
                "Bearer kelvo_device_v1_3f2b8c1e-9d4a-4e7b-8c21-5a6f0b9d2e14."
                "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_aBcDe");
      auto body = boost::json::parse(request.body).as_object();
      EXPECT_EQ(body.at("completionIdempotencyKey").as_string(), key);
      EXPECT_EQ(body.at("nodeId").as_string(), journal.grant().node_id.to_string());
    }
  }
}

TEST_F(SubmissionTest, OutputTextAndHoldingTravelAsTheJournalHoldsThem) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.fixture);
    hub_->reset();
    const WorkJournal journal = stored(kind);
    answer(kind, 202, std::string(kReceipt));
    ASSERT_TRUE(attempt(journal).has_value());
    auto body = boost::json::parse(hub_->requests().at(0).body).as_object();
    std::visit(
        [&](const auto& phase) {
          using Phase = std::decay_t<decltype(phase)>;
          if constexpr (requires { phase.output_base64; }) {
            EXPECT_EQ(body.at("outputBase64").as_string(), phase.output_base64);
          } else {
            EXPECT_FALSE(body.contains("outputBase64"));
          }
          if constexpr (std::is_same_v<Phase, CollectionReadyPhase>) {
            EXPECT_EQ(body.contains("holding"), phase.holding.has_value());
          } else {
            EXPECT_FALSE(body.contains("holding"));
          }
        },
        journal.phase);
  }
}

// Each code retires the journal exactly in the kinds that list it; elsewhere it is an error
// that keeps the journal and prints nothing.
TEST_F(SubmissionTest, ConflictRetiresTheJournalOnlyOnTheKindsClearingCodes) {
  for (const Kind& kind : kKinds) {
    for (const char* code : kEveryCode) {
      SCOPED_TRACE(std::string(kind.fixture) + " " + code);
      out_.str("");
      const WorkJournal journal = stored(kind);
      answer(kind, 409, std::string(R"({"code":")") + code + R"("})");
      auto result = attempt(journal);
      if (kind.clearing.contains(code)) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_FALSE(*result);
        EXPECT_FALSE(journal_kept());
        EXPECT_EQ(out_.str(), R"({"acceptedWork":false,"assignmentId":")" +
                                  journal.grant().assignment_id.to_string() + R"(","jobId":")" +
                                  journal.grant().job_id.to_string() + R"(","nodeId":")" +
                                  std::string(kNodeId) + R"(","reason":")" + code +
                                  R"(","status":"available"})" + "\n");
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(
            result.error().message(),
            std::string("the control plane rejected the request with status 409 and code ") + code);
        EXPECT_TRUE(journal_kept());
        EXPECT_EQ(out_.str(), "");
      }
    }
  }
}

TEST_F(SubmissionTest, EveryOtherAnswerKeepsTheJournalAndPrintsNothing) {
  const Kind& kind = kKinds[1];
  const struct {
    const char* what;
    int status;
    std::string body;
    ClientErrorKind error;
  } cases[] = {
      {"400 with a clearing code", 400, R"({"code":"stale_or_invalid_completion"})",
       ClientErrorKind::Rejected},
      {"410 with a clearing code", 410, R"({"code":"stale_or_invalid_completion"})",
       ClientErrorKind::Rejected},
      {"409 in another case", 409, R"({"code":"Stale_or_invalid_completion"})",
       ClientErrorKind::Rejected},
      {"409 with an extra character", 409, R"({"code":"stale_or_invalid_completion "})",
       ClientErrorKind::Rejected},
      {"409 without the envelope", 409, "stale_or_invalid_completion", ClientErrorKind::Rejected},
      {"rate limit", 429, R"({"code":"stale_or_invalid_completion"})",
       ClientErrorKind::RateLimited},
      {"receipt of another contract", 202, with_schema("kelvo.contracts/2"),
       ClientErrorKind::Protocol},
      {"receipt off by its last character", 202, with_schema("kelvo.contracts/11"),
       ClientErrorKind::Protocol},
      {"unreadable receipt", 202, "{\"schemaVersion\":", ClientErrorKind::InvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out_.str("");
    const WorkJournal journal = stored(kind);
    const std::string before = kelvo_test::read_file(path_);
    answer(kind, c.status, c.body);
    auto result = attempt(journal);
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().client_error(), nullptr);
    EXPECT_EQ(result.error().client_error()->kind(), c.error) << result.error().message();
    if (c.error == ClientErrorKind::Protocol) {
      EXPECT_EQ(result.error().message(), "the response used an unsupported contract version");
    }
    EXPECT_EQ(kelvo_test::read_file(path_), before);
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(SubmissionTest, AnyStatusWordOfATaggedReceiptIsAcceptance) {
  const Kind& kind = kKinds[0];
  stored(kind);
  std::string renewed(kReceipt);
  renewed.replace(renewed.find("\"accepted\""), 10, "\"renewed\"");
  answer(kind, 202, renewed);
  auto result = attempt(journal_of(kind));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(*result);
  EXPECT_NE(out_.str().find(R"("status":"accepted")"), std::string::npos);
}

TEST_F(SubmissionTest, AJournalAlreadyGoneStillPrintsTheAcceptance) {
  const Kind& kind = kKinds[2];
  const WorkJournal journal = journal_of(kind);
  answer(kind, 202, std::string(kReceipt));
  auto result = attempt(journal);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(*result);
  EXPECT_EQ(
      out_.str(),
      kelvo_test::fixture_text("journal/accepted_outcome_native_ready_to_submit.json") + "\n");
}

// When the hub has settled but the journal cannot be removed, the removal's error comes back,
// nothing is printed, and the journal stays for a resend under the same key.
TEST_F(SubmissionTest, ARemovalThatFailsIsReturnedAndNothingIsPrinted) {
  const Kind& kind = kKinds[0];
  const WorkJournal journal = journal_of(kind);
  fs::create_directory(path_);
  for (auto [status, body] :
       {std::pair{202, std::string(kReceipt)},
        std::pair{409, std::string(R"({"code":"stale_or_invalid_completion"})")}}) {
    out_.str("");
    answer(kind, status, body);
    auto result = attempt(journal);
    ASSERT_FALSE(result.has_value()) << status;
    ASSERT_TRUE(std::holds_alternative<JournalFailure>(result.error().cause))
        << result.error().message();
    EXPECT_EQ(std::get<JournalFailure>(result.error().cause).kind, JournalError::Io);
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_EQ(out_.str(), "");
  }
}

}  // namespace
}  // namespace kelvo_agent::journal
