#pragma once

// The local app on whose behalf a consume request spends pool capacity.

#include <optional>
#include <string>

#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::protocol {

struct ConsumeAppAttribution {
  kelvo_support::Uuid token_id;
  std::optional<std::string> declared_name;

  // A real token, and a name (when given) of 1 to 64 characters without control characters.
  bool valid() const;

  // An absent name never equals a present one, even an empty one.
  friend bool operator==(const ConsumeAppAttribution&, const ConsumeAppAttribution&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = ConsumeAppAttribution;
    return record<R>("ConsumeAppAttribution", UnknownKeys::Refuse,
                     required("tokenId", &R::token_id),
                     optional("declaredName", &R::declared_name, WhenNone::Omit));
  }
};

}  // namespace kelvo_agent_core::protocol

KELVO_JSON_EXTERN_RECORD(kelvo_agent_core::protocol::ConsumeAppAttribution);
