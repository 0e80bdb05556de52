// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "agent/base/background.hpp"
#include "agent/base/wake.hpp"
#include "agent/engine_door/engine_door.hpp"
#include "agent/engine_door/engine_loopback.hpp"
#include "agent_core/runners/llm_engine_runner.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/text.hpp"

namespace kelvo_agent::engine_door {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kProbeLimit = 1500ms;
constexpr auto kConnectLimit = 500ms;
constexpr std::size_t kLicenceWorkers = 4;
constexpr std::size_t kExcerptUnits = 240;

// Where a lookup's answer meets the task that waits for it; shared, so a lookup that outlives
// its waiter still has somewhere to put its answer. It holds no I/O object: the pool thread may
// keep it after the waiter, its timer and its io_context are gone.
struct OwnerLookupWait {
  std::mutex lock;
  std::optional<listening_owner::ListeningOwner> seen;
  bool done = false;
  // The waiter has stopped waiting (its limit passed, or its task was cancelled).
  bool left = false;
};

// Tells the lookup, however its waiter's wait ends, that nobody waits for it any more.
class LeaveOnEnd {
 public:
  explicit LeaveOnEnd(std::shared_ptr<OwnerLookupWait> wait) : wait_(std::move(wait)) {}
  LeaveOnEnd(const LeaveOnEnd&) = delete;
  LeaveOnEnd& operator=(const LeaveOnEnd&) = delete;
  ~LeaveOnEnd() {
    const std::lock_guard hold(wait_->lock);
    wait_->left = true;
  }

