#pragma once

// Opening a hub session, leaving the pool, and the node's credit account.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_core/protocol/protocol_error.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// Also the body of the credential rotation and activation calls.
struct AgentSessionRequest {
  std::string schema_version{kContractTag};
  std::string agent_version;

  friend bool operator==(const AgentSessionRequest&, const AgentSessionRequest&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentSessionRequest;
    return record<R>("AgentSessionRequest", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("agentVersion", &R::agent_version));
  }
};

struct AgentSession {
  std::string schema_version;
  kelvo_support::Uuid session_id;
  kelvo_support::Timestamp expires_at;

  friend bool operator==(const AgentSession&, const AgentSession&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentSession;
    return record<R>("AgentSession", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("sessionId", &R::session_id), required("expiresAt", &R::expires_at));
  }
};

// The counts are taken as the hub reports them; no relation between them is checked.
struct AgentLeaveResponse {
  std::string schema_version;
  std::string status;
  std::uint64_t credentials = 0;
  std::uint64_t sessions = 0;
  std::uint64_t assignments = 0;
  std::uint64_t requeued = 0;
  std::uint64_t exhausted = 0;

  friend bool operator==(const AgentLeaveResponse&, const AgentLeaveResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentLeaveResponse;
    return record<R>("AgentLeaveResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version), required("status", &R::status),
                     required("credentials", &R::credentials), required("sessions", &R::sessions),
                     required("assignments", &R::assignments), required("requeued", &R::requeued),
                     required("exhausted", &R::exhausted));
  }
};

struct CommonsCreditTerms {
  std::string banked;
  std::string green_light;

  friend bool operator==(const CommonsCreditTerms&, const CommonsCreditTerms&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = CommonsCreditTerms;
    return record<R>("CommonsCreditTerms", UnknownKeys::Ignore, required("banked", &R::banked),
                     required("greenLight", &R::green_light));
  }
};

// Kept and shown as the hub sent it; amounts are whole micro-credits. The writer shows every
// key, with null for an optional one that is none.
struct AgentCreditsResponse {
  std::string schema_version;
  kelvo_support::Uuid node_id;
  kelvo_support::Uuid pool_id;
  bool commons = false;
  std::optional<std::string> unit_name;
  std::optional<std::uint64_t> config_version;
  bool rate_posted = false;
  std::uint64_t micro_credits_per_million_fuel = 0;
  std::uint64_t daily_cap_micro_credits_per_node = 0;
  std::uint64_t accrued_micro_credits = 0;
  std::uint64_t today_micro_credits = 0;
  std::uint64_t shards_verified = 0;
  std::optional<std::string> last_accrued_at;  // as the hub wrote it; not parsed
  CommonsCreditTerms terms;

  friend bool operator==(const AgentCreditsResponse&, const AgentCreditsResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentCreditsResponse;
    return record<R>("AgentCreditsResponse", UnknownKeys::Ignore,                    //
                     required("schemaVersion", &R::schema_version),                  //
                     required("nodeId", &R::node_id),                                //
                     required("poolId", &R::pool_id),                                //
                     required("commons", &R::commons),                               //
                     optional("unitName", &R::unit_name, WhenNone::Null),            //
                     optional("configVersion", &R::config_version, WhenNone::Null),  //
                     required("ratePosted", &R::rate_posted),                        //
                     required("microCreditsPerMillionFuel", &R::micro_credits_per_million_fuel),
                     required("dailyCapMicroCreditsPerNode", &R::daily_cap_micro_credits_per_node),
                     required("accruedMicroCredits", &R::accrued_micro_credits),
                     required("todayMicroCredits", &R::today_micro_credits),
                     required("shardsVerified", &R::shards_verified),
                     optional("lastAccruedAt", &R::last_accrued_at, WhenNone::Null),  //
                     required("terms", &R::terms));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentSessionRequest);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentSession);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentLeaveResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::CommonsCreditTerms);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentCreditsResponse);
