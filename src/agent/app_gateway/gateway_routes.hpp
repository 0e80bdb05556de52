#pragma once

// Which route a request names, decided from its method and path segments alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

enum class Route : std::uint8_t {
  Hello,
  Connect,
  ConnectPoll,
  Module,
  Artifact,
  JobsSubmit,
  JobGroup,
  JobOutput,
  Operation,
  LlmChat,
  LlmChatJob,
  Collections,
  ToolsOffer,
  ToolsCalls,
  ToolResult,
  TheaterCapabilities,
  TheaterHandoff,
  TheaterMedia,
  ChatCompletions,
  ChatCompletionJob,
  Embeddings,
  Models,
  Messages,
  MessagesJob,
};

struct RouteMatch {
  Route route;
  // The path parameters in the order the route writes them.
  std::vector<std::string> parameters;
};

// The routes after which a 429 answer is recorded against the calling token.
bool route_noted(Route route);

// Segments of a path: empty pieces dropped, so repeated slashes do not matter.
std::vector<std::string_view> path_segments(std::string_view path);

// The route, or the 405 or 404 refusal.
std::variant<RouteMatch, Refusal> match_route(std::string_view method, std::string_view path);

// Only this machine's own programs may call: a Host other than the loopback names with the
// gateway's port, or an Origin other than a loopback one, means a web page is relaying.
std::optional<Refusal> caller_origin_refusal(const RequestHead& head, std::uint16_t port);

}  // namespace kelvo_agent::app_gateway
