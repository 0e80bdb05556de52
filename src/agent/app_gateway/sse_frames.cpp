#include "agent/app_gateway/sse_frames.hpp"

#include <boost/json/array.hpp>
#include <utility>

#include "agent/base/drain_cause.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;

constexpr std::string_view kEmDash = "\xe2\x80\x94";

std::string data_frame(const bj::object& object) {
  return "data: " + kelvo_support::json::write_sorted(object) + "\n\n";
}

std::string event_frame(std::string_view name, const bj::object& object) {
  return "event: " + std::string(name) + "\ndata: " + kelvo_support::json::write_sorted(object) +
         "\n\n";
}

bj::object chunk(const SseFrameContext& stream, bj::object delta, bj::value finish_reason) {
  bj::object choice{
      {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}, {"index", 0}};
  return bj::object{{"choices", bj::array{std::move(choice)}},
                    {"created", nullptr},
                    {"id", stream.stream_id()},
                    {"model", stream.model},
                    {"object", "chat.completion.chunk"}};
}

bj::value optional_count(const std::optional<std::uint64_t>& count) {
  return count ? bj::value(*count) : bj::value(nullptr);
}

std::string error_event(std::string_view code, bj::value message,
                        std::optional<bj::object> kelvo = std::nullopt) {
  bj::object body{
      {"error",
       bj::object{{"code", code}, {"message", std::move(message)}, {"type", "api_error"}}}};
  if (kelvo) body["kelvo"] = std::move(*kelvo);
  return event_frame("error", body);
}

}  // namespace

std::string SseFrameContext::stream_id() const {
  return (flavour == Flavour::OpenAi ? "chatcmpl-" : "msg_") + job_id.to_string();
}

std::string sse_head() {
  // A library that retried a cut stream would start the run again.
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-store\r\n"
         "x-should-retry: false\r\nconnection: close\r\n\r\n";
}

bj::object stream_kelvo(const kelvo_support::Uuid& job_id,
                        const std::optional<kelvo_support::Uuid>& operation_id,
                        const std::optional<consume::RoutingEcho>& routing,
                        const RequestNotes& notes) {
  bj::object kelvo{
      {"jobId", job_id.to_string()}, {"partialTextUnverified", true}, {"trustBasis", kTrustBasis}};
  if (operation_id) kelvo["operationId"] = operation_id->to_string();
  if (routing) kelvo["routing"] = consume::routing_json(*routing);
  insert_request_notes(kelvo, notes);
  return kelvo;
}

std::vector<std::string> opening_writes(const SseFrameContext& stream, const bj::object& kelvo) {
  if (stream.flavour == Flavour::OpenAi) {
    auto opening = chunk(stream, bj::object{{"content", ""}, {"role", "assistant"}}, nullptr);
    opening["kelvo"] = kelvo;
    return {data_frame(opening)};
  }
  bj::object message{{"content", bj::array{}},
                     {"id", stream.stream_id()},
                     {"model", stream.model},
                     {"role", "assistant"},
                     {"stop_reason", nullptr},
                     {"stop_sequence", nullptr},
                     {"type", "message"},
                     {"usage", bj::object{{"input_tokens", nullptr}, {"output_tokens", 0}}}};
  const bj::object start{
      {"kelvo", kelvo}, {"message", std::move(message)}, {"type", "message_start"}};
  const bj::object block{{"content_block", bj::object{{"text", ""}, {"type", "text"}}},
                         {"index", 0},
                         {"type", "content_block_start"}};
  return {event_frame("message_start", start), event_frame("content_block_start", block)};
}

std::string text_frame(const SseFrameContext& stream, std::string_view text) {
  if (stream.flavour == Flavour::OpenAi) {
    return data_frame(chunk(stream, bj::object{{"content", text}}, nullptr));
  }
  return event_frame("content_block_delta",
                     bj::object{{"delta", bj::object{{"text", text}, {"type", "text_delta"}}},
                                {"index", 0},
                                {"type", "content_block_delta"}});
}

