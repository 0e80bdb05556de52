#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "agent/base/control_receipts.hpp"
#include "agent/base/door_seats.hpp"
#include "agent/base/membership.hpp"
#include "agent/base/notifier.hpp"
#include "agent/control/control_request.hpp"
#include "agent/control/control_sealed_run.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/host/contribution.hpp"
#include "agent/host/shared_policy.hpp"
#include "support/private_file.hpp"
#include "support/time.hpp"
#include "support/turn_queue.hpp"
#include "support/unique_fd.hpp"
#include "support/uuid.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::app_operations {
struct OperationView;
struct JournalClosing;
}  // namespace kelvo_agent::app_operations

namespace kelvo_agent::app_operation_authority {
class AppOperationAuthority;
class AppRegistry;
}  // namespace kelvo_agent::app_operation_authority

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent::apps {
class AppsControl;
}  // namespace kelvo_agent::apps

namespace kelvo_agent::sealed_access {
class SealedAccess;
struct SealedRequest;
}  // namespace kelvo_agent::sealed_access

namespace kelvo_agent::hardware {
struct SensingSources;
}  // namespace kelvo_agent::hardware

namespace kelvo_agent::crews_control {
class CrewsRuntime;
}  // namespace kelvo_agent::crews_control

namespace kelvo_agent_core::protocol {
struct AgentDirectoryEntry;
struct BotDefinition;
struct NodeEngineModels;
struct ToolDirectoryEntry;
}  // namespace kelvo_agent_core::protocol

// The daemon's private control door and the state its loop shares with every control verb.
namespace kelvo_agent::control {

using kelvo_support::Timestamp;

// Serialises this daemon's policy writers in the order they came; a writer waits its turn no
// longer than it would wait for the lock file that keeps other processes out.
class PolicyGate {
 public:
  bool enter_until(std::chrono::steady_clock::time_point deadline) { return turns_.take(deadline); }
  void leave() { turns_.give_back(); }

 private:
  kelvo_support::TurnQueue turns_;
};

using Membership = kelvo_agent::Citizenship;

// The policy status and eligibility of a snapshot before the daemon's first reading.
inline constexpr std::string_view kNotYetRead = "unknown";

// What the daemon publishes about itself; every view is a JSON value its writer shapes.
struct ControlSnapshot {
  std::string policy_status;
  std::optional<contribution::ContributionPolicy> policy;
  std::string eligibility;
  std::optional<kelvo_support::Uuid> executing_assignment_id;
  boost::json::value disk_benchmark, host_bandwidth, capabilities;
  std::optional<std::string> capabilities_sensed_at;
  boost::json::value last_heartbeat, advertise, lan, identity, storage, seal, software, hub,
      updates, diagnostics_reporting, attestation, membership, halt, package_update;
};

enum class RequestFlag : std::uint8_t {
  DiskBenchmark,
  HostBandwidth,
  Claim,
  CapabilityRescan,
  Advertise,
  LanRefresh,
  Keyring,
  BridgeStop,
};
inline constexpr std::size_t kRequestFlagCount = 8;

inline constexpr std::array<std::string_view, 6> kUpdateRequestVerbs = {
    "update-check",    "update-stage",   "update-apply",
    "update-rollback", "update-restart", "app-update-stage"};
inline constexpr std::array<std::string_view, 2> kPackageUpdateRequestVerbs = {
    "package-update-check", "package-update-stage"};

struct SealPut {
  std::string source_path;
  std::optional<std::string> name;
};
struct SealGet {
  std::string out_path;
  kelvo_support::Uuid file_id;
};
using SealRequest = std::variant<SealPut, SealGet>;

struct KeyringApproval {
  kelvo_support::Uuid request_id;
  std::string fingerprint;
};

struct ControlClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<Timestamp()> utc = [] { return Timestamp::now(); };
};

// The hub's directories, the bots, the local request queues and the read marks; kept out of
// line so that the record headers stay out of this one.
struct ControlDirectories;
struct ControlDirectoriesDeleter {
  void operator()(ControlDirectories* directories) const;
};
std::unique_ptr<ControlDirectories, ControlDirectoriesDeleter> make_control_directories();

