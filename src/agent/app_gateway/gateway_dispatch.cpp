#include "agent/app_gateway/gateway_dispatch.hpp"

#include <boost/json/object.hpp>

#include "agent/app_gateway/gateway_connect.hpp"
#include "agent/app_gateway/gateway_routes.hpp"

namespace kelvo_agent::app_gateway {
namespace {

namespace bj = boost::json;

Answer hello(const daemon::AppGatewayContext& context) {
  const bj::object fields{{"apiVersion", 1}, {"nonce", context.nonce}};
  return JsonAnswer{200, bj::value(ok_body(fields))};
}

}  // namespace

boost::asio::awaitable<Answer> dispatch(const RequestHead& head, BodySource& body,
                                        const daemon::AppGatewayContext& context) {
  if (auto refused = caller_origin_refusal(head, context.port)) {
    co_return answer_of(std::move(*refused));
  }
  auto matched = match_route(head.method, head.path);
  if (auto* refused = std::get_if<Refusal>(&matched)) co_return answer_of(std::move(*refused));
  const auto& route = std::get<RouteMatch>(matched);
  switch (route.route) {
    case Route::Hello:
      co_return hello(context);
    case Route::Connect:
    case Route::ConnectPoll: {
      auto read = co_await body.read(head.content_length, kJsonBodyCap);
      if (auto* refused = std::get_if<Refusal>(&read)) co_return answer_of(std::move(*refused));
      const auto& bytes = std::get<std::string>(read);
      co_return route.route == Route::Connect ? connect_route(bytes, context.control.get())
                                              : connect_poll_route(bytes, context.control.get());
    }
    default:
      break;
  }
  // Routes whose handlers are not in this build yet.
  co_return answer_of(refusal(404, "app_route_unknown"));
}

}  // namespace kelvo_agent::app_gateway
