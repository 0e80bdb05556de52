// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/embedding_routes.hpp"

#include <bit>
#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

#include "agent/app_gateway/compat_readers.hpp"
#include "agent/app_gateway/gateway_execution.hpp"
#include "agent/control/control.hpp"
#include "agent/doors/compat_errors.hpp"
#include "agent/doors/refusal_status.hpp"
#include "support/base64.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::string_view kModelRequired =
    "model is required (a digest, a name, or pool/auto for the pool's one embedder)";

// The answer's "data": one item per vector, in input order.
bj::array embedding_items(const ServedEmbedding& served, bool base64) {
  bj::array data;
  for (std::size_t i = 0; i < served.vectors.size(); ++i) {
    const auto& vector = served.vectors[i];
    bj::value embedding =
        base64 ? bj::value(vector_base64(vector)) : bj::value(vector_json(vector));
    data.emplace_back(
        bj::object{{"embedding", std::move(embedding)}, {"index", i}, {"object", "embedding"}});
  }
  return data;
}

Answer embeddings_answer(const ServedEmbedding& served, bool base64,
                         std::optional<kelvo_support::Uuid> operation_id) {
  bj::object kelvo{
      {"dimensions", served.dimensions},
      {"inputCount", served.input_count},
      {"jobId", served.job_id.to_string()},
      {"modelDigest", served.model_digest},
      {"operationId", operation_id ? bj::value(operation_id->to_string()) : bj::value(nullptr)},
      {"promptCustody", served.prompt_custody},
      {"trustBasis", kTrustBasis},
      {"verification", "structural-only"},
  };
  bj::object body{
      {"data", embedding_items(served, base64)},
      {"kelvo", std::move(kelvo)},
      {"model", served.model_digest},
      {"object", "list"},
      {"usage", bj::object{{"prompt_tokens", served.tokens_embedded},
                           {"total_tokens", served.tokens_embedded}}},
  };
  return JsonAnswer{200, bj::value(std::move(body))};
}

// An operation whose vectors cannot be given now: an error the library raises and does not
// retry, since a retry without the same key embeds again.
// A drain that came first, or that ended the wait, is told with the operation's look-up.
// One status for one code on every route: a consumption refusal's is the table's, as the chats'.
std::uint16_t embed_status(const EmbedRefusal& refused) {
  if (refused.status != 0) return refused.status;
  return operation_refusal_status(refused.code).value_or(kUnlistedRefusalStatus);
}

Answer pending_embedding(const DeferredEmbedding& deferred,
                         const consume::ConsumeContext& context) {
  const auto& session = deferred.session;
  auto view = existing_app_operation(session);
  if (auto* refused = std::get_if<Refusal>(&view)) {
    return framed_app_error(*refused, Flavour::OpenAi);
  }
  auto pending = pending_of(std::get<bj::object>(view), session.operation_id());
  pending.drained = context.drain ? context.drain->current() : std::nullopt;
  if (deferred.drained && !pending.drained) pending.drained = kelvo_agent::DrainCause::Stopping;
  return pending_operation_answer(pending, Flavour::OpenAi);
}

}  // namespace

std::string vector_base64(std::span<const float> vector) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vector.size() * 4);
  for (const float value : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
  }
  return kelvo_support::base64::encode_standard(bytes);
}

