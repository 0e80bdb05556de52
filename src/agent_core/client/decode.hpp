#pragma once

// Judging a hub answer: the expected status, refusal reading, record parsing and the contract
// tag. Used by the route methods; the answer body has already been read by the transport.

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>

#include "agent_core/client/client_error.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent_core::client {

// The refusal that an answer with an unexpected status stands for. A body that failed to
// arrive counts as empty.
ClientError rejection(const http::Response& response);

// 200 and 201 alike: the status with its lowest bit cleared.
inline bool is_crews_success(std::uint16_t status) { return (status & ~1U) == 200; }

template <class T>
std::expected<T, ClientError> parse_answer(const http::Response& response) {
  if (response.outcome != http::Outcome::Complete) {
    return std::unexpected(
        ClientError::with_underlying(ClientErrorKind::InvalidResponse, response.error));
  }
  auto record = kelvo_support::json::read<T>(response.body);
  if (!record) {
    return std::unexpected(
        ClientError::with_underlying(ClientErrorKind::InvalidResponse, record.error().to_string()));
  }
  return std::move(*record);
}

template <class T>
std::expected<T, ClientError> decode(const http::Response& response, std::uint16_t expected) {
  if (response.status != expected) return std::unexpected(rejection(response));
  return parse_answer<T>(response);
}

template <class T>
std::expected<T, ClientError> decode_crews(const http::Response& response) {
  if (!is_crews_success(response.status)) return std::unexpected(rejection(response));
  return parse_answer<T>(response);
}

template <class T>
concept Tagged = requires(const T& record) {
  { record.schema_version } -> std::convertible_to<std::string>;
};

template <Tagged T>
std::expected<void, ClientError> check_contract(const T& record) {
  if (record.schema_version != protocol::kContractTag) {
    return std::unexpected(ClientError::protocol(protocol::ProtocolError::UnsupportedContractVersion));
  }
  return {};
}

// decode, then the contract tag.
template <Tagged T>
std::expected<T, ClientError> decode_tagged(const http::Response& response, std::uint16_t expected) {
  auto record = decode<T>(response, expected);
  if (!record) return record;
  if (auto tag = check_contract(*record); !tag) return std::unexpected(tag.error());
  return record;
}

}  // namespace kelvo_agent_core::client
