#pragma once

// The site-key records: the create request the node writes, and the hub's listing, create and
// revoke answers. A record never holds the key text; only the create receipt carries it, once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/json_secret.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct SiteKeyUsage {
  std::uint64_t completion_tokens_today = 0;
  std::uint64_t completion_tokens_in_flight = 0;
  std::string resets_at;

  friend bool operator==(const SiteKeyUsage&, const SiteKeyUsage&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SiteKeyUsage;
    return record<R>("SiteKeyUsage", UnknownKeys::Ignore,
                     required("completionTokensToday", &R::completion_tokens_today),
                     required("completionTokensInFlight", &R::completion_tokens_in_flight),
                     required("resetsAt", &R::resets_at));
  }
};

struct SiteKeyRecord {
  kelvo_support::Uuid key_id;
  std::string label;
  std::vector<std::string> allowed_origins;
  kelvo_support::Uuid bot_id;
  std::uint32_t rate_limit_per_minute = 0;
  std::uint64_t daily_completion_token_budget = 0;
  std::uint32_t max_answer_tokens = 0;
  kelvo_support::Uuid node_id;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> revoked_at;
  std::optional<SiteKeyUsage> usage;

  friend bool operator==(const SiteKeyRecord&, const SiteKeyRecord&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SiteKeyRecord;
    return record<R>("SiteKeyRecord", UnknownKeys::Ignore, required("keyId", &R::key_id),
                     required("label", &R::label),
                     required("allowedOrigins", &R::allowed_origins),
                     required("botId", &R::bot_id),
                     required("rateLimitPerMinute", &R::rate_limit_per_minute),
                     required("dailyCompletionTokenBudget", &R::daily_completion_token_budget),
                     required("maxAnswerTokens", &R::max_answer_tokens),
                     required("nodeId", &R::node_id), required("createdAt", &R::created_at),
                     optional("lastUsedAt", &R::last_used_at, WhenNone::Null),
                     optional("revokedAt", &R::revoked_at, WhenNone::Null),
                     optional("usage", &R::usage, WhenNone::Null));
  }
};

struct SiteKeysResponse {
  std::string schema_version;
  std::vector<SiteKeyRecord> site_keys;

  friend bool operator==(const SiteKeysResponse&, const SiteKeysResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SiteKeysResponse;
    return record<R>("SiteKeysResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("siteKeys", &R::site_keys));
  }
};

struct SiteKeyCreateRequest {
  std::string schema_version{kContractTag};
  std::string label;
  std::vector<std::string> allowed_origins;
  kelvo_support::Uuid bot_id;
  std::uint32_t rate_limit_per_minute = 0;
  std::uint64_t daily_completion_token_budget = 0;
  std::uint32_t max_answer_tokens = 0;

  friend bool operator==(const SiteKeyCreateRequest&, const SiteKeyCreateRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SiteKeyCreateRequest;
    return record<R>("SiteKeyCreateRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("label", &R::label),
                     required("allowedOrigins", &R::allowed_origins),
                     required("botId", &R::bot_id),
                     required("rateLimitPerMinute", &R::rate_limit_per_minute),
                     required("dailyCompletionTokenBudget", &R::daily_completion_token_budget),
                     required("maxAnswerTokens", &R::max_answer_tokens));
  }
};

struct SiteKeyCreateReceipt {
  std::string schema_version;
  std::string status;
  SiteKeyRecord site_key;
  kelvo_support::SecretText key;
  bool key_printed_once = false;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SiteKeyCreateReceipt;
    return record<R>("SiteKeyCreateReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("siteKey", &R::site_key), required("key", &R::key),
                     required("keyPrintedOnce", &R::key_printed_once));
  }
};

struct SiteKeyRevokeReceipt {
  std::string schema_version;
  std::string status;
  kelvo_support::Uuid key_id;
  std::string refuses_from;

  friend bool operator==(const SiteKeyRevokeReceipt&, const SiteKeyRevokeReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = SiteKeyRevokeReceipt;
    return record<R>("SiteKeyRevokeReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("keyId", &R::key_id), required("refusesFrom", &R::refuses_from));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SiteKeyUsage);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SiteKeyRecord);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SiteKeysResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SiteKeyCreateRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SiteKeyCreateReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::SiteKeyRevokeReceipt);
