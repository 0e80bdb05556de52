// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/consume/consume_run_verbs.hpp"

#include <boost/json.hpp>

#include "agent/consume/consume_chat.hpp"
#include "agent/consume/consume_embed.hpp"
#include "agent/consume/consume_inputs.hpp"
#include "agent/consume/consume_resolve.hpp"
#include "agent/consume/consume_retrieval.hpp"
#include "agent/consume/consume_routing.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/chat_prompt/chat_prompt.hpp"
#include "agent_core/llm_routing/llm_routing.hpp"
#include "support/blocking_pool.hpp"
#include "support/text.hpp"

namespace kelvo_agent::consume {
namespace {

namespace bj = boost::json;
using control::error_response;
using control::error_response_with_cause;
namespace chat_prompt = kelvo_agent_core::chat_prompt;

constexpr std::size_t kPromptMaxBytes = 65'536;
using control::ok_response;
using Answer = boost::asio::awaitable<bj::object>;

template <class T>
bj::value or_null(const std::optional<T>& value) {
  return value ? bj::value(*value) : bj::value();
}

bj::value uuid_or_null(const std::optional<kelvo_support::Uuid>& id) {
  return id ? bj::value(id->to_string()) : bj::value();
}

// A guest daemon's runs go hub-readable whatever was asked.
std::expected<PromptCustodyChoice, CoreRefusal> custody_of(const ConsumeContext& context,
                                                           const ConsumeBody& body) {
  auto custody = PromptCustodyChoice::from_word(body.prompt_custody);
  if (!custody) return custody;
  if (context.state && context.state->membership() == kelvo_agent::Citizenship::Guest) {
    return PromptCustodyChoice::HubReadable;
  }
  return custody;
}

std::expected<std::vector<std::string>, bj::object> embed_inputs(const ConsumeBody& body) {
  if (body.inputs.has_value() == body.inputs_path.has_value()) {
    return std::unexpected(error_response("consume_embed_requires_exactly_one_inputs_source"));
  }
  if (body.inputs) return *body.inputs;
  auto path = absolute_path(*body.inputs_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_bounded(*path, kInputsFileBound, "inputs");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!kelvo_support::text::valid_utf8(text)) {
    return std::unexpected(error_response("consume_inputs_not_utf8"));
  }
  return input_lines(text);
}

std::expected<std::string, bj::object> chat_prompt_text(const ConsumeBody& body) {
  if (body.prompt.has_value() == body.prompt_path.has_value()) {
    return std::unexpected(error_response("consume_chat_requires_exactly_one_prompt_source"));
  }
  std::string prompt;
  if (body.prompt) {
    prompt = *body.prompt;
  } else {
    auto path = absolute_path(*body.prompt_path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto bytes = read_bounded(*path, kPromptFileBound, "prompt");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    prompt.assign(bytes->begin(), bytes->end());
    if (!kelvo_support::text::valid_utf8(prompt)) {
      return std::unexpected(error_response("consume_prompt_not_utf8"));
    }
  }
  if (prompt.empty() || prompt.size() > kPromptMaxBytes) {
    return std::unexpected(error_response("consume_prompt_size_invalid"));
  }
  return prompt;
}

}  // namespace

bj::value llm_group_json(
    const std::optional<kelvo_agent_core::protocol::ConsumeLlmGroupStatus>& group) {
  if (!group) return nullptr;
  bj::array states;
  for (const auto& state : group->member_assignment_states) states.emplace_back(state);
  return bj::object{{"groupId", group->group_id.to_string()},
                    {"memberAssignmentStates", std::move(states)},
                    {"state", group->state}};
}

std::vector<std::string> input_lines(std::string_view text) {
  std::vector<std::string> inputs;
  for (const std::string_view line : kelvo_support::text::lines(text)) {
    const std::string_view trimmed = kelvo_support::text::trim(line);
    if (trimmed.empty()) continue;
    const auto end = static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size();
    inputs.emplace_back(line.substr(0, end));
  }
  return inputs;
}

Answer embed_start_verb(ConsumeContext context, std::optional<ConsumeBody> body) {
  if (!body) co_return error_response("consume_requires_a_body");
  auto reading = kelvo_support::blocking_pool::run_or_here(context.blocking,
                                                           [&] { return embed_inputs(*body); });
  auto inputs = co_await std::move(reading);
  if (!inputs) co_return std::move(inputs.error());
  auto custody = custody_of(context, *body);
  if (!custody) co_return std::move(custody.error()).into_socket_response();
  const std::size_t input_count = inputs->size();
  auto started =
      co_await embed_start_core(context, body->model_digest, std::move(*inputs), *custody);
  if (!started) co_return std::move(started.error()).into_socket_response();
  const auto& receipt = started->receipt;
  co_return ok_response(bj::object{{"jobId", receipt.job_id.to_string()},
                                   {"groupId", uuid_or_null(receipt.group_id)},
                                   {"modelDigest", receipt.model_digest},
                                   {"dimensions", receipt.dimensions},
                                   {"outcome", receipt.outcome},
                                   {"trustBasis", receipt.trust_basis},
                                   {"promptCustody", or_null(receipt.prompt_custody)},
                                   {"inputCount", input_count},
                                   {"requested", body->model_digest.value_or("pool/auto")}});
}

Answer embed_poll_verb(ConsumeContext context, std::optional<ConsumeBody> body) {
  if (!body || !body->job_id) co_return error_response("consume_requires_job_id");
  auto result = co_await embed_poll_core(context, *body->job_id);
  if (!result) co_return std::move(result.error()).into_socket_response();
  co_return ok_response(bj::object{{"jobId", result->job_id.to_string()},
                                   {"jobState", result->job_state},
                                   {"done", result->done},
                                   {"modelDigest", result->model_digest},
                                   {"dimensions", result->dimensions},
                                   {"inputCount", or_null(result->input_count)},
                                   {"tokensEmbedded", or_null(result->tokens_embedded)},
                                   {"verification", result->verification},
                                   {"promptCustody", or_null(result->prompt_custody)},
                                   {"trustBasis", result->trust_basis},
                                   {"vectorsBase64", or_null(result->output_base64)}});
}

}  // namespace kelvo_agent::consume

namespace kelvo_agent::consume {

Answer chat_start_verb(ConsumeContext context, std::optional<ConsumeBody> body) {
  if (!body) co_return error_response("consume_requires_a_body");
  if (!body->model_digest) co_return error_response("consume_chat_requires_model_digest");
  if (body->task_type && !kelvo_agent_core::llm_routing::task_label(*body->task_type)) {
    co_return error_response_with_cause("task_type_unknown",
                                        "the taskType enum is closed: code, general");
  }
  auto custody = custody_of(context, *body);
  if (!custody) co_return std::move(custody.error()).into_socket_response();
  auto reading = kelvo_support::blocking_pool::run_or_here(context.blocking,
                                                           [&] { return chat_prompt_text(*body); });
  auto prompt = co_await std::move(reading);
  if (!prompt) co_return std::move(prompt.error());
  if (body->collections && body->collections->size() > kMaxAskCollections) {
    co_return error_response_with_cause("collections_too_many", "at most 4 collections on one ask");
  }
  std::vector<chat_prompt::ChatMessage> conversation{
      {chat_prompt::ChatRole::User, std::move(*prompt)}};

  std::string model = *body->model_digest;
  std::optional<RoutingEcho> echo;
  std::optional<std::string> prompt_format;
  const control::HubAccess hub = context.hub->current();
  if (model == kAutoAlias) {
    auto decision =
        co_await resolve_auto_core(hub, conversation, body->task_type, std::nullopt, std::nullopt);
    if (!decision) co_return std::move(decision.error()).into_socket_response();
    echo = decision->routing();
    model = decision->model;
    prompt_format = decision->prompt_format;
  } else if (body->collections) {
    auto chosen = co_await resolve_model_core(hub, model);
    if (!chosen) co_return std::move(chosen.error()).into_socket_response();
    echo = named_model_routing(*body->model_digest, body->task_type);
    model = chosen->digest;
    prompt_format = chosen->prompt_format;
  }
  ChatRequest request;
  request.model_digest = model;
  std::optional<Retrieval> retrieval;
  if (body->collections) {
    const auto format = chat_prompt::from_label(prompt_format.value_or("plain"));
    if (chat_prompt::render_chat_prompt(format, conversation).size() > kPromptBoundWithPassages) {
      co_return retrieval_length_refusal().into_socket_response();
    }
    RetrievalAsk ask;
    ask.collections = *body->collections;
    ask.question = conversation.front().content;
    ask.custody = *custody;
    auto found = co_await retrieve_with_app_operation(context, std::move(ask));
    if (!found) co_return std::move(found.error()).into_socket_response();
    retrieval = std::move(*found);
    request.prompt =
        chat_prompt::render_chat_prompt(format, with_retrieval_turn(conversation, *retrieval));
    request.citations = retrieval->citations;
  } else {
    request.prompt = prompt_format ? chat_prompt::render_chat_prompt(
                                         chat_prompt::from_label(*prompt_format), conversation)
                                   : std::move(conversation.front().content);
  }
  if (request.prompt.size() > kPromptMaxBytes) {
    co_return error_response("consume_prompt_size_invalid");
  }
  request.max_tokens = body->max_tokens;
  request.temperature_milli = body->temperature_milli;
  // A named model's echo settles no task of its own; the caller's hint stands.
  if (!echo || echo->task_type_basis == "caller-named-model") {
    if (body->task_type) {
      request.task_type = body->task_type;
      request.task_type_basis = "agent-hint";
    }
  } else {
    request.task_type = echo->task_type;
    request.task_type_basis = echo->task_type_basis;
  }
  request.custody = *custody;
  auto started = co_await chat_start_core(context, std::move(request));
  if (!started) co_return std::move(started.error()).into_socket_response();
  const auto& receipt = started->receipt;
  bj::object fields{{"jobId", receipt.job_id.to_string()},
                    {"groupId", uuid_or_null(receipt.group_id)},
                    {"outcome", receipt.outcome},
                    {"trustBasis", receipt.trust_basis},
                    {"promptCustody", or_null(receipt.prompt_custody)},
                    {"modelDigest", model},
                    {"sealedTo", or_null(started->sealed_to)}};
  if (echo && retrieval) attach_citations(*echo, receipt, *retrieval);
  if (echo) fields["routing"] = routing_json(*echo);
  if (retrieval) {
    bj::array names;
    for (const auto& name : retrieval->collections) names.emplace_back(name);
    fields["retrieval"] = bj::object{{"collections", std::move(names)},
                                     {"shards", retrieval->shards_read},
                                     {"chunks", retrieval->vectors_compared},
                                     {"passages", retrieval->passages.size()},
                                     {"readMilliseconds", retrieval->read_millis},
                                     {"embedMilliseconds", retrieval->embed_millis},
                                     {"searchMilliseconds", retrieval->search_millis}};
  }
  co_return ok_response(fields);
}

Answer chat_poll_verb(ConsumeContext context, std::optional<ConsumeBody> body) {
  if (!body || !body->job_id) co_return error_response("consume_requires_job_id");
  auto polled = co_await chat_poll_core(context, *body->job_id, body->after.value_or(0));
  if (!polled) co_return std::move(polled.error()).into_socket_response();
  const auto& status = polled->status;
  const auto& slice = polled->slice;
  co_return ok_response(bj::object{
      {"jobId", status.job_id.to_string()},
      {"done", slice.done},
      {"phase", slice.phase},
      {"jobState", status.job_state},
      {"queued", status.queued},
      {"group", llm_group_json(status.group)},
      {"fenceEpoch", or_null(slice.fence_epoch)},
      {"tokensGenerated", or_null(slice.tokens_generated)},
      {"appended", slice.appended},
      {"totalLength", slice.total_length},
      {"verification", slice.verification},
      {"promptCustody",
       or_null(slice.prompt_custody ? slice.prompt_custody : status.prompt_custody)},
      {"promptTokens", or_null(slice.prompt_tokens ? slice.prompt_tokens : status.prompt_tokens)},
      {"trustBasis", slice.trust_basis}});
}

}  // namespace kelvo_agent::consume
