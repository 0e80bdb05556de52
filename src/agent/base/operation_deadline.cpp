#include "agent/base/operation_deadline.hpp"

#include <boost/system/error_code.hpp>

namespace kelvo_agent {

using boost::asio::ip::tcp;

OperationDeadline::OperationDeadline(tcp::socket& socket)
    : timer_(socket.get_executor()), socket_(socket) {}

OperationDeadline::~OperationDeadline() { disarm(); }

void OperationDeadline::arm(std::chrono::steady_clock::time_point at, bool reading) {
  const auto arming = ++state_->arming;
  state_->expired = false;
  timer_.expires_at(at);
  timer_.async_wait(
      [state = state_, arming, socket = &socket_, reading](const boost::system::error_code& error) {
        // Only the latest arming may act; a disarm or the deadline's end moves the count on too, so
        // the socket is touched only while the deadline, and so the socket, still lives.
        if (error || state->arming != arming) return;
        state->expired = true;
        boost::system::error_code ignored;
        if (reading) {
          socket->cancel(ignored);
        } else {
          socket->close(ignored);
        }
      });
}

void OperationDeadline::arm(std::chrono::milliseconds limit, bool reading) {
  arm(std::chrono::steady_clock::now() + limit, reading);
}

bool OperationDeadline::disarm() {
  ++state_->arming;
  timer_.cancel();
  return state_->expired;
}

}  // namespace kelvo_agent
