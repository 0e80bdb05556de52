#pragma once

// Reads a running daemon's event lines until one of a name arrives.
//
//   auto bound = kelvo_test::until_daemon_event(*agent, "engine-door-bound", 30s);
//   auto gateway = kelvo_test::until_doors_bound(*agent, {11435}, 30s);  // the gateway's port

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "running_process.hpp"

namespace kelvo_test {

// Lines that are not event records are passed over; none when the limit passes or the daemon
// closes its output first. `seen`, when given, collects the name of every event read.
inline std::optional<boost::json::object> until_daemon_event(
    RunningProcess& agent, std::string_view name, std::chrono::milliseconds limit,
    std::vector<std::string>* seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = agent.next_line(left);
    if (!line) return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(*line, error);
    if (error || !value.is_object()) continue;
    const auto* event = value.as_object().if_contains("event");
    if (event == nullptr || !event->is_string()) continue;
    if (seen != nullptr) seen->emplace_back(event->get_string());
    if (event->get_string() == name) return value.as_object();
  }
}

// The app gateway's port once the daemon has told the gateway bound and the engine door bound on
// each of `engine_ports`; none when the limit passes or the daemon closes its output first.
inline std::optional<std::uint16_t> until_doors_bound(RunningProcess& agent,
                                                      std::vector<std::uint16_t> engine_ports,
                                                      std::chrono::milliseconds limit) {
  std::optional<std::uint16_t> gateway;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!gateway || !engine_ports.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = agent.next_line(left);
    if (!line) return std::nullopt;
    boost::system::error_code error;
    const auto value = boost::json::parse(*line, error);
    if (error || !value.is_object()) continue;
    const auto& record = value.as_object();
    const auto* event = record.if_contains("event");
    const auto* port_field = record.if_contains("port");
    if (event == nullptr || port_field == nullptr) continue;
    const auto port = port_field->to_number<std::uint16_t>(error);
    if (error) continue;
    if (*event == "app-gateway-bound") gateway = port;
    if (*event == "engine-door-bound") std::erase(engine_ports, port);
  }
  return gateway;
}

// Reads the daemon's lines until `words` shows up, the daemon ends, or the limit passes; whether
// they showed up.
inline bool said_within(RunningProcess& agent, std::string_view words,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (agent.transcript().find(words) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !agent.next_line(left)) break;
  }
  return agent.transcript().find(words) != std::string::npos;
}

// The event records among the lines read so far, in order, whose name `matches`.
template <class Matches>
std::vector<boost::json::object> daemon_events_read(const RunningProcess& agent, Matches matches) {
  std::vector<boost::json::object> found;
  std::istringstream lines(agent.transcript());
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code error;
    auto value = boost::json::parse(line, error);
    if (error || !value.is_object()) continue;
    const auto* event = value.as_object().if_contains("event");
    if (event != nullptr && event->is_string() && matches(std::string_view(event->get_string()))) {
      found.push_back(value.as_object());
    }
  }
  return found;
}

}  // namespace kelvo_test
