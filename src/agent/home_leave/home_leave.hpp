#pragma once

// A Home's leave of the pool as recorded, resumable steps: the hub's revocation first, the local
// identity after it, each step leaving one private record beside the identity.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/command_error.hpp"
#include "agent/linux_state/identity.hpp"
#include "support/environment.hpp"
#include "support/json_record.hpp"
#include "support/uuid.hpp"

namespace kelvo_agent_core::client {
class AgentClient;
}  // namespace kelvo_agent_core::client

namespace kelvo_agent::home_leave {

namespace fs = std::filesystem;
using kelvo_support::Uuid;
using identity::IdentityRecord;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kRecordBound = 16384;
inline constexpr std::string_view kProofTag = "kelvo.home-leave-revocation/1";

struct Scope {
  Uuid node_id;
  Uuid pool_id;
  std::string hub_url;
  std::string state_path;
  std::string journal_path;
  std::string identity_digest;

  friend bool operator==(const Scope&, const Scope&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = Scope;
    return record<R>("Scope", UnknownKeys::Refuse, required("nodeId", &R::node_id),
                     required("poolId", &R::pool_id), required("hubUrl", &R::hub_url),
                     required("statePath", &R::state_path),
                     required("journalPath", &R::journal_path),
                     required("identityDigest", &R::identity_digest));
  }
};

struct WorkerEvidence {
  std::uint32_t pid = 0;
  std::string started;

  friend bool operator==(const WorkerEvidence&, const WorkerEvidence&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = WorkerEvidence;
    return record<R>("WorkerEvidence", UnknownKeys::Refuse, required("pid", &R::pid),
                     required("started", &R::started));
  }
};

struct Proof {
  std::string schema_version;
  Scope scope;
  std::string confirmed_at;
  std::string hub_status;
  std::optional<WorkerEvidence> worker_evidence;

  friend bool operator==(const Proof&, const Proof&) = default;
  static constexpr auto json_record() {
    using namespace kelvo_support::json;
    using R = Proof;
    return record<R>("Proof", UnknownKeys::Refuse, required("schemaVersion", &R::schema_version),
                     required("scope", &R::scope), required("confirmedAt", &R::confirmed_at),
                     required("hubStatus", &R::hub_status),
                     optional("workerEvidence", &R::worker_evidence, WhenNone::Null));
  }
};

// ---- records ----

// Absent (none), the bytes, or why the record may not be read.
Result<std::optional<std::string>> read_private(const fs::path& path);
Result<std::optional<Proof>> read_proof(const fs::path& path);
// What becomes of a record that was created but whose durability is in doubt: it stays, or,
// when nothing has relied on it yet, it is withdrawn. Either way the write fails, so the step
// after it does not run.
enum class InDoubt : std::uint8_t { Keep, Withdraw };
// Creates a record once in a private real directory; an existing record is never replaced.
Result<void> write_record(const fs::path& path, std::string_view bytes,
                          InDoubt in_doubt = InDoubt::Keep);
Result<void> record_confirmed(const Scope& scope, std::string_view hub_status,
                              const WorkerEvidence& evidence, const fs::path& operation,
                              const std::function<std::string()>& now_text);
Result<void> mark_completed(const fs::path& operation, const Proof& proof);
fs::path attempt_path(const fs::path& operation);
fs::path completion_path(const fs::path& operation);
std::string stored_form(const Proof& proof);

// ---- operations ----

struct HomePaths {
  fs::path state;
  fs::path journal;
  fs::path operation;
};

// What the commands reach outside themselves; tests replace any of it.
struct HomeLeaveHost {
  kelvo_support::environment::EnvLookup env = kelvo_support::environment::process_environment();
  std::function<Result<IdentityRecord>(const fs::path& state_path)> load_identity;
  // The node a decommission marker at the state path names; none when the file is no marker.
  std::function<Result<std::optional<Uuid>>(const fs::path& state_path)> marker_node;
  // The local decommission: marker first, state file removed last.
  std::function<Result<void>(const fs::path& state_path, const fs::path& journal_path,
                             const std::string& node_id)>
      decommission;
  std::function<std::expected<kelvo_agent_core::client::AgentClient, CommandError>()> client;
  std::function<std::string()> now_text;

  static HomeLeaveHost production();
};

Result<HomePaths> paths(const std::vector<std::string>& arguments, const HomeLeaveHost& host);
Result<fs::path> select_operation(const fs::path& directory, const fs::path& state_path,
                                  const fs::path& journal_path, const HomeLeaveHost& host);
Result<Scope> current_scope(const fs::path& state_path, const fs::path& journal_path,
                            const HomeLeaveHost& host);
Result<void> expected(const Scope& scope, const HomeLeaveHost& host);
Result<WorkerEvidence> expected_worker(const HomeLeaveHost& host);
Result<void> validate_scope(const Scope& scope, const fs::path& state_path,
                            const fs::path& journal_path, const HomeLeaveHost& host);

// Each command gives its one output line (compact JSON, no newline). The revocation awaits the
// hub on the caller's executor; a hub failure keeps the client's error as a typed error.
boost::asio::awaitable<std::expected<std::string, CommandError>> revoke(
    std::vector<std::string> arguments, HomeLeaveHost host);
Result<std::string> finish(const std::vector<std::string>& arguments, const HomeLeaveHost& host);
Result<std::string> inspect(const std::vector<std::string>& arguments, const HomeLeaveHost& host);

}  // namespace kelvo_agent::home_leave
