#pragma once

// The router's verbs that call the hub through the daemon's hub access.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/control/control.hpp"

namespace kelvo_agent::control {

// "pool-availability" with a hub client: the hub's availability value as it came.
AwaitedAnswer pool_availability(std::shared_ptr<HubAccessCell> hub);

// A verb beginning with "account-", handed to the account door with the current access.
AwaitedAnswer account_verb(std::string verb, ControlState& state,
                           std::shared_ptr<HubAccessCell> hub);

// A verb beginning with "consume-", handed to the consume door with its body and the current
// access.
AwaitedAnswer consume_verb(ControlRequest request, const std::filesystem::path& policy_path,
                           ControlState& state, const std::shared_ptr<HubAccessCell>& hub);

// A verb beginning with "collections-", with the policy's path and the current access.
AwaitedAnswer collections_verb(std::string verb, const std::filesystem::path& policy_path,
                               std::optional<CollectionsBody> body, ControlState& state,
                               std::shared_ptr<HubAccessCell> hub);

// A verb beginning with "site-keys-", with the current access; its events go to the daemon's
// output and the status ring.
AwaitedAnswer site_keys_verb(std::string verb, std::optional<SiteKeysBody> body,
                             ControlState& state, std::shared_ptr<HubAccessCell> hub);

// A verb beginning with "crews-": the daemon's crews runtime answers it when the daemon holds
// a hub client; without one the staged key files the body names are discarded first.
AwaitedAnswer crews_verb(std::string verb, std::optional<RawJson> body, ControlState& state,
                         std::shared_ptr<HubAccessCell> hub);

// A verb beginning with "bots-", behind the agent-access switch of the policy at that path.
AwaitedAnswer bots_verb(std::string verb, const std::filesystem::path& policy_path,
                        std::optional<RawJson> body, ControlState& state,
                        std::shared_ptr<HubAccessCell> hub);

// Runs awaited work to its answer on a private io context, for callers outside one.
boost::json::object run_awaited(
    const std::function<boost::asio::awaitable<boost::json::object>()>& awaited);
// As above, with the answer's blocking steps on this thread too.
boost::json::object run_awaited(const AwaitedAnswer& awaited);

// The verbs of this family, registered with the control router.
struct VerbRow;
std::vector<VerbRow> hub_verb_rows();

}  // namespace kelvo_agent::control
