#pragma once

// How the route methods form their calls and judge the answers: the request builders, and one
// exchange per kind of answer (tagged, untagged, and the crews answers that accept 200 or 201
// and then run the record's own check).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/client/client.hpp"
#include "agent_core/client/decode.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::client::route_calls {

using Call = AgentClient::Call;
template <class T>
using Result = boost::asio::awaitable<std::expected<T, ClientError>>;

inline std::optional<std::string_view> bearer_of(const protocol::DeviceCredential* credential) {
  return credential != nullptr ? std::optional(credential->expose()) : std::nullopt;
}

// A body of nullopt sends none. `long_limit` gives the request the long exchange limit in place
// of the client's whole-exchange limit.
inline Call post(std::string route, const protocol::DeviceCredential* credential,
                 http::RequestBody body, bool long_limit = false) {
  return Call{.method = http::Method::Post,
              .route = std::move(route),
              .bearer = bearer_of(credential),
              .body = std::move(body),
              .long_limit = long_limit,
              .headers = {},
              .download = nullptr};
}

inline Call get(std::string route, const protocol::DeviceCredential* credential,
                bool long_limit = false) {
  return Call{.method = http::Method::Get,
              .route = std::move(route),
              .bearer = bearer_of(credential),
              .body = std::nullopt,
              .long_limit = long_limit,
              .headers = {},
              .download = nullptr};
}

inline Call patch(std::string route, const protocol::DeviceCredential* credential,
                  std::string body) {
  return Call{.method = http::Method::Patch,
              .route = std::move(route),
              .bearer = bearer_of(credential),
              .body = std::move(body),
              .long_limit = false,
              .headers = {},
              .download = nullptr};
}

// A route with an identifier inside it, written lowercase hyphenated.
inline std::string route_with(std::string_view prefix, const kelvo_support::Uuid& id,
                              std::string_view suffix = {}) {
  return std::string(prefix) + id.to_string() + std::string(suffix);
}

// Calls are named locals throughout: g++ 12 mishandles braced temporaries inside co_await.
template <class Answer>
Result<Answer> exchange_tagged(const AgentClient& client, const Call& call,
                               std::uint16_t expected) {
  auto response = co_await client.send(call);
  if (!response) co_return std::unexpected(response.error());
  co_return decode_tagged<Answer>(*response, expected);
}

template <class Answer>
Result<Answer> exchange_untagged(const AgentClient& client, const Call& call,
                                 std::uint16_t expected) {
  auto response = co_await client.send(call);
  if (!response) co_return std::unexpected(response.error());
  co_return decode<Answer>(*response, expected);
}

// 200 or 201, then `check` on the record; a record that fails its check is dropped and the
// call fails with Protocol carrying the check's error.
template <class Answer, class Check>
Result<Answer> exchange_crews(const AgentClient& client, const Call& call, const Check& check) {
  auto response = co_await client.send(call);
  if (!response) co_return std::unexpected(response.error());
  auto record = decode_crews<Answer>(*response);
  if (!record) co_return std::unexpected(record.error());
  if (auto valid = check(*record); !valid) {
    co_return std::unexpected(ClientError::protocol(valid.error()));
  }
  co_return std::move(*record);
}

// The check of an answer that accepts 200 or 201 but is judged on its contract tag alone.
struct ContractTagOnly {
  template <Tagged T>
  std::expected<void, protocol::ProtocolError> operator()(const T& record) const {
    if (record.schema_version != protocol::kContractTag) {
      return std::unexpected(protocol::ProtocolError::UnsupportedContractVersion);
    }
    return {};
  }
};

}  // namespace kelvo_agent_core::client::route_calls
