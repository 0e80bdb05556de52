// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_theater.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "agent/app_gateway/gateway_auth.hpp"
#include "agent/app_gateway/gateway_files.hpp"
#include "agent/control/control_directories.hpp"
#include "agent/theater/handoff_broker.hpp"
#include "theater_policy/file_store.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace handoff = theater_handoff;
namespace policy = kelvo_theater_policy;
using kelvo_support::Uuid;

constexpr std::uint64_t kChunkCap = handoff::kMaxChunkBytes;

Answer ok_with(bj::object fields) { return JsonAnswer{200, bj::value(ok_body(fields))}; }

std::optional<Refusal> scope_refusal(const daemon::AppGatewayContext& context,
                                     const apps::AuthedApp& app, std::string_view scope) {
  if (auto refused = context.control->admit_app(app.token_id, scope)) {
    return app_authority_refusal(*refused, context.control->app_operations_cause());
  }
  if (!has_scope(app, scope)) return refusal(403, "app_scope_missing");
  return std::nullopt;
}

// Exactly "offset=" and the digits of an unsigned 64-bit number.
std::optional<std::uint64_t> chunk_offset(const std::optional<std::string>& query) {
  constexpr std::string_view kPrefix = "offset=";
  if (!query || !query->starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(*query).substr(kPrefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t offset = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return offset;
}

bj::object capability(bool configured, std::string_view feature) {
  const std::string prefix = "theater_" + std::string(feature);
  return bj::object{{"configured", configured},
                    {"available", false},
                    {"code", prefix + (configured ? "_runtime_unavailable" : "_disabled")}};
}

// No runtime serves any of the four features, so none is available, configured or not.
bj::object capabilities_of(const policy::PolicyView& view) {
  const auto& chosen = view.policy;
  const bool configured = view.configured;
  return bj::object{
      {"schemaVersion", kCapabilitiesTag},
      {"policyState", configured ? "configured" : "missing"},
      {"decisions",
       bj::object{
           {"microphone", capability(configured && chosen.microphone_allowed, "microphone")},
           {"rooms",
            capability(configured && !std::holds_alternative<policy::AudienceNobody>(
                                         chosen.room_audience),
                       "rooms")},
           {"budget", capability(configured && chosen.daily_generation_micro_credits != 0,
                                 "budget")},
           {"generators",
            capability(configured && !chosen.generator_allowlist.empty(), "generators")}}}};
}

bool bodiless_exact_get(const RequestHead& head) {
  return head.method == "GET" && head.path == "/v1/app/theater/capabilities" && !head.query &&
         head.framing_ok && (!head.content_length || *head.content_length == 0);
}

Answer broker_refusal(const std::string& code) { return answer_of(refusal(403, code)); }

asio::awaitable<Answer> prepare(const RequestHead& head, BodySource& body,
                                const daemon::AppGatewayContext& context,
                                std::shared_ptr<handoff::TheaterHandoffBroker> broker,
                                const Uuid& token_id) {
  auto read = co_await body.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  auto parsed = parse_json_body(std::get<std::string>(read));
  if (auto* refused = std::get_if<Refusal>(&parsed)) co_return answer_of(std::move(*refused));
  auto* object = std::get<bj::value>(parsed).if_object();
  if (object == nullptr) co_return answer_of(refusal(400, "theater_handoff_body_invalid"));
  const auto* device_text = object->if_contains("destinationDeviceId");
  const auto device = device_text != nullptr && device_text->is_string()
                          ? Uuid::parse(device_text->get_string())
                          : std::nullopt;
  if (!device) co_return answer_of(refusal(400, "theater_destination_invalid"));
  const auto destinations = context.control->theater_destinations();
  if (std::ranges::find(destinations, *device) == destinations.end()) {
    co_return answer_of(refusal(403, "theater_destination_unavailable"));
  }
  (*object)["destinationLabel"] = "Device " + device->to_string();
  (*object)["threadId"] = Uuid::generate_v4().to_string();
  auto request = handoff::read_prepare(*object);
  if (!request) co_return answer_of(refusal(400, "theater_handoff_body_invalid"));
  auto work = on_files(context, [broker, token_id, request = std::move(*request)]() -> Answer {
    auto review = broker->prepare(token_id, request);
    if (!review) return broker_refusal(review.error());
    return ok_with(bj::object{{"review", std::move(*review)}});
  });
  co_return co_await std::move(work);
}

asio::awaitable<Answer> upload(const RequestHead& head, BodySource& body,
                               const daemon::AppGatewayContext& context,
                               std::shared_ptr<handoff::TheaterHandoffBroker> broker,
                               const Uuid& token_id, const Uuid& request_id) {
  const auto offset = chunk_offset(head.query);
  if (!offset) co_return answer_of(refusal(400, "theater_handoff_offset_invalid"));
  auto read = co_await body.read(head.content_length, kChunkCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  auto work = on_files(context,
                       [broker, token_id, request_id, offset = *offset,
                        bytes = std::move(std::get<std::string>(read))]() -> Answer {
                         const std::span<const std::uint8_t> chunk(
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                         auto progress = broker->upload(token_id, request_id, offset, chunk);
                         if (!progress) return broker_refusal(progress.error());
                         return ok_with(bj::object{{"progress", handoff::write_upload(*progress)}});
                       });
  co_return co_await std::move(work);
}

// The recipient's note as a device message. While nothing drains the message queue, queuing
// would only fill it and make every later finish fail, so the app is told it was not queued.
Answer deliver_note(control::ControlState& control, handoff::TheaterHandoffBroker& broker,
                    const Uuid& token_id, const Uuid& request_id, bj::object receipt) {
  const auto* note = receipt.if_contains("note");
  const auto* recipient = receipt.if_contains("recipientDeviceId");
  const auto* thread = receipt.if_contains("threadId");
  const auto recipient_id =
      recipient != nullptr && recipient->is_string() ? Uuid::parse(recipient->get_string())
                                                     : std::nullopt;
  const auto thread_id =
      thread != nullptr && thread->is_string() ? Uuid::parse(thread->get_string()) : std::nullopt;
  if (note == nullptr || !note->is_object() || !recipient_id || !thread_id) {
    return answer_of(refusal(403, "theater_handoff_note_invalid"));
  }
  if (!control.message_plane_running()) {
    return ok_with(bj::object{{"handoff", std::move(receipt)}, {"messageStatus", "not-queued"}});
  }
  control::PendingSend send;
  send.text = bj::serialize(*note);
  send.recipient_device_id = *recipient_id;
  send.thread_id = *thread_id;
  if (!control.queue_message_send(std::move(send))) {
    (void)broker.invalidate_queued_note(token_id, request_id);
    return answer_of(refusal(403, "theater_handoff_note_queue_full"));
  }
  return ok_with(bj::object{{"handoff", std::move(receipt)}, {"messageStatus", "queued"}});
}

asio::awaitable<Answer> finish(const RequestHead& head, BodySource& body,
                               const daemon::AppGatewayContext& context,
                               std::shared_ptr<handoff::TheaterHandoffBroker> broker,
                               const Uuid& token_id, const Uuid& request_id) {
  auto read = co_await body.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  auto parsed = parse_json_body(std::get<std::string>(read));
  if (auto* refused = std::get_if<Refusal>(&parsed)) co_return answer_of(std::move(*refused));
  const auto* object = std::get<bj::value>(parsed).if_object();
  if (object == nullptr) co_return answer_of(refusal(400, "theater_handoff_body_invalid"));
  auto request = handoff::read_finish(*object);
  if (!request) co_return answer_of(refusal(400, "theater_handoff_body_invalid"));
  if (request->request_id != request_id) {
    co_return answer_of(refusal(400, "theater_handoff_id_invalid"));
  }
  auto control = context.control;
  auto work = on_files(
      context, [broker, control, token_id, request_id, request = std::move(*request)]() -> Answer {
        auto receipt = broker->finish(token_id, request);
        if (!receipt) return broker_refusal(receipt.error());
        return deliver_note(*control, *broker, token_id, request_id, std::move(*receipt));
      });
  co_return co_await std::move(work);
}

asio::awaitable<Answer> status(const daemon::AppGatewayContext& context,
                               std::shared_ptr<handoff::TheaterHandoffBroker> broker,
                               const Uuid& token_id, const Uuid& request_id) {
  auto work = on_files(context, [broker, token_id, request_id]() -> Answer {
    auto current = broker->status(token_id);
    if (!current) return broker_refusal(current.error());
    if (current->request_id != request_id) return broker_refusal("theater_handoff_stale");
    return ok_with(bj::object{{"operation", handoff::write_status(*current)}});
  });
  co_return co_await std::move(work);
}

asio::awaitable<Answer> revoke(const daemon::AppGatewayContext& context,
                               std::shared_ptr<handoff::TheaterHandoffBroker> broker,
                               const Uuid& token_id, const Uuid& request_id) {
  auto work = on_files(context, [broker, token_id, request_id]() -> Answer {
    auto revoked = broker->revoke(token_id, request_id);
    if (!revoked) return broker_refusal(revoked.error());
    return ok_with(bj::object{{"revoked", true}});
  });
  co_return co_await std::move(work);
}

enum class HandoffStep : std::uint8_t { Revoke, Prepare, Finish, Status, Chunk };

std::optional<HandoffStep> handoff_step(const RequestHead& head,
                                        std::span<const std::string_view> rest) {
  const auto& method = head.method;
  const bool queryless = !head.query;
  if (method == "DELETE" && rest.size() == 1 && queryless) return HandoffStep::Revoke;
  if (method == "POST" && rest.size() == 1 && rest[0] == "prepare" && queryless) {
    return HandoffStep::Prepare;
  }
  if (method == "POST" && rest.size() == 2 && rest[1] == "finish" && queryless) {
    return HandoffStep::Finish;
  }
  if (method == "GET" && rest.size() == 1 && queryless) return HandoffStep::Status;
  if (method == "PUT" && rest.size() == 2 && rest[1] == "chunk") return HandoffStep::Chunk;
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::variant<apps::AuthedApp, Refusal>> theater_capabilities_app(
    const RequestHead& head, const daemon::AppGatewayContext& context) {
  auto checking = theater_app(head, context);
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) {
    const auto* code = refused->body.if_contains("code");
    const std::string kept = code != nullptr && code->is_string()
                                 ? std::string(code->get_string())
                                 : std::string("app_authority_unavailable");
    co_return refusal(refused->status, kept);
  }
  auto& app = std::get<apps::AuthedApp>(caller);
  for (const std::string_view scope : {"jobs", "llm"}) {
    if (auto refused = scope_refusal(context, app, scope)) co_return std::move(*refused);
  }
  co_return std::move(app);
}

Refusal theater_policy_refusal(std::string_view code) {
  const bool own = code == "theater_policy_busy" || code == "theater_policy_unsafe_path" ||
                   code == "theater_policy_invalid";
  return refusal(503, own ? code : "theater_policy_unavailable");
}

asio::awaitable<Answer> theater_capabilities_route(const RequestHead& head,
                                                   const daemon::AppGatewayContext& context) {
  if (!bodiless_exact_get(head)) {
    co_return answer_of(refusal(400, "theater_capabilities_invalid_request"));
  }
  auto checking = theater_capabilities_app(head, context);
  auto first = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&first)) co_return answer_of(std::move(*refused));
  const auto store_path = context.theater_policy_path;
  // Read off the io threads; the answer carries the view or the store's code as a refusal.
  std::optional<policy::PolicyView> view;
  std::string store_code = "theater_policy_unavailable";
  if (store_path) {
    auto reading = on_files(context, [&]() -> Answer {
      auto got = policy::FileStore(*store_path).read();
      if (got) {
        view = std::move(*got);
      } else {
        store_code = got.error().code;
      }
      return JsonAnswer{};
    });
    (void)co_await std::move(reading);
  }
  auto rechecking = theater_capabilities_app(head, context);
  auto second = co_await std::move(rechecking);
  if (auto* refused = std::get_if<Refusal>(&second)) co_return answer_of(std::move(*refused));
  if (std::get<apps::AuthedApp>(second).token_id != std::get<apps::AuthedApp>(first).token_id) {
    co_return answer_of(refusal(401, "app_token_invalid"));
  }
  if (!view) co_return answer_of(theater_policy_refusal(store_code));
  co_return ok_with(bj::object{{"capabilities", capabilities_of(*view)}});
}

asio::awaitable<Answer> theater_media_route(const RequestHead& head,
                                            const daemon::AppGatewayContext& context) {
  auto checking = theater_capabilities_app(head, context);
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
  co_return answer_of(refusal(503, "theater_media_unavailable"));
}

asio::awaitable<Answer> theater_route(const RequestHead& head, BodySource& body,
                                      const daemon::AppGatewayContext& context,
                                      std::span<const std::string_view> rest) {
  auto checking = theater_app(head, context);
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
  const auto token_id = std::get<apps::AuthedApp>(caller).token_id;
  auto broker = context.control->theater_handoff();
  if (!broker) co_return answer_of(refusal(403, broker.error()));
  const auto step = handoff_step(head, rest);
  if (!step) co_return answer_of(refusal(404, "theater_route_missing"));
  if (*step == HandoffStep::Prepare) {
    co_return co_await prepare(head, body, context, std::move(*broker), token_id);
  }
  const auto request_id = Uuid::parse(rest[0]);
  if (!request_id) co_return answer_of(refusal(400, "theater_handoff_id_invalid"));
  switch (*step) {
    case HandoffStep::Revoke:
      co_return co_await revoke(context, std::move(*broker), token_id, *request_id);
    case HandoffStep::Finish:
      co_return co_await finish(head, body, context, std::move(*broker), token_id, *request_id);
    case HandoffStep::Status:
      co_return co_await status(context, std::move(*broker), token_id, *request_id);
    case HandoffStep::Chunk:
      co_return co_await upload(head, body, context, std::move(*broker), token_id, *request_id);
    case HandoffStep::Prepare:
      break;
  }
  co_return answer_of(refusal(404, "theater_route_missing"));
}

}  // namespace kelvo_agent::app_gateway