inline constexpr std::size_t kRequestQueueLimit = 32;
}  // namespace kelvo_agent::control
namespace kelvo_agent::messages {
struct MessageRecord;
}  // namespace kelvo_agent::messages
namespace kelvo_agent::theater_handoff {
class TheaterHandoffBroker;
}  // namespace kelvo_agent::theater_handoff
namespace kelvo_agent::tools {
struct ToolsLive;
}  // namespace kelvo_agent::tools
namespace kelvo_agent::control {
// Defined in control_directories.hpp.
struct PendingSend;
struct ToolCallBody;
struct ToolResultBody;

// The two views the update verbs read, taken from one snapshot copy.
struct UpdatesView {
  boost::json::value updates;
  boost::json::value software;
};

class DiagnosticsVerbs;

struct ControlStateOptions {
  kelvo_support::Uuid node_id;
  bool work_enabled = true;
  bool disk_benchmark_enabled = false;
  bool host_bandwidth_enabled = false;
  std::filesystem::path state_dir;
  bool lan_enabled = false;
  boost::json::value identity_view;
  Membership membership = Membership::Home;
  ControlClock clock;
  // The daemon's ring of recent receipts; none outside the daemon.
  std::shared_ptr<ReceiptRing> receipts;
  // What the hardware scan reads; none means this machine and this process's environment.
  std::shared_ptr<const hardware::SensingSources> sensing;
  // What answers "diagnostics-show", "-send" and "-discard"; none leaves them unavailable.
  std::shared_ptr<DiagnosticsVerbs> diagnostics_verbs;
  // The daemon holds the app-operation journal in the state directory for its whole run.
  bool app_operations = false;
  // Reads the signed lane for "membership-join-document"; none reads the lane the process's
  // environment names.
  kelvo_agent::LaneReader read_lane;
  // The daemon's one event sink (its output, its rings, the diagnostics observer); none writes
  // each line to standard output and `receipts`.
  std::function<void(std::string_view event, const boost::json::object& fields)> events;
  // The daemon's one copy of the policy for its doors; none: each reader reads the file.
  std::shared_ptr<contribution::SharedPolicy> policy;
  // Each door's part of the daemon's descriptors; none: each door has its usual sizes and counts
  // only against its own budget.
  std::shared_ptr<const kelvo_agent::DoorSeats> door_seats;
};

class ControlState : public std::enable_shared_from_this<ControlState> {
 public:
  static std::shared_ptr<ControlState> create(ControlStateOptions options);

  const kelvo_support::Uuid& node_id() const { return options_.node_id; }
  bool work_enabled() const { return options_.work_enabled; }
  bool disk_benchmark_enabled() const { return options_.disk_benchmark_enabled; }
  bool host_bandwidth_enabled() const { return options_.host_bandwidth_enabled; }
  bool lan_enabled() const { return options_.lan_enabled; }
  const std::shared_ptr<DiagnosticsVerbs>& diagnostics_verbs() const {
    return options_.diagnostics_verbs;
  }
  Membership membership() const { return options_.membership; }
  const std::filesystem::path& state_dir() const { return options_.state_dir; }
  const kelvo_agent::LaneReader& lane_reader() const { return options_.read_lane; }
  const ControlClock& clock() const { return options_.clock; }
  ReceiptRing* receipts() const { return options_.receipts.get(); }
  // One event line of the daemon, through its sink.
  void emit(std::string_view event, const boost::json::object& fields) const;
  const std::shared_ptr<const hardware::SensingSources>& sensing() const {
    return options_.sensing;
  }
  // Serialises the policy writers of this daemon; the lock file keeps other processes out.
  PolicyGate& policy_transaction() { return policy_transaction_; }
  contribution::SharedPolicy* shared_policy() const { return options_.policy.get(); }
  const kelvo_agent::DoorSeats* door_seats() const { return options_.door_seats.get(); }

