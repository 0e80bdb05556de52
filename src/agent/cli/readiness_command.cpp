#include "agent/cli/readiness_command.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "agent/control/control_client.hpp"
#include "agent/cli/diagnostics_command.hpp"
#include "agent/readiness/readiness.hpp"

namespace kelvo_agent {
namespace {

namespace bj = boost::json;

constexpr std::chrono::seconds kReadinessReadLimit{10};
constexpr std::size_t kReadinessAnswerCap = 1 << 20;

// Not ready: the record is out and flushed, and the process ends here with its own status.
[[noreturn]] void end_not_ready(const bj::value& record, bool human) {
  readiness::print_record(record, human, std::cout);
  std::_Exit(2);
}

}  // namespace

Outcome readiness_command(const Invocation& invocation) {
  const auto& arguments = invocation.handed;
  if (!arguments.empty() && (arguments.size() != 1 || arguments.front() != "--human")) {
    return std::unexpected(CommandError::message("usage: lumaveste-agent readiness [--human]"));
  }
  const bool human = !arguments.empty();
  auto socket_path = owner_control_socket_path();
  if (!socket_path) return std::unexpected(CommandError::message(std::move(socket_path.error())));
  auto answer = control_client::request(*socket_path, bj::object{{"verb", "readiness"}},
                                        kReadinessReadLimit, kReadinessAnswerCap);
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind == control_client::ControlClientErrorKind::Unreachable) {
      // The cause is the connection error itself, without the client's sentence around it.
      end_not_ready(readiness::unreachable_record(socket_path->string(), error.detail,
                                                  kelvo_support::Timestamp::now()),
                    human);
    }
    // Only a daemon that cannot be reached is reported as not ready; one that took the request
    // and said nothing within the limit is a failure of the read, as any other is.
    return std::unexpected(CommandError::message(error.message()));
  }
  const auto* object = answer->if_object();
  const auto* status = object ? object->if_contains("status") : nullptr;
  if (status == nullptr || *status != "ok") {
    const auto* code = object ? object->if_contains("code") : nullptr;
    const std::string named =
        code != nullptr && code->is_string() ? std::string(code->as_string()) : "unknown";
    return std::unexpected(
        CommandError::message("the daemon refused the readiness read: " + named));
  }
  // An answer without its record prints null: no verdict is no "ready", and exit 2 says so.
  const auto* found = object->if_contains("readiness");
  static const bj::value kNoRecord;
  const bj::value& record = found != nullptr ? *found : kNoRecord;
  const auto* verdict = record.is_object() ? record.as_object().if_contains("verdict") : nullptr;
  if (verdict == nullptr || *verdict != "ready") end_not_ready(record, human);
  readiness::print_record(record, human, std::cout);
  return {};
}

}  // namespace kelvo_agent
