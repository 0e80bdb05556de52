// The error shapes and the finished answers of the compatible routes.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/app_gateway/compat_answers.hpp"
#include "agent/app_gateway/embedding_routes.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent_core/client/client_error.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
using consume::CoreRefusal;
using consume::RefusalLimit;

std::string shapes_text(const Answer& answer) {
  return kelvo_support::json::write_sorted(std::get<JsonAnswer>(answer).body);
}
std::uint16_t shapes_status(const Answer& answer) { return std::get<JsonAnswer>(answer).status; }

TEST(CompatShapes, OpenAiTypeIsApiErrorOnlyForTheExactUnreachableCode) {
  EXPECT_EQ(
      kelvo_support::json::write_sorted(openai_error_body("consume_hub_unreachable", "m")),
      R"({"error":{"code":"consume_hub_unreachable","message":"m","param":null,"type":"api_error"}})");
  EXPECT_EQ(openai_error_body("consume_hub_unreachable_x", "m", "p").at("error").at("type"),
            "invalid_request_error");
}

TEST(CompatShapes, AnthropicTypeFollowsTheStatus) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases{{400, "invalid_request_error"},
                                                                 {401, "authentication_error"},
                                                                 {402, "invalid_request_error"},
                                                                 {403, "permission_error"},
                                                                 {404, "not_found_error"},
                                                                 {413, "invalid_request_error"},
                                                                 {429, "rate_limit_error"},
                                                                 {430, "invalid_request_error"},
                                                                 {500, "api_error"},
                                                                 {503, "api_error"}};
  for (const auto& [status, type] : cases) EXPECT_EQ(anthropic_error_type(status), type) << status;
  EXPECT_EQ(
      kelvo_support::json::write_sorted(anthropic_error_body(503, "c", "m")),
      R"({"error":{"message":"m","type":"api_error"},)"
      R"("kelvo":{"code":"c","trustBasis":"owner-accepted-personal-preview"},"type":"error"})");
}

TEST(CompatShapes, RefusalsConvertWithEachShapesStatusAndMessage) {
  struct Case {
    CoreRefusal refused;
    std::uint16_t openai_status;
    std::uint16_t anthropic_status;
  };
  const std::vector<Case> cases{
      {CoreRefusal::named("collection_not_found"), 404, 409},
      {CoreRefusal::named("prompt_too_long_with_collections"), 413, 409},
      {CoreRefusal::named("collections_not_on_a_guest_ask"), 403, 409},
      {CoreRefusal::with_cause("consume_hub_unreachable", "down"), 502, 502},
      {CoreRefusal::named("app_scope_missing"), 403, 403},
      {CoreRefusal::named("consume_unavailable"), 503, 503},
      {CoreRefusal::named("model_not_registered"), 409, 409},
  };
  for (const auto& c : cases) {
    const auto openai = openai_refusal(c.refused);
    const auto anthropic = anthropic_refusal(c.refused);
    EXPECT_EQ(shapes_status(openai), c.openai_status) << c.refused.code();
    EXPECT_EQ(shapes_status(anthropic), c.anthropic_status) << c.refused.code();
    const auto& body = std::get<JsonAnswer>(anthropic).body;
    EXPECT_EQ(body.at("error").at("type").as_string(), anthropic_error_type(c.anthropic_status));
    // Without a cause both shapes say the code.
    const std::string openai_message = c.refused.cause().value_or(c.refused.code());
    EXPECT_EQ(std::get<JsonAnswer>(openai).body.at("error").at("message"), openai_message.c_str());
    EXPECT_EQ(body.at("error").at("message"), openai_message.c_str());
  }
  EXPECT_EQ(
      shapes_text(openai_refusal(CoreRefusal::with_cause("consume_hub_unreachable", "down"))),
      R"({"error":{"code":"consume_hub_unreachable","message":"down","param":null,"type":"api_error"}})");
}

