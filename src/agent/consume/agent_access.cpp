#include "agent/consume/agent_access.hpp"

#include <boost/json.hpp>

#include "agent/control/control_answers.hpp"
#include "agent/host/contribution.hpp"

namespace kelvo_agent::consume {

std::optional<boost::json::object> agent_access_granted(const std::filesystem::path& policy_path) {
  auto policy = contribution::load_current_policy(policy_path);
  if (!policy) return control::error_response_with_cause("agent_access_disabled", policy.error());
  if (policy->agent_access != true) return control::error_response("agent_access_disabled");
  return std::nullopt;
}

}  // namespace kelvo_agent::consume
