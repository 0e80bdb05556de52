// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/control/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo_agent::control {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, AcceptStarvation& starvation,
                                         kelvo_agent::DoorSockets& sockets,
                                         std::function<bool()> stopping,
                                         std::function<void(AcceptedSocket)> serve) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto& io = static_cast<asio::io_context&>(
      asio::query(acceptor.get_executor(), asio::execution::context));
  asio::steady_timer pause(acceptor.get_executor());
  while (!stopping() && acceptor.is_open()) {
    auto seat = sockets.seat();
    if (!seat) {
      // Looked at again at the pause's end, so a stop is not missed while the door waits.
      co_await sockets.room(kAcceptRetry);
      continue;
    }
    // A strand per connection: its deadlines and a newcomer's eviction act on it there.
    auto [error, accepted] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (error && transient_accept_error(error) && !stopping() && acceptor.is_open()) {
      // Out of descriptors for a moment: the listener stays, so its discovery stays true.
      starvation.failed(error);
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (error) break;
    starvation.accepted();
    serve(kelvo_agent::seated(tcp::socket(std::move(accepted)), std::move(*seat)));
  }
}

}  // namespace kelvo_agent::control
