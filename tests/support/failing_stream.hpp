#pragma once

// A stream whose run exists and whose polls then fail: the request is sent, the stream read until
// its opening frame names its run, the hub told to answer that run's polls with a body no reader
// takes, and the rest read to the door's close.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "support/fake_hub.hpp"
#include "support/loopback_ports.hpp"

namespace kelvo_test {

struct FailedStream {
  // Everything the door wrote, to its close.
  std::string stream;
  // The run its opening frame named; none when no frame named one.
  std::optional<std::string> job;
  // The message of its error frame; none when it ended without one.
  std::optional<std::string> message;
};

inline FailedStream stream_whose_poll_fails(std::uint16_t port, const std::string& request,
                                            const FakeHub& hub) {
  FailedStream got;
  const int fd = connect_loopback(port);
  if (fd < 0) return got;
  const timeval timeout{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return got;
  }
  char chunk[4096];
  const auto read_more = [&] {
    const auto read = ::recv(fd, chunk, sizeof chunk, 0);
    if (read > 0) got.stream.append(chunk, static_cast<std::size_t>(read));
    return read > 0;
  };
  const std::string named = R"("jobId":")";
  while (got.stream.find(named) == std::string::npos && read_more()) {
  }
  const auto at = got.stream.find(named);
  if (at == std::string::npos) {
    ::close(fd);
    return got;
  }
  got.job = got.stream.substr(at + named.size(), 36);
  for (const auto& path : {"/v1/agent/consume/llm-runs/" + *got.job,
                           "/v1/agent/consume/llm-runs/" + *got.job + "/stream"}) {
    hub.script({.method = "GET", .path = path, .status = 200, .body = "not json"});
  }
  while (read_more()) {
  }
  ::close(fd);
  const std::string error_event = "event: error\ndata: ";
  const auto event = got.stream.find(error_event);
  if (event == std::string::npos) return got;
  const auto data = got.stream.substr(event + error_event.size());
  const auto frame = boost::json::parse(data.substr(0, data.find('\n'))).as_object();
  got.message = std::string(frame.at("error").at("message").as_string());
  return got;
}

}  // namespace kelvo_test
