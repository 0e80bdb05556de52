#pragma once

// The account answers of the hub: the account's status, a new link code and a new recovery
// code. The codes are secrets the hub shows once; the node hands them to the owner and keeps
// them nowhere. Keys not named here are ignored.

#include <optional>
#include <string>

#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"
#include "support/json_secret.hpp"
#include "support/secret.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

// Answer of GET "v1/agent/account".
struct AgentAccountStatusResponse {
  std::string schema_version;
  bool account_access_enabled = false;
  bool linked = false;
  std::optional<RawJson> account;
  std::string page_url;
  std::string sign_in;
  RawJson labels;

  friend bool operator==(const AgentAccountStatusResponse&,
                         const AgentAccountStatusResponse&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentAccountStatusResponse;
    return record<R>("AgentAccountStatusResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("accountAccessEnabled", &R::account_access_enabled),
                     required("linked", &R::linked),
                     optional("account", &R::account, WhenNone::Omit),
                     required("pageUrl", &R::page_url), required("signIn", &R::sign_in),
                     required("labels", &R::labels));
  }
};

// Answer of POST "v1/agent/account/link-codes".
struct AgentAccountLinkCodeResponse {
  std::string schema_version;
  kelvo_support::SecretText link_code;
  bool link_code_printed = false;
  std::string page_url;
  std::string expires_at;  // as the hub wrote it; not parsed
  RawJson labels;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentAccountLinkCodeResponse;
    return record<R>(
        "AgentAccountLinkCodeResponse", UnknownKeys::Ignore,
        required("schemaVersion", &R::schema_version), required("linkCode", &R::link_code),
        required("linkCodePrinted", &R::link_code_printed), required("pageUrl", &R::page_url),
        required("expiresAt", &R::expires_at), required("labels", &R::labels));
  }
};

// Answer of POST "v1/agent/account/recovery-code".
struct AgentAccountRecoveryCodeResponse {
  std::string schema_version;
  kelvo_support::Uuid account_id;
  kelvo_support::SecretText recovery_code;
  bool recovery_code_printed = false;
  std::string issued_at;  // as the hub wrote it; not parsed
  std::string replaces;
  RawJson labels;

  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = AgentAccountRecoveryCodeResponse;
    return record<R>("AgentAccountRecoveryCodeResponse", UnknownKeys::Ignore,
                     required("schemaVersion", &R::schema_version),
                     required("accountId", &R::account_id),
                     required("recoveryCode", &R::recovery_code),
                     required("recoveryCodePrinted", &R::recovery_code_printed),
                     required("issuedAt", &R::issued_at), required("replaces", &R::replaces),
                     required("labels", &R::labels));
  }
};

}  // namespace kelvo_agent_core::protocol

// Readers and writers compiled once, in the protocol library.
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentAccountStatusResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentAccountLinkCodeResponse);
KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::AgentAccountRecoveryCodeResponse);
