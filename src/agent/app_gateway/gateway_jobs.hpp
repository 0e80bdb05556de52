#pragma once

// The job routes of the gateway: a job group submitted as an app operation, the owned group's
// status and shard outputs, and the operation routes. Internal to the gateway.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "agent/app_gateway/gateway_dispatch.hpp"
#include "agent/apps/apps.hpp"
#include "agent/doors/doors.hpp"

namespace kelvo_agent::app_gateway {

// POST /v1/app/jobs/submit, for an app already authorized for "jobs".
boost::asio::awaitable<Answer> submit_jobs(const RequestHead& head, const std::string& body,
                                           const daemon::AppGatewayContext& context,
                                           const apps::AuthedApp& app);
// GET /v1/app/jobs/{groupId}
boost::asio::awaitable<Answer> owned_group_status(const daemon::AppGatewayContext& context,
                                                  const apps::AuthedApp& app,
                                                  const std::string& group_text);
// GET /v1/app/jobs/{groupId}/outputs/{shardIndex}
boost::asio::awaitable<Answer> fetch_output(const daemon::AppGatewayContext& context,
                                            const apps::AuthedApp& app,
                                            const std::string& group_text,
                                            const std::string& shard_text);
// GET or DELETE /v1/app/operations/{operationId}, for an app checked without a scope.
Answer operation_route(const RequestHead& head, const daemon::AppGatewayContext& context,
                       const apps::AuthedApp& app, const std::string& operation_text);

}  // namespace kelvo_agent::app_gateway
