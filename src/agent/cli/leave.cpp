#include "agent/cli/leave.hpp"

#include <boost/json/object.hpp>
#include <cerrno>
#include <ostream>
#include <system_error>

#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/decommission/decommission.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "support/file_access.hpp"
#include "support/json_value.hpp"

namespace kelvo_agent {
namespace {

namespace fs = std::filesystem;
namespace protocol = kelvo_agent_core::protocol;

CommandError refused(std::string text) { return CommandError::message(std::move(text)); }

// How the owner finishes a removal that stopped after the hub had let the node go.
std::string finish_instructions(const std::string& node) {
  return "finish it on this machine with `lumaveste-agent decommission-local-state`, with "
         "KELVO_AGENT_STATE_PATH and KELVO_AGENT_JOURNAL_PATH as for this leave and "
         "KELVO_ALLOW_LOCAL_DECOMMISSION=1 KELVO_ALLOW_REVOKED_PENDING_WORK_DISCARD=1 "
         "KELVO_DECOMMISSION_CONFIRM_NODE_ID=" +
         node + " KELVO_CONFIRMED_REVOKED_NODE_ID=" + node +
         ", then remove membership.json beside the identity";
}

// Why there is no identity to leave with, in the owner's words. A decommission marker in its
// place is a removal that began and did not finish: the way to finish it is named.
std::string identity_refusal(const fs::path& state_path, const identity::IdentityFileError& error) {
  if (error.not_found()) {
    return "there is no identity at " + state_path.string() +
           " to leave with: this machine has not joined a pool, or has left it already";
  }
  auto marker = decommission::try_load_decommission_marker(state_path);
  if (marker && *marker) {
    const std::string node = (*marker)->node_id.to_string();
    return "the identity at " + state_path.string() + " was already given up for node " + node +
           " by a leave or decommission that did not finish removing the local state; " +
           finish_instructions(node);
  }
  return "the identity at " + state_path.string() + " cannot be read: " + error.message();
}

// Removed or already absent; anything else is the error that ends the command.
std::error_code remove_membership(const fs::path& state_path) {
  const fs::path directory = state_path.parent_path();
  if (directory.empty()) return {};
  const auto removed = kelvo_support::file_access::remove_file(directory / "membership.json");
  if (removed) return {};
  return {removed.error().sys_errno != 0 ? removed.error().sys_errno : EIO, std::system_category()};
}

}  // namespace

boost::asio::awaitable<Outcome> leave(const std::vector<std::string>& program_arguments,
                                      std::ostream& out) {
  if (program_arguments.size() > 2)
    co_return std::unexpected(refused("leave accepts no arguments"));
  auto state_text = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_text) co_return std::unexpected(std::move(state_text.error()));
  auto journal_text = required_environment("KELVO_AGENT_JOURNAL_PATH");
  if (!journal_text) co_return std::unexpected(std::move(journal_text.error()));
  const fs::path state_path(*state_text);
  const fs::path journal_path(*journal_text);

  auto loading = off_io([&state_path]() -> std::expected<identity::IdentityRecord, std::string> {
    auto loaded = identity::load_identity(state_path);
    if (!loaded) return std::unexpected(identity_refusal(state_path, loaded.error()));
    return std::move(*loaded);
  });
  auto record = co_await std::move(loading);
  if (!record) co_return std::unexpected(refused(std::move(record.error())));
  const std::string node_text = record->node_id.to_string();
  auto credential = protocol::DeviceCredential::parse(record->credential);
  identity::wipe_credentials(*record);
  if (!credential) {
    co_return std::unexpected(refused(
        "the identity at " + state_path.string() +
        " holds no usable credential: " + std::string(protocol::message(credential.error()))));
  }

  // Held from here to the last removal: the hub is asked only once the local part can follow,
  // and no daemon starts on the state in between.
  auto holding = off_io([&]() -> std::expected<linux_state::StateHold, std::string> {
    auto removal = decommission::hold_for_removal(state_path);
    if (!removal) return std::unexpected(std::move(removal.error()));
    auto checked =
        decommission::check_local_state(*removal, journal_path, true, true, node_text, node_text);
    if (!checked) {
      return std::unexpected("the local state at " + state_path.string() +
                             " could not be removed afterwards: " + checked.error().text +
                             "; nothing was changed");
    }
    return std::move(*removal);
  });
  auto removal = co_await std::move(holding);
  if (!removal) {
    co_return std::unexpected(refused("leave did not ask the hub: " + std::move(removal.error())));
  }

  auto made = off_io([] { return client_from_environment(); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto answer = co_await client->leave(*credential);
  if (!answer) {
    co_return std::unexpected(
        refused("the hub did not release the node: " + hub_failure_text(*client, answer.error()) +
                "; nothing was changed on this machine"));
  }

  // The hub has let the node go; the node now confirms its own removal.
  const auto steps = decommission::custody_steps(out);
  auto retiring = off_io([&] {
    return decommission::decommission_local_state_at(*removal, journal_path, true, true, node_text,
                                                     node_text, steps.prepare, steps.finish);
  });
  auto facts = co_await std::move(retiring);
  if (!facts) {
    co_return std::unexpected(refused("the hub has released node " + node_text +
                                      ", but removing its local state failed: " +
                                      facts.error().text + "; " + finish_instructions(node_text)));
  }

  auto removing = off_io([&state_path] { return remove_membership(state_path); });
  const std::error_code membership_error = co_await std::move(removing);
  const boost::json::object receipt{{"assignmentsReleased", answer->assignments},
                                    {"credentialPrinted", false},
                                    {"hubCredentialsRevoked", answer->credentials},
                                    {"hubSessionsRevoked", answer->sessions},
                                    {"identityRemoved", true},
                                    {"membershipRecordRemoved", !membership_error},
                                    {"nodeId", facts->node.to_string()},
                                    {"pendingWorkDiscarded", facts->pending_work_discarded},
                                    {"requeued", answer->requeued},
                                    {"schemaVersion", "kelvo.agent-leave-receipt/1"},
                                    {"status", answer->status}};
  out << kelvo_support::json::write_sorted(receipt) << '\n';
  out.flush();
  if (membership_error) {
    co_return std::unexpected(
        refused("the node has left, but the membership record beside its identity could not be "
                "removed: " +
                (state_path.parent_path() / "membership.json").string() + ": " +
                membership_error.message()));
  }
  co_return Outcome{};
}

}  // namespace kelvo_agent
