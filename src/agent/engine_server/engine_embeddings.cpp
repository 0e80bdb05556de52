// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/engine_server/engine_embeddings.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "agent/app_gateway/embedding_routes.hpp"
#include "agent/doors/compat_errors.hpp"

namespace kelvo_agent::engine_server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using app_gateway::Answer;
using app_gateway::JsonAnswer;

Answer ollama_error(std::string_view text) {
  return JsonAnswer{400, bj::value(bj::object{{"error", text}})};
}

std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace

asio::awaitable<Answer> ollama_embed(const app_gateway::RequestHead& head,
                                     app_gateway::BodySource& source,
                                     consume::ConsumeContext context, OllamaEmbedForm form) {
  auto read = co_await source.read(head.content_length, app_gateway::kJsonBodyCap);
  if (auto* refused = std::get_if<app_gateway::Refusal>(&read)) {
    co_return app_gateway::answer_of(std::move(*refused));
  }
  boost::system::error_code error;
  const auto body = bj::parse(std::get<std::string>(read), error);
  if (error) co_return app_gateway::answer_of(app_gateway::refusal(400, "engine_door_body_not_json"));
  const bj::object* request = body.if_object();
  const auto member = [request](std::string_view key) -> const bj::value* {
    return request != nullptr ? request->if_contains(key) : nullptr;
  };
  const auto* model = member("model");
  if (model == nullptr || !model->is_string()) co_return ollama_error("model is required");
  const std::string_view field = form == OllamaEmbedForm::Embed ? "input" : "prompt";
  auto inputs = app_gateway::embedding_inputs(member(field), field);
  if (!inputs) co_return app_gateway::embed_refusal_ollama(inputs.error());
  if (form == OllamaEmbedForm::Legacy && inputs->size() != 1) {
    co_return ollama_error("prompt is one string");
  }

  const auto started = std::chrono::steady_clock::now();
  // The door knows no caller to consent for a readable prompt: every run is sealed.
  auto serving = consume::served_embedding(context, std::string(model->as_string()),
                                           std::move(*inputs), consume::PromptCustodyChoice::Sealed);
  auto served = co_await std::move(serving);
  if (!served) co_return app_gateway::embed_refusal_ollama(served.error());
  bj::object kelvo{{"dimensions", served->dimensions},
                   {"jobId", served->job_id.to_string()},
                   {"modelDigest", served->model_digest},
                   {"trustBasis", app_gateway::kTrustBasis},
                   {"verification", "structural-only"}};
  if (form == OllamaEmbedForm::Legacy) {
    bj::value first = served->vectors.empty() ? bj::value(bj::array{})
                                              : bj::value(app_gateway::vector_json(
                                                    served->vectors.front()));
    co_return JsonAnswer{200, bj::value(bj::object{{"embedding", std::move(first)},
                                                   {"kelvo", std::move(kelvo)}})};
  }
  bj::array embeddings;
  for (const auto& vector : served->vectors) embeddings.emplace_back(app_gateway::vector_json(vector));
  co_return JsonAnswer{200, bj::value(bj::object{
                                {"embeddings", std::move(embeddings)},
                                {"kelvo", std::move(kelvo)},
                                {"load_duration", 0},
                                {"model", model->as_string()},
                                {"prompt_eval_count", served->tokens_embedded},
                                {"total_duration", nanoseconds_since(started)},
                            })};
}

}  // namespace kelvo_agent::engine_server
