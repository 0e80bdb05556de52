// Starting a chat run against the fake hub over TLS: the limits the start derives, and the
// hub's "invalid_request" named after the shape it most likely refused.

#include "agent/consume/consume_chat.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/fake_hub.hpp"
#include "support/provider_keys_bed.hpp"
#include "support/temp_dir.hpp"
#include "unit/agent_core/client/client_test_support.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;

const std::string kReceipt =
    R"({"schemaVersion":"kelvo.contracts/1","jobId":"0b6c7d5e-1f2a-4b3c-8d4e-5f6a7b8c9d0e",)"
    R"("modelDigest":"sha256:)" +
    std::string(64, 'b') + R"(","outcome":"joined","trustBasis":"pool-members"})";

struct ChatBed {
  kelvo_test::FakeHub hub;
  kelvo_test::TempDir dir;
  ConsumeContext context;

  ChatBed() {
    context.hub = kelvo_test::test_hub_access(hub.base_url(), hub.ca_pem());
    control::ControlStateOptions state_options;
    state_options.state_dir = dir.path();
    context.state = control::ControlState::create(std::move(state_options));
  }

  // A fresh hub: two verified serving nodes to seal to, and this answer to the run's start.
  void hub_answers(int status, std::string body) const {
    hub.reset();
    hub.serving(bj::object{
        {"runners", bj::array{kelvo_agent_core::runner::llm_generate_runner_digest()}},
        {"nodes", bj::array{bj::object{}, bj::object{}}}});
    hub.script({.method = "POST",
                .path = "/v1/agent/consume/llm-runs",
                .status = status,
                .body = std::move(body)});
  }

  // The bodies the hub was sent for chat runs.
  std::vector<bj::object> sent() const {
    std::vector<bj::object> bodies;
    for (const auto& request : hub.requests()) {
      if (request.method == "POST" && request.path == "/v1/agent/consume/llm-runs") {
        bodies.push_back(bj::parse(request.body).as_object());
      }
    }
    return bodies;
  }
};

ChatRequest chat(PromptCustodyChoice custody, bool cited = false) {
  ChatRequest request;
  request.model_digest = "sha256:" + std::string(64, 'b');
  request.prompt = "hello";
  request.custody = custody;
  if (cited) {
    kelvo_agent_core::protocol::LlmRunCitation citation;
    citation.collection_id = *kelvo_support::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    citation.source_id = *kelvo_support::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    citation.chunk_sha256 = std::string(64, 'a');
    citation.score_milli = 900;
    request.citations = std::vector{citation};
  }
  return request;
}

TEST(ConsumeChat, StartSendsTheDerivedLimits) {
  struct Case {
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> temperature_milli;
    std::uint64_t sent_tokens;
    std::uint64_t sent_temperature;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 512, 700},
      {10'000, 5'000, 4'096, 2'000},
      {4'096, 2'000, 4'096, 2'000},
      {0, 0, 0, 0},
      {7, 1, 7, 1},
  };
  ChatBed bed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_tokens);
    bed.hub_answers(202, kReceipt);
    auto request = chat(PromptCustodyChoice::HubReadable);
    request.max_tokens = c.max_tokens;
    request.temperature_milli = c.temperature_milli;
    const auto started = kelvo_test::run_awaitable(chat_start_core(bed.context, std::move(request)));
    ASSERT_TRUE(started) << started.error().code();
    EXPECT_EQ(started->custody, "hub-readable");
    const auto sent = bed.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("maxTokens").to_number<std::uint64_t>(), c.sent_tokens);
    EXPECT_EQ(sent[0].at("temperatureMilli").to_number<std::uint64_t>(), c.sent_temperature);
    EXPECT_EQ(sent[0].at("prompt"), "hello");
    EXPECT_TRUE(std::string_view(sent[0].at("idempotencyKey").as_string()).starts_with("agent-chat:"));
  }
}

// A run that the hub formed a new serving group for asks the daemon to claim at once, and wakes
// it; a run that joined an existing group, or was refused, leaves the claim pace alone.
TEST(ConsumeChat, AFormedRunRaisesTheClaimSoonFlagAndWakesTheDaemon) {
  struct Case {
    const char* name;
    int status;
    std::string outcome;
    bool claims;
  };
  const Case cases[] = {
      {"formed", 202, "formed", true},
      {"joined", 202, "joined", false},
      {"outcome is exact", 202, "Formed", false},
      {"refused", 409, "", false},
  };
  ChatBed bed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string receipt = kReceipt;
    receipt.replace(receipt.find(R"("outcome":"joined")"), 18, R"("outcome":")" + c.outcome + "\"");
    bed.hub_answers(c.status, c.status == 202 ? receipt : R"({"code":"pool_busy"})");
    bed.context.state->take_flag(control::RequestFlag::Claim);
    while (bed.context.state->wake().take_permit()) {
    }
    const auto started =
        kelvo_test::run_awaitable(chat_start_core(bed.context, chat(PromptCustodyChoice::HubReadable)));
    EXPECT_EQ(started.has_value(), c.status == 202);
    EXPECT_EQ(bed.context.state->take_flag(control::RequestFlag::Claim), c.claims);
    EXPECT_EQ(bed.context.state->wake().take_permit(), c.claims);
  }
}