  void update(const std::function<void(ControlSnapshot&)>& change);
  ControlSnapshot snapshot() const;
  // Replaces "account" of the identity view; dropped while that view is not an object.
  void set_identity_account(boost::json::value account);
  // The node, pool and hub a guarded request is meant for, from the identity view.
  PolicyIdentity policy_identity() const;

  Notifier& wake() { return wake_; }

  // The previous value of the flag.
  bool set_flag(RequestFlag flag);
  bool take_flag(RequestFlag flag);

  bool request_lan_bandwidth(std::string peer_endpoint_id);
  bool request_mesh_bandwidth(std::string peer_endpoint_id);
  std::optional<std::string> pending_lan_bandwidth() const;
  std::optional<std::string> pending_mesh_bandwidth() const;
  bool request_seal(SealRequest request);
  bool request_keyring_approval(kelvo_support::Uuid request_id, std::string fingerprint);
  bool request_thread_key(kelvo_support::Uuid thread_id);
  std::optional<SealRequest> pending_seal() const;

  bool request_update(std::size_t index);
  std::array<bool, 6> take_update_requests();
  bool restart_requested() const;
  bool request_package_update(std::size_t index);
  std::array<bool, 2> take_package_update_requests();

  // Keeps the first request's time.
  void record_shutdown_request();
  std::optional<std::chrono::steady_clock::time_point> shutdown_requested_at() const;

  UpdatesView updates_view() const;

  std::vector<kelvo_agent_core::protocol::ToolDirectoryEntry> tool_directory() const;
  void set_tool_directory(std::vector<kelvo_agent_core::protocol::ToolDirectoryEntry> entries);
  std::vector<kelvo_agent_core::protocol::AgentDirectoryEntry> agent_directory() const;
  // Also refreshes the theater destinations derived from the directory.
  void set_agent_directory(std::vector<kelvo_agent_core::protocol::AgentDirectoryEntry> entries);
  // Other nodes that may receive a theater hand-off; empty once the directory is stale.
  std::vector<kelvo_support::Uuid> theater_destinations() const;
  // The running viewer gateway's broker, or "theater_gateway_disabled" when none runs.
  std::expected<std::shared_ptr<theater_handoff::TheaterHandoffBroker>, std::string>
  theater_handoff() const;
  void set_theater_handoff(std::shared_ptr<theater_handoff::TheaterHandoffBroker> broker);
  // A gateway that ends removes only its own broker, never a successor's.
  void clear_theater_handoff(const std::shared_ptr<theater_handoff::TheaterHandoffBroker>& broker);
  // Nothing when a theater operation may run for this app towards this device, else the first
  // refusal code: membership, the contribution policy's app switch, the app's authority, then
  // the cached destinations.
  std::optional<std::string> theater_operation_allowed(const std::filesystem::path& policy_path,
                                                       const kelvo_support::Uuid& app_token,
                                                       const kelvo_support::Uuid& device);
  void set_bots(std::vector<kelvo_agent_core::protocol::BotDefinition> bots);
  std::optional<kelvo_agent_core::protocol::BotDefinition> bot(
      const kelvo_support::Uuid& bot_id) const;
  std::vector<kelvo_agent_core::protocol::NodeEngineModels> pool_engine_models() const;
  void set_pool_engine_models(std::vector<kelvo_agent_core::protocol::NodeEngineModels> models);
  boost::json::value bridge_view() const;
  void request_bridge_stop();

  // Each queue holds at most kRequestQueueLimit entries; a refused entry is dropped.
  bool queue_message_send(PendingSend send);
  // Whether a message plane seals and sends the queued device messages; until one runs, doors
  // queue none, since nothing would ever make room again.
  bool message_plane_running() const;
  void set_message_plane_running(bool running);
  bool queue_tool_call(ToolCallBody call);
  bool queue_tool_result(ToolResultBody result);
  std::vector<PendingSend> pending_message_sends() const;
  std::vector<ToolCallBody> pending_tool_calls() const;
  std::vector<ToolResultBody> pending_tool_results() const;

  void mark_thread_read(const kelvo_support::Uuid& thread_id, std::uint64_t sequence);
  std::uint64_t thread_read_mark(const kelvo_support::Uuid& thread_id) const;

