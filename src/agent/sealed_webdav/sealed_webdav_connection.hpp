#pragma once

// Internal to the door: one connection with its buffered reader, the parsed head and the
// per-request values the method steps share.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/base/notifier.hpp"
#include "agent/sealed_webdav/sealed_webdav.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::sealed_webdav {

template <class T>
using Task = boost::asio::awaitable<T>;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kFullAllow = "OPTIONS, PROPFIND, GET, HEAD, PUT";
inline constexpr std::string_view kCollectionAllow = "OPTIONS, PROPFIND";
inline constexpr std::string_view kReadOnlyAllow = "OPTIONS, PROPFIND, GET, HEAD";
inline constexpr std::size_t kReaderBytes = 8192;

class Connection {
 public:
  // `files`: where the exchange's file work runs (the pepper's read, the catalogue's write), never
  // on the io thread that serves the connection; in place without it. `stop`, the daemon's, ends
  // a body still coming.
  Connection(boost::asio::ip::tcp::socket socket, const DoorLimits& limits,
             boost::asio::any_io_executor files = {},
             std::shared_ptr<kelvo_agent::StopSignal> stop = nullptr)
      : socket_(std::move(socket)),
        limits_(limits),
        files_(std::move(files)),
        stop_(std::move(stop)) {}

  const DoorLimits& limits() const { return limits_; }
  const boost::asio::any_io_executor& files() const { return files_; }
  bool has_buffered() const { return begin_ < end_; }
  // The next byte, each within `limit`; none at the end, on failure or when the limit passes.
  Task<std::optional<char>> read_byte(std::chrono::milliseconds limit);
  // Exactly `count` bytes, all within `limit`, unless the daemon's stop comes first.
  Task<bool> read_exact(std::size_t count, std::chrono::milliseconds limit,
                        std::vector<std::uint8_t>& into);
  // Completes when a byte arrives, the peer ends or the read fails; the byte is dropped.
  Task<void> any_byte();
  // The daemon is stopping: a body not whole yet is not waited for.
  bool stopping() const { return stop_ && stop_->stopping.load(); }
  Task<bool> write(std::string_view bytes);
  void shutdown_send();
  void close();

 private:
  // With `ends_at_stop`, the daemon's stop ends the wait as the deadline does.
  Task<bool> fill(std::chrono::steady_clock::time_point deadline, bool ends_at_stop);

  boost::asio::ip::tcp::socket socket_;
  DoorLimits limits_;
  boost::asio::any_io_executor files_;
  std::shared_ptr<kelvo_agent::StopSignal> stop_;
  std::array<char, kReaderBytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

struct Head {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> depth;
  std::uint64_t content_length = 0;
  bool expect_continue = false;
};

// The head, or the status of its refusal.
Task<std::variant<Head, int>> read_head(Connection& connection);

struct Root {};
using Resource = std::variant<Root, std::string>;

struct Exchange {
  Connection& connection;
  control::ControlState& control;
  Head head;
  Resource resource;
  kelvo_support::Uuid token_id;
  std::uint64_t generation = 0;
  kelvo_support::Uuid pool_id;
};

Task<bool> write_response(Connection& connection, int status, const Headers& headers,
                          std::string_view body, bool head_only);
Task<bool> write_authorized_body(Exchange& exchange, int status, std::string_view content_type,
                                 std::span<const std::uint8_t> body);

// One request on one connection; false when a write failed.
Task<bool> handle(Connection& connection, control::ControlState& control);

Task<bool> options_step(Exchange& exchange);
Task<bool> propfind_step(Exchange& exchange);
Task<bool> get_or_head_step(Exchange& exchange);
Task<bool> put_step(Exchange& exchange);

}  // namespace kelvo_agent::sealed_webdav
