#pragma once

// The last steps of every gateway request that spends pool capacity for an app: post the
// committed operation once, and answer with the operation's view and the hub identities it
// received. A repeated request answers from the journal alone, without a second post.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <variant>

#include "agent/app_operations/app_operation_session.hpp"
#include "agent/doors/gateway_http.hpp"

namespace kelvo_agent::app_gateway {

// The operation answer (the caller sets its status), or a refusal with its status.
using OperationAnswer = std::variant<boost::json::object, Refusal>;

// "cancellationPending", "kind", "operationId", "outcome", "phase", "remoteId".
boost::json::object app_operation_view_json(const app_operations::OperationView& view);

boost::asio::awaitable<OperationAnswer> execute_app_operation(
    const app_operation_session::AppOperationSession& session);

OperationAnswer existing_app_operation(const app_operation_session::AppOperationSession& session);

}  // namespace kelvo_agent::app_gateway
