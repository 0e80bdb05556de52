#include "agent/control_router/control_theater.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/control_directories.hpp"
#include "agent/theater/handoff_broker.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
namespace handoff = theater_handoff;
using kelvo_support::Uuid;

Uuid id(char digit) { return *Uuid::parse(std::string(8, digit) + "-1111-4111-8111-111111111111"); }

const Uuid kRequest = id('7');
const Uuid kApp = id('a');
const bj::object kCard{{"schemaVersion", "kelvo.theater-handoff-review/1"},
                       {"cardSha256", "sha256:" + std::string(64, 'c')}};

// Answers what the test sets and records what the verbs asked of it.
class ScriptedBroker final : public handoff::TheaterHandoffBroker {
 public:
  handoff::Answer<handoff::OperationStatus> status_answer;
  handoff::Answer<bj::object> review_answer = kCard;
  handoff::Answer<handoff::OperationStatus> approve_answer;
  handoff::Answer<void> revoke_answer;

  std::vector<std::string> calls;
  std::optional<handoff::ApproveRequest> approved;
  std::optional<Uuid> approved_app;

  handoff::Answer<handoff::OperationStatus> status(const std::optional<Uuid>& app) override {
    calls.push_back(app ? "status(app)" : "status");
    return status_answer;
  }
  handoff::Answer<bj::object> owner_review(const Uuid& request_id) override {
    calls.push_back("owner_review " + request_id.to_string());
    return review_answer;
  }
  handoff::Answer<handoff::OperationStatus> approve(const handoff::ApproveRequest& request,
                                                    const Uuid& app) override {
    calls.push_back("approve");
    approved = request;
    approved_app = app;
    return approve_answer;
  }
  handoff::Answer<void> revoke(const std::optional<Uuid>& app, const Uuid& request_id) override {
    calls.push_back((app ? "revoke(app) " : "revoke ") + request_id.to_string());
    return revoke_answer;
  }
  // The app's and the viewer's halves are not the owner verbs' business.
  handoff::Answer<bj::object> prepare(const Uuid&, const handoff::PrepareRequest&) override {
    return std::unexpected("unused");
  }
  handoff::Answer<handoff::UploadProgress> upload(const Uuid&, const Uuid&, std::uint64_t,
                                                  std::span<const std::uint8_t>) override {
    return std::unexpected("unused");
  }
  handoff::Answer<bj::object> finish(const Uuid&, const handoff::FinishRequest&) override {
    return std::unexpected("unused");
  }
  handoff::Answer<void> invalidate_queued_note(const Uuid&, const Uuid&) override {
    return std::unexpected("unused");
  }
  handoff::Answer<handoff::RedeemReceipt> redeem(std::string_view,
                                                 const handoff::RedeemRequest&) override {
    return std::unexpected("unused");
  }
  handoff::Answer<handoff::LeaseChunk> read(const handoff::ReadLeaseRequest&) override {
    return std::unexpected("unused");
  }
};

struct TheaterControlFixture {
  std::shared_ptr<ControlState> state;
  StopSignal stop;

  TheaterControlFixture() {
    ControlStateOptions options;
    options.node_id = id('5');
    options.identity_view =
        bj::object{{"poolId", "pool-a"}, {"controlPlaneUrl", "https://hub.example"}};
    state = ControlState::create(std::move(options));
  }

  std::string ask(std::string_view verb, std::string_view extra = "") {
    const std::string line = R"({"schemaVersion":"kelvo.agent-control/1","verb":")" +
                             std::string(verb) + "\"" + std::string(extra) + "}\n";
    return answer_text(answer("/nonexistent/policy.json", line, *state, stop));
  }
};

std::string refusal_text(std::string_view code) { return answer_text(error_response(code)); }
std::string ok(const bj::object& fields) { return answer_text(ok_response(fields)); }

kelvo_agent_core::protocol::AgentDirectoryEntry agent(const Uuid& node) {
  return {.node_id = node, .handles = {"h"}, .named_at = "2026-01-01T00:00:00Z"};
}

const bj::object kIdle{{"schemaVersion", "kelvo.theater-handoff-status/1"}, {"status", "idle"}};

