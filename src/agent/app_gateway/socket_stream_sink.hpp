#pragma once

// A streamed answer's writes on a TCP socket, each under a write limit, for the doors that
// stream chats. Internal to the doors: it carries Asio.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/app_gateway/chat_stream.hpp"
#include "agent/app_gateway/socket_presence.hpp"

namespace kelvo_agent::app_gateway {

// `Deadline` arms a limit that closes the socket when a write overruns it, and disarms it
// between writes: a stream's polls have their own bounds. `ahead` is what the presence watch
// already sent ahead of the answer.
template <class Deadline>
class SocketStreamSink final : public StreamSink {
 public:
  SocketStreamSink(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                   std::chrono::milliseconds limit, AnswerAhead ahead)
      : socket_(socket), deadline_(deadline), limit_(limit), ahead_(std::move(ahead)) {}

  boost::asio::awaitable<std::error_code> write(std::string_view piece) override {
    const auto skipped = std::min(ahead_.sent, piece.size());
    ahead_.sent -= skipped;
    piece.remove_prefix(skipped);
    std::string joined;
    std::string_view bytes = piece;
    if (!ahead_.owed.empty()) {
      joined = std::exchange(ahead_.owed, std::string()) + std::string(piece);
      bytes = joined;
    }
    if (bytes.empty()) co_return std::error_code{};
    deadline_.arm(limit_, false);
    auto [error, count] = co_await boost::asio::async_write(
        socket_, boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
    deadline_.disarm();
    if (error || count != bytes.size()) co_return std::make_error_code(std::errc::io_error);
    co_return std::error_code{};
  }

  std::error_code shutdown() override {
    boost::system::error_code error;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
    return error ? std::make_error_code(std::errc::io_error) : std::error_code{};
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  Deadline& deadline_;
  std::chrono::milliseconds limit_;
  AnswerAhead ahead_;
};

}  // namespace kelvo_agent::app_gateway
