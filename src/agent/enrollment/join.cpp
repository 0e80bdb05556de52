#include "agent/enrollment/join.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <iostream>
#include <ostream>
#include <utility>

#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/command_pool.hpp"
#include "agent/decommission/decommission.hpp"
#include "agent/linux_service/linux_service.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/join_code/join_code.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::enrollment {
namespace {

namespace fs = std::filesystem;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_agent_core::client::AgentClient;
using kelvo_agent_core::client::ClientError;
using kelvo_agent_core::client::ClientErrorKind;

constexpr std::string_view kNotAdmittedCode = "node_not_admitted";

bool withdrawal_confirmed(std::string_view status) {
  return status == "left" || status == "already-withdrawn";
}

bool not_admitted(const ClientError& error) {
  const auto* rejection = error.rejection();
  return error.kind() == ClientErrorKind::Rejected && rejection != nullptr &&
         rejection->status == 403 && rejection->code == kNotAdmittedCode;
}

struct JoinFacts {
  const kelvo_agent_core::join_code::JoinCode* code = nullptr;
  std::optional<std::string> ca_path;
  kelvo_agent::Citizenship citizenship = kelvo_agent::Citizenship::Home;
  std::string state_path;
  bool referral_presented = false;
  bool admitted = false;
};

std::string join_record(const JoinFacts& facts, const EnrolledDevice& device) {
  boost::json::object printed;
  printed["admissionVerified"] = facts.admitted;
  printed["caPath"] = facts.ca_path ? boost::json::value(*facts.ca_path) : boost::json::value();
  printed["citizenship"] = kelvo_support::json::word_text(facts.citizenship);
  printed["codePrinted"] = false;
  printed["controlPlaneUrl"] = facts.code->control_plane_url;
  printed["credentialPrinted"] = false;
  printed["guestProfile"] = device.guest_profile
                                ? kelvo_support::json::to_value(*device.guest_profile)
                                : boost::json::value();
  printed["nodeId"] = device.node_id.to_string();
  printed["organizationId"] = device.organization_id.to_string();
  printed["poolId"] = device.pool_id.to_string();
  printed["referralBound"] =
      device.referral_bound ? boost::json::value(*device.referral_bound) : boost::json::value();
  printed["referralTokenPresented"] = facts.referral_presented;
  printed["schemaVersion"] = "kelvo.agent-join/1";
  printed["statePath"] = facts.state_path;
  printed["status"] = facts.admitted ? "joined" : "pending-administrator-admission";
  printed["workClaimed"] = false;
  printed["workEnabled"] = false;
  return kelvo_support::json::write_sorted(printed);
}

}  // namespace

boost::asio::awaitable<std::string> withdraw_rejected_join(LeaveCall leave, RetireStep retire) {
  auto answer = co_await leave();
  if (!answer || !withdrawal_confirmed(answer->status)) {
    co_return std::string(kWithdrawalUnconfirmed);
  }
  auto retiring = off_io([&retire] { return retire(); });
  const bool retired = co_await std::move(retiring);
  co_return std::string(retired ? kWithdrawnAndRetired : kWithdrawnNotRetired);
}

