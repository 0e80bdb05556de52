#include "agent/doors/compat_errors.hpp"

#include <array>
#include <utility>

#include "agent/apps/apps.hpp"
#include "agent/doors/refusal_status.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;

// A gateway refusal body: the fixed schema and status, and a code.
const bj::string* refused_code(const bj::object& body) {
  const auto* schema = body.if_contains("schemaVersion");
  const auto* status = body.if_contains("status");
  const auto* code = body.if_contains("code");
  const bool refused = schema != nullptr && schema->is_string() &&
                       schema->as_string() == kGatewaySchema && status != nullptr &&
                       status->is_string() && status->as_string() == "refused";
  return refused && code != nullptr ? code->if_string() : nullptr;
}

std::string refused_message(const bj::object& body, const bj::string& code) {
  const auto* cause = body.if_contains("cause");
  return cause != nullptr && cause->is_string() ? std::string(cause->as_string())
                                                : std::string(code);
}

}  // namespace

bj::object openai_error_body(std::string_view code, std::string_view message,
                             std::optional<std::string_view> param) {
  bj::object error{
      {"code", code},
      {"message", message},
      {"param", param ? bj::value(*param) : bj::value(nullptr)},
      {"type", code == "consume_hub_unreachable" ? "api_error" : "invalid_request_error"}};
  return bj::object{{"error", std::move(error)}};
}

bj::object openai_limit_body(std::string_view code, std::string_view message,
                             const consume::RefusalLimit& limit) {
  bj::object kelvo;
  if (limit.retry_after_seconds) kelvo["retryAfterSeconds"] = *limit.retry_after_seconds;
  if (limit.resets_at) kelvo["resetsAt"] = *limit.resets_at;
  bj::object error{{"code", code},
                   {"kelvo", std::move(kelvo)},
                   {"message", message},
                   {"param", nullptr},
                   {"type", "rate_limit_error"}};
  return bj::object{{"error", std::move(error)}};
}

