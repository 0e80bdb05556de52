#pragma once

// The fenced download shared by the module and artifact routes, apart from how the grant's
// binding is chosen.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "agent_core/client/client.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::client {

// 16 MiB: an artifact of exactly this size is accepted, one byte more is refused.
inline constexpr std::uint64_t kArtifactBound = 16U * 1024U * 1024U;

struct Fence {
  kelvo_support::Uuid assignment_id;
  kelvo_support::Uuid fence_token;
  std::uint64_t fence_epoch = 0;
};

// GET route_prefix + digest with the bearer and the three fence headers; the declared length
// is judged before the body is read, and the body is never buffered past the bound.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, ClientError>> download_fenced(
    const AgentClient& client, std::string_view bearer, std::string_view route_prefix,
    std::string_view digest, std::uint64_t expected_size, Fence fence);

}  // namespace kelvo_agent_core::client
