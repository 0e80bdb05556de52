#pragma once

// Whether the client of a door connection is still there while its request waits. Once the body
// is in, the socket is watched: a reset or an error on it means the client has gone. An end of
// its stream does not: HTTP lets a client shut its sending side and still read the answer. The
// watch then sends the answer's first bytes ahead, which every answer begins with; a client that
// has closed altogether answers them with a reset, one that only shut its side reads them as the
// start of the answer. Internal to the doors: it carries Asio.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "agent/base/client_presence.hpp"

namespace kelvo_agent::app_gateway {

class SocketPresence {
 public:
  explicit SocketPresence(std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  SocketPresence(const SocketPresence&) = delete;
  SocketPresence& operator=(const SocketPresence&) = delete;
  // The connection closes its socket after this, which ends the watch.
  ~SocketPresence();

  std::shared_ptr<const kelvo_agent::ClientPresence> presence() const { return presence_; }

  // The body is read (or none was declared): from now on the socket is watched. Runs on the
  // connection's strand, as everything here does.
  void body_in();

  // The answer is about to be written: how many of its first bytes the watch already sent, which
  // the writer leaves out. Nothing is sent ahead after this.
  std::size_t answer_begins();

  // What every answer of the doors begins with.
  static constexpr std::string_view kAnswerStart = "HTTP/1.1 ";

 private:
  struct Shared {
    bool ended = false;
    bool answering = false;
    std::size_t sent_ahead = 0;
  };

  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::shared_ptr<kelvo_agent::ClientPresence> presence_ =
      std::make_shared<kelvo_agent::ClientPresence>();
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool watching_ = false;
};

}  // namespace kelvo_agent::app_gateway