std::string_view anthropic_error_type(std::uint16_t status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

bj::object anthropic_error_body(std::uint16_t status, std::string_view code,
                                std::string_view message) {
  return bj::object{
      {"error", bj::object{{"message", message}, {"type", anthropic_error_type(status)}}},
      {"kelvo", bj::object{{"code", code}, {"trustBasis", kTrustBasis}}},
      {"type", "error"}};
}

Answer openai_refusal(consume::CoreRefusal refused) {
  const std::string& message = refused.cause() ? *refused.cause() : refused.code();
  if (refused.limit()) {
    return JsonAnswer{429, openai_limit_body(refused.code(), message, *refused.limit())};
  }
  if (const auto fault = refused.hub_fault_status()) {
    return JsonAnswer{*fault, openai_error_body(refused.code(), message),
                      AnswerHints{.retry_after = refused.hub()->retry_after_seconds}};
  }
  std::uint16_t status = kUnlistedRefusalStatus;
  if (const auto row = refusal_row(refused.code())) {
    status = row->openai != 0 ? row->openai : row->status;
  }
  const bool may_stand = refused.run_start() != consume::RunStart::None;
  return JsonAnswer{
      status, openai_error_body(refused.code(), message),
      AnswerHints{.no_retry = refused.code() == kDrainingCode || may_stand,
                  .retry_after = may_stand ? std::nullopt : retry_after_of(refused.code())}};
}

Answer anthropic_refusal(consume::CoreRefusal refused) {
  const auto mapped = refusal_http(refusal_view(refused));
  const auto status = mapped.status;
  // Without a cause the code itself says what was refused, as in the OpenAI shape.
  const std::string message = refused.cause() ? *refused.cause() : refused.code();
  auto body = anthropic_error_body(status, refused.code(), message);
  if (const auto& limit = refused.limit()) {
    auto& kelvo = body["kelvo"].as_object();
    if (limit->retry_after_seconds) kelvo["retryAfterSeconds"] = *limit->retry_after_seconds;
    if (limit->resets_at) kelvo["resetsAt"] = *limit->resets_at;
  }
  return JsonAnswer{status, std::move(body), mapped.hints};
}

Answer refusal_in(consume::CoreRefusal refused, Flavour flavour) {
  return flavour == Flavour::OpenAi ? openai_refusal(std::move(refused))
                                    : anthropic_refusal(std::move(refused));
}

Answer framed_app_error(const Refusal& refused, Flavour flavour) {
  std::string code = "app_operation_unavailable";
  if (const auto* given = refused.body.if_contains("code"); given && given->is_string()) {
    code = given->as_string();
  }
  std::string message = code;
  if (const auto* cause = refused.body.if_contains("cause"); cause && cause->is_string()) {
    message = cause->as_string();
  }
  if (refused.status == 429) {
    // The limit's details ride along, so the answer keeps its Retry-After.
    consume::RefusalLimit limit;
    if (const auto* after = refused.body.if_contains("retryAfterSeconds")) {
      if (after->is_uint64()) limit.retry_after_seconds = after->as_uint64();
      if (after->is_int64() && after->as_int64() >= 0) {
        limit.retry_after_seconds = static_cast<std::uint64_t>(after->as_int64());
      }
    }
    if (const auto* resets = refused.body.if_contains("resetsAt"); resets && resets->is_string()) {
      limit.resets_at = std::string(resets->as_string());
    }
    return refusal_in(consume::CoreRefusal::limited(code, message, std::move(limit)), flavour);
  }
  if (flavour == Flavour::Anthropic) {
    return JsonAnswer{refused.status, anthropic_error_body(refused.status, code, message),
                      refused.hints};
  }
  return JsonAnswer{refused.status, openai_error_body(code, message), refused.hints};
}

PendingOperation pending_of(const bj::object& view, const kelvo_support::Uuid& operation_id) {
  const auto member = [&](std::string_view key) {
    const auto* found = view.if_contains(key);
    return found != nullptr ? *found : bj::value(nullptr);
  };
  return PendingOperation{operation_id, member("operation"), member("jobId"),
                          "/v1/app/operations/" + operation_id.to_string(), std::nullopt};
}

Answer pending_operation_answer(const PendingOperation& pending, Flavour flavour) {
  const auto operation = pending.operation_id.to_string();
  const auto* job = pending.job_id.if_string();
  std::string message;
  if (pending.drained) {
    message = "the daemon is " + std::string(kelvo_agent::drain_cause_text(*pending.drained)) + "; ";
  } else if (job != nullptr) {
    message = "the hub accepted run " + std::string(*job) + " and it has no answer yet; ";
  } else {
    message = "the hub has not confirmed the submission yet; ";
  }
  message += "operation " + operation;
  // A post the drain cut short may have reached the hub all the same.
  if (pending.drained && job == nullptr) message += " may have started its run and";
  message += " goes on \u2014 read its outcome with GET " + pending.resume;
  const std::string_view code = pending.drained ? std::string_view("daemon_draining") : kPendingCode;
  bj::object kelvo{{"jobId", pending.job_id},
                   {"operation", pending.operation},
                   {"operationId", operation},
                   {"resume", pending.resume},
                   {"retryAfterSeconds", kPendingRetryAfterSeconds},
                   {"submissionPending", job == nullptr},
                   {"trustBasis", kTrustBasis}};
  if (pending.drained) kelvo["cause"] = kelvo_agent::drain_cause_text(*pending.drained);
  bj::object body;
  if (flavour == Flavour::OpenAi) {
    body = openai_error_body(code, message);
    body["error"].as_object()["type"] = "api_error";
  } else {
    body = anthropic_error_body(503, code, message);
    kelvo["code"] = code;
  }
  body["kelvo"] = std::move(kelvo);
  return JsonAnswer{503, bj::value(std::move(body)),
                    AnswerHints{.no_retry = true, .retry_after = kPendingRetryAfterSeconds}};
}

Answer with_openai_error(Answer answer) {
  auto* json = std::get_if<JsonAnswer>(&answer);
  auto* body = json != nullptr ? json->body.if_object() : nullptr;
  const auto* code = body != nullptr ? refused_code(*body) : nullptr;
  if (code == nullptr || body->contains("error")) return answer;
  bj::object error{{"code", *code},
                   {"message", refused_message(*body, *code)},
                   {"type", anthropic_error_type(json->status)}};
  (*body)["error"] = std::move(error);
  return answer;
}

Answer with_ollama_error(Answer answer) {
  auto* json = std::get_if<JsonAnswer>(&answer);
  auto* body = json != nullptr ? json->body.if_object() : nullptr;
  const auto* code = body != nullptr ? refused_code(*body) : nullptr;
  if (code == nullptr || body->contains("error")) return answer;
  std::string text(*code);
  if (const auto* cause = body->if_contains("cause"); cause != nullptr && cause->is_string()) {
    text += ": ";
    text += cause->as_string();
  }
  (*body)["error"] = std::move(text);
  return answer;
}

CoreRefusalView refusal_view(const consume::CoreRefusal& refused) {
  CoreRefusalView view;
  view.code = refused.code();
  view.cause = refused.cause();
  if (const auto& limit = refused.limit()) {
    view.over_limit = true;
    view.retry_after_seconds = limit->retry_after_seconds;
    view.resets_at = limit->resets_at;
  }
  view.hub_fault = refused.hub_fault_status();
  if (view.hub_fault) view.hub_retry_after = refused.hub()->retry_after_seconds;
  view.may_have_started = refused.run_start() != consume::RunStart::None;
  return view;
}

}  // namespace kelvo_agent::app_gateway
