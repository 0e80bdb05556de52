#include "agent/attestation/attest_cli.hpp"

#include <boost/json.hpp>
#include <iostream>

#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "support/json_value.hpp"
#include "support/time.hpp"

namespace kelvo_agent::attest_cli {
namespace {

namespace fs = std::filesystem;
namespace lifecycle = attestation_lifecycle;
namespace protocol = kelvo_agent_core::protocol;

constexpr std::string_view kCustodyLabel = "development-file-0600-software-key";
constexpr std::string_view kSoftwareKey = "software-key";
constexpr std::string_view kHubNotUpdated =
    "the device key is minted but the hub was not updated \u2014 rerun the ceremony; until it "
    "lands, the hub challenges the previous key";

std::unexpected<CommandError> refuse(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

void print_sorted(const boost::json::object& record, std::ostream& out) {
  out << kelvo_support::json::write_sorted(record) << '\n';
  out.flush();
}

boost::json::object code_identity_object(std::string_view kind, std::string_view source_sha) {
  return {{"kind", kind}, {"sourceSha", source_sha}};
}

CommandError typed_error(linux_state::CustodyError error, const std::string& state_path) {
  return CommandError::typed(linux_state::refusal(error, state_path),
                             std::string(linux_state::debug_name(error)));
}

CommandError typed_error(protocol::ProtocolError error) {
  return CommandError::typed(std::string(protocol::message(error)),
                             std::string(protocol::debug_name(error)));
}

protocol::AttestationTier tier_of(std::string_view tier) {
  if (tier == "tpm-key") return protocol::AttestationTier::TpmKey;
  if (tier == "enclave-key") return protocol::AttestationTier::EnclaveKey;
  return protocol::AttestationTier::SoftwareKey;
}

}  // namespace

std::expected<fs::path, CommandError> state_directory() {
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_path) return std::unexpected(state_path.error());
  fs::path parent = fs::path(*state_path).parent_path();
  if (parent.empty() || parent == fs::path(*state_path)) {
    return refuse("the agent state path has no parent directory");
  }
  return parent;
}

boost::asio::awaitable<Outcome> command(std::vector<std::string> arguments) {
  if (arguments.size() == 1 && arguments[0] == "status") {
    auto reading = off_io([] { return status(); });
    co_return co_await std::move(reading);
  }
  const bool enroll_shape = (arguments.size() == 3 || arguments.size() == 5) &&
                            arguments[0] == "enroll" && arguments[1] == "--confirm";
  if (enroll_shape && arguments.size() == 3) {
    co_return co_await enroll(std::move(arguments[2]), std::string(kSoftwareKey));
  }
  if (enroll_shape && arguments[3] == "--custody") {
    co_return co_await enroll(std::move(arguments[2]), std::move(arguments[4]));
  }
  co_return refuse(std::string(kUsage));
}

boost::asio::awaitable<Outcome> enroll(std::string confirmation, std::string custody) {
  if (custody != kSoftwareKey) co_return refuse("unsupported attestation custody: " + custody);
  auto state_dir = state_directory();
  if (!state_dir) co_return std::unexpected(state_dir.error());
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_path) co_return std::unexpected(state_path.error());
  auto loading = off_io([&state_path]() -> std::expected<identity::IdentityRecord, CommandError> {
    auto loaded = linux_state::load(*state_path);
    if (!loaded) return std::unexpected(typed_error(loaded.error(), *state_path));
    return std::move(*loaded);
  });
  auto identity = co_await std::move(loading);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  const auto& node_id = identity->node_id;
  if (node_id.to_string() != confirmation) {
    co_return refuse("the confirmation does not match this device's node id");
  }

  // A custody that does not load ends here: minting over it would pair a new secret with the
  // old pointer and leave no key to sign the rotation.
  auto custody_loading = off_io([&state_dir] { return lifecycle::load(*state_dir); });
  auto previous = co_await std::move(custody_loading);
  if (!previous) co_return refuse(previous.error().text);

  auto sensing = off_io([] { return attestation_identity::sense_running_code_identity(); });
  const auto running = co_await std::move(sensing);
  if (!running.measured) co_return refuse(running.unmeasured_reason);
  const auto& code = *running.measured;

  lifecycle::AttestationPointer fresh;
  fresh.reference = kelvo_support::Uuid::generate_v4();
  fresh.tier = std::string(kSoftwareKey);
  fresh.code_identity_kind = code.kind;
  fresh.source_sha = code.source_sha;
  fresh.enrolled_at = kelvo_support::Timestamp::now().to_utc().to_rfc3339();
  // Kept beside the pair in force until the hub has enrolled it.
  auto staging = off_io([&] { return lifecycle::stage(*state_dir, fresh); });
  auto staged = co_await std::move(staging);
  if (!staged) co_return refuse(staged.error().text);
  const auto& pointer = staged->pointer;

