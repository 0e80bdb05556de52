#include "agent/app_gateway/gateway_routes.hpp"

#include <array>

namespace kelvo_agent::app_gateway {
namespace {

using Segments = std::vector<std::string_view>;

bool same(const Segments& segments, std::initializer_list<std::string_view> expected) {
  if (segments.size() != expected.size()) return false;
  std::size_t i = 0;
  for (const auto piece : expected) {
    if (piece != "*" && segments[i] != piece) return false;
    ++i;
  }
  return true;
}

bool below(const Segments& segments, std::initializer_list<std::string_view> prefix) {
  if (segments.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (const auto piece : prefix) {
    if (segments[i] != piece) return false;
    ++i;
  }
  return true;
}

RouteMatch with(Route route, const Segments& segments, std::initializer_list<std::size_t> at) {
  RouteMatch match{route, {}};
  for (const auto i : at) match.parameters.emplace_back(segments[i]);
  return match;
}

std::optional<RouteMatch> find(std::string_view m, const Segments& s) {
  const bool get = m == "GET";
  const bool post = m == "POST";
  const bool put = m == "PUT";
  if (get && same(s, {"v1", "app", "hello"})) return with(Route::Hello, s, {});
  if (post && same(s, {"v1", "app", "connect"})) return with(Route::Connect, s, {});
  if (post && same(s, {"v1", "app", "connect", "poll"})) return with(Route::ConnectPoll, s, {});
  if (put && same(s, {"v1", "app", "module"})) return with(Route::Module, s, {});
  if (put && same(s, {"v1", "app", "artifact"})) return with(Route::Artifact, s, {});
  if (post && same(s, {"v1", "app", "jobs", "submit"})) return with(Route::JobsSubmit, s, {});
  if (get && same(s, {"v1", "app", "jobs", "*"})) return with(Route::JobGroup, s, {3});
  if (get && same(s, {"v1", "app", "jobs", "*", "outputs", "*"})) {
    return with(Route::JobOutput, s, {3, 5});
  }
  if ((get || m == "DELETE") && same(s, {"v1", "app", "operations", "*"})) {
    return with(Route::Operation, s, {3});
  }
  if (post && same(s, {"v1", "app", "llm", "chat"})) return with(Route::LlmChat, s, {});
  if (get && same(s, {"v1", "app", "llm", "chat", "*"})) return with(Route::LlmChatJob, s, {4});
  if (get && same(s, {"v1", "app", "collections"})) return with(Route::Collections, s, {});
  if (post && same(s, {"v1", "app", "tools", "offer"})) return with(Route::ToolsOffer, s, {});
  if (get && same(s, {"v1", "app", "tools", "calls"})) return with(Route::ToolsCalls, s, {});
  if (post && same(s, {"v1", "app", "tools", "calls", "*", "result"})) {
    return with(Route::ToolResult, s, {4});
  }
  if (same(s, {"v1", "app", "theater", "capabilities"})) {
    return with(Route::TheaterCapabilities, s, {});
  }
  if (below(s, {"v1", "app", "theater", "handoff"})) return with(Route::TheaterHandoff, s, {});
  if (below(s, {"v1", "app", "theater", "media"})) return with(Route::TheaterMedia, s, {});
  if (post && same(s, {"v1", "chat", "completions"})) return with(Route::ChatCompletions, s, {});
  if (get && same(s, {"v1", "chat", "completions", "*"})) {
    return with(Route::ChatCompletionJob, s, {3});
  }
  if (post && same(s, {"v1", "embeddings"})) return with(Route::Embeddings, s, {});
  if (get && same(s, {"v1", "models"})) return with(Route::Models, s, {});
  if (post && same(s, {"v1", "messages"})) return with(Route::Messages, s, {});
  if (get && same(s, {"v1", "messages", "*"})) return with(Route::MessagesJob, s, {2});
  return std::nullopt;
}

bool method_known_path(const Segments& s) {
  return same(s, {"v1", "embeddings"}) || same(s, {"v1", "messages"}) ||
         same(s, {"v1", "models"}) || same(s, {"v1", "chat", "completions"}) ||
         same(s, {"v1", "app", "hello"}) || same(s, {"v1", "app", "module"}) ||
         same(s, {"v1", "app", "connect"}) || same(s, {"v1", "app", "artifact"}) ||
         same(s, {"v1", "app", "llm", "chat"}) || same(s, {"v1", "app", "jobs", "submit"}) ||
         same(s, {"v1", "app", "connect", "poll"});
}

bool loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// "name:port" with the gateway's own port.
bool loopback_authority(std::string_view authority, std::uint16_t port) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.ends_with(']')) return false;
  return loopback_name(authority.substr(0, colon)) &&
         authority.substr(colon + 1) == std::to_string(port);
}

// An Origin's authority: a loopback name, with any port or none.
bool loopback_origin_authority(std::string_view authority) {
  if (loopback_name(authority)) return true;
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.ends_with(']')) return false;
  const auto port = authority.substr(colon + 1);
  return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos &&
         loopback_name(authority.substr(0, colon));
}

}  // namespace

bool route_noted(Route route) {
  switch (route) {
    case Route::JobsSubmit:
    case Route::JobGroup:
    case Route::JobOutput:
    case Route::LlmChat:
    case Route::LlmChatJob:
    case Route::Collections:
    case Route::ChatCompletions:
    case Route::ChatCompletionJob:
    case Route::Embeddings:
    case Route::Models:
    case Route::Messages:
    case Route::MessagesJob:
      return true;
    case Route::Hello:
    case Route::Connect:
    case Route::ConnectPoll:
    case Route::Module:
    case Route::Artifact:
    case Route::Operation:
    case Route::ToolsOffer:
    case Route::ToolsCalls:
    case Route::ToolResult:
    case Route::TheaterCapabilities:
    case Route::TheaterHandoff:
    case Route::TheaterMedia:
      return false;
  }
  return false;
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto piece = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (!piece.empty()) segments.push_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

std::variant<RouteMatch, Refusal> match_route(std::string_view method, std::string_view path) {
  const auto segments = path_segments(path);
  if (auto found = find(method, segments)) return std::move(*found);
  if (method_known_path(segments)) return refusal(405, "app_method_not_allowed");
  return refusal(404, "app_route_unknown");
}

std::optional<Refusal> caller_origin_refusal(const RequestHead& head, std::uint16_t port) {
  if (head.host && !loopback_authority(*head.host, port)) {
    return refusal(403, "app_gateway_host_refused");
  }
  if (head.origin) {
    const std::string_view origin = *head.origin;
    const auto scheme_end = origin.find("://");
    const bool loopback =
        scheme_end != std::string_view::npos &&
        (origin.substr(0, scheme_end) == "http" || origin.substr(0, scheme_end) == "https") &&
        loopback_origin_authority(origin.substr(scheme_end + 3));
    if (!loopback) return refusal(403, "app_gateway_origin_refused");
  }
  return std::nullopt;
}

}  // namespace kelvo_agent::app_gateway
