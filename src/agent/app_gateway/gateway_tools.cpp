// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_gateway/gateway_tools.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include "agent/app_gateway/gateway_auth.hpp"
#include "agent/app_gateway/gateway_files.hpp"
#include "agent/base/wake.hpp"
#include "agent/control/control.hpp"
#include "agent/doors/gateway_http.hpp"
#include "agent/tools/tools_live.hpp"
#include "agent/tools/tools_offers.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using kelvo_support::Uuid;

constexpr auto kLongestToolWait = std::chrono::seconds(20);

Answer tool_refusal_answer(tools::ToolRefusal refused) {
  return answer_of(refusal(refused.status, refused.code, std::move(refused.cause)));
}

Answer calls_answer(const tools::TakenCalls& taken) {
  bj::array calls;
  for (const auto& call : taken.calls) calls.push_back(call);
  bj::array cancelled;
  for (const auto& id : taken.withdrawn) cancelled.emplace_back(id.to_string());
  return JsonAnswer{200, bj::value(ok_body(bj::object{{"calls", std::move(calls)},
                                                      {"cancelled", std::move(cancelled)}}))};
}

}  // namespace

std::chrono::seconds tool_poll_wait(const std::optional<std::string>& query) {
  std::string_view rest = query ? std::string_view(*query) : std::string_view{};
  while (query) {
    const auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    if (piece.starts_with("wait=")) {
      piece.remove_prefix(5);
      if (piece.starts_with('+')) piece.remove_prefix(1);
      std::uint64_t seconds = 0;
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), seconds);
      if (!piece.empty() && error == std::errc{} && end == piece.data() + piece.size()) {
        constexpr auto kMost = static_cast<std::uint64_t>(kLongestToolWait.count());
        return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(seconds, 1, kMost)));
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return kLongestToolWait;
}

asio::awaitable<Answer> tool_calls_route(const RequestHead& head,
                                         const daemon::AppGatewayContext& context) {
  auto checking = authorize(head, context, "tools");
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
  const auto token_id = std::get<apps::AuthedApp>(caller).token_id;
  auto& state = *context.control;
  const auto deadline = std::chrono::steady_clock::now() + tool_poll_wait(head.query);
  // The app gate is held by revocations across their writes: it is taken on the file pool, never
  // on this thread.
  auto admitting = on_files(
      context, [&] { return tools::admit_app_poll(state, context.policy_path, token_id); });
  auto permit = co_await std::move(admitting);
  if (!permit) co_return tool_refusal_answer(std::move(permit.error()));
  const auto& drain = context.drain;
  // Watched before the first look, so a call queued while the look runs on the file pool, or the
  // drain, is kept for the wait that follows it.
  kelvo_agent::Wake wake;
  wake.watch(state.tool_notifier());
  if (drain.watch) wake.watch(drain.watch->changed());
  if (drain.client) wake.watch(drain.client->changed());
  for (;;) {
    // Nothing is taken for a client that has left: its calls stay queued for its next poll, and
    // its place goes back to the door now rather than at the deadline.
    if (drain.client_gone()) co_return answer_of(refusal(400, "app_client_gone"));
    // The calls stay queued for the app's next poll, once the daemon is back.
    if (auto cause = drain.cause()) {
      CoreRefusalView drained;
      drained.code = "daemon_draining";
      drained.cause = "the daemon is " + std::string(daemon::drain_cause_text(*cause)) +
                      "; ask for tool calls again once it is back";
      co_return answer_of(refusal_http(drained));
    }
    const bool last = std::chrono::steady_clock::now() >= deadline;
    auto taking = on_files(context, [&]() -> tools::ToolAnswer<tools::TakenCalls> {
      auto taken = tools::take_app_calls(state, context.policy_path, token_id);
      if (taken && taken->empty() && last) {
        if (auto refused = tools::app_tool_authority(state, context.policy_path, token_id)) {
          return std::unexpected(std::move(*refused));
        }
      }
      return taken;
    });
    auto taken = co_await std::move(taking);
    if (!taken) co_return tool_refusal_answer(std::move(taken.error()));
    if (!taken->empty() || last) co_return calls_answer(*taken);
    (void)co_await wake.wait_until(deadline);
  }
}

asio::awaitable<Answer> tool_offer_route(const RequestHead& head, BodySource& body,
                                         const daemon::AppGatewayContext& context) {
  auto checking = authorize(head, context, "tools");
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
  const auto token_id = std::get<apps::AuthedApp>(caller).token_id;
  const auto name = context.control->apps().app_name(token_id).value_or(std::string());
  auto read = co_await body.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  auto parsed = parse_json_body(std::get<std::string>(read));
  if (auto* refused = std::get_if<Refusal>(&parsed)) co_return answer_of(std::move(*refused));
  // The offer is read against, and stored in, the tool door's files.
  auto offering = on_files(context, [&] {
    return tools::app_offer(*context.control, context.policy_path, token_id, name,
                            std::get<bj::value>(parsed));
  });
  auto offered = co_await std::move(offering);
  if (!offered) co_return tool_refusal_answer(std::move(offered.error()));
  co_return JsonAnswer{200, bj::value(ok_body(*offered))};
}

asio::awaitable<Answer> tool_result_route(const RequestHead& head, BodySource& body,
                                          const daemon::AppGatewayContext& context,
                                          std::string_view call_id) {
  auto checking = authorize(head, context, "tools");
  auto caller = co_await std::move(checking);
  if (auto* refused = std::get_if<Refusal>(&caller)) co_return answer_of(std::move(*refused));
  const auto id = Uuid::parse(call_id);
  if (!id) co_return answer_of(refusal(400, "app_call_id_invalid"));
  auto read = co_await body.read(head.content_length, kJsonBodyCap);
  if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
  auto parsed = parse_json_body(std::get<std::string>(read));
  if (auto* refused = std::get_if<Refusal>(&parsed)) co_return answer_of(std::move(*refused));
  auto settling = on_files(context, [&] {
    return tools::app_post_result(*context.control, context.policy_path,
                                  std::get<apps::AuthedApp>(caller).token_id, *id,
                                  std::get<bj::value>(parsed));
  });
  auto settled = co_await std::move(settling);
  if (!settled) co_return tool_refusal_answer(std::move(settled.error()));
  co_return JsonAnswer{200, bj::value(ok_body(*settled))};
}

}  // namespace kelvo_agent::app_gateway