  // The per-pair minute window of agent sends: entries of other minutes are dropped first.
  bool admit_agent_pair(std::string_view pair, std::int64_t minute, std::uint32_t limit);
  // Thread keys live in memory only; a thread without one cannot be shown.
  void set_thread_key(const kelvo_support::Uuid& thread_id, std::span<const std::uint8_t> key);
  std::optional<boost::json::array> open_thread_records(
      const kelvo_support::Uuid& thread_id, std::span<const messages::MessageRecord> records,
      std::size_t limit) const;

  explicit ControlState(ControlStateOptions options);

  // Held while something acts for an app, so the app's authority cannot change meanwhile;
  // always taken before the tool door's live state. Its holders write the journal and the
  // registry, so nobody waits for it past its patience: "app_state_unavailable" then.
  kelvo_support::writer_lock::Gate& app_gate() { return app_operation_lock_; }
  tools::ToolsLive& tools_live() const;
  // Woken when a call is queued for an app or an app is forgotten.
  Notifier& tool_notifier() const;

  // The registry of app connections, loaded from the state directory at construction.
  apps::AppsControl& apps() const { return *apps_; }
  // The app-operation authority, when this control state holds the journal.
  app_operation_authority::AppOperationAuthority* operation_authority() const {
    return operation_authority_.get();
  }
  // The registry as the authority reads it.
  app_operation_authority::AppRegistry& app_registry() const { return *app_registry_; }
  // Admits an app token for an action: the authority's answer, or the registry's alone when
  // this control state holds no journal. Nothing when admitted, else the refusal code.
  std::optional<std::string> admit_app(const kelvo_support::Uuid& token_id,
                                       std::optional<std::string_view> scope);
  // Why app work is refused wholesale, naming the file at fault: the journal that did not open or
  // closed since, else the registry that keeps the journal from being brought in step; none while
  // both serve.
  std::optional<std::string> app_operations_cause() const;
  // The event that tells a journal closed while the daemon ran it.
  void report_journal_closing(const app_operations::JournalClosing& closed) const;
  // Revokes an app token journal first: whether cancellations are still owed to the hub and the
  // app name the registry held, or a refusal code.
  struct AppRevocation {
    bool cancellation_pending = false;
    std::optional<std::string> app_name;
  };
  // `wake_daemon` also wakes the daemon loop and the reconciler, which withdraws the token's
  // operations at the hub.
  std::expected<AppRevocation, std::string> revoke_app_inner(const kelvo_support::Uuid& token_id,
                                                             bool wake_daemon = true);
  // Finishes the revocations the journal still holds: tokens the registry no longer lists are
  // revoked in the journal, and up to 8 journal-revoked tokens, rotating from run to run, go
  // through the revocation again until their operations settle and they are pruned.
  void resume_app_registry_revocations();
  // Cancels an operation as its owner: settles at once what never reached the hub, forgets the
  // sealed answers nobody may open any more and wakes the reconciler. The owner's view of the
  // operation, or a refusal code.
  std::expected<app_operations::OperationView, std::string> cancel_app_operation(
      const kelvo_support::Uuid& token_id, const kelvo_support::Uuid& pool_id,
      const kelvo_support::Uuid& operation_id);
  // Woken when app operations need the reconciler; keeps one pending wake-up.
  Notifier& reconcile_notifier() { return reconcile_; }
  // Grants a pending connect ask: the token id and the app's name, or a refusal code.
  std::expected<std::pair<kelvo_support::Uuid, std::string>, std::string> approve_app(
      const kelvo_support::Uuid& request_id);

  // The sealed-file door's switch, grants, catalogue and queue, loaded at construction.
  sealed_access::SealedAccess& sealed_access() const { return *sealed_access_; }
  // None when queued (the daemon is woken); otherwise the request handed back.
  std::optional<sealed_access::SealedRequest> submit_sealed_webdav(
      sealed_access::SealedRequest request);

