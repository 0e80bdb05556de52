#include "agent/app_gateway/app_url.hpp"

#include <boost/json/parse.hpp>
#include <filesystem>

#include "agent/control/control_socket_path.hpp"
#include "agent/doors/doors.hpp"
#include "support/file_access.hpp"

namespace kelvo_agent::app_gateway {

std::expected<std::string, std::string> app_url(
    const kelvo_support::environment::EnvLookup& environment) {
  std::filesystem::path document;
  if (auto given = environment("KELVO_APP_GATEWAY_DISCOVERY")) {
    document = *given;
  } else {
    const auto socket = mcp::resolve_control_socket_path(environment);
    if (!socket) return std::unexpected(socket.error());
    const auto parent = socket->parent_path();
    if (parent.empty()) return std::unexpected("the control socket path has no parent directory");
    document = parent / daemon::kDiscoveryFileName;
  }
  // The daemon's discovery document is a few hundred bytes. A link to it is followed, as a file
  // named by a path is; the open still never waits on a FIFO.
  constexpr std::size_t kDocumentBytes = 64 * 1024;
  namespace file_access = kelvo_support::file_access;
  const auto bytes = file_access::read_file(
      document, {.max_bytes = kDocumentBytes, .links = file_access::Links::Follow});
  if (!bytes) {
    return std::unexpected("App connections is off (no app-gateway.json beside the control socket)");
  }
  boost::system::error_code error;
  const auto value = boost::json::parse(*bytes, error);
  if (error) return std::unexpected(error.message());
  const auto* port = value.is_object() ? value.as_object().if_contains("port") : nullptr;
  if (port != nullptr && port->is_uint64()) {
    return "http://127.0.0.1:" + std::to_string(port->as_uint64()) + "/v1";
  }
  if (port != nullptr && port->is_int64() && port->as_int64() >= 0) {
    return "http://127.0.0.1:" + std::to_string(port->as_int64()) + "/v1";
  }
  return std::unexpected("the discovery document has no port");
}

}  // namespace kelvo_agent::app_gateway
