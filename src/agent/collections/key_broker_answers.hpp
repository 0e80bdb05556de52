#pragma once

// How the key broker reads a provider's answers: the refusal classes, the Retry-After wait, the
// usage figures, and the texts it stamps on its own reports.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/collections/key_broker_book.hpp"
#include "agent/collections/provider_keys.hpp"
#include "agent_core/protocol/provider_records.hpp"

namespace kelvo_agent::key_broker {

using Headers = std::vector<std::pair<std::string, std::string>>;  // names lowercase

enum class RefusalClass : std::uint8_t {
  RateLimit = 0,
  Overloaded = 1,
  OutOfCredit = 2,
  WorkspaceLimit = 3,
  KeyRejected = 4,
  Unrecognized = 5,
};

RefusalClass classify_refusal(std::uint16_t status, std::string_view body);

// The named header's value when it is visible ASCII and tab only.
std::optional<std::string> header_text(const Headers& headers, std::string_view name);
// Whole seconds of "retry-after"; an HTTP date, a sign alone or an overflow give none.
std::optional<std::uint64_t> retry_after_seconds(const Headers& headers);

// The "usage" object of a provider answer.
struct UsageBody {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> ephemeral_5m_input_tokens;
  std::optional<std::uint64_t> ephemeral_1h_input_tokens;
  bool cache_creation = false;
  std::optional<std::uint64_t> web_search_requests;
  std::optional<std::uint64_t> web_fetch_requests;
  std::optional<std::size_t> iterations;

  // None when the value is not an object or a present count is not an unsigned integer.
  static std::optional<UsageBody> read(const boost::json::value& usage);
  // The measure, when both token counts are present.
  std::optional<kelvo_agent_core::protocol::ProviderUsageMeasured> tokens() const;
};

// The key as an "x-api-key" value; a control byte (below 32 but tab, or 127) refuses it.
std::expected<std::string, BrokerRefusal> sensitive_header(const provider_keys::ProviderKey& key);

// "local-" and the 32 hexadecimal digits of a new random UUID.
std::string local_request_id();
// The current UTC time to the second, "Z"-terminated.
std::string instant_now();

}  // namespace kelvo_agent::key_broker
