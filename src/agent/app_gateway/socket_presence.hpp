#pragma once

// Whether the client of a door connection is still there while its request waits. Once the body
// is in, the socket is watched: a reset or an error on it means the client has gone. An end of
// its stream does not: HTTP lets a client shut its sending side and still read the answer. Only
// new bytes tell such a client from one that has closed altogether, which answers them with a
// reset, so until the answer begins the watch sends an interim answer at once and then every
// few seconds; every HTTP/1.1 client reads past those to the answer. An HTTP/1.0 client reads
// none: it is sent the answer's own first bytes once instead, and from then on its end of the
// connection is looked up every second. Internal to the doors: it carries Asio.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/base/client_presence.hpp"
#include "agent/base/http_head.hpp"

namespace kelvo_agent::app_gateway {

// What the presence watch sent ahead of an answer: the rest of an interim answer the socket took
// only in part, which the writer sends first; or how many of the answer's own first bytes went,
// which it leaves out.
struct AnswerAhead {
  std::string owed;
  std::size_t sent = 0;
};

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
  // The client speaks HTTP/1.0 and reads no interim answer.
  void without_interim_answers() { shared_->interims = false; }

  // The answer is about to be written: what went ahead of it. Nothing more is sent ahead after
  // this.
  AnswerAhead answer_begins();

  // What goes ahead of the answer to an HTTP/1.1 client that shut its sending side, and to an
  // HTTP/1.0 one: what every answer of the doors begins with.
  static constexpr std::string_view kInterimAnswer = http::kContinueAnswer;
  static constexpr std::string_view kAnswerStart = "HTTP/1.1 ";

 private:
  struct Shared {
    bool ended = false;
    bool answering = false;
    bool interims = true;
    AnswerAhead ahead;
  };

  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::shared_ptr<kelvo_agent::ClientPresence> presence_ =
      std::make_shared<kelvo_agent::ClientPresence>();
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool watching_ = false;
};

}  // namespace kelvo_agent::app_gateway
