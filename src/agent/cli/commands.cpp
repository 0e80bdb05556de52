#include <iostream>

#include "agent/app_gateway/app_url.hpp"
#include "agent/attestation/attest_cli.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/benchmark/benchmark_commands.hpp"
#include "agent/child_runner/child_runner.hpp"
#include "agent/cli/diagnostics_command.hpp"
#include "agent/cli/dispatcher.hpp"
#include "agent/cli/heartbeat_once.hpp"
#include "agent/cli/leave.hpp"
#include "agent/cli/readiness_command.hpp"
#include "agent/cli/release_lane_commands.hpp"
#include "agent/cli/run_once.hpp"
#include "agent/cli/status_report.hpp"
#include "agent/cli/support_bundle.hpp"
#include "agent/daemon/daemon.hpp"
#include "agent/decommission/decommission.hpp"
#include "agent/enrollment/credential_rotation.hpp"
#include "agent/enrollment/enrollment.hpp"
#include "agent/enrollment/join.hpp"
#include "agent/enrollment/service_commands.hpp"
#include "agent/home_leave/home_leave.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/mcp/mcp.hpp"
#include "agent/membership/legal.hpp"
#include "agent/seal/seal_cli.hpp"
#include "agent/updater/updater.hpp"

namespace kelvo_agent {
namespace {

Outcome stage_update_command(const Invocation&) { return stage_update(std::cout); }

Outcome mcp_command(const Invocation&) {
  auto served = mcp::run();
  if (!served) {
    return std::unexpected(CommandError::message(std::string(mcp::message(served.error()))));
  }
  return {};
}

Outcome update_command(const Invocation& invocation) {
  auto done = updater::command(invocation.handed);
  if (done.printed) std::cout << *done.printed << '\n';
  if (done.error) return std::unexpected(CommandError::message(std::move(*done.error)));
  return {};
}

Outcome app_url_command(const Invocation&) {
  auto url = app_gateway::app_url();
  if (!url) return std::unexpected(CommandError::message(std::move(url.error())));
  std::cout << *url << '\n';
  return {};
}

Outcome status_command(const Invocation&) {
  status(production_status_sources(), std::cout);
  return {};
}

Outcome legal_command(const Invocation& invocation) {
  legal::Host host;
  host.first_argument =
      invocation.program_arguments.empty() ? std::string() : invocation.program_arguments.front();
  auto done = legal::command(invocation.handed, invocation.agent_version, host);
  if (!done) return std::unexpected(CommandError::message(std::move(done.error())));
  return {};
}

Outcome seal_command(const Invocation& invocation) {
  return seal_cli::command(invocation.handed, seal_cli::SealHost::production());
}

Outcome linux_custody_command(const Invocation& invocation) {
  auto done = linux_state::command(invocation.handed, [](std::string_view line) {
    std::cout << line << '\n';
    std::cout.flush();
  });
  if (!done) return std::unexpected(CommandError::message(done.error().message()));
  return {};
}

using HomeLeaveCommand = home_leave::Result<std::string> (*)(const std::vector<std::string>&,
                                                             const home_leave::HomeLeaveHost&);

PlainHandler home_leave_command(HomeLeaveCommand command) {
  return [command](const Invocation& invocation) -> Outcome {
    auto line = command(invocation.handed, home_leave::HomeLeaveHost::production());
    if (!line) return std::unexpected(CommandError::message(std::move(line.error())));
    std::cout << *line << '\n';
    std::cout.flush();
    return {};
  };
}

boost::asio::awaitable<Outcome> home_leave_revoke_command(const Invocation& invocation) {
  // Named locals: g++ 12 destroys a temporary argument of an awaited call twice.
  auto host = home_leave::HomeLeaveHost::production();
  auto arguments = invocation.handed;
  auto line = co_await home_leave::revoke(std::move(arguments), std::move(host));
  if (!line) co_return std::unexpected(std::move(line.error()));
  std::cout << *line << '\n';
  std::cout.flush();
  co_return Outcome{};
}

Outcome decommission_command(const Invocation&) {
  auto done = decommission::decommission_local_state(std::cout);
  if (!done) return std::unexpected(CommandError::message(std::move(done.error())));
  return {};
}

boost::asio::awaitable<Outcome> leave_command(const Invocation& invocation) {
  co_return co_await leave(invocation.program_arguments, std::cout);
}

Outcome runner_child_command(const Invocation&) {
  auto served = child_runner::runner_child_main();
  if (!served) return std::unexpected(CommandError::message(std::move(served.error())));
  return {};
}

boost::asio::awaitable<Outcome> attest_command(const Invocation& invocation) {
  co_return co_await attest_cli::command(invocation.handed);
}

using BenchmarkBody = boost::asio::awaitable<Outcome> (*)(std::ostream&, benchmark::EnvLookup);

AwaitedHandler benchmark_command(BenchmarkBody body) {
  return [body](const Invocation&) {
    return body(std::cout, kelvo_support::environment::process_environment());
  };
}

boost::asio::awaitable<Outcome> enroll_command(const Invocation&) {
  co_return co_await enrollment::enroll(std::cout);
}

boost::asio::awaitable<Outcome> join_command(const Invocation& invocation) {
  co_return co_await enrollment::join(invocation.program_arguments, std::cout);
}

boost::asio::awaitable<Outcome> rotate_credential_command(const Invocation&) {
  co_return co_await credential_rotation::rotate_credential_cycle(true);
}

boost::asio::awaitable<Outcome> linux_service_enroll_command(const Invocation&) {
  co_return co_await linux_service::linux_service_enroll(std::cout);
}

AwaitedHandler linux_service_verify_command(std::string_view operation,
                                            std::string_view schema_version,
                                            std::string_view status) {
  return [operation, schema_version, status](const Invocation&) {
    return linux_service::linux_service_verify_server_state(
        std::string(operation), std::string(schema_version), std::string(status), std::cout);
  };
}

boost::asio::awaitable<Outcome> run_command(const Invocation&) {
  // g++ 12 destroys a temporary argument of an awaited call twice; the host's services hold
  // shared state, so it is a named local.
  daemon::DaemonHost host;
  co_return co_await daemon::run_daemon(std::move(host));
}

boost::asio::awaitable<Outcome> run_once_command(const Invocation&) {
  co_return co_await run_once(std::cout);
}

boost::asio::awaitable<Outcome> heartbeat_once_command(const Invocation&) {
  co_return co_await heartbeat_once(std::cout);
}

}  // namespace

std::vector<CommandRow> command_table() {
  using enum Handed;
  using enum PathVariable;
  // The hub client reads the extra trust bundle, and the personal-pool file beside the state
  // directory.
  constexpr PathSet kHub{TlsCaPath, StatePath};
  constexpr PathSet kDaemon{ControlSocketPath};
  constexpr PathSet kLane{UpdateTrustedRootPath};
  constexpr PathSet kState{StatePath, JournalPath};
  return {
      // The daemon reads nearly every path, and checks them all again itself.
      {"run", None, AwaitedHandler(run_command), PathReads(PathSet::every()).behind_work_gate()},
      {"run-once", None, AwaitedHandler(run_once_command),
       PathReads(kHub | kState | PathSet{PolicyPath}).behind_work_gate()},
      // Starting status, app-url or mcp changes nothing, so whatever follows their names is
      // taken as nothing. Status never fails: a malformed path is reported in its record.
      {"mcp", Ignored, mcp_command, PathReads(kDaemon)},
      {"status", Ignored, status_command, PathReads(PathSet{}, kState)},
      {"app-url", Ignored, app_url_command, PathReads({AppGatewayDiscovery, ControlSocketPath})},
      // The bundle records whether the trust bundle and root are set, never their values.
      {"support-bundle", None, support_bundle_command,
       PathReads(kState | PathSet{SupportBundlePath}, {TlsCaPath, UpdateTrustedRootPath})},
      {"legal", ArgumentsAndVersion, legal_command,
       PathReads(PathSet{}, {LegalAcceptancePath, StatePath})},
      {"linux-custody", Arguments, linux_custody_command, PathReads(PathSet{})},
      {"decommission-local-state", None, decommission_command, PathReads(kState)},
      {"home-leave-finish", Arguments, home_leave_command(home_leave::finish), PathReads(kState)},
      {"home-leave-inspect", Arguments, home_leave_command(home_leave::inspect), PathReads(kState)},
      {"home-leave-revoke", Arguments, AwaitedHandler(home_leave_revoke_command),
       PathReads(kHub | kState)},
      {"leave", None, AwaitedHandler(leave_command), PathReads(kHub | kState)},
      {"execute-assigned-workload-child", None, runner_child_command, PathReads(PathSet{})},
      {"diagnostics", None, diagnostics_command, PathReads(kState),
       Applies::WithoutFurtherArgument},
      {"diagnostics", Arguments, diagnostics_subverb_command, PathReads(kDaemon),
       Applies::WithFurtherArgument},
      {"attest", Arguments, attest_command, PathReads(kHub)},
      {"enroll", None, AwaitedHandler(enroll_command), PathReads(kHub)},
      {"join", None, AwaitedHandler(join_command), PathReads({StatePath, JoinCaOutputPath}),
       Applies::Always, enrollment::kJoinArgumentsRefusal},
      {"linux-service-enroll", None, AwaitedHandler(linux_service_enroll_command),
       PathReads(kHub | kState)},
      // The verifications read the installed state and open a session to prove the credential,
      // writing nothing, so whatever follows their names is taken as nothing.
      {"linux-service-verify-admission", Ignored,
       linux_service_verify_command("verify-admission",
                                    "kelvo.linux-service-admission-verification/1",
                                    "admission-verified"),
       PathReads(kHub | kState)},
      {"linux-service-verify-resume", Ignored,
       linux_service_verify_command("verify-resume", "kelvo.linux-service-resume-verification/1",
                                    "resume-verified"),
       PathReads(kHub | kState)},
      {"rotate-credential", None, AwaitedHandler(rotate_credential_command), PathReads(kHub)},
      {"heartbeat-once", None, AwaitedHandler(heartbeat_once_command),
       PathReads(kHub | PathSet{PolicyPath}).behind_work_gate()},
      {"benchmark-once", None, benchmark_command(benchmark::benchmark_once), PathReads(kHub)},
      {"disk-benchmark-once", None, benchmark_command(benchmark::disk_benchmark_once),
       PathReads(kHub)},
      {"host-bandwidth-benchmark-once", None,
       benchmark_command(benchmark::host_bandwidth_benchmark_once), PathReads(kHub)},
      {"readiness", Arguments, readiness_command, PathReads(kDaemon)},
      {"stage-update", None, stage_update_command,
       PathReads(kLane | PathSet{UpdateMetadataPath, UpdateStagingPath})},
      {"lane-document", Arguments, lane_document_command, PathReads(kLane)},
      {"halt-check", ArgumentsAndVersion, halt_check_command,
       PathReads(kLane | PathSet{StatePath})},
      {"package-update", Arguments, package_update_command, PathReads(kDaemon | kLane)},
      // Only its daemon forms use the socket, and they check its path themselves.
      {"seal", Arguments, seal_command, PathReads(PathSet{StatePath}, kDaemon)},
      {"model-list", Arguments, model_list_command, PathReads(kLane | PathSet{StatePath})},
      {"update", Arguments, update_command, PathReads(kDaemon)},
  };
}

}  // namespace kelvo_agent
