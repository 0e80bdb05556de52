// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/collections/key_broker.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "agent/collections/key_broker_shape.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "support/blocking_pool.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::key_broker {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = kelvo_agent_core::client::http;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_agent_core::client::ClientErrorKind;
using Kind = BrokerRefusal::Kind;

constexpr std::uint64_t kMaxBodyBytes = 32ULL * 1024 * 1024;
constexpr std::uint64_t kLongestWait = 60;
constexpr int kReportTries = 3;
constexpr int kProviderTries = 4;

std::unexpected<BrokerRefusal> refuse(Kind kind) {
  return std::unexpected(BrokerRefusal::of(kind));
}

Headers rate_headers(const http::Response& response) {
  Headers kept;
  for (const auto& [name, value] : response.headers) {
    if (name == "retry-after" || name.starts_with("anthropic-ratelimit-")) {
      kept.emplace_back(name, value);
    }
  }
  return kept;
}

// A consistent verdict, or none when the hub's answer breaks the verdict rules.
std::optional<Delivery> judged(const protocol::ProviderUsageVerdict& verdict) {
  if (!verdict.validate()) return std::nullopt;
  if (verdict.verdict == protocol::CrewsVerdict::Stop) {
    return Delivery{.kind = Delivery::Kind::Stop, .bounds = {}, .reason = *verdict.reason};
  }
  auto bounds = verdict.next_call_bounds();
  if (!bounds) return std::nullopt;
  return Delivery{.kind = Delivery::Kind::Continue,
                  .bounds = {.max_output_tokens = bounds->max_output_tokens,
                             .max_input_bytes = bounds->max_input_tokens},
                  .reason = {}};
}

Delivery delivery_of(Delivery::Kind kind) {
  Delivery delivery;
  delivery.kind = kind;
  return delivery;
}

BrokerReply lost_reply(const CallVerdict& verdict, int tries) {
  BrokerReply reply{.verdict = verdict,
                    .provider_request_id = {},
                    .model = {},
                    .usage = std::nullopt,
                    .rate_headers = {},
                    .answer = std::nullopt,
                    .attempts = static_cast<std::uint32_t>(tries)};
  return reply;
}

CallVerdict verdict_of(const Delivery& delivery) {
  switch (delivery.kind) {
    case Delivery::Kind::Continue:
      return CallVerdict::proceed(delivery.bounds);
    case Delivery::Kind::Stop:
      return CallVerdict::stop(delivery.reason);
    case Delivery::Kind::HubRefused:
      return CallVerdict::stop(LocalStop::HubRefused);
    case Delivery::Kind::HubSilent:
      return CallVerdict::stop(LocalStop::HubSilent);
  }
  return CallVerdict::stop(LocalStop::HubSilent);
}

std::uint64_t max_tokens_of(const bj::object& request) {
  const bj::value& value = request.at("max_tokens");
  return value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
}

}  // namespace

struct KeyBroker::Runtime {
  std::unique_ptr<http::Transport> client;
  asio::thread_pool blocking{1};
};

KeyBroker::KeyBroker(Settings settings)
    : settings_(std::move(settings)), runtime_(std::make_unique<Runtime>()) {
  http::Settings client_settings;
  client_settings.connect_limit = std::chrono::seconds(10);
  client_settings.user_agent = "kelvo-agent/0.0.0";
  client_settings.https_only = true;
  client_settings.extra_roots = settings_.extra_roots;
  if (auto started = http::Transport::start(std::move(client_settings))) {
    runtime_->client = std::move(*started);
  }
}

KeyBroker::~KeyBroker() { runtime_->blocking.join(); }

std::shared_ptr<KeyBroker> KeyBroker::production(
    std::shared_ptr<provider_keys::ProviderKeyStore> store) {
  return std::make_shared<KeyBroker>(Settings{.provider_origin = "https://api.anthropic.com",
                                              .pause_unit = std::chrono::seconds(1),
                                              .store = std::move(store),
                                              .extra_roots = {}});
}

