// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/chat_retrieval.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "agent/app_gateway/embedding_runs.hpp"
#include "agent/consume/consume_retrieval_helpers.hpp"
#include "agent/control/control.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace chat_prompt = kelvo_agent_core::chat_prompt;
using app_operation_access::AppOperationAccess;
using app_operation_session::AppOperationSession;
using consume::CoreRefusal;
using kelvo_support::Uuid;

// The chat's operation as retrieval re-checks it; the question is embedded as its child.
class ChatAskingSession final : public consume::AskingSession {
 public:
  ChatAskingSession(AppOperationSession chat,
                    std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution)
      : chat_(std::move(chat)), attribution_(std::move(attribution)) {}

  bool binds(const Uuid& token, const Uuid& node) const override {
    const auto& state = chat_.context().state;
    return chat_.kind() == app_operations::OperationKind::LlmRun && chat_.token_id() == token &&
           state != nullptr && state->node_id() == node;
  }
  const Uuid& operation_id() const override { return chat_.operation_id(); }
  std::expected<void, CoreRefusal> check() const override { return chat_.check(); }

  // The output retrieval reads is the question's vector: the embedding child's.
  std::expected<void, CoreRefusal> check_output() const override {
    if (!embedded_) return std::unexpected(CoreRefusal::named("app_operation_output_unavailable"));
    auto output = embedded_->check_output();
    if (!output) return std::unexpected(std::move(output.error()));
    return {};
  }

  asio::awaitable<std::expected<consume::ServedEmbedding, consume::EmbedRefusal>> embed(
      consume::ConsumeContext context, std::string idempotency_key, std::string model,
      std::string question, consume::PromptCustodyChoice custody) override {
    std::vector<std::string> inputs;
    inputs.push_back(std::move(question));
    AppEmbeddingAsk ask{chat_.policy_path(),
                        std::move(context),
                        std::move(inputs),
                        chat_.token_id(),
                        std::move(idempotency_key),
                        std::move(model),
                        chat_,
                        attribution_,
                        custody,
                        chat_.blocking()};
    auto running = run_app_embedding(std::move(ask));
    auto outcome = co_await std::move(running);
    if (auto* refused = std::get_if<consume::EmbedRefusal>(&outcome)) {
      co_return std::unexpected(std::move(*refused));
    }
    if (std::holds_alternative<DeferredEmbedding>(outcome)) {
      co_return std::unexpected(consume::EmbedRefusal::upstream(
          504, "embedding_timeout",
          "the question's vector did not come within 180s; its embedding continues on the pool"));
    }
    auto& done = std::get<AppEmbedding>(outcome);
    embedded_.emplace(std::move(done.access));
    co_return std::move(done.served);
  }

 private:
  AppOperationSession chat_;
  std::optional<kelvo_agent_core::protocol::ConsumeAppAttribution> attribution_;
  std::optional<AppOperationAccess> embedded_;
};

Answer user_turn_missing(Flavour flavour) {
  constexpr std::string_view kCode = "collections_need_a_user_turn";
  constexpr std::string_view kMessage =
      "a question to answer with collections is the last user message";
  if (flavour == Flavour::OpenAi) {
    return JsonAnswer{400, boost::json::value(openai_error_body(kCode, kMessage, "messages"))};
  }
  return JsonAnswer{400, boost::json::value(anthropic_error_body(400, kCode, kMessage))};
}

}  // namespace

asio::awaitable<std::expected<ChatWithKnowledge, Answer>> answer_with_collections(
    consume::ConsumeContext context, ChatCollectionsAsk ask, Flavour flavour) {
  const auto alone = chat_prompt::render_chat_prompt(ask.format, ask.messages);
  if (alone.size() > consume::kPromptBoundWithPassages) {
    co_return std::unexpected(refusal_in(consume::retrieval_length_refusal(), flavour));
  }
  const chat_prompt::ChatMessage* question = nullptr;
  for (const auto& message : ask.messages) {
    if (message.role == chat_prompt::ChatRole::User) question = &message;
  }
  if (question == nullptr) co_return std::unexpected(user_turn_missing(flavour));

  consume::RetrievalAsk retrieval_ask{std::move(ask.collections), question->content, ask.caller,
                                      nullptr, ask.custody};
  if (ask.chat) {
    retrieval_ask.session =
        std::make_shared<ChatAskingSession>(std::move(*ask.chat), std::move(ask.attribution));
  }
  auto retrieving = consume::retrieve_with_app_operation(context, std::move(retrieval_ask));
  auto found = co_await std::move(retrieving);
  if (!found) co_return std::unexpected(refusal_in(std::move(found.error()), flavour));
  ChatWithKnowledge out;
  out.messages = found->passages.empty() ? std::move(ask.messages)
                                         : consume::with_retrieval_turn(ask.messages, *found);
  out.retrieval = std::move(*found);
  co_return out;
}

}  // namespace kelvo_agent::app_gateway
