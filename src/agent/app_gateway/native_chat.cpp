// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/native_chat.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>
#include <variant>

#include "agent/app_gateway/chat_stream.hpp"
#include "agent/app_gateway/gateway_auth.hpp"
#include "agent/app_gateway/gateway_execution.hpp"
#include "agent/app_gateway/gateway_files.hpp"
#include "agent/app_gateway/gateway_uploads.hpp"
#include "agent/app_operations/app_operation_access.hpp"
#include "agent/app_operations/app_operation_session.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_chat.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_run_verbs.hpp"
#include "agent/control/control.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace ops = app_operations;
namespace session_ns = app_operation_session;
using consume::CoreRefusal;

constexpr std::size_t kNativePromptBound = 65'536;
constexpr std::uint32_t kNativeMaxTokensCap = 4096;
constexpr std::uint32_t kNativeTemperatureCap = 2000;

bj::value number_or_null(const std::optional<std::uint64_t>& value) {
  return value ? bj::value(*value) : bj::value(nullptr);
}

// 202 while the operation has not reached the hub, 200 once it has or when no phase is told.
std::uint16_t native_phase_status(const bj::object& body) {
  const auto* operation = body.if_contains("operation");
  const auto* phase = operation != nullptr && operation->is_object()
                          ? operation->as_object().if_contains("phase")
                          : nullptr;
  if (phase == nullptr || !phase->is_string()) return 200;
  const std::string_view word = phase->as_string();
  return word == "prepared" || word == "preparing" || word == "submitting" ||
                 word == "cancel-pending"
             ? 202
             : 200;
}

asio::awaitable<Answer> executed_answer(const session_ns::AppOperationSession& session) {
  auto executed = co_await execute_app_operation(session);
  if (auto* refused = std::get_if<Refusal>(&executed)) co_return answer_of(std::move(*refused));
  auto& body = std::get<bj::object>(executed);
  const auto status = native_phase_status(body);
  co_return JsonAnswer{status, bj::value(std::move(body))};
}

}  // namespace

bj::object chat_poll_json(const kelvo_agent_core::protocol::ConsumeLlmRunStatusResponse& status,
                          const kelvo_agent_core::protocol::ConsumeLlmStreamResponse& slice) {
  return bj::object{{"appended", slice.appended},
                    {"done", slice.done},
                    {"fenceEpoch", number_or_null(slice.fence_epoch)},
                    {"group", consume::llm_group_json(status.group)},
                    {"jobId", slice.job_id.to_string()},
                    {"jobState", status.job_state},
                    {"phase", slice.phase},
                    {"queued", status.queued},
                    {"tokensGenerated", number_or_null(slice.tokens_generated)},
                    {"totalLength", slice.total_length},
                    {"trustBasis", slice.trust_basis},
                    {"verification", slice.verification}};
}

std::uint64_t after_offset(const std::optional<std::string>& query) {
  if (!query) return 0;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (pair.starts_with("after=")) {
      auto digits = pair.substr(6);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t value = 0;
      const auto* end = digits.data() + digits.size();
      const auto [at, error] = std::from_chars(digits.data(), end, value);
      // from_chars takes no sign, so "+-1" and a second "+" fail here too.
      if (!digits.empty() && error == std::errc{} && at == end) return value;
    }
    if (amp == std::string_view::npos) return 0;
    rest.remove_prefix(amp + 1);
  }
}

