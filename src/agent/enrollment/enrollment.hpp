#pragma once

// Turning an invitation into a stored node identity, with a plain enrolment token or as the
// core of a join.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/base/command_error.hpp"
#include "agent/membership/membership_record.hpp"
#include "agent_core/protocol/enrolled_device.hpp"
#include "support/environment.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::client {
class AgentClient;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::enrollment {

using kelvo_agent_core::protocol::EnrolledDevice;
using kelvo_support::Uuid;

// Writes the membership record of a state root; an error text on failure.
using MembershipWriter = std::function<std::expected<void, std::string>(
    const std::filesystem::path& state_root, const membership::MembershipRecord& record)>;

// Sends the token without any credential; on success the "active" identity is stored for
// `state_path`. Nothing is stored on any failure.
boost::asio::awaitable<std::expected<EnrolledDevice, CommandError>> enroll_identity(
    const kelvo_agent_core::client::AgentClient& client, std::filesystem::path state_path,
    std::string token, std::optional<std::string> referral_token);

struct EnrolledIds {
  Uuid organization_id;
  Uuid pool_id;
  Uuid node_id;
};

// Reads the environment before any hub call, enrols, then writes the membership record.
boost::asio::awaitable<std::expected<EnrolledIds, CommandError>> enroll_identity_with_token(
    std::string token, MembershipWriter writer = membership::write_membership,
    kelvo_support::environment::EnvLookup env = kelvo_support::environment::process_environment());

// The `enroll` command: prints its record on `out`.
boost::asio::awaitable<Outcome> enroll(std::ostream& out);

// The membership record an enrolment writes.
membership::MembershipRecord membership_after_enrolment(
    kelvo_agent::Citizenship citizenship, std::string hub_origin,
    const std::optional<kelvo_agent_core::protocol::GuestProfile>& guest_profile);

// "… persisted (nodeId {}, statePath {}) but …" as the failures after enrolment word it.
std::string persisted_prefix(std::string_view lead, const Uuid& node_id,
                             std::string_view state_path);

}  // namespace kelvo_agent::enrollment