  protocol::AttestationEnrollmentRequest request;
  request.tier = tier_of(pointer.tier);
  request.public_key_spki = pointer.public_key_spki;
  request.code_identity = {pointer.code_identity_kind, code.team_identifier, code.identifier,
                           pointer.source_sha};
  if (*previous) {
    auto rotation = lifecycle::build_rotation(**previous, node_id, (*previous)->pointer.key_digest,
                                              pointer.key_digest);
    if (!rotation) co_return refuse(rotation.error().text);
    request.rotation = std::move(*rotation);
  }

  auto credential = protocol::DeviceCredential::parse(identity->credential);
  if (!credential) co_return std::unexpected(typed_error(credential.error()));
  auto made = off_io([] { return client_from_environment(); });
  auto client = co_await std::move(made);
  if (!client) co_return std::unexpected(client.error());
  auto receipt = co_await client->enroll_attestation(*credential, request);
  const bool hub_enrolled = receipt && receipt->status == "enrolled";
  if (hub_enrolled) {
    auto installing = off_io([&state_dir] { return lifecycle::install_staged(*state_dir); });
    if (auto installed = co_await std::move(installing); !installed) {
      co_return refuse(installed.error().text);
    }
  }

  boost::json::object record{
      {"schemaVersion", "kelvo.attest-enroll/1"},
      {"status", hub_enrolled ? "enrolled" : "custody-minted-hub-not-updated"},
      {"rotation", previous->has_value()},
      {"rotationRecordSigned", request.rotation.has_value()},
      {"tier", kSoftwareKey},
      {"custody", kCustodyLabel},
      {"keyDigest", pointer.key_digest},
      {"codeIdentity", code_identity_object(pointer.code_identity_kind, pointer.source_sha)},
      {"enrolledAt", pointer.enrolled_at},
      {"hubEnrolled", hub_enrolled},
      {"hubError", nullptr},
      {"custodySelfReported", true},
      {"vendorAttested", false},
      {"credentialPrinted", false},
      {"privateKeyPrinted", false},
  };
  if (!receipt) record["hubError"] = receipt.error().message();
  print_sorted(record, std::cout);
  if (!hub_enrolled) co_return refuse(std::string(kHubNotUpdated));
  co_return Outcome{};
}

Outcome status() {
  auto state_dir = state_directory();
  if (!state_dir) return std::unexpected(state_dir.error());
  return status_at(*state_dir, attestation_identity::sense_running_code_identity(), std::cout);
}

Outcome status_at(const fs::path& state_dir,
                  const attestation_identity::RunningCodeIdentity& running, std::ostream& out) {
  auto custody = lifecycle::load(state_dir);
  if (!custody) return refuse(custody.error().text);
  if (!*custody) {
    print_sorted({{"credentialPrinted", false},
                  {"enrolled", false},
                  {"note",
                   "no attestation ceremony has run on this device; the personal default is "
                   "unchanged"},
                  {"schemaVersion", "kelvo.attest-status/1"},
                  {"tier", "none"}},
                 out);
    return {};
  }
  const auto& pointer = (*custody)->pointer;
  boost::json::value drift = nullptr;
  boost::json::object running_identity;
  if (running.measured) {
    drift = running.measured->kind != pointer.code_identity_kind ||
            running.measured->source_sha != pointer.source_sha;
    running_identity = code_identity_object(running.measured->kind, running.measured->source_sha);
  } else {
    running_identity = {{"error", running.unmeasured_reason}, {"measured", false}};
  }
  print_sorted({{"codeIdentityDrift", drift},
                {"counter", pointer.counter},
                {"credentialPrinted", false},
                {"custody", kCustodyLabel},
                {"custodySelfReported", true},
                {"enrolled", true},
                {"enrolledAt", pointer.enrolled_at},
                {"enrolledCodeIdentity",
                 code_identity_object(pointer.code_identity_kind, pointer.source_sha)},
                {"keyDigest", pointer.key_digest},
                {"runningCodeIdentity", running_identity},
                {"schemaVersion", "kelvo.attest-status/1"},
                {"tier", pointer.tier},
                {"vendorAttested", false}},
               out);
  return {};
}

}  // namespace kelvo_agent::attest_cli
