#pragma once

// The bytes of a streamed chat answer: the response head, the opening frames of each flavour,
// text, warming, keep-alive, final and error frames. Pure writers: the stream decides when each
// is written. Frames use LF line ends, compact JSON and every object's keys in byte order.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app_gateway/compat_answers.hpp"
#include "agent/consume/consume_routing.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent_core/protocol/consume_llm_runs.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_gateway {

inline constexpr std::uint64_t kStreamDeadlineSeconds = 600;

// Fixed for the whole stream: its id, the model every frame names and the flavour.
struct SseFrameContext {
  Flavour flavour = Flavour::OpenAi;
  kelvo_support::Uuid job_id;
  std::string model;

  // "chatcmpl-" or "msg_" and the job id.
  std::string stream_id() const;
};

std::string sse_head();

// The "kelvo" object of the opening frame.
boost::json::object stream_kelvo(const kelvo_support::Uuid& job_id,
                                 const std::optional<kelvo_support::Uuid>& operation_id,
                                 const std::optional<consume::RoutingEcho>& routing,
                                 const RequestNotes& notes);

// One buffer per write: OpenAI opens with one chunk, Anthropic with two writes.
std::vector<std::string> opening_writes(const SseFrameContext& stream,
                                        const boost::json::object& kelvo);
std::string text_frame(const SseFrameContext& stream, std::string_view text);
std::string warming_frame(const SseFrameContext& stream, const boost::json::object& warming);
// The closing frames in one buffer; OpenAI's ends with "data: [DONE]".
std::string final_frames(const SseFrameContext& stream, bool truncated,
                         std::optional<std::uint64_t> tokens_generated);
std::string keepalive_frame(Flavour flavour);

// The "error" event, the same in both flavours.
std::string refusal_error_frame(std::string_view code, const std::optional<std::string>& cause);
std::string attempt_restarted_frame();
std::string run_ended_frame(std::string_view job_state);
std::string timeout_frame();
// `cause_word` is "stopping" or "restarting"; the resume path names the lookup of this flavour,
// where the door has one (`resumable`).
std::string draining_frame(const SseFrameContext& stream, std::string_view cause_word,
                           bool resumable = true);
std::string resume_path(Flavour flavour, const kelvo_support::Uuid& job_id);

// The warming object of one poll: stage, members and their acknowledgements.
boost::json::object warming_of(
    const kelvo_agent_core::protocol::ConsumeLlmRunStatusResponse& status,
    const kelvo_agent_core::protocol::ConsumeLlmStreamResponse& slice);

}  // namespace kelvo_agent::app_gateway