  // The sealed runs this node started; each call holds the map's lock throughout.
  bool has_sealed_run(const kelvo_support::Uuid& run_id) const;
  std::expected<void, std::string> restore_sealed_run(const kelvo_support::Uuid& run_id,
                                                      SealedRunState state);
  void forget_sealed_run(const kelvo_support::Uuid& run_id);
  // False when no state is held for the run.
  bool with_sealed_run(const kelvo_support::Uuid& run_id,
                       const std::function<void(SealedRunState&)>& operation);
  // The crews verbs' one runtime of this daemon: `make` builds it on the first crews request.
  std::shared_ptr<crews_control::CrewsRuntime> crews_runtime(
      const std::function<std::shared_ptr<crews_control::CrewsRuntime>()>& make);

 private:
  std::unique_ptr<ControlDirectories, ControlDirectoriesDeleter> directories_ =
      make_control_directories();

  ControlStateOptions options_;
  mutable std::mutex snapshot_mutex_;
  ControlSnapshot snapshot_;
  Notifier wake_;
  Notifier reconcile_;
  std::array<std::atomic<bool>, kRequestFlagCount> flags_{};

  mutable std::mutex slots_mutex_;
  std::optional<std::string> lan_request_, mesh_request_;
  std::optional<SealRequest> seal_request_;
  std::optional<KeyringApproval> keyring_approval_;
  std::optional<kelvo_support::Uuid> thread_key_request_;

  mutable std::mutex switches_mutex_;
  std::array<bool, 6> update_requests_{};
  std::array<bool, 2> package_update_requests_{};

  mutable std::mutex shutdown_mutex_;
  std::optional<std::chrono::steady_clock::time_point> shutdown_at_;

  PolicyGate policy_transaction_;

  SealedRunMap sealed_runs_;
  std::shared_ptr<apps::AppsControl> apps_;
  std::shared_ptr<sealed_access::SealedAccess> sealed_access_;
  std::shared_ptr<app_operation_authority::AppRegistry> app_registry_;
  std::shared_ptr<app_operation_authority::AppOperationAuthority> operation_authority_;
  kelvo_support::writer_lock::Gate app_operation_lock_;
  std::atomic<std::uint64_t> revocation_cursor_{0};

  std::mutex crews_mutex_;
  std::shared_ptr<crews_control::CrewsRuntime> crews_runtime_;
};

// The kinds of blocking verb work, each with threads and waiting places of its own, so that one
// kind piling up (lane reads on a silent origin) never holds up another.
enum class VerbFamily : std::uint8_t { Lane, Sensing, Policy, Files, Status };
inline constexpr std::size_t kVerbFamilyCount = 5;

// The event that tells a verb whose work failed: "verb", the "code" it was answered with and the
// "error" its work ended with.
inline constexpr std::string_view kControlVerbFailed = "control-verb-failed";

// An answer that needs blocking work first: `work` runs on its family's pool, and `finish` turns
// its value, or the text of the exception it failed with, into the answer. When the family has no
// place left, or no thread took the work up by its deadline, `busy` answers instead (a
// "control_server_busy" refusal when it is unset) and the work never runs.
struct BlockingAnswer {
  std::function<boost::json::object()> work;
  std::function<boost::json::object(std::expected<boost::json::object, std::string>)> finish;
  VerbFamily family = VerbFamily::Files;
  std::function<boost::json::object()> busy;
  // When the answer is due: the wait for a thread and for any writer the work waits for end then
  // at most, and a private write the work has not committed by then is given up (its caller
  // answers busy, with nothing changed). None: a daemon step's bound.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// An answer that awaits other work first, a hub call for instance; it runs on the io context in
// the connection's task. Its blocking steps go to `pool`, the executor of the family its row
// states, never to the io thread; the router sets `family` from the row, and a row that states
// none hands an empty executor.
struct AwaitedAnswer {
  std::function<boost::asio::awaitable<boost::json::object>(boost::asio::any_io_executor pool)> run;
  std::optional<VerbFamily> family;
};

// The pools of the blocking verb families. The lane family's reads are told to give up through
// the daemon's stop flag, which the lane reader already watches.
class VerbPools {
 public:
  VerbPools();
  VerbPools(const VerbPools&) = delete;
  VerbPools& operator=(const VerbPools&) = delete;
  ~VerbPools();

