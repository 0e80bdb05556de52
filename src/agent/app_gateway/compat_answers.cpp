#include "agent/app_gateway/compat_answers.hpp"

#include <utility>

#include "agent/doors/compat_errors.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;

bj::value optional_count(const std::optional<std::uint64_t>& count) {
  return count ? bj::value(*count) : bj::value(nullptr);
}

// The "kelvo" object both finished shapes share.
bj::object finished_kelvo(const FinishedChat& chat) {
  bj::object kelvo{{"jobId", chat.job_id.to_string()},
                   {"outputCorrectnessReExecuted", false},
                   {"trustBasis", kTrustBasis},
                   {"verification", "structural-only"}};
  if (chat.routing) kelvo["routing"] = consume::routing_json(*chat.routing);
  if (chat.prompt_custody) kelvo["promptCustody"] = *chat.prompt_custody;
  return kelvo;
}

}  // namespace

bj::object openai_completion_json(const FinishedChat& chat) {
  bj::object choice{{"finish_reason", chat.truncated ? "length" : "stop"},
                    {"index", 0},
                    {"logprobs", nullptr},
                    {"message", bj::object{{"content", chat.text}, {"role", "assistant"}}}};
  return bj::object{{"choices", bj::array{std::move(choice)}},
                    {"created", nullptr},
                    {"id", "chatcmpl-" + chat.job_id.to_string()},
                    {"kelvo", finished_kelvo(chat)},
                    {"model", chat.model},
                    {"object", "chat.completion"},
                    {"system_fingerprint", nullptr},
                    {"usage", bj::object{{"completion_tokens", optional_count(chat.tokens_generated)},
                                         {"prompt_tokens", nullptr},
                                         {"total_tokens", nullptr}}}};
}

bj::object anthropic_message_json(const FinishedChat& chat) {
  return bj::object{
      {"content", bj::array{bj::object{{"text", chat.text}, {"type", "text"}}}},
      {"id", "msg_" + chat.job_id.to_string()},
      {"kelvo", finished_kelvo(chat)},
      {"model", chat.model},
      {"role", "assistant"},
      {"stop_reason", chat.truncated ? "max_tokens" : "end_turn"},
      {"stop_sequence", nullptr},
      {"type", "message"},
      {"usage", bj::object{{"input_tokens", nullptr},
                           {"output_tokens", optional_count(chat.tokens_generated)}}}};
}

bj::object chat_operation_json(bj::object answer, const std::optional<kelvo_support::Uuid>& operation) {
  if (!operation) return answer;
  auto& kelvo = answer["kelvo"];
  if (!kelvo.is_object()) kelvo = bj::object{};
  kelvo.as_object()["operationId"] = operation->to_string();
  return answer;
}

void insert_request_notes(bj::object& kelvo, const RequestNotes& notes) {
  if (!notes.ignored.empty()) {
    bj::array ignored;
    for (const auto& key : notes.ignored) ignored.emplace_back(key);
    kelvo["ignoredParameters"] = std::move(ignored);
  }
  if (!notes.clamped.empty()) kelvo["clampedParameters"] = notes.clamped;
}

Answer with_request_notes(Answer answer, const RequestNotes& notes) {
  if (notes.empty()) return answer;
  auto* json = std::get_if<JsonAnswer>(&answer);
  if (json == nullptr || json->status != 200 || !json->body.is_object()) return answer;
  auto* kelvo = json->body.as_object().if_contains("kelvo");
  if (kelvo == nullptr || !kelvo->is_object()) return answer;
  insert_request_notes(kelvo->as_object(), notes);
  return answer;
}

}  // namespace kelvo_agent::app_gateway