boost::asio::awaitable<Outcome> join_with_code_bytes(const std::string& code, std::ostream& out,
                                                     MembershipWriter writer) {
  if (!kelvo_support::text::valid_utf8(code)) {
    co_return std::unexpected(CommandError::message("join code must be UTF-8 text"));
  }
  auto parsed = kelvo_agent_core::join_code::parse_join_code(kelvo_support::text::trim(code));
  if (!parsed) co_return std::unexpected(CommandError::message(message(parsed.error())));

  JoinFacts facts;
  facts.code = &*parsed;
  const auto ca_output = kelvo_agent::text_environment("KELVO_JOIN_CA_OUTPUT_PATH");
  if (parsed->ca_certificate_pem && !ca_output) {
    co_return std::unexpected(CommandError::message(
        "this join code carries a certificate authority: set KELVO_JOIN_CA_OUTPUT_PATH to the "
        "file that will hold it"));
  }
  if (!parsed->ca_certificate_pem && ca_output) {
    co_return std::unexpected(CommandError::message(
        "KELVO_JOIN_CA_OUTPUT_PATH is set but this join code carries no certificate authority"));
  }
  facts.ca_path = ca_output;
  const bool loopback = kelvo_agent::text_environment("KELVO_ALLOW_INSECURE_LOOPBACK") == "1";
  std::optional<std::string_view> pem;
  if (parsed->ca_certificate_pem) pem = *parsed->ca_certificate_pem;
  auto client = AgentClient::new_with_ca_bundle(parsed->control_plane_url, loopback, pem);
  if (!client) co_return std::unexpected(client_build_refusal(client.error()));
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH");
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  facts.state_path = *state_path;
  auto citizenship = membership::citizenship_from_environment();
  if (!citizenship)
    co_return std::unexpected(CommandError::message(std::move(citizenship.error())));
  facts.citizenship = *citizenship;
  auto referral = linux_service::referral_token_from_environment();
  if (!referral) co_return std::unexpected(CommandError::message(std::move(referral.error())));

  facts.referral_presented = referral->has_value();
  auto enrolled = co_await enroll_identity(
      *client, *state_path, std::string(parsed->invitation_token.view()), std::move(*referral));
  if (*referral) kelvo_support::wipe_string(**referral);
  if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
  const EnrolledDevice& device = *enrolled;

  const bool invitation_guest = device.citizenship == "guest";
  const bool environment_guest = facts.citizenship == kelvo_agent::Citizenship::Guest;
  if (invitation_guest != environment_guest) {
    const AgentClient& bound = *client;
    LeaveCall leave = [&bound, &device]() { return bound.leave(device.credential); };
    const fs::path retire_path = *state_path;
    RetireStep retire = [&retire_path, &device]() {
      return decommission::retire_rejected_join_identity(retire_path, device.organization_id,
                                                         device.pool_id, device.node_id)
          .has_value();
    };
    const std::string outcome =
        co_await withdraw_rejected_join(std::move(leave), std::move(retire));
    co_return std::unexpected(CommandError::message(
        "join_citizenship_disagrees_with_the_invitation: KELVO_MEMBERSHIP_CITIZENSHIP named " +
        std::string(kelvo_support::json::word_text(facts.citizenship)) +
        " but the invitation enrols a " + (invitation_guest ? "guest" : "home or worker") + "; " +
        outcome));
  }

  const std::string persisted = persisted_prefix("join enrollment", device.node_id, *state_path);
  if (device.pool_id != parsed->pool_id) {
    co_return std::unexpected(CommandError::message(
        persisted + "the enrollment receipt pool " + device.pool_id.to_string() +
        " does not match the join code pool " + parsed->pool_id.to_string() +
        "; decommission local state before joining again"));
  }
  const fs::path state_root = fs::path(*state_path).parent_path();
  if (!state_root.empty()) {
    auto writing = off_io([&] {
      return writer(state_root,
                    membership_after_enrolment(facts.citizenship, parsed->control_plane_url,
                                               device.guest_profile));
    });
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(
          CommandError::message(persisted + "the membership record failed: " + written.error()));
    }
  }
  if (parsed->ca_certificate_pem) {
    auto writing = off_io([&] {
      return linux_service::write_join_ca_bundle(*facts.ca_path, *parsed->ca_certificate_pem);
    });
    auto written = co_await std::move(writing);
    if (!written) {
      co_return std::unexpected(CommandError::message(
          persisted + "the certificate authority write failed: " + written.error()));
    }
  }
  auto session = co_await client->open_session(device.credential, build_info::kAgentVersion);
  if (session) {
    facts.admitted = true;
  } else if (!not_admitted(session.error())) {
    co_return std::unexpected(CommandError::message(
        persisted + "the admission probe failed: " + session.error().message() +
        "; the node exists server-side and a rerun will report an existing identity"));
  }
  out << join_record(facts, device) << '\n';
  out.flush();
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> join(const std::vector<std::string>& program_arguments,
                                     std::ostream& out, MembershipWriter writer) {
  if (program_arguments.size() > 2) {
    co_return std::unexpected(CommandError::message(std::string(kJoinArgumentsRefusal)));
  }
  std::string code;
  if (auto from_environment = kelvo_agent::text_environment("KELVO_JOIN_CODE")) {
    code = std::move(*from_environment);
  } else {
    // Someone at a terminal would otherwise see the command hang without a word.
    if (::isatty(STDIN_FILENO) == 1) {
      std::cerr << "waiting for the join code on standard input: paste it and press Enter"
                << std::endl;
    }
    auto reading = off_io([] { return linux_service::read_join_code_line_from_stdin(); });
    auto line = co_await std::move(reading);
    if (!line) co_return std::unexpected(CommandError::message(std::move(line.error())));
    code = std::move(*line);
  }
  Outcome outcome = co_await join_with_code_bytes(code, out, std::move(writer));
  kelvo_support::wipe_string(code);
  co_return outcome;
}

}  // namespace kelvo_agent::enrollment
