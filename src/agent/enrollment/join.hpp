#pragma once

// The `join` command: one join code brings this machine into a pool.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/command_error.hpp"
#include "agent/enrollment/enrollment.hpp"
#include "agent_core/client/client_error.hpp"
#include "agent_core/protocol/session.hpp"

namespace kelvo_agent::enrollment {

// The hub's leave call, already bound to the client and the new credential.
using LeaveCall = std::function<boost::asio::awaitable<std::expected<
    kelvo_agent_core::protocol::AgentLeaveResponse, kelvo_agent_core::client::ClientError>>()>;
// Removes the identity the join stored; true when it is gone.
using RetireStep = std::function<bool()>;

inline constexpr std::string_view kWithdrawnAndRetired =
    "remote enrollment withdrawn and local credential custody removed";
inline constexpr std::string_view kWithdrawnNotRetired =
    "remote enrollment withdrawn; local custody cleanup unfinished, recovery reference preserved";
inline constexpr std::string_view kWithdrawalUnconfirmed =
    "remote withdrawal unconfirmed; local custody preserved for retry";

// A join code given as an argument would sit in the process list and the shell's history.
inline constexpr std::string_view kJoinArgumentsRefusal =
    "join accepts no arguments: provide the code through KELVO_JOIN_CODE or one line on "
    "standard input, never through process arguments";

// Never fails: the outcome is one of the three texts above.
boost::asio::awaitable<std::string> withdraw_rejected_join(LeaveCall leave, RetireStep retire);

// Prints the join record on `out` when the join succeeds.
// The caller wipes `code` afterwards.
boost::asio::awaitable<Outcome> join_with_code_bytes(
    const std::string& code, std::ostream& out, MembershipWriter writer = membership::write_membership);

// The command; `program_arguments` starts with the program's own name and the command name.
boost::asio::awaitable<Outcome> join(const std::vector<std::string>& program_arguments,
                                     std::ostream& out,
                                     MembershipWriter writer = membership::write_membership);

}  // namespace kelvo_agent::enrollment
