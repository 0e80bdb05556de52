#include <iostream>

#include "agent/child_runner/child_runner.hpp"
#include "agent/cli/cli_environment.hpp"
#include "agent/cli/dispatcher.hpp"
#include "agent/cli/heartbeat_once.hpp"
#include "agent/enrollment/enrollment.hpp"
#include "agent/enrollment/join.hpp"
#include "agent/identity/credential_rotation.hpp"
#include "agent/membership/legal.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/cli/status_report.hpp"

namespace kelvo_agent {
namespace {

// Commands whose subsystem has not landed in this build yet.
PlainHandler placeholder(std::string_view name) {
  return [name](const Invocation&) { return not_available(name); };
}

// The work commands ask the local work gate before anything else, even as placeholders.
PlainHandler work_placeholder(std::string_view name) {
  return [name](const Invocation&) -> Outcome {
    if (!local_work_enabled()) return local_work_disabled(name, std::cout);
    return not_available(name);
  };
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

Outcome linux_custody_command(const Invocation& invocation) {
  auto done = linux_state::command(invocation.handed, [](std::string_view line) {
    std::cout << line << '\n';
    std::cout.flush();
  });
  if (!done) return std::unexpected(CommandError::message(done.error().message()));
  return {};
}

Outcome runner_child_command(const Invocation&) {
  auto served = child_runner::runner_child_main();
  if (!served) return std::unexpected(CommandError::message(std::move(served.error())));
  return {};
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

boost::asio::awaitable<Outcome> heartbeat_once_command(const Invocation&) {
  co_return co_await heartbeat_once(std::cout);
}

}  // namespace

std::vector<CommandRow> command_table() {
  using enum Handed;
  return {
      {"run", None, work_placeholder("run")},
      {"run-once", None, work_placeholder("run-once")},
      {"mcp", None, placeholder("mcp")},
      {"status", None, status_command},
      {"app-url", None, placeholder("app-url")},
      {"support-bundle", None, placeholder("support-bundle")},
      {"legal", ArgumentsAndVersion, legal_command},
      {"linux-custody", Arguments, linux_custody_command},
      {"decommission-local-state", None, placeholder("decommission-local-state")},
      {"home-leave-finish", None, placeholder("home-leave-finish")},
      {"home-leave-inspect", None, placeholder("home-leave-inspect")},
      {"home-leave-revoke", None, placeholder("home-leave-revoke")},
      {"leave", None, placeholder("leave")},
      {"execute-assigned-workload-child", None, runner_child_command},
      {"diagnostics", None, placeholder("diagnostics"), Applies::WithoutFurtherArgument},
      {"diagnostics", Arguments, placeholder("diagnostics"), Applies::WithFurtherArgument},
      {"attest", Arguments, placeholder("attest")},
      {"enroll", None, AwaitedHandler(enroll_command)},
      {"join", None, AwaitedHandler(join_command)},
      {"linux-service-enroll", None, placeholder("linux-service-enroll")},
      {"linux-service-verify-admission", None, placeholder("linux-service-verify-admission")},
      {"linux-service-verify-resume", None, placeholder("linux-service-verify-resume")},
      {"rotate-credential", None, AwaitedHandler(rotate_credential_command)},
      {"heartbeat-once", None, AwaitedHandler(heartbeat_once_command)},
      {"benchmark-once", None, placeholder("benchmark-once")},
      {"disk-benchmark-once", None, placeholder("disk-benchmark-once")},
      {"host-bandwidth-benchmark-once", None, placeholder("host-bandwidth-benchmark-once")},
      {"readiness", Arguments, placeholder("readiness")},
      {"stage-update", None, placeholder("stage-update")},
      {"lane-document", Arguments, placeholder("lane-document")},
      {"halt-check", ArgumentsAndVersion, placeholder("halt-check")},
      {"package-update", Arguments, placeholder("package-update")},
      {"seal", Arguments, placeholder("seal")},
      {"model-list", Arguments, placeholder("model-list")},
      {"update", Arguments, placeholder("update")},
  };
}

}  // namespace kelvo_agent