asio::awaitable<void> KeyBroker::pause(std::uint64_t units) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(settings_.pause_unit * static_cast<std::int64_t>(units));
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<std::expected<provider_keys::ProviderKey, BrokerRefusal>> KeyBroker::load_key(
    Uuid connection_id) {
  using Loaded =
      std::optional<std::expected<provider_keys::ProviderKey, provider_keys::KeyCustodyError>>;
  auto loading = kelvo_support::blocking_pool::run(
      runtime_->blocking.get_executor(), [this, connection_id]() -> Loaded {
        try {
          return settings_.store->load(provider_keys::KeyItem::Key, connection_id);
        } catch (...) {
          return std::nullopt;
        }
      });
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return std::unexpected(
        BrokerRefusal::key_custody(provider_keys::KeyCustodyError::task_ended()));
  }
  if (!*loaded) co_return std::unexpected(BrokerRefusal::key_custody(loaded->error()));
  co_return std::move(**loaded);
}

asio::awaitable<Delivery> KeyBroker::deliver(const control::HubAccess& hub,
                                             protocol::ProviderUsageReport report, int tries) {
  for (int attempt = 1; attempt <= tries; ++attempt) {
    auto answered = co_await hub.client().report_provider_usage(hub.credential(), report);
    if (answered) {
      auto judgement = judged(*answered);
      co_return judgement ? *judgement : delivery_of(Delivery::Kind::HubRefused);
    }
    const auto& error = answered.error();
    std::uint64_t wait = 1;
    if (const auto* limit = error.rate_limit()) {
      const auto asked = limit->retry_after_seconds;
      if (asked && *asked > kLongestWait) co_return delivery_of(Delivery::Kind::HubSilent);
      if (asked) wait = *asked;
    } else if (const auto* rejection = error.rejection()) {
      const auto status = rejection->status;
      if (status != 408 && (status < 500 || status > 599)) {
        co_return delivery_of(Delivery::Kind::HubRefused);
      }
    } else if (error.kind() != ClientErrorKind::Transport) {
      co_return delivery_of(Delivery::Kind::HubRefused);
    }
    if (attempt < tries) co_await pause(wait);
  }
  co_return delivery_of(Delivery::Kind::HubSilent);
}

asio::awaitable<CallVerdict> KeyBroker::report(const control::HubAccess& hub, CallScope scope,
                                               std::string request_id, std::string model,
                                               protocol::ProviderUsageMeasure measure) {
  protocol::ProviderUsageReport usage;
  usage.connection_id = scope.connection_id;
  usage.instance_id = scope.instance_id;
  usage.lease_id = scope.lease_id;
  usage.run_id = scope.run_id;
  usage.provider_request_id = std::move(request_id);
  usage.model = std::move(model);
  usage.measure = std::move(measure);
  usage.observed_at = instant_now();
  const protocol::ProviderUsageReport sent = usage;
  const Delivery delivery = co_await deliver(hub, sent, kReportTries);
  const CallVerdict verdict = verdict_of(delivery);
  auto locked = book();
  if (delivery.kind == Delivery::Kind::HubRefused || delivery.kind == Delivery::Kind::HubSilent) {
    locked->hold(std::move(usage));
  }
  locked->apply_verdict(scope, verdict);
  co_return verdict;
}

asio::awaitable<CallVerdict> KeyBroker::lost(const control::HubAccess& hub, CallScope scope,
                                             std::string model, std::uint64_t request_bytes,
                                             std::uint64_t max_output_tokens) {
  const protocol::ProviderUsageMeasure measure = protocol::ProviderUsageUnmeasured{
      .input_bytes_bound = request_bytes, .max_output_tokens = max_output_tokens};
  std::string request_id = local_request_id();
  co_return co_await report(hub, scope, std::move(request_id), std::move(model), measure);
}