 private:
  std::shared_ptr<OwnerLookupWait> wait_;
};

std::optional<std::string> string_member(const bj::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

std::optional<std::uint64_t> size_member(const bj::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  if (found == nullptr) return std::nullopt;
  if (found->is_uint64()) return found->as_uint64();
  if (found->is_int64() && found->as_int64() >= 0) {
    return static_cast<std::uint64_t>(found->as_int64());
  }
  return std::nullopt;
}

const bj::array* models_array(const std::optional<bj::value>& answer) {
  if (!answer || !answer->is_object()) return nullptr;
  const auto* models = answer->as_object().if_contains("models");
  return models != nullptr && models->is_array() ? &models->as_array() : nullptr;
}

// An entry listed without "completion" among its capabilities is an embedder or the like.
bool ollama_entry_completes(const bj::object& entry) {
  const auto* capabilities = entry.if_contains("capabilities");
  if (capabilities == nullptr || !capabilities->is_array() || capabilities->as_array().empty()) {
    return true;
  }
  for (const auto& word : capabilities->as_array()) {
    if (word.is_string() && word.as_string() == "completion") return true;
  }
  return false;
}

std::optional<protocol::EngineModel> ollama_model(const bj::object& entry) {
  auto key = string_member(entry, "name");
  if (!key) return std::nullopt;
  protocol::EngineModel model;
  model.engine = std::string(kOllama);
  model.inference_location.text = std::string(inference_location(kOllama, *key));
  model.key = std::move(*key);
  model.size_bytes = size_member(entry, "size");
  if (const auto* details = entry.if_contains("details"); details && details->is_object()) {
    model.family = string_member(details->as_object(), "family");
    model.parameter_size = string_member(details->as_object(), "parameter_size");
    model.quantization = string_member(details->as_object(), "quantization_level");
  }
  auto digest = string_member(entry, "digest");
  if (digest && kelvo_agent_core::llm_engine_runner::engine_digest_is_well_formed(*digest)) {
    model.engine_digest = std::move(digest);
  }
  return model;
}

std::optional<protocol::EngineModel> lm_studio_model(const bj::object& entry) {
  auto key = string_member(entry, "key");
  if (!key) return std::nullopt;
  protocol::EngineModel model;
  model.engine = std::string(kLmStudio);
  model.key = std::move(*key);
  model.size_bytes = size_member(entry, "size_bytes");
  model.family = string_member(entry, "architecture");
  model.parameter_size = string_member(entry, "params_string");
  if (const auto* quantization = entry.if_contains("quantization");
      quantization && quantization->is_object()) {
    model.quantization = string_member(quantization->as_object(), "name");
  }
  return model;
}

asio::awaitable<std::optional<protocol::EngineLicense>> ollama_license(
    std::string key, std::uint16_t port, std::string expected_image, OwnerLookup lookup,
    asio::any_io_executor blocking, std::chrono::milliseconds owner_limit) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await connect_within(socket, port, kConnectLimit);
  if (!connected) co_return std::nullopt;
  // Checked again with our connection open, so a program that took the port over since
  // discovery is not sent the request.
  auto owner = co_await owner_of(std::move(lookup), port, blocking, owner_limit);
  if (!owner || (*owner != "ollama" && *owner != "ollama.exe") || *owner != expected_image) {
    co_return std::nullopt;
  }
  const std::string body = bj::serialize(bj::object{{"model", key}});
  const std::string head =
      "POST /api/show HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  auto answer = co_await exchange_within(socket, head, body, kProbeLimit);
  if (!answer || answer->status != 200) co_return std::nullopt;
  boost::system::error_code error;
  const auto parsed = bj::parse(answer->body, error);
  if (error) co_return std::nullopt;
  co_return parse_ollama_license(parsed);
}

// The licence tasks of one inventory: four workers take models in list order. They run on one
// strand, so they share the round without a lock however many threads run the io context.
struct LicenceRound {
  LicenceRound(std::size_t models, std::chrono::steady_clock::time_point round_ends)
      : found(models), ends(round_ends) {}
  std::vector<std::optional<protocol::EngineLicense>> found;
  std::size_t next = 0;
  // A licence that comes back later than this stays unknown, as if it had been cancelled.
  std::chrono::steady_clock::time_point ends;
};

asio::awaitable<void> licence_worker(std::shared_ptr<LicenceRound> round,
                                     std::shared_ptr<const std::vector<std::string>> keys,
                                     std::uint16_t port, std::string expected_image,
                                     OwnerLookup lookup, asio::any_io_executor blocking,
                                     std::chrono::milliseconds owner_limit) {
  while (round->next < keys->size()) {
    const std::size_t index = round->next++;
    auto licence = co_await ollama_license((*keys)[index], port, expected_image, lookup, blocking,
                                           owner_limit);
    if (std::chrono::steady_clock::now() < round->ends) round->found[index] = std::move(licence);
  }
}

// Completes once every worker has ended, or once this wait is cancelled.
Task<void> all_ended(const std::vector<Spawned<void>>& workers) {
  for (const auto& worker : workers) {
    while (worker.running()) {
      co_await worker.ended();
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

// Runs on a strand. The workers still running when the round ends are cancelled, and the round
// ends only once every worker has, also when its caller cancels it: none outlives the caller,
// nor the pool its lookups run on. A worker that failed fails the round with its exception.
asio::awaitable<std::vector<std::optional<protocol::EngineLicense>>> licence_round(
    std::shared_ptr<const std::vector<std::string>> keys, std::uint16_t port,
    std::string expected_image, OwnerLookup lookup, asio::any_io_executor blocking,
    InventoryLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto strand = co_await asio::this_coro::executor;
  auto round = std::make_shared<LicenceRound>(
      keys->size(), std::chrono::steady_clock::now() + limits.licence_round);
  std::vector<Spawned<void>> workers;
  for (std::size_t worker = 0; worker < std::min(kLicenceWorkers, keys->size()); ++worker) {
    workers.push_back(Spawned<void>::start(
        strand,
        licence_worker(round, keys, port, expected_image, lookup, blocking, limits.owner_lookup)));
  }
  asio::steady_timer timer(strand);
  timer.expires_at(round->ends);
  // The awaitables are made before they are awaited: g++ 12 mishandles temporaries in co_await.
  auto all_done = all_ended(workers);
  auto round_over = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await (std::move(all_done) || std::move(round_over));
  for (const auto& worker : workers) worker.cancel();
  for (const auto& worker : workers) {
    while (worker.running()) co_await worker.ended();
  }
  for (auto& worker : workers) {
    auto end = worker.take();
    if (!*end && !end->error().cancelled) end->error().rethrow();
  }
  co_return std::move(round->found);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> connect_within(tcp::socket& socket,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), limit);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto outcome = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(std::string("deadline has elapsed"));
  const auto [error] = std::get<0>(outcome);
  if (error) co_return std::unexpected(error.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<loopback_http::Answer, loopback_http::LoopbackError>> exchange_within(
    tcp::socket& socket, std::string_view head, std::string_view body,
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), limit);
  const std::optional<std::string_view> sent_body(body);
  auto outcome = co_await (loopback_http::http_request_on_stream(socket, head, sent_body) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return std::unexpected(
        loopback_http::LoopbackError{loopback_http::LoopbackFault::TimeLimitReached, {}, {}});
  }
  co_return std::move(std::get<0>(outcome));
}

Task<OwnerSeen> owner_of(OwnerLookup lookup, std::uint16_t port, asio::any_io_executor blocking,
                         std::optional<std::chrono::milliseconds> limit) {
  if (!blocking) {
    try {
      auto seen = lookup(port);
      if (!seen) co_return std::unexpected(listening_owner::failure_code(seen.error()));
      co_return std::move(*seen);
    } catch (...) {
      co_return std::unexpected(std::string_view("owner_lookup_unavailable"));
    }
  }
  auto wait = std::make_shared<OwnerLookupWait>();
  kelvo_agent::Wake wake;
  // The waker reaches the waiter's io_context only while the waiter still waits.
  asio::post(blocking, [lookup = std::move(lookup), port, wait, woken = wake.waker()] {
    {
      // A lookup nobody waits for any more is not begun: it would only hold a thread of the pool
      // while later lookups, which are waited for, wait behind it.
      const std::lock_guard hold(wait->lock);
      if (wait->left) return;
    }
    std::optional<listening_owner::ListeningOwner> seen;
    try {
      seen = lookup(port);
    } catch (...) {
      // A failed lookup is told apart by having no answer.
    }
    {
      const std::lock_guard hold(wait->lock);
      wait->seen = std::move(seen);
      wait->done = true;
    }
    woken();
  });
  {
    const LeaveOnEnd leave(wait);
    if (limit) {
      (void)co_await wake.wait_for(*limit);
    } else {
      co_await wake.wait();
    }
  }
  const std::lock_guard hold(wait->lock);
  if (!wait->done) co_return std::unexpected(std::string_view("owner_lookup_timed_out"));
  if (!wait->seen) co_return std::unexpected(std::string_view("owner_lookup_unavailable"));
  if (!*wait->seen) co_return std::unexpected(listening_owner::failure_code(wait->seen->error()));
  co_return std::move(**wait->seen);
}

Task<std::optional<bj::value>> probe_json(std::uint16_t port, std::string_view path) {
  const std::string head = "GET " + std::string(path) +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  const std::optional<std::string_view> no_body;
  auto answer = co_await loopback_http::loopback_request_within(head, no_body, port, kProbeLimit);
  if (!answer || answer->status != 200) co_return std::nullopt;
  boost::system::error_code error;
  auto parsed = bj::parse(answer->body, error);
  if (error) co_return std::nullopt;
  co_return std::move(parsed);
}

std::string_view inference_location(std::string_view engine, std::string_view key) {
  if (engine == kOllama && (key.ends_with(":cloud") || key.ends_with("-cloud"))) {
    return "known-external";
  }
  return protocol::kUnverifiedInferenceLocation;
}

std::optional<protocol::EngineLicense> parse_ollama_license(const bj::value& show) {
  if (!show.is_object()) return std::nullopt;
  const auto* text = show.as_object().if_contains("license");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  const std::string_view whole = text->as_string();
  const std::string_view trimmed = kelvo_support::text::trim(whole);
  if (trimmed.empty()) return std::nullopt;
  std::size_t units = 0;
  std::size_t offset = 0;
  std::size_t cut = 0;
  while (offset < trimmed.size()) {
    const auto scalar = kelvo_support::text::decode_next(trimmed, offset);
    if (!scalar) break;
    units += *scalar > 0xFFFF ? 2U : 1U;
    if (units > kExcerptUnits) break;
    cut = offset;
  }
  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
  return protocol::EngineLicense{.source = "ollama-api-show",
                                 .excerpt = std::string(trimmed.substr(0, cut)),
                                 .text_sha256 = kelvo_support::hex::encode(digest),
                                 .truncated = cut < trimmed.size()};
}

const bj::string* model_name(const bj::object& entry) {
  if (const auto* name = entry.if_contains("name")) return name->if_string();
  if (const auto* display = entry.if_contains("displayName")) return display->if_string();
  return nullptr;
}

Task<std::optional<std::vector<protocol::EngineModel>>> ollama_inventory(
    std::optional<std::string> expected_image, OwnerLookup lookup, std::uint16_t port,
    asio::any_io_executor blocking, InventoryLimits limits) {
  if (!co_await probe_json(port, "/api/version")) co_return std::nullopt;
  const auto tags = co_await probe_json(port, "/api/tags");
  const auto* entries = models_array(tags);
  if (entries == nullptr) co_return std::nullopt;
  std::vector<protocol::EngineModel> models;
  for (const auto& entry : *entries) {
    if (models.size() == kMostModels) break;
    if (!entry.is_object() || !ollama_entry_completes(entry.as_object())) continue;
    if (auto model = ollama_model(entry.as_object())) models.push_back(std::move(*model));
  }
  if (!expected_image || models.empty()) co_return models;

  const auto executor = co_await asio::this_coro::executor;
  auto keys = std::make_shared<std::vector<std::string>>();
  for (const auto& model : models) keys->push_back(model.key);
  auto round = awaited_on(
      asio::make_strand(executor),
      licence_round(std::move(keys), port, *expected_image, std::move(lookup), blocking, limits));
  auto licences = co_await std::move(round);
  for (std::size_t index = 0; index < models.size(); ++index) {
    models[index].license = std::move(licences[index]);
  }
  co_return models;
}

Task<std::optional<std::vector<protocol::EngineModel>>> lm_studio_inventory(std::uint16_t port) {
  const auto listed = co_await probe_json(port, "/api/v1/models");
  const auto* entries = models_array(listed);
  if (entries == nullptr) co_return std::nullopt;
  std::vector<protocol::EngineModel> models;
  for (const auto& entry : *entries) {
    if (models.size() == kMostModels) break;
    if (!entry.is_object()) continue;
    const auto* type = entry.as_object().if_contains("type");
    if (type != nullptr && type->is_string() && type->as_string() != "llm") continue;
    if (auto model = lm_studio_model(entry.as_object())) models.push_back(std::move(*model));
  }
  co_return models;
}

}  // namespace kelvo_agent::engine_door