TEST(CompatShapes, RateLimitedRefusalsCarryTheirDetailsWhereEachClientReadsThem) {
  using kelvo_agent_core::client::ClientError;
  using kelvo_agent_core::client::RateLimit;
  const auto bare = CoreRefusal::from(ClientError::rate_limited(RateLimit{.code = "over"}));
  const auto openai = openai_refusal(bare);
  EXPECT_EQ(shapes_status(openai), 429);
  const auto& error = std::get<JsonAnswer>(openai).body.at("error").as_object();
  EXPECT_EQ(error.at("type"), "rate_limit_error");
  EXPECT_TRUE(error.at("kelvo").as_object().empty());
  EXPECT_TRUE(error.at("param").is_null());
  const auto anthropic = anthropic_refusal(bare);
  EXPECT_EQ(shapes_status(anthropic), 429);
  EXPECT_EQ(std::get<JsonAnswer>(anthropic).body.at("kelvo").as_object().size(), 2U);

  const auto full =
      CoreRefusal::from(ClientError::rate_limited(RateLimit{.code = "over",
                                                            .cause = "slow down",
                                                            .retry_after_seconds = 7,
                                                            .resets_at = "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(
      shapes_text(openai_refusal(full)),
      R"({"error":{"code":"over","kelvo":{"resetsAt":"2026-01-01T00:00:00Z",)"
      R"("retryAfterSeconds":7},"message":"slow down","param":null,"type":"rate_limit_error"}})");
  EXPECT_EQ(shapes_text(anthropic_refusal(full)),
            R"({"error":{"message":"slow down","type":"rate_limit_error"},"kelvo":{"code":"over",)"
            R"("resetsAt":"2026-01-01T00:00:00Z","retryAfterSeconds":7,)"
            R"("trustBasis":"owner-accepted-personal-preview"},"type":"error"})");
  // The writer finds the header's seconds in either shape.
  for (const auto& answer : {openai_refusal(full), anthropic_refusal(full)}) {
    const auto bytes = json_response_bytes(429, std::get<JsonAnswer>(answer).body);
    EXPECT_NE(bytes.find("\r\nretry-after: 7\r\n"), std::string::npos) << bytes;
  }
}

// A hub that failed as a server is answered with its own 503 (else 502) and the Retry-After it
// gave, in every form a door writes; its 4xx keep the statuses they had. A hub not reached before
// anything was sent is a 502 to ask again after a second, never told not to retry.
TEST(CompatShapes, HubServerFailuresKeepTheHubsStatusAndRetryAfterInEveryForm) {
  using kelvo_agent_core::client::ClientError;
  struct Case {
    const char* name;
    ClientError error;
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after;
  };
  const std::vector<Case> cases{
      {"503 with Retry-After", ClientError::rejected(503, "hub_busy", 30), 503, 30},
      {"503 without", ClientError::rejected(503, "hub_busy"), 503, std::nullopt},
      {"503 under a code the journal table knows", ClientError::rejected(503, "app_operation_busy"),
       503, std::nullopt},
      {"other 5xx", ClientError::rejected(500, "unparseable_error", 4), 502, 4},
      {"4xx keeps its old status", ClientError::rejected(409, "run_conflict", 30), 409,
       std::nullopt},
      {"no connection before anything was sent", ClientError::unsent_transport("refused"), 502, 1},
  };
  for (const auto& c : cases) {
    const auto refused = CoreRefusal::from(c.error);
    const auto embed = consume::EmbedRefusal::from_core(refused);
    const std::vector<std::pair<std::string, Answer>> forms{
        {"openai", openai_refusal(refused)},
        {"anthropic", anthropic_refusal(refused)},
        {"gateway", answer_of(refusal_http(refusal_view(refused)))},
        {"framed openai", framed_app_error(refusal_http(refusal_view(refused)), Flavour::OpenAi)},
        {"framed anthropic",
         framed_app_error(refusal_http(refusal_view(refused)), Flavour::Anthropic)},
        {"embedding", embed_refusal_openai(embed)},
        {"ollama embedding", embed_refusal_ollama(embed)},
    };
    for (const auto& [form, answer] : forms) {
      const auto& json = std::get<JsonAnswer>(answer);
      const auto bytes = json_response_bytes(json.status, json.body, json.hints);
      const std::string head = bytes.substr(0, bytes.find("\r\n\r\n"));
      EXPECT_EQ(json.status, c.status) << c.name << " / " << form;
      EXPECT_EQ(head.find("x-should-retry"), std::string::npos) << c.name << " / " << form;
      const auto line = head.find("\r\nretry-after: ");
      if (c.retry_after) {
        EXPECT_NE(head.find("\r\nretry-after: " + std::to_string(*c.retry_after) + "\r\n"),
                  std::string::npos)
            << c.name << " / " << form << "\n"
            << head;
      } else {
        EXPECT_EQ(line, std::string::npos) << c.name << " / " << form << "\n" << head;
      }
    }
  }
}

TEST(CompatShapes, GatewayRefusalsReshapeKeepingTheirStatus) {
  const auto openai =
      framed_app_error(refusal(503, "app_state_unavailable", "busy"), Flavour::OpenAi);
  EXPECT_EQ(shapes_status(openai), 503);
  EXPECT_EQ(
      shapes_text(openai),
      R"({"error":{"code":"app_state_unavailable","message":"busy","param":null,"type":"invalid_request_error"}})");
  const auto odd = framed_app_error(Refusal{404, bj::object{{"code", 7}}}, Flavour::OpenAi);
  EXPECT_EQ(std::get<JsonAnswer>(odd).body.at("error").at("code"), "app_operation_unavailable");
  EXPECT_EQ(std::get<JsonAnswer>(odd).body.at("error").at("message"), "app_operation_unavailable");
  const auto anthropic =
      framed_app_error(refusal(404, "app_operation_unknown"), Flavour::Anthropic);
  EXPECT_EQ(shapes_status(anthropic), 404);
  EXPECT_EQ(std::get<JsonAnswer>(anthropic).body.at("error").at("type"), "not_found_error");
  EXPECT_EQ(std::get<JsonAnswer>(anthropic).body.at("error").at("message"),
            "app_operation_unknown");
}

TEST(CompatShapes, APendingOperationIsAnErrorNamingWhereItsOutcomeIsRead) {
  const auto operation = *kelvo_support::Uuid::parse("0a1b2c3d-0000-4000-8000-0000000000a1");
  auto pending =
      pending_of(bj::object{{"operation", bj::object{{"phase", "submitting"}}}}, operation);
  EXPECT_EQ(pending.resume, "/v1/app/operations/" + operation.to_string());
  EXPECT_TRUE(pending.job_id.is_null());
  for (const auto flavour : {Flavour::OpenAi, Flavour::Anthropic}) {
    const auto answer = pending_operation_answer(pending, flavour);
    const auto& json = std::get<JsonAnswer>(answer);
    EXPECT_EQ(json.status, 503);
    EXPECT_TRUE(json.hints.no_retry);
    EXPECT_EQ(json.hints.retry_after, kPendingRetryAfterSeconds);
    const auto& body = json.body.as_object();
    // Both libraries raise on a body with an "error" object whose message says where to look.
    const auto& error = body.at("error").as_object();
    EXPECT_EQ(error.at("type"), "api_error");
    const std::string message(error.at("message").as_string());
    EXPECT_NE(message.find(pending.resume), std::string::npos) << message;
    EXPECT_NE(message.find(operation.to_string()), std::string::npos) << message;
    const auto& kelvo = body.at("kelvo").as_object();
    EXPECT_EQ(kelvo.at("operationId"), operation.to_string().c_str());
    EXPECT_EQ(kelvo.at("resume"), pending.resume.c_str());
    EXPECT_EQ(kelvo.at("submissionPending"), true);
    EXPECT_TRUE(kelvo.at("jobId").is_null());
    EXPECT_EQ(kelvo.at("operation").at("phase"), "submitting");
    const auto& code = flavour == Flavour::OpenAi ? error.at("code") : kelvo.at("code");
    EXPECT_EQ(code, kPendingCode.data());
    const auto bytes = json_response_bytes(json.status, json.body, json.hints);
    EXPECT_NE(bytes.find("\r\nretry-after: 10\r\nx-should-retry: false\r\n"), std::string::npos)
        << bytes;
  }
}

// Once the hub has accepted the run the answer says so rather than that the hub has not
// confirmed it; a drain that ended the wait answers "daemon_draining" with the same look-up, and
// says that a run not confirmed may have started.
TEST(CompatShapes, APendingOperationSaysWhetherTheHubAcceptedItsRunAndWhetherTheDaemonDrains) {
  const auto operation = *kelvo_support::Uuid::parse("0a1b2c3d-0000-4000-8000-0000000000a1");
  const std::string job = "0a1b2c3d-0000-4000-8000-0000000000b2";
  struct Case {
    const char* name;
    bool accepted;
    std::optional<kelvo_agent::DrainCause> drained;
    std::string code;
    std::string opening;
  };
  const std::vector<Case> cases = {
      {"accepted", true, std::nullopt, std::string(kPendingCode),
       "the hub accepted run " + job + " and it has no answer yet; operation "},
      {"not confirmed, draining", false, kelvo_agent::DrainCause::Stopping, "daemon_draining",
       "the daemon is stopping; operation "},
      {"accepted, restarting", true, kelvo_agent::DrainCause::Restarting, "daemon_draining",
       "the daemon is restarting; operation "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object view{{"operation", bj::object{{"phase", "active"}}}};
    if (c.accepted) view["jobId"] = job;
    auto pending = pending_of(view, operation);
    pending.drained = c.drained;
    for (const auto flavour : {Flavour::OpenAi, Flavour::Anthropic}) {
      const auto answer = pending_operation_answer(pending, flavour);
      const auto& json = std::get<JsonAnswer>(answer);
      EXPECT_EQ(json.status, 503);
      EXPECT_TRUE(json.hints.no_retry);
      const auto& body = json.body.as_object();
      const std::string message(body.at("error").at("message").as_string());
      EXPECT_TRUE(message.starts_with(c.opening + operation.to_string())) << message;
      EXPECT_TRUE(message.ends_with("read its outcome with GET " + pending.resume)) << message;
      // A post the drain cut short may have landed.
      EXPECT_EQ(message.find(" may have started its run and goes on") != std::string::npos,
                c.drained && !c.accepted)
          << message;
      const auto& kelvo = body.at("kelvo").as_object();
      EXPECT_EQ(kelvo.at("submissionPending"), !c.accepted);
      EXPECT_EQ(kelvo.contains("cause"), c.drained.has_value());
      const auto& code =
          flavour == Flavour::OpenAi ? body.at("error").at("code") : kelvo.at("code");
      EXPECT_EQ(code, c.code.c_str());
    }
  }
}

TEST(CompatShapes, GatewayRefusalsGainTheErrorEachClientReads) {
  struct Case {
    Answer answer;
    std::string openai;
    std::string ollama;
  };
  const std::string refused_keys = R"("schemaVersion":"kelvo.app-gateway/1","status":"refused")";
  const std::vector<Case> cases{
      {answer_of(refusal(401, "app_consent_pending", "ask the owner")),
       R"({"cause":"ask the owner","code":"app_consent_pending","error":{"code":"app_consent_pending",)"
       R"("message":"ask the owner","type":"authentication_error"},)" +
           refused_keys + "}",
       R"({"cause":"ask the owner","code":"app_consent_pending","error":"app_consent_pending: ask the owner",)" +
           refused_keys + "}"},
      {answer_of(refusal(404, "engine_door_route_unknown")),
       R"({"code":"engine_door_route_unknown","error":{"code":"engine_door_route_unknown",)"
       R"("message":"engine_door_route_unknown","type":"not_found_error"},)" +
           refused_keys + "}",
       R"({"code":"engine_door_route_unknown","error":"engine_door_route_unknown",)" +
           refused_keys + "}"},
      // Bodies that already speak a client's shape, or are no refusal, pass as they are.
      {JsonAnswer{400, bj::object{{"error", "model is required"}}},
       R"({"error":"model is required"})", R"({"error":"model is required"})"},
      {JsonAnswer{200, bj::object{{"code", "x"}, {"status", "ok"}}},
       R"({"code":"x","status":"ok"})", R"({"code":"x","status":"ok"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shapes_text(with_openai_error(c.answer)), c.openai);
    EXPECT_EQ(shapes_text(with_ollama_error(c.answer)), c.ollama);
    EXPECT_EQ(shapes_status(with_openai_error(c.answer)), shapes_status(c.answer));
  }
}

FinishedChat shapes_chat() {
  return FinishedChat{.job_id = *kelvo_support::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f"),
                      .model = "sha256:m",
                      .text = "hello",
                      .truncated = false,
                      .tokens_generated = std::nullopt,
                      .routing = std::nullopt,
                      .prompt_custody = std::nullopt};
}

TEST(CompatShapes, FinishedAnswersInBothShapes) {
  auto chat = shapes_chat();
  EXPECT_EQ(
      kelvo_support::json::write_sorted(openai_completion_json(chat)),
      R"({"choices":[{"finish_reason":"stop","index":0,"logprobs":null,)"
      R"("message":{"content":"hello","role":"assistant"}}],"created":null,)"
      R"("id":"chatcmpl-0a1b2c3d-0000-4000-8000-00000000000f",)"
      R"("kelvo":{"jobId":"0a1b2c3d-0000-4000-8000-00000000000f","outputCorrectnessReExecuted":false,)"
      R"("trustBasis":"owner-accepted-personal-preview","verification":"structural-only"},)"
      R"("model":"sha256:m","object":"chat.completion","system_fingerprint":null,)"
      R"("usage":{"completion_tokens":null,"prompt_tokens":null,"total_tokens":null}})");
  EXPECT_EQ(
      kelvo_support::json::write_sorted(anthropic_message_json(chat)),
      R"({"content":[{"text":"hello","type":"text"}],)"
      R"("id":"msg_0a1b2c3d-0000-4000-8000-00000000000f",)"
      R"("kelvo":{"jobId":"0a1b2c3d-0000-4000-8000-00000000000f","outputCorrectnessReExecuted":false,)"
      R"("trustBasis":"owner-accepted-personal-preview","verification":"structural-only"},)"
      R"("model":"sha256:m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)"
      R"("type":"message","usage":{"input_tokens":null,"output_tokens":null}})");

  chat.truncated = true;
  chat.tokens_generated = 9;
  chat.prompt_custody = "sealed";
  chat.routing = consume::named_model_routing("m", std::nullopt);
  const auto openai = openai_completion_json(chat);
  EXPECT_EQ(openai.at("choices").at(0).at("finish_reason"), "length");
  EXPECT_EQ(openai.at("usage").at("completion_tokens"), 9);
  EXPECT_EQ(openai.at("kelvo").at("promptCustody"), "sealed");
  EXPECT_EQ(openai.at("kelvo").at("routing").at("basis"), "the-caller-named-it");
  const auto anthropic = anthropic_message_json(chat);
  EXPECT_EQ(anthropic.at("stop_reason"), "max_tokens");
  EXPECT_EQ(anthropic.at("usage").at("output_tokens"), 9);
}

TEST(CompatShapes, NotesAndOperationIdGoOnlyWhereTheyBelong) {
  const auto operation = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  auto with_id = chat_operation_json(openai_completion_json(shapes_chat()), operation);
  EXPECT_EQ(with_id.at("kelvo").at("operationId"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(chat_operation_json(bj::object{}, operation).at("kelvo").at("operationId"),
            "11111111-2222-4333-8444-555555555555");
  EXPECT_FALSE(chat_operation_json(bj::object{}, std::nullopt).contains("kelvo"));

  RequestNotes notes;
  notes.ignored = {"seed", "zeta"};
  notes.clamped.push_back(bj::object{{"parameter", "max_tokens"}});
  const auto noted = with_request_notes(JsonAnswer{200, with_id}, notes);
  const auto& kelvo = std::get<JsonAnswer>(noted).body.at("kelvo").as_object();
  EXPECT_EQ(kelvo_support::json::write_sorted(kelvo.at("ignoredParameters")), R"(["seed","zeta"])");
  EXPECT_EQ(kelvo.at("clampedParameters").as_array().size(), 1U);

  const std::vector<Answer> unchanged{
      JsonAnswer{504, bj::object{{"kelvo", bj::object{}}}},
      JsonAnswer{202, bj::object{{"kelvo", bj::object{}}}},
      JsonAnswer{200, bj::object{{"kelvo", 1}}},
      RawAnswer{200, "x", "", ""},
  };
  for (const auto& answer : unchanged) {
    const auto after = with_request_notes(answer, notes);
    if (const auto* json = std::get_if<JsonAnswer>(&after)) {
      EXPECT_EQ(json->body, std::get<JsonAnswer>(answer).body);
    }
  }
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
