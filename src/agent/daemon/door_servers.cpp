// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/app_gateway/app_gateway.hpp"
#include "agent/app_gateway/sticky_routing.hpp"
#include "agent/doors/doors.hpp"
#include "agent/engine_server/engine_door_server.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace

void serve_app_gateway(asio::io_context& io, LoopbackListener listener, AppGatewayContext context,
                       std::shared_ptr<DoorStop> stop) {
  app_gateway::serve_app_gateway(io, std::move(listener), std::move(context), std::move(stop));
}

void serve_engine_door(asio::io_context& io, LoopbackListener listener, EngineDoorContext context,
                       std::shared_ptr<DoorStop> stop) {
  engine_server::serve_engine_door(io, std::move(listener), std::move(context), std::move(stop));
}

AppGatewayServer app_gateway_server(asio::io_context& io) {
  return
      [&io](LoopbackListener listener, AppGatewayContext context, std::shared_ptr<DoorStop> stop) {
        serve_app_gateway(io, std::move(listener), std::move(context), std::move(stop));
      };
}

EngineDoorServer engine_door_server(asio::io_context& io) {
  return
      [&io](LoopbackListener listener, EngineDoorContext context, std::shared_ptr<DoorStop> stop) {
        serve_engine_door(io, std::move(listener), std::move(context), std::move(stop));
      };
}

LocalDoorRuntimes prepare_local_doors(asio::io_context& io, DoorSetup setup) {
  auto sticky = std::make_shared<app_gateway::AutoStickyStore>();
  AppGatewayOptions gateway{
      .run_directory = std::move(setup.run_directory),
      .context = AppGatewayContext{.control = setup.control,
                                   .drain = setup.drain_signals,
                                   .policy_path = setup.policy_path,
                                   .theater_policy_path = std::move(setup.theater_policy_path),
                                   .nonce = {},
                                   .port = 0,
                                   .hub = setup.hub,
                                   .sticky = sticky,
                                   .blocking = setup.blocking,
                                   .chat_answer_wait = setup.chat_answer_wait},
      .serve = app_gateway_server(io),
      .emit = setup.emit};
  EngineDoorOptions engine_door{
      .context = EngineDoorContext{.policy_path = setup.policy_path,
                                   .hub = std::move(setup.hub),
                                   .control = std::move(setup.control),
                                   .sticky = std::move(sticky),
                                   .chat_answer_wait = setup.chat_answer_wait,
                                   .blocking = std::move(setup.blocking),
                                   .drain = setup.drain_signals},
      .serve = engine_door_server(io),
      .emit = std::move(setup.emit)};
  return LocalDoorRuntimes(std::move(gateway), std::move(engine_door));
}

}  // namespace kelvo_agent::daemon
