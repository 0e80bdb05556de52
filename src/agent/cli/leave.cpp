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

CommandError identity_error(const identity::IdentityFileError& error) {
  if (error.custody) {
    return CommandError::typed(std::string(linux_state::message(*error.custody)),
                               std::string(linux_state::debug_name(*error.custody)));
  }
  return CommandError::os(std::make_error_code(std::errc::no_such_file_or_directory));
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
  if (program_arguments.size() > 2) {
    co_return std::unexpected(CommandError::message("leave accepts no arguments"));
  }
  auto state_text = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_text) co_return std::unexpected(std::move(state_text.error()));
  auto journal_text = required_environment("KELVO_AGENT_JOURNAL_PATH");
  if (!journal_text) co_return std::unexpected(std::move(journal_text.error()));
  const fs::path state_path(*state_text);

  auto loading = off_io([&state_path] { return identity::load_identity(state_path); });
  auto record = co_await std::move(loading);
  if (!record) co_return std::unexpected(identity_error(record.error()));
  const std::string node_text = record->node_id.to_string();
  auto credential = protocol::DeviceCredential::parse(record->credential);
  identity::wipe_credentials(*record);
  if (!credential) {
    co_return std::unexpected(
        CommandError::typed(std::string(protocol::message(credential.error())),
                            std::string(protocol::debug_name(credential.error()))));
  }
  auto made = off_io([] { return client_from_environment(); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto answer = co_await client->leave(*credential);
  if (!answer) {
    co_return std::unexpected(
        CommandError::typed(answer.error().message(), answer.error().debug()));
  }

  // The hub has let the node go; the node now confirms its own removal.
  const auto steps = decommission::custody_steps(out);
  auto retiring = off_io([&] {
    return decommission::decommission_local_state_at(state_path, fs::path(*journal_text), true,
                                                     true, node_text, node_text, steps.prepare,
                                                     steps.finish);
  });
  auto facts = co_await std::move(retiring);
  if (!facts) co_return std::unexpected(CommandError::message(std::move(facts.error().text)));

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
  if (membership_error) co_return std::unexpected(CommandError::os(membership_error));
  co_return Outcome{};
}

}  // namespace kelvo_agent
