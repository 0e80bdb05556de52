#pragma once

// The published hub view; apart from the rest of the component so that its JSON value type
// stays out of the headers that custody and identity include.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "agent/linux_state/credential_lifecycle.hpp"

namespace kelvo_agent::credential_lifecycle {

// RFC 3339 text of the time, or null.
boost::json::value rfc3339(const std::optional<Timestamp>& time);

// The link and the credential's clock as the published view, keys in sorted order.
boost::json::object hub_view(const HubLink& link, const std::optional<std::string>& hub_url,
                             const CredentialClock& clock, const Timestamp& now);

}  // namespace kelvo_agent::credential_lifecycle
