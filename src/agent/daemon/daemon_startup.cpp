// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <iostream>

#include "agent/agents/agents.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operation_reconciler.hpp"
#include "agent/app_operations/app_operation_session.hpp"
#include "agent/apps/apps.hpp"
#include "agent/attestation/attestation_identity.hpp"
#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/control_receipts.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/control/control_socket_path.hpp"
#include "agent/control_router/state_environment.hpp"
#include "agent/daemon/daemon.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/enrollment/credential_rotation.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/identity/identity_handoff.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "agent/membership/membership_documents.hpp"
#include "agent/membership/membership_record.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "support/private_file.hpp"
#include "theater_policy/personal_support.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace asio = boost::asio;
namespace protocol = kelvo_agent_core::protocol;
namespace state = kelvo_agent_core::state;
using namespace asio::experimental::awaitable_operators;
constexpr auto kSignalWait = asio::as_tuple(asio::use_awaitable);
constexpr auto kReconcilePeriod = std::chrono::seconds(10);
constexpr std::string_view kExpiredRemedy =
    "decommission this device's local state, then join with a fresh join code; the hub answers "
    "an expired credential exactly as a revoked one";

Outcome failure(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

Task<void> watch_signal(std::shared_ptr<asio::signal_set> signals, StopObjects stop) {
  auto [error, number] = co_await signals->async_wait(kSignalWait);
  if (error) co_return;
  stop.signal_stop(Clock::now());
}

// The watchers; when the run is over the signals stay ignored rather than fall back to
// ending the process.
class SignalWatchers {
 public:
  SignalWatchers(const asio::any_io_executor& executor, const StopObjects& stop) {
    for (const int number : {SIGINT, SIGTERM}) {
      auto signals = std::make_shared<asio::signal_set>(executor);
      boost::system::error_code error;
      signals->add(number, error);
      if (error) continue;
      asio::co_spawn(executor, watch_signal(signals, stop), asio::detached);
      sets_.push_back(std::move(signals));
    }
  }
  SignalWatchers(const SignalWatchers&) = delete;
  SignalWatchers& operator=(const SignalWatchers&) = delete;
  ~SignalWatchers() {
    for (auto& signals : sets_) {
      boost::system::error_code ignored;
      signals->cancel(ignored);
      signals->clear(ignored);
    }
    sets_.clear();
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  }

 private:
  std::vector<std::shared_ptr<asio::signal_set>> sets_;
};

// Whatever ends the run, the tasks that watch the stop end with it. Hub transfers still in flight
// (a control verb's, a door's, the rotation's) are cancelled before the pool stops: their callers
// resume where they wait, and no transfer can post later to a pool that has gone.
struct EndOfRun {
  StopObjects stop;
  std::shared_ptr<asio::thread_pool> blocking;
  std::shared_ptr<control::VerbPools> verb_pools;
  ~EndOfRun() {
    stop.stop->stopping.exchange(true);
    stop.stop->notifier.notify_all();
    kelvo_agent_core::client::http::Transport::stop_all();
    if (blocking) blocking->stop();
    if (verb_pools) verb_pools->stop();
  }
};

Task<void> reconcile_app_operations(std::shared_ptr<control::ControlState> control,
                                    std::shared_ptr<control::HubAccessCell> hub,
                                    std::shared_ptr<asio::thread_pool> blocking, StopObjects stop,
                                    DaemonSeams* seams) {
  if (!control) co_return;
  const consume::ConsumeContext context{std::move(hub), control};
  app_operation_reconciler::AppOperationReconciler reconciler(blocking);
  auto next_tick = Clock::now();
  for (;;) {
    if (stop.stopping()) co_return;
    if (const auto now = Clock::now(); next_tick > now) {
      // A cancel or a doubtful post wakes the reconciler before its tick.
      auto woke = co_await (sleep_for(next_tick - now) || stop_notified(*stop.stop) ||
                            notified(control->reconcile_notifier(), true));
      if (woke.index() == 1 || stop.stopping()) co_return;
    }
    // Missed ticks are skipped, not delivered in a burst.
    while (next_tick <= Clock::now()) next_tick += kReconcilePeriod;
    auto pass = seams->reconciler_pass(reconciler, context);
    const bool passed = co_await until_stopped(std::move(pass), *stop.stop);
    if (!passed) co_return;
    auto resuming = app_operation_session::on_blocking(
        blocking, [&] { seams->resume_app_registry_revocations(*control); });
    co_await std::move(resuming);
  }
}

// One pass; a stop ends it where it waits on the hub.
Task<void> run_refresher(control::HubAccess hub, std::shared_ptr<control::ControlState> control,
                         StopObjects stop, DaemonSeams* seams) {
  co_await until_stopped(seams->refresh_account(std::move(hub), std::move(control)), *stop.stop);
}

std::optional<std::string> viewer_gateway_refusal(const kelvo_support::environment::EnvLookup& env,
                                                  kelvo_agent::Citizenship citizenship,
                                                  DaemonSeams& seams,
                                                  const ViewerGatewayInputs& inputs) {
  if (citizenship != kelvo_agent::Citizenship::Home) return "theater_home_membership_required";
  for (const char* name :
       {"KELVO_THEATER_GATEWAY_BIND", "KELVO_THEATER_VIEWER_DIR", "KELVO_THEATER_VIEWER_MANIFEST",
        "KELVO_THEATER_VIEWER_MANIFEST_SHA256"}) {
    if (!text_environment(name, env)) return "theater_gateway_configuration_missing";
  }
  return seams.start_viewer_gateway(inputs);
}

// State files the control state took at start and could not use: each is named once, with why,
// and left on disk as it was.
void report_unusable_state(const control::ControlState& control, const EventSink& events) {
  if (const auto* authority = control.operation_authority()) {
    if (const auto closed = authority->closing()) {
      events(
          "app-operation-journal-unavailable",
          {{"code", app_operations::journal_error_code(closed->code)}, {"error", closed->cause}});
    }
  }
  if (auto error = control.apps().storage_error()) {
    events("app-registry-unreadable", {{"error", std::move(*error)}});
  }
  if (auto error = control.apps().knowledge_error()) {
    events("app-knowledge-unreadable", {{"error", std::move(*error)}});
  }
  if (auto agents = agents::load_registry(control.state_dir()); !agents) {
    events("agent-registry-unreadable", {{"error", std::move(agents.error())}});
  }
  if (auto bridge = telegram_bridge::load_registry(control.state_dir()); !bridge) {
    events("bridge-registry-unreadable", {{"error", std::move(bridge.error())}});
  }
}

void emit_code_identity(const EventSink& events, const fs::path& state_dir) {
  const auto running = attestation_identity::sense_running_code_identity();
  if (!running.measured) {
    events("attestation-code-identity",
           {{"measured", false}, {"error", running.unmeasured_reason}});
    return;
  }
  const auto& measured = *running.measured;
  std::optional<attestation_lifecycle::AttestationPointer> pointer;
  if (auto read = attestation_lifecycle::read_pointer(state_dir); read) pointer = std::move(*read);
  boost::json::object fields{{"kind", measured.kind}, {"sourceSha", measured.source_sha}};
  if (pointer) {
    fields["enrolledKind"] = pointer->code_identity_kind;
    fields["enrolledSourceSha"] = pointer->source_sha;
    fields["drift"] =
        pointer->code_identity_kind != measured.kind || pointer->source_sha != measured.source_sha;
  } else {
    fields["enrolledKind"] = nullptr;
    fields["enrolledSourceSha"] = nullptr;
    fields["drift"] = nullptr;
  }
  events("attestation-code-identity", fields);
}

std::expected<identity::IdentityRecord, std::string> custody_record(std::string_view state_path) {
  auto loaded = linux_state::load(std::string(state_path));
  if (!loaded) return std::unexpected(std::string(linux_state::message(loaded.error())));
  return std::move(*loaded);
}

// Writers killed mid-write leave their temporaries behind. Other processes of this user write in
// these directories at any time (commands, a second daemon), so only a temporary no live writer
// holds goes; the app-operation journal's own temporaries are its own to clear, under its lock.
void sweep_stale_temporaries(const fs::path& state_dir, const fs::path& journal_path,
                             const fs::path& socket_path,
                             const kelvo_support::environment::EnvLookup& env) {
  namespace private_file = kelvo_support::private_file;
  constexpr int kStateDepth = 4;
  private_file::sweep_temporaries(state_dir, kStateDepth);
  private_file::sweep_temporaries(journal_path.parent_path());
  if (auto run_dir = control::run_directory(socket_path)) private_file::sweep_temporaries(*run_dir);
  if (auto support = kelvo_theater_policy::personal_support_directory(env)) {
    private_file::sweep_temporaries(*support / "config", 1);
  }
}

Task<Outcome> daemon_main(DaemonHost host) {
  std::ostream& out = host.out != nullptr ? *host.out : std::cout;
  const EventSink events(out);
  const auto& env = host.environment;
  DaemonSeams& seams = host.seams;
  // A closed standard output must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  if (!local_work_enabled(env)) co_return local_work_disabled("run", out);
  auto policy_path = required_environment("KELVO_CONTRIBUTION_POLICY_PATH", env);
  if (!policy_path) co_return std::unexpected(std::move(policy_path.error()));
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH", env);
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  auto journal_path = required_environment("KELVO_AGENT_JOURNAL_PATH", env);
  if (!journal_path) co_return std::unexpected(std::move(journal_path.error()));
  if (journal::names_one_file(*state_path, *journal_path)) {
    co_return failure("identity and work journal paths must be different");
  }
  // An empty socket path counts as none, as it does for the commands that look for the socket.
  auto socket_text = text_environment("KELVO_AGENT_CONTROL_SOCKET_PATH", env);
  if (socket_text && socket_text->empty()) socket_text.reset();
  if (auto checked = check_path_environment(env); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (auto usable = journal::check_directory(*journal_path); !usable) {
    co_return failure(fs::path(*journal_path).parent_path().string() + ": " +
                      usable.error().message());
  }
  const fs::path state_parent = fs::path(*state_path).parent_path();
  const fs::path dir_or_dot = state_parent.empty() ? fs::path(".") : state_parent;

  if (auto request = seams.updates.launch_gate(dir_or_dot, events)) {
    events("update-exec", request->view());
    const auto error = seams.updates.exec(*request, std::nullopt);
    events("update-exec-failed", {{"into", request->into.string()}, {"error", error}});
  }

  if (seams.diagnostics.bind_events) seams.diagnostics.bind_events(events);
  seams.diagnostics.arm(dir_or_dot, *policy_path);
  if (seams.diagnostics.observer) events.observe_diagnostics(seams.diagnostics.observer);

  auto cycle_seconds = daemon_cycle_seconds(text_environment("KELVO_RUN_CYCLE_SECONDS", env));
  if (!cycle_seconds) co_return failure(std::move(cycle_seconds.error()));
  auto citizenship = membership::effective_citizenship(dir_or_dot, env);
  if (!citizenship) co_return failure(std::move(citizenship.error()));

  identity::HandoffSources sources{
      .environment = env, .input_fd = host.input_fd, .custody = custody_record, .emit = events};
  auto record = identity::inherited_identity(*state_path, sources);
  if (!record) {
    auto loaded = identity::load_identity(*state_path);
    if (!loaded) co_return failure(*state_path + ": " + loaded.error().message());
    record = std::move(*loaded);
  }
  struct Wipe {
    identity::IdentityRecord& record;
    ~Wipe() { identity::wipe_credentials(record); }
  } wipe{*record};
  if (record->schema_version != identity::kIdentityTag) {
    co_return failure("unsupported identity file version");
  }
  if (record->credential_state == identity::CredentialState::PendingActivation) {
    identity::wipe_credentials(*record);
    credential_rotation::RotationContext rotation;
    rotation.emit = events;
    auto finished = co_await credential_rotation::rotate_credential_cycle(false, rotation);
    if (!finished) co_return finished;
    auto loaded = identity::load_identity(*state_path);
    if (!loaded) co_return failure(*state_path + ": " + loaded.error().message());
    *record = std::move(*loaded);
  }

  const auto expires_at = kelvo_support::Timestamp::parse_rfc3339(record->credential_expires_at);
  if (!expires_at) co_return failure("credentialExpiresAt is not an RFC 3339 date-time");
  const bool expired = *expires_at <= kelvo_support::Timestamp::now();
  if (expired) {
    events("credential-expired",
           {{"expiresAt", record->credential_expires_at}, {"remedy", kExpiredRemedy}});
  }
  const auto control_plane = text_environment("KELVO_CONTROL_PLANE_URL", env);
  boost::json::object identity_view{
      {"nodeId", record->node_id.to_string()},
      {"organizationId", record->organization_id.to_string()},
      {"poolId", record->pool_id.to_string()},
      {"controlPlaneUrl",
       control_plane ? boost::json::value(*control_plane) : boost::json::value(nullptr)},
      {"credentialExpiresAt", record->credential_expires_at},
      {"custody", platform_credential_custody_status(env)},
      {"signIn", "device-credential"}};

  auto handoff = identity::identity_handoff_bytes(*state_path, *record);
  if (!handoff) co_return failure(std::move(handoff.error()));
  auto credential = protocol::DeviceCredential::parse(record->credential);
  if (!credential) co_return failure(std::string(protocol::message(credential.error())));
  auto client = client_from_environment(env);
  if (!client) co_return std::unexpected(std::move(client.error()));
  state::AgentMachine machine;
  if (auto started = machine.apply(state::AgentEvent{state::event::Started{record->node_id}});
      !started) {
    co_return failure(std::string(message(started.error())));
  }
  if (state_parent.empty()) co_return failure("the agent state path has no parent directory");
  const fs::path& state_dir = state_parent;
  const bool disk_benchmark = text_environment("KELVO_DISK_BENCHMARK_ENABLED", env) == "1";
  const bool host_bandwidth =
      text_environment("KELVO_HOST_BANDWIDTH_BENCHMARK_ENABLED", env) == "1";
  auto halted =
      seams.halt.halted_at_start(state_dir, build_info::kAgentVersion, halt::now(), events);

  auto executor = co_await asio::this_coro::executor;
  const StopObjects stop;
  const SignalWatchers watchers(executor, stop);
  // Lane reads give up at the stop, so no stop waits on a stalled lane.
  const auto read_lane = membership::lane_reader(
      {.environment = env},
      std::shared_ptr<const std::atomic<bool>>(stop.stop, &stop.stop->stopping));
  auto drain_cause = std::make_shared<DrainCauseWatch>();
  const auto drain_signals = DrainSignals::from(drain_cause);
  auto hub = std::make_shared<const kelvo_agent_core::client::AgentClient>(std::move(*client));
  // The control doors reach the hub with whatever credential the daemon holds now.
  auto hub_access = std::make_shared<control::HubAccessCell>(hub, credential->clone());
  auto credential_cell = std::make_shared<CredentialCell>(std::move(*credential), hub_access);
  auto blocking = std::make_shared<asio::thread_pool>(2);
  // Control verbs' blocking work runs on pools of its own, kind by kind, never on the daemon's.
  auto verb_pools = std::make_shared<control::VerbPools>();
  const EndOfRun end_of_run{stop, blocking, verb_pools};

  // Without a path of its own the daemon serves where the commands look for it.
  std::optional<fs::path> socket_path =
      socket_text ? fs::path(*socket_text) : mcp::resolve_control_socket_path(env);
  if (!socket_text) {
    const bool fallback = *socket_path == mcp::default_control_socket_path();
    if (auto claimed = control::claim_unconfigured_socket(*socket_path, fallback); !claimed) {
      co_return failure(std::move(claimed.error()));
    }
  }
  std::shared_ptr<control::OwnedSocketFile> socket_file;
  std::shared_ptr<control::ControlState> control;
  std::unique_ptr<LocalDoors> doors;
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  if (socket_path) {
    auto ring = std::make_shared<kelvo_agent::ReceiptRing>();
    events.install_ring(ring);
    auto bound = control::bind_control_socket(*socket_path);
    if (!bound && bound.error().kind == control::ControlSocketError::Answering) {
      co_return failure("another daemon already answers on the control socket " +
                        socket_path->string() +
                        ": stop it, or set KELVO_AGENT_CONTROL_SOCKET_PATH to give this one its "
                        "own");
    }
    if (!bound) co_return failure(bound.error().message());
    // Whatever ends the run from here, the socket file goes with it, unless it is another's.
    socket_file = std::make_shared<control::OwnedSocketFile>(*socket_path, bound->file);
    // Its load opens the app-operation journal and the app registry: file work with lock waits,
    // which belongs on the blocking pool.
    auto options = control::ControlStateOptions{
        .node_id = record->node_id,
        .work_enabled = true,
        .disk_benchmark_enabled = disk_benchmark,
        .host_bandwidth_enabled = host_bandwidth,
        .state_dir = state_dir,
        .lan_enabled = false,
        .identity_view = identity_view,
        .membership = *citizenship,
        .clock = {},
        .receipts = ring,
        .sensing = nullptr,
        .diagnostics_verbs = seams.diagnostics.verbs,
        .app_operations = true,
        .read_lane = read_lane,
        .events = events,
        .policy = std::make_shared<contribution::SharedPolicy>(*policy_path)};
    auto creating = app_operation_session::on_blocking(blocking, [&] {
      sweep_stale_temporaries(state_dir, *journal_path, *socket_path, env);
      options.policy->refresh();
      control = control::ControlState::create(std::move(options));
      report_unusable_state(*control, events);
    });
    co_await std::move(creating);
    control::serve_control(io, std::move(*bound),
                           control::ServeInputs{.policy_path = *policy_path,
                                                .state = control,
                                                .stop = stop.stop,
                                                .options = {.emit = events},
                                                .blocking = verb_pools,
                                                .hub = hub_access});
    // A halted daemon serves its socket and starts nothing else: each of these may reach the hub.
    if (!halted) {
      if (text_environment("KELVO_THEATER_GATEWAY_ENABLED", env) == "1") {
        if (auto code = viewer_gateway_refusal(
                env, *citizenship, seams,
                ViewerGatewayInputs{control, stop, &io, blocking, *policy_path})) {
          events("theater-gateway-unavailable", {{"code", *code}});
        }
      }
      asio::co_spawn(executor,
                     reconcile_app_operations(control, hub_access, blocking, stop, &seams),
                     asio::detached);
      asio::co_spawn(executor, run_refresher(hub_access->current(), control, stop, &seams),
                     asio::detached);
      const auto socket_parent = socket_path->parent_path();
      if (socket_parent.empty()) {
        co_return failure("the control socket path has no parent directory");
      }
      asio::co_spawn(executor, seams.sealed_file_lifecycle(socket_parent, stop, control),
                     asio::detached);
    }
    events("control-socket-bound", {{"path", socket_path->string()}});
    seams.diagnostics.set_marker_phase("running");
  }

  if (halted) {
    // Made before it is awaited: g++ 12 mishandles a temporary argument inside `co_await`.
    auto held = run_halted(HaltedInputs{.seams = seams,
                                        .events = events,
                                        .current = std::move(*halted),
                                        .sleep = std::chrono::seconds(*cycle_seconds),
                                        .state_dir = state_dir,
                                        .stop = stop,
                                        .control = control});
    co_return co_await std::move(held);
  }

  if (socket_path) {
    auto run_dir = control::run_directory(*socket_path);
    if (!run_dir) co_return failure(run_dir.error().message());
    doors = seams.prepare_doors(DoorInputs{.run_directory = *run_dir,
                                           .policy_path = *policy_path,
                                           .control = control,
                                           .drain_signals = drain_signals,
                                           .credential = credential_cell,
                                           .hub = hub.get(),
                                           .emit = events,
                                           .io = &io,
                                           .hub_access = hub_access,
                                           .blocking = blocking});
  }

  seams.updates.start(state_dir, *citizenship, control.get(), events);
  emit_code_identity(events, state_dir);
  std::optional<kelvo_agent_core::protocol::GuestProfile> guest_profile;
  if (auto stored = membership::load_membership(state_dir); stored && *stored) {
    guest_profile = (*stored)->guest_profile;
  }

  DaemonRuntime runtime{
      .seams = seams,
      .events = events,
      .node_id = record->node_id,
      .pool_id = record->pool_id,
      .hub = hub,
      .credential = credential_cell,
      .credential_expires_at = *expires_at,
      .credential_expired = expired,
      .identity_handoff = std::move(*handoff),
      .machine = machine,
      .state_path = *state_path,
      .state_dir = state_dir,
      .journal_path = *journal_path,
      .policy_path = *policy_path,
      .control_socket_path = socket_path,
      .control_socket_file = socket_file,
      .cycle_seconds = *cycle_seconds,
      .disk_benchmark_enabled = disk_benchmark,
      .host_bandwidth_benchmark_enabled = host_bandwidth,
      .stop = stop,
      .drain_cause_sender = drain_cause,
      .drain_signals = drain_signals,
      .drain_started = std::nullopt,
      .policy = contribution::PolicyWatch(*citizenship),
      .membership = membership::MembershipRuntime::with_profile(*citizenship, guest_profile, env),
      .control = control,
      .doors = std::move(doors),
      .blocking = blocking,
      .environment = env};
  // A probe program still running at the stop is killed, so sensing never holds the stop back.
  runtime.sensing.commands = hardware::CommandProbe(
      {}, {.give_up = std::shared_ptr<const std::atomic<bool>>(stop.stop, &stop.stop->stopping)});
  // Signing reuses the identity measured now; an unmeasured one is sensed again when needed.
  runtime.code_identity = attestation_identity::sense_running_code_identity().measured;
  runtime.read_lane = read_lane;
  const auto started_view = seams.diagnostics.started_view();
  publish_hub_view(runtime);
  if (control) {
    auto reporting = seams.diagnostics.status_view();
    control->update([&](control::ControlSnapshot& snapshot) {
      snapshot.diagnostics_reporting = std::move(reporting);
      snapshot.membership = runtime.membership.view();
    });
  }
  events("started", {{"nodeId", record->node_id.to_string()},
                     {"citizenship", membership::citizenship_word(*citizenship)},
                     {"cycleSeconds", *cycle_seconds},
                     {"policyPath", *policy_path},
                     {"diskBenchmarkEnabled", disk_benchmark},
                     {"hostBandwidthBenchmarkEnabled", host_bandwidth},
                     {"diagnostics", nullptr},
                     {"diagnosticsReporting", started_view}});
  identity::wipe_credentials(*record);
  co_return co_await run_cycle(runtime);
}

}  // namespace

boost::asio::awaitable<Outcome> run_daemon(DaemonHost host) {
  auto executor = co_await asio::this_coro::executor;
  // One strand for the daemon's own tasks: its waits rely on wake-ups not overtaking them.
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, daemon_main(std::move(host)), asio::use_awaitable);
}

}  // namespace kelvo_agent::daemon