asio::awaitable<Answer> native_chat_start(const RequestHead& head, BodySource& source,
                                          const daemon::AppGatewayContext& context,
                                          const apps::AuthedApp& app) {
  auto read = co_await source.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  const auto& bytes = std::get<std::string>(read);
  auto parsed = parse_json_body(bytes);
  if (auto* refused = std::get_if<Refusal>(&parsed)) co_return answer_of(std::move(*refused));
  auto body = kelvo_support::json::read<ChatBody>(bytes);
  if (!body) co_return answer_of(refusal(400, "app_chat_body_invalid"));
  if (body->prompt.empty() || body->prompt.size() > kNativePromptBound) {
    co_return answer_of(refusal(400, "consume_prompt_size_invalid"));
  }
  if (!sha256_digest_shape(body->model_digest) || body->max_tokens == 0U) {
    co_return answer_of(refusal(400, "app_chat_body_invalid"));
  }
  auto custody = consume::PromptCustodyChoice::from_word(body->prompt_custody);
  if (!custody) {
    co_return answer_of(refusal_http(CoreRefusal::with_cause(
        "prompt_custody_unknown", "promptCustody is one of sealed, hub-readable")));
  }
  if (context.control->membership() == kelvo_agent::Citizenship::Guest) {
    custody = consume::PromptCustodyChoice::HubReadable;
  }
  const bool hub_readable = custody->value() == consume::PromptCustodyChoice::HubReadable;
  auto key = caller_key(head.idempotency_key, body->idempotency_key);
  if (auto* refused = std::get_if<Refusal>(&key)) co_return answer_of(std::move(*refused));
  if (!context.hub) co_return answer_of(refusal_http(CoreRefusal::named("consume_unavailable")));
  const std::uint32_t max_tokens = std::min(body->max_tokens.value_or(512), kNativeMaxTokensCap);
  const std::uint32_t temperature =
      std::min(body->temperature_milli.value_or(700), kNativeTemperatureCap);

  const consume::ConsumeContext consume_ctx = gateway_consume_unwatched(context);
  auto intent = std::make_shared<const bj::value>(
      bj::object{{"maxTokens", max_tokens},
                 {"model", body->model_digest},
                 {"prompt", body->prompt},
                 {"promptCustody", hub_readable ? "hub-readable" : "sealed"},
                 {"route", "app-chat/1"},
                 {"temperatureMilli", temperature}});
  auto reserving = session_ns::reserve({context.policy_path, consume_ctx, app.token_id,
                                        ops::OperationKind::LlmRun, std::move(intent),
                                        std::get<std::optional<std::string>>(key), std::nullopt,
                                        context.blocking});
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return answer_of(refusal_http(reserved.error()));
  if (auto* existing = std::get_if<session_ns::ExistingOperation>(&*reserved)) {
    co_return co_await executed_answer(existing->session);
  }
  auto& preparation = std::get<session_ns::AppPreparation>(*reserved);

  consume::ChatRequest request;
  request.model_digest = body->model_digest;
  request.prompt = body->prompt;
  request.max_tokens = max_tokens;
  request.temperature_milli = temperature;
  request.custody = *custody;
  auto preparing = consume::prepare_chat_core(consume_ctx, std::move(request));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return answer_of(refusal_http(prepared.error()));
  kelvo_agent_core::protocol::ConsumeAppAttribution attribution{app.token_id, std::nullopt};
  if (!app.app_name.empty()) attribution.declared_name = app.app_name;
  prepared->app_attribution = std::move(attribution);
  ops::PreparedChatText text(kelvo_support::json::write(*prepared));

  std::optional<std::expected<session_ns::AppOperationSession, CoreRefusal>> committed;
  auto committing = session_ns::on_blocking(consume_ctx, context.blocking, [&] {
    committed.emplace(std::move(preparation).commit(ops::PreparedOperation(std::move(text))));
  });
  co_await std::move(committing);
  if (!*committed) co_return answer_of(refusal_http(committed->error()));
  co_return co_await executed_answer(**committed);
}

asio::awaitable<Answer> native_chat_poll(const RequestHead& head,
                                         const daemon::AppGatewayContext& context,
                                         const apps::AuthedApp& app, std::string_view job_text) {
  const auto job_id = kelvo_support::Uuid::parse(job_text);
  if (!job_id) co_return answer_of(refusal(400, "app_job_id_invalid"));
  const auto after = after_offset(head.query);
  if (!context.hub) co_return answer_of(refusal_http(CoreRefusal::named("consume_unavailable")));
  const consume::ConsumeContext consume_ctx = gateway_consume_unwatched(context);
  auto binding = app_operation_access::AppOperationAccess::bind_remote(
      context.policy_path, consume_ctx, app.token_id, *job_id, ops::OperationKind::LlmRun);
  auto access = co_await std::move(binding);
  if (!access) co_return answer_of(refusal_http(access.error()));
  // The run goes on at a stop: the drain ends the read where it waits, and the app reads the
  // same slice once the daemon is back.
  std::optional<ChatPollResult> read;
  auto polling = consume::read_unless_drained(
      consume_ctx,
      kelvo_agent::keep_result(
          poll_chat_with_access(consume_ctx, *job_id, after, std::move(*access)), read),
      consume::DrainedRead::LookAgain);
  if (auto drained = co_await std::move(polling)) {
    co_return answer_of(refusal_http(std::move(*drained)));
  }
  auto& polled = *read;
  if (!polled) co_return answer_of(refusal_http(polled.error()));
  co_return JsonAnswer{200, bj::value(ok_body(chat_poll_json(polled->status, polled->slice)))};
}

}  // namespace kelvo_agent::app_gateway
