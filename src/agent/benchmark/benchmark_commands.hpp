#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/command_error.hpp"
#include "agent/linux_state/identity.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/device_credential.hpp"
#include "agent_core/protocol/session.hpp"
#include "support/environment.hpp"
#include "support/time.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

// The hand-run benchmark commands and the identity and session steps they share.
namespace kelvo_agent::benchmark {

using kelvo_support::environment::EnvLookup;

// Whether the compiled source identity is 40 lowercase hexadecimal characters.
bool exact_source_sha(std::string_view sha);

struct EnrolledIdentity {
  std::filesystem::path state_path;
  identity::IdentityRecord record;
};

struct IdentityRules {
  // The message when the record is of another version (or, with require_active, not active).
  std::string_view refusal = "benchmark submission requires an active enrolled identity";
  bool require_active = true;
  bool check_expiry = true;
};

// The state path from KELVO_AGENT_STATE_PATH, its identity, the version (and state) check and
// the expiry check against `now`.
std::expected<EnrolledIdentity, CommandError> prepare_enrolled_identity(
    const IdentityRules& rules, const kelvo_support::Timestamp& now, const EnvLookup& env);

// "device credential has expired" when the record's expiry is not later than `now`; the parse
// failure of an expiry that is not RFC 3339.
std::expected<void, CommandError> check_credential_expiry(const identity::IdentityRecord& record,
                                                          const kelvo_support::Timestamp& now);

struct HubSession {
  kelvo_agent_core::client::AgentClient client;
  kelvo_agent_core::protocol::DeviceCredential credential;
  kelvo_agent_core::protocol::AgentSession session;
};

// Parses the credential, builds the client from the environment and opens one session. The
// record and lookup must outlive the wait.
boost::asio::awaitable<std::expected<HubSession, CommandError>> open_hub_session(
    const identity::IdentityRecord& record, std::string_view agent_version, const EnvLookup& env);

// Runs `work` on `pool` and waits for it; the text of an exception that ended it, or none.
boost::asio::awaitable<std::optional<std::string>> run_blocking(boost::asio::thread_pool& pool,
                                                                std::function<void()> work);

// The three commands; each prints at most one JSON line on `out`.
boost::asio::awaitable<Outcome> benchmark_once(std::ostream& out, EnvLookup env);
boost::asio::awaitable<Outcome> disk_benchmark_once(std::ostream& out, EnvLookup env);
boost::asio::awaitable<Outcome> host_bandwidth_benchmark_once(std::ostream& out,
                                                              EnvLookup env);

}  // namespace kelvo_agent::benchmark
