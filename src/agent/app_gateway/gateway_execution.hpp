#pragma once

// The last steps of every gateway request that spends pool capacity for an app: post the
// committed operation once, and answer with the operation's view and the hub identities it
// received. A repeated request answers from the journal alone, without a second post.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <variant>

#include "agent/app_operations/app_operation_session.hpp"
#include "agent/doors/gateway_http.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent::app_gateway {

// The operation answer (the caller sets its status), or a refusal with its status.
using OperationAnswer = std::variant<boost::json::object, Refusal>;

// "cancellationPending", "kind", "operationId", "outcome", "phase", "remoteId".
boost::json::object app_operation_view_json(const app_operations::OperationView& view);

// Where an app reads what became of its operation.
std::string operation_lookup(const kelvo_support::Uuid& operation_id);

// A refusal that may follow the operation's posted run keeps its status and code, says the run
// may have started with the operation's look-up, and carries "x-should-retry: false".
boost::asio::awaitable<OperationAnswer> execute_app_operation(
    const app_operation_session::AppOperationSession& session);

OperationAnswer existing_app_operation(const app_operation_session::AppOperationSession& session);

}  // namespace kelvo_agent::app_gateway