  // Runs the answer's work on its family's pool, or answers its busy refusal when the family is
  // full or no thread takes the work up by its deadline.
  boost::asio::awaitable<boost::json::object> finish(BlockingAnswer blocking);
  // Awaits the answer, handing it its family's pool for its blocking steps, whose writers count
  // their wait from when each step was handed over.
  boost::asio::awaitable<boost::json::object> finish(AwaitedAnswer awaited);
  boost::asio::any_io_executor executor(VerbFamily family) const;
  // The family whose pool runs the calling thread, none on any other thread.
  std::optional<VerbFamily> family_of_this_thread() const;
  // Drops work not yet begun and waits for the running work.
  void stop();
  // Waits for the work posted so far.
  void join();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

using Routed = std::variant<boost::json::object, BlockingAnswer, AwaitedAnswer>;

// One request line (none when the framing refused it) to its answer, its blocking work or its
// awaited work, after the gates. `hub` is the daemon's hub access, none without a hub client.
Routed route(const std::filesystem::path& policy_path, const std::optional<std::string>& line,
             ControlState& state, StopSignal& stop,
             const std::shared_ptr<HubAccessCell>& hub = nullptr);

// The diagnostics family; afterwards the router stores a fresh status view.
class DiagnosticsVerbs {
 public:
  virtual ~DiagnosticsVerbs() = default;
  virtual Routed respond(std::string_view verb, const std::optional<DiagnosticsBody>& body,
                         ControlState& state, const std::filesystem::path& policy_path) = 0;
};

// As `route`, running any blocking or awaited work on the calling thread: for tests and callers
// outside an io context only.
boost::json::object answer(const std::filesystem::path& policy_path,
                           const std::optional<std::string>& line, ControlState& state,
                           StopSignal& stop, const std::shared_ptr<HubAccessCell>& hub = nullptr);

bool is_media_control(std::string_view line);

enum class ControlSocketError {
  NoParent,
  NoRunDirectory,
  ParentNotDirectory,
  ParentNotPrivate,
  Answering,
  // Another daemon is binding or serving this path: its lock beside the socket is held.
  Held,
  // Something other than a private lock file of this user stands at the lock's name.
  LockUnusable,
  // Something other than a socket (a file, a link, a FIFO) stands at the socket's path.
  NotASocket,
  // The path leaves no room for a binding name of its own, even through its directory's
  // descriptor.
  NoPrivateBinding,
  System,
};

struct ControlSocketFailure {
  ControlSocketError kind;
  std::error_code os_error;  // only for System
  // The file it is about when that is not the socket's path (its lock, its binding name).
  std::filesystem::path at{};
  std::string message() const;
};

// Whether something listens at `socket_path`, asked without blocking: a connection taken, or a
// backlog too full to take one, both mean a listener is there.
bool control_socket_answering(const std::filesystem::path& socket_path);

// A bound, listening socket; closes its descriptor unless handed to the server.
class BoundControlSocket {
 public:
  explicit BoundControlSocket(int fd) : fd_(fd) {}
  // The socket file this bind made.
  std::optional<kelvo_support::private_file::FileIdentity> file;
  // The lock beside the socket: no other daemon binds the path while it is held.
  kelvo_support::UniqueFd lock;
  BoundControlSocket(BoundControlSocket&& other) noexcept;
  BoundControlSocket& operator=(BoundControlSocket&& other) noexcept;
  BoundControlSocket(const BoundControlSocket&) = delete;
  BoundControlSocket& operator=(const BoundControlSocket&) = delete;
  ~BoundControlSocket();
  int release();