TEST(TheaterVerbs, WithoutAGatewayStatusAndApproveRefuseAndRevokeFindsNothing) {
  TheaterControlFixture f;
  f.state->set_agent_directory({agent(id('3'))});
  const std::string approve_body = R"(,"theater":{"requestId":")" + kRequest.to_string() +
                                   R"(","appTokenId":")" + kApp.to_string() +
                                   R"(","cardSha256":"x"})";
  EXPECT_EQ(f.ask("theater-handoff-status"), refusal_text("theater_gateway_disabled"));
  EXPECT_EQ(f.ask("theater-handoff-approve", approve_body),
            refusal_text("theater_gateway_disabled"));
  EXPECT_EQ(f.ask("theater-handoff-revoke",
                  R"(,"theater":{"requestId":")" + kRequest.to_string() + "\"}"),
            ok({{"alreadyAbsent", true}}));

  // Missing body fields are refused before the broker slot is read.
  const std::string no_card = R"(,"theater":{"requestId":")" + kRequest.to_string() +
                              R"(","appTokenId":")" + kApp.to_string() + "\"}";
  for (const auto& [verb, extra] : std::vector<std::pair<std::string, std::string>>{
           {"theater-handoff-approve", ""},
           {"theater-handoff-approve", no_card},
           {"theater-handoff-revoke", ""},
           {"theater-handoff-revoke", R"(,"theater":{"appTokenId":")" + kApp.to_string() + "\"}"},
       }) {
    EXPECT_EQ(f.ask(verb, extra), refusal_text("theater_handoff_body_invalid")) << verb << extra;
  }
}

TEST(TheaterVerbs, StatusShowsTheCardOnlyWhileAHandoffAwaitsReview) {
  TheaterControlFixture f;
  f.state->set_agent_directory({agent(id('3')), agent(id('1'))});
  auto broker = std::make_shared<ScriptedBroker>();
  f.state->set_theater_handoff(broker);
  const bj::array destinations{
      bj::object{{"deviceId", id('1').to_string()}, {"label", "Device " + id('1').to_string()}},
      bj::object{{"deviceId", id('3').to_string()}, {"label", "Device " + id('3').to_string()}}};
  const handoff::OperationStatus review{
      .status = "review-required", .request_id = kRequest, .total_bytes = 9};
  struct Case {
    handoff::Answer<handoff::OperationStatus> status;
    handoff::Answer<bj::object> card;
    bool card_asked;
    std::string expected;
  };
  const std::string review_text = "owner_review " + kRequest.to_string();
  const Case cases[] = {
      {handoff::OperationStatus{}, kCard, false,
       ok({{"destinations", destinations}, {"operation", kIdle}, {"review", nullptr}})},
      {review, kCard, true,
       ok({{"destinations", destinations},
           {"operation", handoff::write_status(review)},
           {"review", kCard}})},
      // The card went stale between the two calls: no card, and its code is not passed on.
      {review, std::unexpected("theater_handoff_expired"), true,
       ok({{"destinations", destinations},
           {"operation", handoff::write_status(review)},
           {"review", nullptr}})},
      {handoff::OperationStatus{
           .status = "uploading", .request_id = kRequest, .next_offset = 4, .total_bytes = 9},
       kCard, false,
       ok({{"destinations", destinations},
           {"operation", bj::object{{"schemaVersion", "kelvo.theater-handoff-status/1"},
                                    {"status", "uploading"},
                                    {"requestId", kRequest.to_string()},
                                    {"nextOffset", 4},
                                    {"totalBytes", 9}}},
           {"review", nullptr}})},
      {handoff::OperationStatus{.status = "review-required", .total_bytes = 9}, kCard, false,
       ok({{"destinations", destinations},
           {"operation", bj::object{{"schemaVersion", "kelvo.theater-handoff-status/1"},
                                    {"status", "review-required"},
                                    {"totalBytes", 9}}},
           {"review", nullptr}})},
      {std::unexpected("theater_handoff_unavailable"), kCard, false,
       refusal_text("theater_handoff_unavailable")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    broker->calls.clear();
    broker->status_answer = cases[i].status;
    broker->review_answer = cases[i].card;
    EXPECT_EQ(f.ask("theater-handoff-status"), cases[i].expected) << i;
    std::vector<std::string> calls{"status"};
    if (cases[i].card_asked) calls.push_back(review_text);
    EXPECT_EQ(broker->calls, calls) << i;
  }
}

TEST(TheaterVerbs, ApproveAndRevokeHandTheOwnersWordToTheBroker) {
  TheaterControlFixture f;
  auto broker = std::make_shared<ScriptedBroker>();
  f.state->set_theater_handoff(broker);
  const std::string ids =
      R"("requestId":")" + kRequest.to_string() + R"(","appTokenId":")" + kApp.to_string() + "\"";
  const handoff::OperationStatus uploading{
      .status = "uploading", .request_id = kRequest, .next_offset = 0, .total_bytes = 9};

  broker->approve_answer = uploading;
  // "acknowledged" left out reaches the broker as false; the digest goes over unchanged.
  EXPECT_EQ(f.ask("theater-handoff-approve", R"(,"theater":{)" + ids + R"(,"cardSha256":"SHA"})"),
            ok({{"operation", handoff::write_status(uploading)}}));
  ASSERT_TRUE(broker->approved);
  EXPECT_EQ(broker->approved->schema_version, "kelvo.theater-handoff-approve/1");
  EXPECT_EQ(broker->approved->card_sha256, "SHA");
  EXPECT_EQ(broker->approved->request_id, kRequest);
  EXPECT_FALSE(broker->approved->acknowledged);
  EXPECT_EQ(broker->approved_app, kApp);

  broker->approve_answer = std::unexpected("theater_handoff_acknowledgement_required");
  EXPECT_EQ(f.ask("theater-handoff-approve",
                  R"(,"theater":{)" + ids + R"(,"cardSha256":"s","acknowledged":true})"),
            refusal_text("theater_handoff_acknowledgement_required"));
  EXPECT_TRUE(broker->approved->acknowledged);

  const std::string revoke_body = R"(,"theater":{)" + ids + R"(,"cardSha256":"ignored"})";
  struct Case {
    handoff::Answer<void> broker_says;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ok({})},
      {std::unexpected("theater_handoff_stale"), ok({{"alreadyAbsent", true}})},
      {std::unexpected("theater_handoff_unavailable"), refusal_text("theater_handoff_unavailable")},
  };
  for (const auto& c : cases) {
    broker->calls.clear();
    broker->revoke_answer = c.broker_says;
    EXPECT_EQ(f.ask("theater-handoff-revoke", revoke_body), c.expected);
    // The owner revokes without an app token.
    EXPECT_EQ(broker->calls, std::vector<std::string>{"revoke " + kRequest.to_string()});
  }
}

