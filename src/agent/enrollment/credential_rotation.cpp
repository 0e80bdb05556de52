#include "agent/enrollment/credential_rotation.hpp"

#include <boost/json.hpp>
#include <iostream>
#include <optional>
#include <utility>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/base/daemon_receipt.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/linux_state/credential_lifecycle.hpp"
#include "agent_core/client/client.hpp"
#include "support/json_value.hpp"
#include "support/time.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::credential_rotation {
namespace {

namespace fs = std::filesystem;
namespace protocol = kelvo_agent_core::protocol;
using identity::CredentialState;
using identity::IdentityRecord;
using kelvo_agent_core::client::ClientError;
using kelvo_agent_core::client::ClientErrorKind;
using Failed = std::unexpected<std::string>;

constexpr std::string_view kActivationFailedCode = "device_credential_activation_failed";

std::string custody_text(linux_state::CustodyError error) {
  return std::string(linux_state::message(error));
}

void reached(const RotationContext& context, RotationStep step) {
  if (context.checkpoint) context.checkpoint(step);
}

bool activation_refused(const ClientError& error) {
  const auto* rejection = error.rejection();
  return error.kind() == ClientErrorKind::Rejected && rejection != nullptr &&
         rejection->status == 401 && rejection->code == kActivationFailedCode;
}

// The old credential comes back when the hub refuses the staged one outright.
std::expected<void, std::string> roll_back(const fs::path& state_path, IdentityRecord& record,
                                           const RotationContext& context) {
  if (!record.previous_credential) return Failed("pending credential has no rollback credential");
  if (!record.previous_credential_expires_at) {
    return Failed("pending credential has no rollback expiration");
  }
  kelvo_support::wipe_string(record.credential);
  record.credential = std::exchange(*record.previous_credential, std::string());
  record.credential_expires_at = std::move(*record.previous_credential_expires_at);
  record.previous_credential.reset();
  record.previous_credential_expires_at.reset();
  record.credential_state = CredentialState::Active;
  auto written = linux_state::replace(state_path, record, std::nullopt, context.custody);
  if (!written) return Failed(custody_text(written.error()));
  return Failed("credential activation failed; previous credential restored");
}

void alternate_not_retained(const RotationContext& context, std::string_view error) {
  boost::json::object fields;
  fields["error"] = error;
  if (context.emit) {
    context.emit("credential-alternate-not-retained", fields);
  } else {
    kelvo_agent::daemon_receipt("credential-alternate-not-retained", fields, std::cout);
  }
}

}  // namespace

std::string rotation_record(const RotationOutcome& outcome) {
  boost::json::object printed;
  printed["alreadyActivated"] = outcome.already_activated;
  printed["alternateRetained"] = outcome.alternate_retained;
  printed["credentialExpiresAt"] = outcome.committed.credential_expires_at;
  printed["credentialPrinted"] = false;
  printed["nodeId"] = outcome.committed.node_id.to_string();
  printed["previousCredentialRetained"] = false;
  printed["status"] = "activated";
  return kelvo_support::json::write_sorted(printed);
}

boost::asio::awaitable<std::expected<RotationOutcome, std::string>> rotate_credential_with(
    fs::path state_path, const kelvo_agent_core::client::AgentClient& client) {
  const RotationContext context;
  co_return co_await rotate_credential_with(std::move(state_path), client, context);
}