 private:
  int fd_ = -1;
};

// Binds under the lock "<socket_path>.lock" (a private file beside it), taken at once or refused
// as Held, so one daemon at a time binds a path; refuses a path where another listener answers,
// so no daemon takes a live socket over. The socket is bound under a name of this process's own
// and given its name only once it listens, mode 0600, never over anything that came there
// meanwhile; a path too long for that name beside it is bound through a descriptor on its
// directory. Only the socket files of earlier daemons that nobody answers on are removed:
// anything else at the path is refused as NotASocket (a directory as the system's EISDIR).
std::expected<BoundControlSocket, ControlSocketFailure> bind_control_socket(
    const std::filesystem::path& socket_path);

// "<socket_path>.lock", held by the daemon bound at `socket_path` until it lets the socket go.
std::filesystem::path control_socket_lock_path(const std::filesystem::path& socket_path);

// Removes the socket file at `path` while it is still the one `bound` made; a later daemon's
// socket at the same path stays. The binding lock goes with it, so the next daemon may bind.
class OwnedSocketFile {
 public:
  OwnedSocketFile(std::filesystem::path path,
                  std::optional<kelvo_support::private_file::FileIdentity> made,
                  kelvo_support::UniqueFd lock = {})
      : path_(std::move(path)), made_(made), lock_(std::move(lock)) {}
  OwnedSocketFile(const OwnedSocketFile&) = delete;
  OwnedSocketFile& operator=(const OwnedSocketFile&) = delete;
  ~OwnedSocketFile() { remove(); }
  // True when this call removed it.
  bool remove();

 private:
  std::filesystem::path path_;
  std::optional<kelvo_support::private_file::FileIdentity> made_;
  kelvo_support::UniqueFd lock_;
};
// For a daemon given no socket path, which serves where the commands look for it: the parent is
// made (0700) when `make_parent` asks and it is missing; it must be a real directory of this user
// closed to everyone else, and no running daemon may be answering on the path already.
std::expected<void, std::string> claim_unconfigured_socket(const std::filesystem::path& socket_path,
                                                           bool make_parent);
std::expected<std::filesystem::path, ControlSocketFailure> run_directory(
    const std::filesystem::path& socket_path);

inline constexpr std::size_t kRequestLineMaxBytes = 4096;
// Connections the control socket serves at once, and those it holds beyond them, unless its
// options or the daemon's descriptor plan say otherwise.
inline constexpr std::size_t kControlConnections = 128;
inline constexpr std::size_t kControlClosing = 64;

// What the control socket asks of the daemon's descriptors.
inline kelvo_agent::DoorClaim control_seat_claim() {
  return {.door = "control-socket",
          .usual = {.places = kControlConnections,
                    .closing = kControlClosing,
                    .lingering = kControlClosing / 2}};
}

struct ServeOptions {
  std::chrono::milliseconds read_limit{10000};
  // Places for connections served at once. When all are taken, a newcomer takes the place of
  // the connection that has been silent longest, which is closed; when none is silent, the
  // newcomer's line is answered "control_server_busy".
  std::size_t max_connections = kControlConnections;
  // Connections held beyond those places: refused or being closed. Half of them may linger to
  // read the line their refusal answers; past that a refusal is written and closed at once, and
  // with every one held the socket stops accepting until one goes.
  std::size_t closing_connections = kControlClosing;
  // How long a connection may take to send its whole line before it counts as silent. One whose
  // line was read is at work until it is answered, never silent.
  std::chrono::milliseconds line_grace{250};
  std::chrono::milliseconds accept_retry{100};
  std::function<void(std::string_view event, const boost::json::object& fields)> emit;
  uid_t own_uid = static_cast<uid_t>(-1);  // the process's real user id when left unset
};

struct ServeInputs {
  std::filesystem::path policy_path;
  std::shared_ptr<ControlState> state;
  std::shared_ptr<StopSignal> stop;
  ServeOptions options;
  // Where blocking verb work runs. Required; the caller joins it before the io context goes,
  // since finished work hands its answer back to the context.
  std::shared_ptr<VerbPools> blocking;
  // The daemon's hub client and credential; none when it runs without a hub client.
  std::shared_ptr<HubAccessCell> hub = nullptr;
};

// Spawns the accept loop on the context; it ends on the stop flag or the stop notifier.
void serve_control(boost::asio::io_context& io, BoundControlSocket listener, ServeInputs inputs);

}  // namespace kelvo_agent::control