asio::awaitable<std::expected<void, BrokerRefusal>> KeyBroker::send_held_reports(
    const control::HubAccess& hub, Uuid connection_id) {
  const std::vector<HeldReport> copies = book()->held_for(connection_id);
  bool unreported = false;
  for (const auto& held : copies) {
    const protocol::ProviderUsageReport again = held.report;
    const Delivery delivery = co_await deliver(hub, again, 1);
    if (delivery.kind == Delivery::Kind::HubRefused || delivery.kind == Delivery::Kind::HubSilent) {
      unreported = true;
      continue;
    }
    auto locked = book();
    locked->release(held.report);
    locked->apply_verdict(held.scope(), verdict_of(delivery));
  }
  if (unreported) co_return refuse(Kind::UsageUnreported);
  co_return std::expected<void, BrokerRefusal>{};
}

asio::awaitable<std::expected<BrokerReply, BrokerRefusal>> KeyBroker::call_messages(
    control::HubAccess hub, CallScope scope, bj::object request,
    std::shared_ptr<const std::atomic<bool>> cancel) {
  const auto resent = co_await send_held_reports(hub, scope.connection_id);
  const bool held_back = !resent.has_value();
  StoreRef store_ref;
  NextCallBounds bounds;
  {
    auto locked = book();
    auto usable = locked->usable_connection(scope.connection_id);
    if (!usable) co_return std::unexpected(usable.error());
    store_ref = *usable;
    if (locked->run_stopped(scope)) co_return refuse(Kind::RunStopped);
    bounds = locked->bounds_for(scope.instance_id);
  }
  if (cancel && cancel->load()) co_return refuse(Kind::Cancelled);
  auto model = check_request_shape(request);
  if (!model) co_return std::unexpected(BrokerRefusal::outside_shape(std::string(model.error())));
  if (held_back) co_return refuse(Kind::UsageUnreported);

  const std::uint64_t max_tokens = std::min(bounds.max_output_tokens, max_tokens_of(request));
  request["max_tokens"] = max_tokens;
  const std::string body = bj::serialize(request);
  if (body.size() > bounds.max_input_bytes || body.size() > kMaxBodyBytes) {
    co_return std::unexpected(BrokerRefusal::input_over_bound(body.size(), bounds.max_input_bytes));
  }
  const std::string url = settings_.provider_origin + "/v1/messages";
  if (!runtime_->client || !url.starts_with("https://")) co_return refuse(Kind::ClientUnavailable);

  auto key = co_await load_key(scope.connection_id);
  if (!key) co_return std::unexpected(key.error());
  auto header_value = sensitive_header(*key);
  key->wipe();
  if (!header_value) co_return std::unexpected(header_value.error());
  std::string key_header = "x-api-key: " + *header_value;
  kelvo_support::wipe_string(*header_value);
  struct Wiped {
    std::string& text;
    ~Wiped() { kelvo_support::wipe_string(text); }
  } wiped{key_header};

  if (auto usable = book()->still_usable(scope, store_ref); !usable) {
    co_return std::unexpected(usable.error());
  }
  if (cancel && cancel->load()) co_return refuse(Kind::Cancelled);

  std::optional<std::uint64_t> last_wait;
  for (int tries = 1;; ++tries) {
    http::Request call;
    call.method = http::Method::Post;
    call.url = url;
    call.headers = {"anthropic-version: 2023-06-01"};
    call.sensitive_headers = {key_header};
    call.body = body;
    call.exchange_limit = std::chrono::seconds(600);
    call.answer_max_bytes = kMaxBodyBytes;
    http::Response response = co_await runtime_->client->exchange(std::move(call));
    if (response.outcome == http::Outcome::NoAnswer && !response.request_sent) {
      co_return refuse(Kind::Unreachable);
    }
    if (response.outcome != http::Outcome::Complete &&
        response.outcome != http::Outcome::AnswerTooLarge) {
      const CallVerdict verdict = co_await lost(hub, scope, *model, body.size(), max_tokens);
      co_return lost_reply(verdict, tries);
    }
    if (response.status >= 200 && response.status <= 299) {
      std::optional<protocol::ProviderUsageMeasured> measured;
      bj::value answer;
      if (response.outcome == http::Outcome::Complete) {
        boost::system::error_code error;
        answer = bj::parse(response.body, error);
        const bj::object* object = !error ? answer.if_object() : nullptr;
        const bj::value* usage = object != nullptr ? object->if_contains("usage") : nullptr;
        if (usage != nullptr) {
          if (auto read = UsageBody::read(*usage)) measured = read->tokens();
        }
      }
      if (!measured) {
        const CallVerdict verdict = co_await lost(hub, scope, *model, body.size(), max_tokens);
        co_return lost_reply(verdict, tries);
      }
      const auto& object = answer.get_object();
      auto request_id = header_text(response.headers, "request-id");
      if (!request_id || !request_id_shape(*request_id)) request_id = local_request_id();
      std::string reported_model = *model;
      if (const auto* named = object.if_contains("model");
          named != nullptr && named->is_string() && model_id_shape(named->get_string())) {
        reported_model = std::string(named->get_string());
      }
      const protocol::ProviderUsageMeasure measure = *measured;
      const CallVerdict verdict = co_await report(hub, scope, *request_id, reported_model, measure);
      std::string stop_reason;
      if (const auto* reason = object.if_contains("stop_reason"); reason && reason->is_string()) {
        stop_reason = std::string(reason->get_string());
      }
      BrokerAnswer outcome = Withheld{};
      if (stop_reason == "refusal") {
        std::optional<std::string> category;
        if (const auto* details = object.if_contains("stop_details");
            details != nullptr && details->is_object()) {
          if (const auto* c = details->get_object().if_contains("category"); c && c->is_string()) {
            category = std::string(c->get_string());
          }
        }
        outcome = Refused{category};
      } else if (!(cancel && cancel->load()) && !verdict.stops()) {
        outcome = Delivered{answer, stop_reason};
      }
      co_return BrokerReply{.verdict = verdict,
                            .provider_request_id = *request_id,
                            .model = reported_model,
                            .usage = measured,
                            .rate_headers = rate_headers(response),
                            .answer = std::move(outcome),
                            .attempts = static_cast<std::uint32_t>(tries)};
    }

    const std::string_view refusal_body =
        response.outcome == http::Outcome::Complete ? std::string_view(response.body) : "";
    const RefusalClass refusal = classify_refusal(response.status, refusal_body);
    const auto wait = retry_after_seconds(response.headers);
    std::uint64_t backoff = std::uint64_t{1} << (tries - 1);
    switch (refusal) {
      case RefusalClass::RateLimit:
        if (wait && *wait > kLongestWait)
          co_return std::unexpected(BrokerRefusal::rate_limited(wait));
        if (wait) last_wait = wait;
        if (tries >= kProviderTries)
          co_return std::unexpected(BrokerRefusal::rate_limited(last_wait));
        if (wait) backoff = *wait;
        break;
      case RefusalClass::Overloaded:
        if (tries >= kProviderTries) {
          co_return std::unexpected(BrokerRefusal::overloaded(response.status));
        }
        break;
      case RefusalClass::OutOfCredit:
        co_return refuse(Kind::OutOfCredit);
      case RefusalClass::WorkspaceLimit:
        co_return refuse(Kind::WorkspaceLimit);
      case RefusalClass::KeyRejected:
        book()->set_standing(scope.connection_id, Standing::NeedsAttention);
        co_return refuse(Kind::NeedsAttention);
      case RefusalClass::Unrecognized:
        co_return std::unexpected(BrokerRefusal::unrecognized(response.status));
    }
    co_await pause(backoff);
    if (cancel && cancel->load()) co_return refuse(Kind::Cancelled);
    if (auto usable = book()->still_usable(scope, store_ref); !usable) {
      co_return std::unexpected(usable.error());
    }
  }
}

}  // namespace kelvo_agent::key_broker
