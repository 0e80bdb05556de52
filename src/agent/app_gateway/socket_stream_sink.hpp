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
#include <string_view>
#include <system_error>

#include "agent/app_gateway/chat_stream.hpp"

namespace kelvo_agent::app_gateway {

// `Deadline` arms a limit that closes the socket when a write overruns it, and disarms it
// between writes: a stream's polls have their own bounds. The first `sent_ahead` bytes of the
// answer are already on the wire.
template <class Deadline>
class SocketStreamSink final : public StreamSink {
 public:
  SocketStreamSink(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                   std::chrono::milliseconds limit, std::size_t sent_ahead = 0)
      : socket_(socket), deadline_(deadline), limit_(limit), sent_ahead_(sent_ahead) {}

  boost::asio::awaitable<std::error_code> write(std::string_view bytes) override {
    const auto skipped = std::min(sent_ahead_, bytes.size());
    sent_ahead_ -= skipped;
    bytes.remove_prefix(skipped);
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
  std::size_t sent_ahead_;
};

}  // namespace kelvo_agent::app_gateway