bj::array vector_json(std::span<const float> vector) {
  bj::array out;
  out.reserve(vector.size());
  for (const float value : vector) {
    if (std::isfinite(value)) {
      out.emplace_back(static_cast<double>(value));
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

std::expected<std::vector<std::string>, EmbedRefusal> embedding_inputs(const bj::value* value,
                                                                       std::string_view field) {
  const std::string name(field);
  if (value != nullptr && value->is_string()) {
    return std::vector<std::string>{std::string(value->as_string())};
  }
  if (value == nullptr || !value->is_array()) {
    return std::unexpected(EmbedRefusal::bad(
        "invalid_request", name + " is required: a string or an array of strings", field));
  }
  std::vector<std::string> inputs;
  inputs.reserve(value->as_array().size());
  for (const auto& element : value->as_array()) {
    if (!element.is_string()) {
      return std::unexpected(EmbedRefusal::bad(
          "invalid_request",
          name + " must be a string or an array of strings; token arrays are not embedded", field));
    }
    inputs.emplace_back(element.as_string());
  }
  return inputs;
}

Answer embed_refusal_openai(const EmbedRefusal& given) {
  // A run may stand behind it: asking again would post another.
  const auto refused = EmbedRefusal(given).told_run_start();
  const bool no_retry = refused.run_start != consume::RunStart::None;
  if (refused.limit) {
    return JsonAnswer{429,
                      bj::value(openai_limit_body(refused.code, refused.message, *refused.limit)),
                      AnswerHints{.no_retry = no_retry, .retry_after = std::nullopt}};
  }
  return JsonAnswer{embed_status(refused),
                    bj::value(openai_error_body(refused.code, refused.message, refused.param)),
                    AnswerHints{.no_retry = no_retry,
                                .retry_after = refused.retry_after ? refused.retry_after
                                               : no_retry          ? std::nullopt
                                                                   : retry_after_of(refused.code)}};
}

Answer embed_refusal_ollama(const EmbedRefusal& given) {
  // A run may stand behind it, or a drain that came first may leave none: nothing should ask
  // for it again on its own.
  const auto refused = EmbedRefusal(given).told_run_start();
  const bool may_stand = refused.run_start != consume::RunStart::None;
  return JsonAnswer{embed_status(refused),
                    bj::value(bj::object{{"error", refused.code + ": " + refused.message}}),
                    AnswerHints{.no_retry = may_stand || refused.code == "daemon_draining",
                                .retry_after = refused.retry_after ? refused.retry_after
                                               : may_stand         ? std::nullopt
                                                                   : retry_after_of(refused.code)}};
}

namespace {

asio::awaitable<Answer> embeddings_route_answer(
    std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution,
    const RequestHead& head, BodySource& source, consume::ConsumeContext context,
    std::optional<EmbeddingCaller> caller, bool& retryable) {
  auto read = co_await source.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  auto parsed = parse_json_body(std::get<std::string>(read));
  if (auto* refused = std::get_if<Refusal>(&parsed)) co_return answer_of(std::move(*refused));
  const auto& body = std::get<bj::value>(parsed);
  const bj::object* request = body.if_object();
  const auto member = [request](std::string_view key) -> const bj::value* {
    return request != nullptr ? request->if_contains(key) : nullptr;
  };

  const auto* model = member("model");
  if (model == nullptr || !model->is_string()) {
    co_return embed_refusal_openai(
        EmbedRefusal::bad("invalid_request", std::string(kModelRequired), "model"));
  }
  if (member("dimensions") != nullptr) {
    co_return embed_refusal_openai(EmbedRefusal::bad(
        "unsupported_parameter",
        "dimensions are the model's own; the pool does not truncate vectors", "dimensions"));
  }
  bool base64 = false;
  if (const auto* format = member("encoding_format"); format != nullptr && format->is_string()) {
    if (format->as_string() == "base64") {
      base64 = true;
    } else if (format->as_string() != "float") {
      co_return embed_refusal_openai(EmbedRefusal::bad(
          "unsupported_parameter", "encoding_format is float or base64", "encoding_format"));
    }
  }
  auto inputs = embedding_inputs(member("input"), "input");
  if (!inputs) co_return embed_refusal_openai(inputs.error());

  const auto citizenship =
      context.state ? context.state->membership() : kelvo_agent::Citizenship::Home;
  // Without an app this is the engine door, which seals every ask and takes no custody word.
  const CustodyCaller custody_caller{
      caller ? CustodyCaller::Kind::App : CustodyCaller::Kind::EngineDoor,
      caller ? std::optional<kelvo_support::Uuid>(caller->token_id) : std::nullopt};
  auto hub_readable = custody_for(citizenship, custody_caller, member("kelvo"));
  if (!hub_readable) {
    const auto& refused = hub_readable.error();
    co_return JsonAnswer{
        400, bj::value(openai_error_body(refused.code(), refused.cause().value_or(refused.code()),
                                         "kelvo.promptCustody"))};
  }
  const consume::PromptCustodyChoice custody = *hub_readable
                                                   ? consume::PromptCustodyChoice::HubReadable
                                                   : consume::PromptCustodyChoice::Sealed;
  std::string model_text(model->as_string());

  if (!caller) {
    auto serving =
        consume::served_embedding(context, std::move(model_text), std::move(*inputs), custody);
    auto served = co_await std::move(serving);
    if (!served) {
      retryable = served.error().retry_is_safe();
      co_return embed_refusal_openai(served.error());
    }
    co_return embeddings_answer(*served, base64, std::nullopt);
  }

  AppEmbeddingAsk ask{caller->policy_path,
                      context,
                      std::move(*inputs),
                      caller->token_id,
                      head.idempotency_key,
                      std::move(model_text),
                      std::nullopt,
                      std::move(attribution),
                      custody,
                      caller->blocking};
  auto running = run_app_embedding(std::move(ask));
  auto outcome = co_await std::move(running);
  if (auto* refused = std::get_if<EmbedRefusal>(&outcome)) {
    retryable = refused->retry_is_safe();
    co_return embed_refusal_openai(*refused);
  }
  if (auto* deferred = std::get_if<DeferredEmbedding>(&outcome)) {
    co_return pending_embedding(*deferred, context);
  }
  auto& done = std::get<AppEmbedding>(outcome);
  if (auto ok = done.access.check_output(); !ok) co_return openai_refusal(std::move(ok.error()));
  co_return embeddings_answer(done.served, base64, done.operation_id);
}

}  // namespace

asio::awaitable<Answer> openai_embeddings_with_attribution(
    std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution,
    const RequestHead& head, BodySource& source, consume::ConsumeContext context,
    std::optional<EmbeddingCaller> caller) {
  // A library's own retry carries no idempotency key: it would embed again.
  bool retryable = false;
  auto answering = embeddings_route_answer(std::move(attribution), head, source, std::move(context),
                                           std::move(caller), retryable);
  auto answer = co_await std::move(answering);
  if (retryable) co_return answer;
  co_return without_retry(std::move(answer));
}

}  // namespace kelvo_agent::app_gateway
