#pragma once

// The bot records of the owner's bot routes: the hub's list and receipts, and the create and
// update bodies the node sends. These are not the heartbeat's bot definitions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct BotUsage {
  std::uint64_t completion_tokens_today = 0;
  std::uint64_t completion_tokens_in_flight = 0;
  std::uint64_t spent_micro_credits = 0;
  std::string resets_at;  // as the hub wrote it; not parsed

  friend bool operator==(const BotUsage&, const BotUsage&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotUsage;
    return record<R>("BotUsage", UnknownKeys::Ignore,
                     required("completionTokensToday", &R::completion_tokens_today),
                     required("completionTokensInFlight", &R::completion_tokens_in_flight),
                     required("spentMicroCredits", &R::spent_micro_credits),
                     required("resetsAt", &R::resets_at));
  }
};

struct BotRecord {
  kelvo_support::Uuid bot_id;
  std::string name;
  std::string persona;
  std::optional<std::string> brain_model_digest;
  std::uint64_t daily_completion_token_budget = 0;
  std::uint32_t max_answer_tokens = 0;
  kelvo_support::Uuid host_node_id;
  std::string created_at;
  std::optional<std::string> revoked_at;
  std::optional<BotUsage> usage;

  friend bool operator==(const BotRecord&, const BotRecord&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotRecord;
    return record<R>("BotRecord", UnknownKeys::Ignore, required("botId", &R::bot_id),
                     required("name", &R::name), required("persona", &R::persona),
                     optional("brainModelDigest", &R::brain_model_digest, WhenNone::Omit),
                     required("dailyCompletionTokenBudget", &R::daily_completion_token_budget),
                     required("maxAnswerTokens", &R::max_answer_tokens),
                     required("hostNodeId", &R::host_node_id),
                     required("createdAt", &R::created_at),
                     optional("revokedAt", &R::revoked_at, WhenNone::Omit),
                     optional("usage", &R::usage, WhenNone::Omit));
  }
};

struct BotsResponse {
  std::string schema_version;
  std::vector<BotRecord> bots;

  friend bool operator==(const BotsResponse&, const BotsResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotsResponse;
    return record<R>("BotsResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("bots", &R::bots));
  }
};

// The answer to a create and to an update; the status word is passed on unread.
struct BotReceipt {
  std::string schema_version;
  std::string status;
  BotRecord bot;

  friend bool operator==(const BotReceipt&, const BotReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotReceipt;
    return record<R>("BotReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("bot", &R::bot));
  }
};
using BotCreateReceipt = BotReceipt;
using BotUpdateReceipt = BotReceipt;

struct BotRevokeReceipt {
  std::string schema_version;
  std::string status;
  kelvo_support::Uuid bot_id;

  friend bool operator==(const BotRevokeReceipt&, const BotRevokeReceipt&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotRevokeReceipt;
    return record<R>("BotRevokeReceipt", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("botId", &R::bot_id));
  }
};

// Without a brain the key is left out; the pool then chooses.
struct BotCreateRequest {
  std::string schema_version{kContractTag};
  std::string name;
  std::string persona;
  std::optional<std::string> brain_model_digest;
  std::uint64_t daily_completion_token_budget = 0;
  std::uint32_t max_answer_tokens = 0;

  friend bool operator==(const BotCreateRequest&, const BotCreateRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = BotCreateRequest;
    return record<R>("BotCreateRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("name", &R::name),
                     required("persona", &R::persona),
                     optional("brainModelDigest", &R::brain_model_digest, WhenNone::Omit),
                     required("dailyCompletionTokenBudget", &R::daily_completion_token_budget),
                     required("maxAnswerTokens", &R::max_answer_tokens));
  }
};

// Only what the owner gave is written. The brain has three states: not given (left out), given
// as none (null: back to the pool's choice), or given with a digest.
struct BotUpdateRequest {
  std::string schema_version{kContractTag};
  std::optional<std::string> persona;
  std::optional<std::optional<std::string>> brain_model_digest;
  std::optional<std::uint64_t> daily_completion_token_budget;
  std::optional<std::uint32_t> max_answer_tokens;

  friend bool operator==(const BotUpdateRequest&, const BotUpdateRequest&) = default;
};

}  // namespace kelvo_agent_core::protocol

template <>
struct kelvo_support::json::Form<kelvo_agent_core::protocol::BotUpdateRequest> {
  static void write(Writer& w, const kelvo_agent_core::protocol::BotUpdateRequest& in);
};

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::BotUsage);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::BotRecord);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::BotsResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::BotReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::BotRevokeReceipt);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::BotCreateRequest);
