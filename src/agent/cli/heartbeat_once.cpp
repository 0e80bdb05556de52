#include "agent/cli/heartbeat_once.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <ostream>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/base/node_beat.hpp"
#include "agent/benchmark/benchmark_commands.hpp"
#include "agent/control_router/state_environment.hpp"
#include "agent/enrollment/credential_rotation.hpp"
#include "agent/host/hardware_capabilities.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/state/state.hpp"
#include "support/json_value.hpp"
#include "support/time.hpp"

namespace kelvo_agent {
namespace {

namespace protocol = kelvo_agent_core::protocol;
namespace state = kelvo_agent_core::state;
using identity::IdentityRecord;

std::expected<IdentityRecord, CommandError> load_checked(const std::string& state_path) {
  auto loaded = identity::load_identity(state_path);
  if (!loaded) return std::unexpected(CommandError::message(loaded.error().message()));
  if (loaded->schema_version != identity::kIdentityTag) {
    identity::wipe_credentials(*loaded);
    return std::unexpected(CommandError::message("unsupported identity file version"));
  }
  return std::move(*loaded);
}

}  // namespace

boost::asio::awaitable<Outcome> heartbeat_once(std::ostream& out) {
  if (!local_work_enabled()) co_return local_work_disabled("heartbeat-once", out);
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  auto record = co_await load_active_identity(*state_path);
  if (!record) co_return std::unexpected(std::move(record.error()));
  struct Wipe {
    IdentityRecord& r;
    ~Wipe() { identity::wipe_credentials(r); }
  } wipe{*record};

  if (auto fresh = benchmark::check_credential_expiry(*record, kelvo_support::Timestamp::now());
      !fresh) {
    co_return std::unexpected(std::move(fresh.error()));
  }
  auto credential = protocol::DeviceCredential::parse(record->credential);
  if (!credential)
    co_return std::unexpected(
        CommandError::message(std::string(protocol::message(credential.error()))));
  auto made = off_io([] { return client_from_environment(); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto session = co_await client->open_session(*credential, build_info::kAgentVersion);
  if (!session) {
    co_return std::unexpected(CommandError::message(hub_failure_text(*client, session.error())));
  }

  state::AgentMachine machine;
  if (auto started = machine.apply(state::AgentEvent{state::event::Started{record->node_id}});
      !started) {
    co_return std::unexpected(CommandError::message(std::string(message(started.error()))));
  }
  if (auto opened =
          machine.apply(state::AgentEvent{state::event::SessionOpened{session->session_id}});
      !opened) {
    co_return std::unexpected(CommandError::message(std::string(message(opened.error()))));
  }
  const auto observed = kelvo_support::Timestamp::now();
  auto sensing = off_io([] {
    const hardware::CapabilitySensor sensor;
    return sensor.sense_capabilities(
        native_jobs_from_environment(), engine_serving_from_environment(), teach_from_environment(),
        citizenship_from_state_environment(), guest_profile_from_state_environment());
  });
  auto capabilities = co_await std::move(sensing);
  if (!capabilities)
    co_return std::unexpected(CommandError::message(capabilities.error().message()));

  const auto beat = node_beat(record->node_id, session->session_id, 0, observed,
                              kAvailabilitySeconds, std::move(*capabilities));
  auto receipt = co_await client->heartbeat(*credential, beat);
  if (!receipt) {
    co_return std::unexpected(CommandError::message(hub_failure_text(*client, receipt.error())));
  }

  boost::json::object printed;
  printed["availableUntil"] = receipt->available_until.to_rfc3339();
  printed["claimedWork"] = false;
  printed["nodeId"] = record->node_id.to_string();
  printed["receivedAt"] = receipt->received_at.to_rfc3339();
  printed["sessionId"] = session->session_id.to_string();
  printed["status"] = "available";
  out << kelvo_support::json::write_sorted(printed) << '\n';
  out.flush();
  co_return Outcome{};
}

boost::asio::awaitable<std::expected<IdentityRecord, CommandError>> load_active_identity(
    const std::string& state_path) {
  auto loading = off_io([&state_path] { return load_checked(state_path); });
  auto record = co_await std::move(loading);
  if (!record) co_return record;
  if (record->credential_state == identity::CredentialState::Active) co_return record;
  identity::wipe_credentials(*record);
  auto finished = co_await credential_rotation::rotate_credential_cycle(false);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  auto reloading = off_io([&state_path] { return load_checked(state_path); });
  co_return co_await std::move(reloading);
}

}  // namespace kelvo_agent
