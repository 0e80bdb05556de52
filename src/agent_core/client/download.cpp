#include "agent_core/client/download.hpp"

#include <string>

#include "agent_core/client/decode.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "support/digest.hpp"

namespace kelvo_agent_core::client {

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, ClientError>> download_fenced(
    const AgentClient& client, std::string_view bearer, std::string_view route_prefix,
    std::string_view digest, std::uint64_t expected_size, Fence fence) {
  // The digest becomes part of the path: anything but the one digest form could steer it.
  if (!kelvo_support::is_sha256_digest_text(digest)) {
    co_return std::unexpected(ClientError(ClientErrorKind::InvalidArtifactDigest));
  }
  const http::DownloadBound bound{kArtifactBound, expected_size};
  AgentClient::Call call{
      .method = http::Method::Get,
      .route = std::string(route_prefix) + std::string(digest),
      .bearer = bearer,
      .body = std::nullopt,
      .long_limit = false,
      .headers = {"x-kelvo-assignment-id: " + fence.assignment_id.to_string(),
                  "x-kelvo-fence-token: " + fence.fence_token.to_string(),
                  "x-kelvo-fence-epoch: " + std::to_string(fence.fence_epoch)},
      .download = &bound,
  };
  auto response = co_await client.send(call);
  if (!response) co_return std::unexpected(response.error());
  if (response->status != 200) co_return std::unexpected(rejection(*response));
  if (response->outcome != http::Outcome::Complete) {
    co_return std::unexpected(
        ClientError::with_underlying(ClientErrorKind::InvalidResponse, response->error));
  }
  if (response->body.size() != expected_size) {
    co_return std::unexpected(ClientError(ClientErrorKind::ArtifactSizeMismatch));
  }
  co_return std::vector<std::uint8_t>(response->body.begin(), response->body.end());
}

}  // namespace kelvo_agent_core::client
