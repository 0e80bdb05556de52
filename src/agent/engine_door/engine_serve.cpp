// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/engine_door/engine_serve.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>

#include "agent/engine_door/engine_loopback.hpp"
#include "agent/host/contribution.hpp"
#include "support/blocking_pool.hpp"
#include "support/text.hpp"

namespace kelvo_agent::engine_serve {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using namespace std::chrono_literals;

constexpr std::size_t kMostAnswerBytes = 1'048'576;
constexpr std::size_t kMostTextBytes = 262'144;
constexpr std::uint64_t kMostCompletionTokens = 4096;
constexpr std::size_t kMessageChars = 200;
constexpr std::uint16_t kLmStudioTtlSeconds = 300;

EngineAskRefusal ask_refused(std::string_view code, bj::object detail = {}) {
  return EngineAskRefusal{std::string(code), std::move(detail)};
}

AskOutcome malformed(std::string_view word) {
  return std::unexpected(ask_refused("engine_answer_malformed", {{"detail", word}}));
}

// The owner check of both steps: the image when it is one of the class's, else the refusal.
std::expected<std::string, EngineAskRefusal> engine_image(std::string_view engine,
                                                          const engine_door::OwnerSeen& seen,
                                                          std::uint16_t port) {
  if (!seen) {
    return std::unexpected(
        ask_refused("engine_image_not_an_engine",
                    {{"image", nullptr}, {"port", port}, {"reason", std::string(seen.error())}}));
  }
  if (!engine_door::is_expected_image(engine, *seen)) {
    return std::unexpected(
        ask_refused("engine_image_not_an_engine",
                    {{"image", *seen}, {"port", port}, {"reason", "image_not_an_engine"}}));
  }
  return *seen;
}

std::optional<std::uint32_t> completion_tokens(const bj::value& answer) {
  const auto* usage = answer.as_object().if_contains("usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const auto* count = usage->as_object().if_contains("completion_tokens");
  if (count == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  if (count->is_uint64()) {
    value = count->as_uint64();
  } else if (count->is_int64() && count->as_int64() >= 0) {
    value = static_cast<std::uint64_t>(count->as_int64());
  } else {
    return std::nullopt;
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool EngineResidency::try_take(std::uint16_t port) {
  const std::lock_guard lock(mutex_);
  auto& in_flight = in_flight_[port];
  if (in_flight != 0) return false;
  in_flight = 1;
  return true;
}

void EngineResidency::give_back(std::uint16_t port) {
  const std::lock_guard lock(mutex_);
  const auto found = in_flight_.find(port);
  if (found != in_flight_.end() && found->second > 0) --found->second;
}

std::optional<Admission> Admission::acquire(std::shared_ptr<EngineResidency> table,
                                            std::uint16_t port) {
  if (!table || !table->try_take(port)) return std::nullopt;
  return Admission(std::move(table), port);
}

Admission::Admission(Admission&& other) noexcept
    : table_(std::move(other.table_)), port_(other.port_) {}

Admission::~Admission() {
  if (table_) table_->give_back(port_);
}

bj::object chat_completion_body(
    const protocol::EngineModelReference& reference,
    const kelvo_agent_core::llm_engine_runner::EnginePromptRequest& request) {
  bj::array messages;
  for (const auto& turn : request.turns()) {
    messages.push_back(bj::object{{"content", turn.content}, {"role", turn.role}});
  }
  bj::object body{{"max_tokens", request.max_tokens},
                  {"messages", std::move(messages)},
                  {"model", reference.key},
                  {"stream", false},
                  {"temperature", static_cast<double>(request.temperature_milli) / 1000.0}};
  // LM Studio unloads a model it loaded for us after this many idle seconds.
  if (reference.engine == engine_door::kLmStudio) body["ttl"] = kLmStudioTtlSeconds;
  return body;
}

AskOutcome parse_chat_completion(std::string_view body) {
  boost::system::error_code error;
  const auto answer = bj::parse(body, error);
  if (error) return malformed("not JSON");
  if (!answer.is_object()) return malformed("no choices");
  const auto* choices = answer.as_object().if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) {
    return malformed("no choices");
  }
  const auto& first = choices->as_array().front();
  const bj::string* content = nullptr;
  if (first.is_object()) {
    if (const auto* message = first.as_object().if_contains("message");
        message != nullptr && message->is_object()) {
      if (const auto* text = message->as_object().if_contains("content"))
        content = text->if_string();
    }
  }
  if (content == nullptr) return malformed("no message content");
  const auto tokens = completion_tokens(answer);
  if (!tokens) return malformed("no usage.completion_tokens");
  if (*tokens > kMostCompletionTokens) return malformed("completion_tokens above the bound");
  if (content->size() > kMostTextBytes) {
    return std::unexpected(
        ask_refused("engine_answer_too_large", {{"textBytes", content->size()}}));
  }
  const auto* finish = first.as_object().if_contains("finish_reason");
  return EngineAnswer{
      .text = std::string(*content),
      .completion_tokens = *tokens,
      .truncated = finish != nullptr && finish->is_string() && finish->as_string() == "length"};
}

bj::object error_detail(std::uint16_t status, std::string_view body) {
  bj::value message = nullptr;
  boost::system::error_code error;
  const auto parsed = bj::parse(body, error);
  if (!error && parsed.is_object()) {
    if (const auto* inner = parsed.as_object().if_contains("error")) {
      const bj::string* text = inner->if_string();
      if (inner->is_object()) {
        if (const auto* said = inner->as_object().if_contains("message")) text = said->if_string();
      }
      if (text != nullptr) message = kelvo_support::text::first_chars(*text, kMessageChars);
    }
  }
  return bj::object{{"message", std::move(message)}, {"status", status}};
}

asio::awaitable<std::optional<std::string_view>> current_inference_location(
    const protocol::EngineModelReference& reference, std::uint16_t port,
    asio::thread_pool* blocking) {
  std::optional<std::vector<protocol::EngineModel>> models;
  if (reference.engine == engine_door::kOllama) {
    const engine_door::OwnerLookup system = [](std::uint16_t p) {
      return listening_owner::listening_owner(p);
    };
    auto listing = engine_door::ollama_inventory(
        std::nullopt, system, port, kelvo_support::blocking_pool::executor_of(blocking));
    models = co_await std::move(listing);
  } else if (reference.engine == engine_door::kLmStudio) {
    models = co_await engine_door::lm_studio_inventory(port);
  }
  if (!models) co_return std::nullopt;
  for (const auto& model : *models) {
    if (model.key != reference.key) continue;
    if (reference.engine_digest && model.engine_digest != reference.engine_digest) continue;
    co_return engine_door::inference_location(model.engine, model.key);
  }
  co_return std::nullopt;
}

asio::awaitable<AskOutcome> ask_engine(
    std::filesystem::path policy_path, protocol::EngineModelReference reference,
    kelvo_agent_core::llm_engine_runner::EnginePromptRequest request,
    engine_door::OwnerLookup lookup, std::uint16_t port, AskSettings settings) {
  auto first_looking = engine_door::owner_of(
      lookup, port, kelvo_support::blocking_pool::executor_of(settings.blocking), std::nullopt);
  const auto first_seen = co_await std::move(first_looking);
  auto first = engine_image(reference.engine, first_seen, port);
  if (!first) co_return std::unexpected(std::move(first.error()));

  const auto location = co_await current_inference_location(reference, port, settings.blocking);
  if (!location) {
    co_return std::unexpected(ask_refused("engine_model_changed",
                                          {{"engine", reference.engine}, {"key", reference.key}}));
  }

  const auto admission = Admission::acquire(settings.residency, port);
  if (!admission) {
    co_return std::unexpected(
        ask_refused("engine_parallel_limit", {{"maxPoolRequests", 1}, {"port", port}}));
  }

  const std::string body = bj::serialize(chat_completion_body(reference, request));
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";

  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const auto connected = co_await engine_door::connect_within(socket, port, 500ms);
  if (!connected) {
    co_return std::unexpected(ask_refused(
        "engine_unreachable", {{"error", connected.error()}, {"image", *first}, {"port", port}}));
  }

  auto second_looking = engine_door::owner_of(
      lookup, port, kelvo_support::blocking_pool::executor_of(settings.blocking), std::nullopt);
  const auto second_seen = co_await std::move(second_looking);
  auto second = engine_image(reference.engine, second_seen, port);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (*second != *first) {
    co_return std::unexpected(
        ask_refused("engine_image_not_an_engine",
                    {{"image", *second}, {"port", port}, {"reason", "engine_owner_changed"}}));
  }

  // The consent is read again now, on the lookups' pool rather than the io thread.
  auto reading = kelvo_support::blocking_pool::run_or_here(
      kelvo_support::blocking_pool::executor_of(settings.blocking),
      [&] { return contribution::load_current_policy(policy_path); });
  const auto policy = co_await std::move(reading);
  if (!policy || !policy->enabled || policy->engine_models != true ||
      policy->engine_serve != true) {
    co_return std::unexpected(ask_refused("engine_serve_consent_off"));
  }
  if (*location != "verified-local" && policy->engine_external_inference != true) {
    co_return std::unexpected(ask_refused(
        "engine_egress_not_allowed",
        {{"engine", reference.engine}, {"key", reference.key}, {"location", *location}}));
  }

  const auto answer = co_await engine_door::exchange_within(
      socket, head, body,
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.exchange_limit));
  if (!answer) {
    if (answer.error().fault == loopback_http::LoopbackFault::TimeLimitReached) {
      co_return std::unexpected(ask_refused(
          "engine_answer_timeout",
          {{"image", *first}, {"port", port}, {"seconds", settings.exchange_limit.count()}}));
    }
    co_return std::unexpected(
        ask_refused("engine_unreachable",
                    {{"error", answer.error().message()}, {"image", *first}, {"port", port}}));
  }
  if (answer->body.size() > kMostAnswerBytes) {
    co_return std::unexpected(
        ask_refused("engine_answer_too_large", {{"bytes", answer->body.size()}}));
  }
  if (answer->status != 200) {
    co_return std::unexpected(
        ask_refused("engine_refused_model", error_detail(answer->status, answer->body)));
  }
  co_return parse_chat_completion(answer->body);
}

}  // namespace kelvo_agent::engine_serve