TEST(TheaterVerbs, TheBrokerSlotIsClearedOnlyByItsOwnGateway) {
  TheaterControlFixture f;
  auto first = std::make_shared<ScriptedBroker>();
  auto second = std::make_shared<ScriptedBroker>();
  f.state->set_theater_handoff(first);
  f.state->set_theater_handoff(second);
  EXPECT_EQ(first.use_count(), 1) << "the replaced broker is dropped";
  f.state->clear_theater_handoff(first);
  ASSERT_TRUE(f.state->theater_handoff());
  EXPECT_EQ(f.state->theater_handoff()->get(), second.get());
  f.state->clear_theater_handoff(second);
  EXPECT_EQ(f.state->theater_handoff().error(), "theater_gateway_disabled");
  EXPECT_EQ(second.use_count(), 1);
}

TEST(TheaterVerbs, EveryLiveVerbIsRefusedWithABodyTheParserAccepts) {
  TheaterControlFixture f;
  auto broker = std::make_shared<ScriptedBroker>();
  f.state->set_theater_handoff(broker);
  const std::array<std::pair<std::string_view, std::string_view>, 8> cases = {{
      {"theater-live-status", ""},
      {"theater-live-approval-request",
       R"(,"theaterLive":{"sessionId":"s","cardJson":"{}","cardSha256":"c"})"},
      {"theater-live-approval-poll",
       R"(,"theaterLive":{"sessionId":"s","approvalId":"a","pollCapability":"p"})"},
      {"theater-live-approval-cancel",
       R"(,"theaterLive":{"sessionId":"s","approvalId":"a","pollCapability":"p"})"},
      {"theater-live-redeem",
       R"(,"theaterLive":{"sessionId":"s","cardSha256":"c","permit":"p","ttlMs":1})"},
      {"theater-live-renew",
       R"(,"theaterLive":{"sessionId":"s","epoch":"e","generation":1,"occupancyId":"o","ttlMs":1})"},
      {"theater-live-release",
       R"(,"theaterLive":{"sessionId":"s","epoch":"e","generation":1,"occupancyId":"o","teardownConfirmed":true})"},
      {"theater-live-reconcile",
       R"(,"theaterLive":{"sessionId":"s","occupancyId":"o","operatorAcknowledgement":"a"})"},
  }};
  for (const auto& [verb, body] : cases) {
    EXPECT_EQ(f.ask(verb, body), refusal_text("theater_live_unavailable")) << verb;
  }
  EXPECT_TRUE(broker->calls.empty());
}

}  // namespace
}  // namespace kelvo_agent::control
