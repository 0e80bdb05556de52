#pragma once

// The daemon's "status" answer over its control socket.
//
//   const auto status = kelvo_test::control_status(node.socket_path);

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "agent/control/control_client.hpp"

namespace kelvo_test {

inline boost::json::object control_status(const std::filesystem::path& socket_path) {
  auto answer = kelvo_agent::control_client::request(
      socket_path,
      boost::json::object{{"schemaVersion", "kelvo.agent-control/1"}, {"verb", "status"}},
      std::chrono::seconds(5), 1 << 20);
  if (!answer) throw std::runtime_error(answer.error().message());
  return answer->as_object();
}

}  // namespace kelvo_test
