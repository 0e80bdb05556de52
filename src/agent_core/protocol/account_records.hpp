#pragma once

// The account answers of the hub, as far as the node reads them. Keys not named here are
// ignored; their owners add them when they need them.

#include <optional>
#include <string>

#include "agent_core/protocol/raw_json.hpp"
#include "support/json_record.hpp"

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

}  // namespace kelvo_agent_core::protocol