std::string warming_frame(const SseFrameContext& stream, const bj::object& warming) {
  if (stream.flavour == Flavour::OpenAi) {
    auto frame = chunk(stream, bj::object{}, nullptr);
    frame["kelvo"] = bj::object{{"warming", warming}};
    return data_frame(frame);
  }
  return event_frame("kelvo_warming", bj::object{{"type", "kelvo_warming"}, {"warming", warming}});
}

std::string final_frames(const SseFrameContext& stream, bool truncated,
                         std::optional<std::uint64_t> tokens_generated) {
  if (stream.flavour == Flavour::OpenAi) {
    auto last = chunk(stream, bj::object{}, truncated ? "length" : "stop");
    last["usage"] = bj::object{{"completion_tokens", optional_count(tokens_generated)},
                               {"prompt_tokens", nullptr},
                               {"total_tokens", nullptr}};
    return data_frame(last) + "data: [DONE]\n\n";
  }
  return event_frame("content_block_stop",
                     bj::object{{"index", 0}, {"type", "content_block_stop"}}) +
         event_frame(
             "message_delta",
             bj::object{
                 {"delta", bj::object{{"stop_reason", truncated ? "max_tokens" : "end_turn"}}},
                 {"type", "message_delta"},
                 {"usage", bj::object{{"output_tokens", optional_count(tokens_generated)}}}}) +
         event_frame("message_stop", bj::object{{"type", "message_stop"}});
}

std::string keepalive_frame(Flavour flavour) {
  if (flavour == Flavour::OpenAi) return ": keepalive\n\n";
  // A fixed literal, as the Anthropic clients expect it, space included.
  return "event: ping\ndata: {\"type\": \"ping\"}\n\n";
}

std::string refusal_error_frame(std::string_view code, const std::optional<std::string>& cause) {
  return error_event(code, cause ? bj::value(*cause) : bj::value(nullptr));
}

std::string attempt_restarted_frame() {
  return error_event("attempt_restarted",
                     bj::value("the attempt restarted; streamed text cannot be retracted " +
                               std::string(kEmDash) + " retry, or poll the run"));
}

std::string run_ended_frame(std::string_view job_state) {
  return error_event(
      "llm_run_" + std::string(job_state),
      bj::value("the run ended " + std::string(job_state) + " before any output was accepted"));
}

std::string timeout_frame() {
  return error_event("chat_completion_timeout",
                     bj::value("no accepted output within " +
                               std::to_string(kStreamDeadlineSeconds) + "s; the run continues"));
}

std::string resume_path(Flavour flavour, const kelvo_support::Uuid& job_id) {
  return (flavour == Flavour::OpenAi ? "/v1/chat/completions/" : "/v1/messages/") +
         job_id.to_string();
}

std::string draining_frame(const SseFrameContext& stream, std::string_view cause_word,
                           bool resumable) {
  if (!resumable) {
    return error_event("daemon_draining", bj::value(kelvo_agent::unresumable_drain_message(cause_word)),
                       bj::object{{"cause", cause_word}, {"jobId", stream.job_id.to_string()}});
  }
  const auto resume = resume_path(stream.flavour, stream.job_id);
  return error_event(
      "daemon_draining",
      bj::value("the daemon is " + std::string(cause_word) + "; the run continues " +
                std::string(kEmDash) + " resume with GET " + resume),
      bj::object{{"cause", cause_word}, {"jobId", stream.job_id.to_string()}, {"resume", resume}});
}

bj::object warming_of(const protocol::ConsumeLlmRunStatusResponse& status,
                      const protocol::ConsumeLlmStreamResponse& slice) {
  std::string_view stage = "queued";
  std::uint64_t members = 0;
  std::uint64_t acknowledged = 0;
  if (status.group) {
    stage = status.group->state == "forming" ? "forming" : "serving";
    members = status.group->member_assignment_states.size();
    for (const auto& state : status.group->member_assignment_states) {
      if (state != "offered") ++acknowledged;
    }
  }
  if (slice.total_length != 0) stage = "generating";
  return bj::object{{"basis", "job-state+serving-group-state"},
                    {"memberCount", members},
                    {"membersAcknowledged", acknowledged},
                    {"stage", stage}};
}

}  // namespace kelvo_agent::app_gateway
