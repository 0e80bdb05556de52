#include "agent/enrollment/enrollment.hpp"

#include <boost/json.hpp>
#include <cerrno>
#include <ostream>
#include <utility>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/client/client.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"
#include "support/os_error.hpp"
#include "support/time.hpp"
#include "support/unique_fd.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::enrollment {
namespace {

namespace fs = std::filesystem;
namespace protocol = kelvo_agent_core::protocol;

// Why a path could not be looked at: the system's own words when it gave an errno.
std::string looked_text(const kelvo_support::file_access::FileFailure& failure) {
  if (failure.sys_errno != 0) return kelvo_support::os_error_text(failure.sys_errno);
  return kelvo_support::file_access::describe(failure);
}

}  // namespace

std::string persisted_prefix(std::string_view lead, const Uuid& node_id,
                             std::string_view state_path) {
  return std::string(lead) + " persisted (nodeId " + node_id.to_string() + ", statePath " +
         std::string(state_path) + ") but ";
}

membership::MembershipRecord membership_after_enrolment(
    kelvo_agent::Citizenship citizenship, std::string hub_origin,
    const std::optional<protocol::GuestProfile>& guest_profile) {
  membership::MembershipRecord record;
  record.schema_version = std::string(membership::kMembershipSchema);
  record.citizenship = citizenship;
  record.hub_origin = std::move(hub_origin);
  record.joined_at = kelvo_support::Timestamp::now().to_utc().to_rfc3339();
  record.guest_profile = guest_profile;
  return record;
}

boost::asio::awaitable<std::expected<EnrolledDevice, CommandError>> enroll_identity(
    const kelvo_agent_core::client::AgentClient& client, fs::path state_path, std::string token,
    std::optional<std::string> referral_token) {
  // Asked before the hub is: a hub that enrols the node would spend the token on an identity
  // that custody then refuses to store over the one already there, or cannot store at all where
  // the place cannot even be looked at.
  auto probing = off_io([&state_path] { return kelvo_support::file_access::presence(state_path); });
  const auto present = co_await std::move(probing);
  if (!present) {
    kelvo_support::wipe_string(token);
    if (referral_token) kelvo_support::wipe_string(*referral_token);
    co_return std::unexpected(CommandError::message(
        "whether this machine is already enrolled cannot be told: " + state_path.string() +
        " could not be looked at (" + looked_text(present.error()) +
        "); the enrolment token was not used"));
  }
  if (*present) {
    kelvo_support::wipe_string(token);
    if (referral_token) kelvo_support::wipe_string(*referral_token);
    co_return std::unexpected(CommandError::message(
        "this machine is already enrolled: " + state_path.string() +
        " holds its identity (or what a local decommission left); `lumaveste-agent leave` "
        "takes it out of its pool, or set KELVO_AGENT_STATE_PATH to a new file to enrol "
        "another identity"));
  }
  protocol::AgentEnrollmentRequest request;
  request.invitation_token = std::move(token);
  request.agent_version = std::string(build_info::kAgentVersion);
  request.referral_token = std::move(referral_token);
  auto answer = co_await client.enroll(request);
  kelvo_support::wipe_string(request.invitation_token);
  if (request.referral_token) kelvo_support::wipe_string(*request.referral_token);
  if (!answer) {
    co_return std::unexpected(CommandError::message(hub_failure_text(client, answer.error())));
  }

  auto credential = protocol::DeviceCredential::parse(answer->credential);
  if (!credential) {
    kelvo_support::wipe_string(answer->credential);
    co_return std::unexpected(
        CommandError::message(std::string(protocol::message(credential.error()))));
  }
  identity::IdentityRecord record;
  record.organization_id = answer->organization_id;
  record.pool_id = answer->pool_id;
  record.node_id = answer->node_id;
  record.credential = std::move(answer->credential);
  record.credential_expires_at = answer->credential_expires_at.to_rfc3339();
  record.credential_state = identity::CredentialState::Active;
  auto storing = off_io([&] { return linux_state::store(state_path, record); });
  auto stored = co_await std::move(storing);
  identity::wipe_credentials(record);
  if (!stored)
    co_return std::unexpected(CommandError::message(std::string(message(stored.error()))));

  co_return EnrolledDevice{.credential = std::move(*credential),
                           .organization_id = answer->organization_id,
                           .pool_id = answer->pool_id,
                           .node_id = answer->node_id,
                           .citizenship = answer->citizenship,
                           .guest_profile = answer->guest_profile,
                           .referral_bound = answer->referral_bound};
}

boost::asio::awaitable<std::expected<EnrolledIds, CommandError>> enroll_identity_with_token(
    std::string token, MembershipWriter writer, kelvo_support::environment::EnvLookup env) {
  auto made = off_io([&env] { return client_from_environment(env); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH", env);
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  auto citizenship = membership::citizenship_from_environment(env);
  if (!citizenship)
    co_return std::unexpected(CommandError::message(std::move(citizenship.error())));
  auto hub_origin = required_environment("KELVO_CONTROL_PLANE_URL", env);
  if (!hub_origin) co_return std::unexpected(std::move(hub_origin.error()));

  auto enrolled = co_await enroll_identity(*client, *state_path, std::move(token), std::nullopt);
  if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));

  const fs::path state_root = fs::path(*state_path).parent_path();
  if (!state_root.empty()) {
    auto writing = off_io([&] {
      return writer(state_root,
                    membership_after_enrolment(*citizenship, *hub_origin, enrolled->guest_profile));
    });
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(
          CommandError::message(persisted_prefix("enrollment", enrolled->node_id, *state_path) +
                                "the membership record failed: " + written.error()));
    }
  }
  co_return EnrolledIds{enrolled->organization_id, enrolled->pool_id, enrolled->node_id};
}

boost::asio::awaitable<Outcome> enroll(std::ostream& out) {
  auto token = required_environment("KELVO_ENROLLMENT_TOKEN");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto ids = co_await enroll_identity_with_token(std::move(*token));
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  boost::json::object printed;
  printed["credentialPrinted"] = false;
  printed["nodeId"] = ids->node_id.to_string();
  printed["statePath"] = *state_path;
  printed["status"] = "pending-administrator-admission";
  out << kelvo_support::json::write_sorted(printed) << '\n';
  out.flush();
  co_return Outcome{};
}

}  // namespace kelvo_agent::enrollment