boost::asio::awaitable<std::expected<RotationOutcome, std::string>> rotate_credential_with(
    fs::path state_path, const kelvo_agent_core::client::AgentClient& client,
    const RotationContext& context) {
  auto loading = off_io([&]() -> std::expected<IdentityRecord, std::string> {
    auto record = linux_state::load(state_path, context.custody);
    if (!record) return std::unexpected(linux_state::refusal(record.error(), state_path));
    return std::move(*record);
  });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Failed(std::move(loaded.error()));
  IdentityRecord record = std::move(*loaded);
  struct Wipe {
    IdentityRecord& r;
    ~Wipe() { identity::wipe_credentials(r); }
  } wipe{record};
  if (record.schema_version != identity::kIdentityTag) {
    co_return Failed("unsupported identity file version");
  }

  if (record.credential_state != CredentialState::PendingActivation) {
    auto current = protocol::DeviceCredential::parse(record.credential);
    if (!current) co_return Failed(std::string(protocol::message(current.error())));
    auto rotated = co_await client.rotate_credential(*current, build_info::kAgentVersion);
    if (!rotated) co_return Failed(hub_failure_text(client, rotated.error()));
    reached(context, RotationStep::RotateAnswered);
    if (!(rotated->activation_deadline_at > kelvo_support::Timestamp::now())) {
      kelvo_support::wipe_string(rotated->credential);
      co_return Failed("credential activation deadline elapsed before local staging");
    }
    IdentityRecord staged = record;
    staged.previous_credential = record.credential;
    staged.previous_credential_expires_at = record.credential_expires_at;
    staged.credential = std::move(rotated->credential);
    staged.credential_expires_at = rotated->credential_expires_at.to_rfc3339();
    staged.credential_state = CredentialState::PendingActivation;
    auto writing =
        off_io([&] { return identity::replace_identity(state_path, staged, context.custody); });
    auto written = co_await std::move(writing);
    if (!written) {
      identity::wipe_credentials(staged);
      co_return Failed(written.error().message());
    }
    identity::wipe_credentials(record);
    record = std::move(staged);
    reached(context, RotationStep::Staged);
  }

  auto pending = protocol::DeviceCredential::parse(record.credential);
  if (!pending) co_return Failed(std::string(protocol::message(pending.error())));
  auto activated = co_await client.activate_credential(*pending, build_info::kAgentVersion);
  if (!activated) {
    if (!activation_refused(activated.error())) {
      co_return Failed(hub_failure_text(client, activated.error()));
    }
    auto rolling = off_io([&] { return roll_back(state_path, record, context); });
    auto restored = co_await std::move(rolling);
    co_return Failed(restored.error());
  }
  reached(context, RotationStep::ActivationAnswered);

  bool alternate_retained = false;
  if (record.previous_credential && record.previous_credential_expires_at) {
    auto alternate = credential_lifecycle::AlternateCredential::make(
        record.node_id, *record.previous_credential, *record.previous_credential_expires_at,
        kelvo_support::Timestamp::now());
    auto storing = off_io(
        [&] { return linux_state::set_alternate_with(state_path, alternate, context.custody); });
    auto stored = co_await std::move(storing);
    kelvo_support::wipe_string(alternate.credential);
    if (stored) {
      alternate_retained = true;
      reached(context, RotationStep::AlternateStored);
    } else {
      alternate_not_retained(context, custody_text(stored.error()));
    }
  }

  IdentityRecord committed = record;
  committed.credential_state = CredentialState::Active;
  if (committed.previous_credential) kelvo_support::wipe_string(*committed.previous_credential);
  committed.previous_credential.reset();
  committed.previous_credential_expires_at.reset();
  auto committing = off_io(
      [&] { return linux_state::replace(state_path, committed, std::nullopt, context.custody); });
  auto written = co_await std::move(committing);
  if (!written) {
    identity::wipe_credentials(committed);
    co_return Failed(custody_text(written.error()));
  }
  reached(context, RotationStep::Committed);
  co_return RotationOutcome{std::move(committed), alternate_retained, activated->already_activated};
}

boost::asio::awaitable<Outcome> rotate_credential_cycle(bool print,
                                                        const RotationContext& context) {
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  auto made = off_io([] { return client_from_environment(); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto outcome = co_await rotate_credential_with(*state_path, *client, context);
  if (!outcome) co_return std::unexpected(CommandError::message(std::move(outcome.error())));
  if (print) {
    std::cout << rotation_record(*outcome) << '\n';
    std::cout.flush();
  }
  identity::wipe_credentials(outcome->committed);
  co_return Outcome{};
}

}  // namespace kelvo_agent::credential_rotation