TEST(ConsumeChat, InvalidRequestIsNamedAfterTheShapeTheHubMissed) {
  const std::string sealed_words =
      "the hub refused the request's shape \xE2\x80\x94 a hub before migration 054 does not know "
      "sealedPrompt, or this envelope version; update the hub first, or ask hub-readable by your "
      "own word (";
  const std::string cited_words =
      "the hub refused the request's shape \xE2\x80\x94 a hub before migration 053 does not know "
      "citations; update the hub first (";
  struct Case {
    const char* name;
    PromptCustodyChoice custody;
    bool cited;
    std::string hub_body;
    CoreRefusal expected;
  };
  // A rejection's cause is its status; the rewrite keeps it in brackets.
  const std::string invalid = R"({"code":"invalid_request","cause":"unknown key"})";
  const std::string status = "the hub answered 400";
  const Case cases[] = {
      {"sealed", PromptCustodyChoice::Sealed, false, invalid,
       CoreRefusal::with_cause("hub_refused_sealed", sealed_words + status + ")")},
      {"sealed with citations", PromptCustodyChoice::Sealed, true, invalid,
       CoreRefusal::with_cause("hub_refused_sealed", sealed_words + status + ")")},
      {"hub-readable with citations", PromptCustodyChoice::HubReadable, true, invalid,
       CoreRefusal::with_cause("hub_refused_citations", cited_words + status + ")")},
      {"hub-readable without citations", PromptCustodyChoice::HubReadable, false, invalid,
       CoreRefusal::with_cause("invalid_request", status)},
      {"another code passes", PromptCustodyChoice::Sealed, true,
       R"({"code":"model_unavailable","cause":"gone"})",
       CoreRefusal::with_cause("model_unavailable", status)},
  };
  ChatBed bed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed.hub_answers(400, c.hub_body);
    const auto refused = kelvo_test::run_awaitable(chat_start_core(bed.context, chat(c.custody, c.cited)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), c.expected.code());
    EXPECT_EQ(refused.error().cause(), c.expected.cause())
        << refused.error().code() << ": " << refused.error().cause().value_or("");
    const auto sent = bed.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].contains("sealedPrompt"), c.custody == PromptCustodyChoice::Sealed);
    EXPECT_EQ(sent[0].contains("citations"), c.cited);
  }
  // A refused sealed run leaves no key behind.
  EXPECT_FALSE(
      bed.context.state->has_sealed_run(*kelvo_support::Uuid::parse("0b6c7d5e-1f2a-4b3c-8d4e-5f6a7b8c9d0e")));
}

// Whether the run may exist decides whether a door lets its caller ask again: a start the hub
// answered with a refusal started none, one it answered in any other way may have; a poll is of a
// run that exists.
TEST(ConsumeChat, AStartTheHubMayHaveActedOnAndEveryFailedPollSayThatARunMayExist) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    RunStart start;
  };
  const Case cases[] = {
      {"refused", 409, R"({"code":"pool_busy"})", RunStart::None},
      {"over a limit", 429, R"({"code":"daily_tokens","retryAfterSeconds":5})", RunStart::None},
      {"a receipt that does not read", 202, "not json", RunStart::MayHaveStarted},
      {"a status it does not expect", 200, kReceipt, RunStart::MayHaveStarted},
      {"a hub failing as a server", 502, R"({"code":"upstream"})", RunStart::MayHaveStarted},
  };
  ChatBed bed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bed.hub_answers(c.status, c.body);
    const auto started = kelvo_test::run_awaitable(
        chat_start_core(bed.context, chat(PromptCustodyChoice::HubReadable)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().run_start(), c.start) << started.error().code();
  }
  const auto job = *kelvo_support::Uuid::parse("0b6c7d5e-1f2a-4b3c-8d4e-5f6a7b8c9d0e");
  bed.hub.script({.method = "GET",
                  .path = "/v1/agent/consume/llm-runs/" + job.to_string(),
                  .status = 200,
                  .body = "not json"});
  const auto polled = kelvo_test::run_awaitable(chat_poll_core(bed.context, job, 0));
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().code(), "consume_hub_unreachable");
  EXPECT_EQ(polled.error().run_start(), RunStart::MayHaveStarted);
}

}  // namespace
}  // namespace kelvo_agent::consume
