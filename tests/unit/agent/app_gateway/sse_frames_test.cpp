#include "agent/app_gateway/sse_frames.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;

const auto kSseJob = *kelvo_support::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f");

SseFrameContext sse_stream(Flavour flavour) { return SseFrameContext{flavour, kSseJob, "sha256:m"}; }

TEST(SseFrames, OpenAiFramesAreDataLinesWithSortedKeys) {
  const auto openai = sse_stream(Flavour::OpenAi);
  EXPECT_EQ(sse_head(),
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-store\r\n"
            "x-should-retry: false\r\nconnection: close\r\n\r\n");
  const auto kelvo = stream_kelvo(kSseJob, std::nullopt, std::nullopt, RequestNotes{});
  const auto opening = opening_writes(openai, kelvo);
  ASSERT_EQ(opening.size(), 1U);
  EXPECT_EQ(opening[0],
            R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0}],)"
            R"("created":null,"id":"chatcmpl-0a1b2c3d-0000-4000-8000-00000000000f",)"
            R"("kelvo":{"jobId":"0a1b2c3d-0000-4000-8000-00000000000f","partialTextUnverified":true,)"
            R"("trustBasis":"owner-accepted-personal-preview"},"model":"sha256:m",)"
            R"("object":"chat.completion.chunk"})"
            "\n\n");
  EXPECT_EQ(text_frame(openai, "hi\n"),
            R"(data: {"choices":[{"delta":{"content":"hi\n"},"finish_reason":null,"index":0}],)"
            R"("created":null,"id":"chatcmpl-0a1b2c3d-0000-4000-8000-00000000000f","model":"sha256:m",)"
            R"("object":"chat.completion.chunk"})"
            "\n\n");
  EXPECT_EQ(final_frames(openai, true, std::nullopt),
            R"(data: {"choices":[{"delta":{},"finish_reason":"length","index":0}],"created":null,)"
            R"("id":"chatcmpl-0a1b2c3d-0000-4000-8000-00000000000f","model":"sha256:m",)"
            R"("object":"chat.completion.chunk","usage":{"completion_tokens":null,"prompt_tokens":null,)"
            R"("total_tokens":null}})"
            "\n\ndata: [DONE]\n\n");
  EXPECT_NE(final_frames(openai, false, 4).find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_NE(final_frames(openai, false, 4).find(R"("completion_tokens":4)"), std::string::npos);
  const auto warming = warming_frame(openai, bj::object{{"stage", "queued"}});
  EXPECT_NE(warming.find(R"("delta":{})"), std::string::npos);
  EXPECT_NE(warming.find(R"("kelvo":{"warming":{"stage":"queued"}})"), std::string::npos);
  EXPECT_EQ(keepalive_frame(Flavour::OpenAi).size(), 13U);
}

TEST(SseFrames, AnthropicFramesAreNamedEvents) {
  const auto anthropic = sse_stream(Flavour::Anthropic);
  RequestNotes notes;
  notes.ignored = {"top_k"};
  const auto operation = *kelvo_support::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const auto kelvo = stream_kelvo(kSseJob, operation, std::nullopt, notes);
  EXPECT_EQ(kelvo.at("operationId"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(kelvo.at("ignoredParameters").at(0), "top_k");
  const auto opening = opening_writes(anthropic, bj::object{});
  ASSERT_EQ(opening.size(), 2U);
  EXPECT_EQ(opening[0],
            "event: message_start\n"
            R"(data: {"kelvo":{},"message":{"content":[],"id":"msg_0a1b2c3d-0000-4000-8000-00000000000f",)"
            R"("model":"sha256:m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
            R"("type":"message","usage":{"input_tokens":null,"output_tokens":0}},"type":"message_start"})"
            "\n\n");
  EXPECT_EQ(opening[1],
            "event: content_block_start\n"
            R"(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
            "\n\n");
  EXPECT_EQ(text_frame(anthropic, "x"),
            "event: content_block_delta\n"
            R"(data: {"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n");
  EXPECT_EQ(final_frames(anthropic, true, std::nullopt),
            "event: content_block_stop\n"
            R"(data: {"index":0,"type":"content_block_stop"})"
            "\n\nevent: message_delta\n"
            R"(data: {"delta":{"stop_reason":"max_tokens"},"type":"message_delta","usage":{"output_tokens":null}})"
            "\n\nevent: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n");
  EXPECT_EQ(warming_frame(anthropic, bj::object{{"stage", "forming"}}),
            "event: kelvo_warming\n"
            R"(data: {"type":"kelvo_warming","warming":{"stage":"forming"}})"
            "\n\n");
  EXPECT_EQ(keepalive_frame(Flavour::Anthropic), "event: ping\ndata: {\"type\": \"ping\"}\n\n");
  EXPECT_EQ(keepalive_frame(Flavour::Anthropic).size(), 36U);
}

TEST(SseFrames, ErrorFramesNameTheirEnding) {
  EXPECT_EQ(refusal_error_frame("sealed_run_unknown", std::nullopt),
            "event: error\n"
            R"(data: {"error":{"code":"sealed_run_unknown","message":null,"type":"api_error"}})"
            "\n\n");
  EXPECT_NE(run_ended_frame("cancelled").find(
                R"("code":"llm_run_cancelled","message":"the run ended cancelled before any output was accepted")"),
            std::string::npos);
  EXPECT_NE(timeout_frame().find(R"("message":"no accepted output within 600s; the run continues")"),
            std::string::npos);
  EXPECT_NE(attempt_restarted_frame().find(
                "streamed text cannot be retracted \xe2\x80\x94 retry, or poll the run"),
            std::string::npos);
  EXPECT_EQ(draining_frame(sse_stream(Flavour::OpenAi), "stopping"),
            "event: error\n"
            R"(data: {"error":{"code":"daemon_draining","message":"the daemon is stopping; the run )"
            "continues \xe2\x80\x94 resume with GET /v1/chat/completions/0a1b2c3d-0000-4000-8000-00000000000f"
            R"(","type":"api_error"},"kelvo":{"cause":"stopping","jobId":"0a1b2c3d-0000-4000-8000-00000000000f",)"
            R"("resume":"/v1/chat/completions/0a1b2c3d-0000-4000-8000-00000000000f"}})"
            "\n\n");
  EXPECT_NE(draining_frame(sse_stream(Flavour::Anthropic), "restarting")
                .find(R"("resume":"/v1/messages/0a1b2c3d-0000-4000-8000-00000000000f")"),
            std::string::npos);
}

TEST(SseFrames, WarmingFollowsTheServingGroup) {
  protocol::ConsumeLlmRunStatusResponse status;
  protocol::ConsumeLlmStreamResponse slice;
  EXPECT_EQ(warming_of(status, slice),
            (bj::object{{"basis", "job-state+serving-group-state"}, {"memberCount", 0},
                        {"membersAcknowledged", 0}, {"stage", "queued"}}));
  status.group = protocol::ConsumeLlmGroupStatus{
      .group_id = kSseJob, .state = "forming", .member_assignment_states = {"offered", "accepted", "running"}};
  auto warming = warming_of(status, slice);
  EXPECT_EQ(warming.at("stage"), "forming");
  EXPECT_EQ(warming.at("memberCount"), 3);
  EXPECT_EQ(warming.at("membersAcknowledged"), 2);
  status.group->state = "active";
  EXPECT_EQ(warming_of(status, slice).at("stage"), "serving");
  slice.total_length = 5;
  EXPECT_EQ(warming_of(status, slice).at("stage"), "generating");
}

}  // namespace
}  // namespace kelvo_agent::app_gateway
