// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <iostream>
#include <mutex>

#include "agent/agents/agents.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operation_reconciler.hpp"
#include "agent/app_operations/app_operation_session.hpp"
#include "agent/apps/apps.hpp"
#include "agent/attestation/attestation_identity.hpp"
#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/base/background.hpp"
#include "agent/base/build_info.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/base/control_receipts.hpp"
#include "agent/base/durable_write.hpp"
#include "agent/base/process_end.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/control/control_socket_path.hpp"
#include "agent/control_router/state_environment.hpp"
#include "agent/daemon/daemon.hpp"
#include "agent/daemon/daemon_pools.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/daemon/door_seat_plan.hpp"
#include "agent/daemon/private_directories.hpp"
#include "agent/enrollment/credential_rotation.hpp"
#include "agent/identity/identity_file.hpp"
#include "agent/identity/identity_handoff.hpp"
#include "agent/journal/journal_file.hpp"
#include "agent/linux_state/linux_state.hpp"
#include "agent/linux_state/linux_state_error.hpp"
#include "agent/linux_state/state_hold.hpp"
#include "agent/membership/membership_documents.hpp"
#include "agent/membership/membership_record.hpp"
#include "agent_core/client/http_exchange.hpp"
#include "support/blocking_pool.hpp"
#include "support/private_file.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace asio = boost::asio;
namespace protocol = kelvo_agent_core::protocol;
namespace state = kelvo_agent_core::state;
using namespace asio::experimental::awaitable_operators;
constexpr auto kSignalWait = asio::as_tuple(asio::use_awaitable);
constexpr auto kReconcilePeriod = std::chrono::seconds(10);
// How long past the drain's budget a stop may take before the process ends where it stands, and
// how long the end waits for the pools at least.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kEndGrace = std::chrono::milliseconds(500);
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
    for (const auto& [number, name] :
         {std::pair{SIGINT, "interrupt-watcher"}, std::pair{SIGTERM, "terminate-watcher"}}) {
      auto signals = std::make_shared<asio::signal_set>(executor);
      boost::system::error_code error;
      signals->add(number, error);
      if (error) continue;
      spawn_background(executor, name, watch_signal(signals, stop));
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
// (a control verb's, a door's, the rotation's) are cancelled before the pools stop: their callers
// resume where they wait, and no transfer can post later to a pool that has gone.
struct EndOfRun {
  StopObjects stop;
  ~EndOfRun() {
    stop.stop->stopping.exchange(true);
    stop.stop->notifier.notify_all();
    kelvo_agent_core::client::http::Transport::stop_all();
  }
};

// What the run owns that may only end off the io threads: the pools, whose end waits for their
// threads, the services of the host, some of which keep threads of their own, and the socket file
// for the runs that end without a drain.
struct RunOwned {
  explicit RunOwned(DaemonHost given)
      : host(std::move(given)), events(host.out != nullptr ? *host.out : std::cout) {}

  DaemonHost host;
  std::optional<DaemonPools> pools;
  // The run's claim on the node's state: no other runner works it, and no leave or decommission
  // removes it meanwhile.
  std::optional<linux_state::StateHold> state_hold;
  std::shared_ptr<control::OwnedSocketFile> socket_file;
  const EventSink events;
  const StopObjects stop;
  // When the stop was first noticed: the end's bounds count from it.
  const std::shared_ptr<OnceInstant> stop_noticed = std::make_shared<OnceInstant>();

  // What the end waits for now; shared with the wait for the end, which lets the run go.
  struct WaitingOn {
    std::mutex mutex;
    std::string what;

    void set(std::string_view now) {
      const std::lock_guard lock(mutex);
      what = now;
    }
    std::string get() {
      const std::lock_guard lock(mutex);
      return what;
    }
  };
  const std::shared_ptr<WaitingOn> waiting_on = std::make_shared<WaitingOn>();

  // Blocking: on a thread of its own once the run is over.
  void end() {
    if (pools) pools->stop_and_join([this](std::string_view pool) { waiting_on->set(pool); });
    // Nothing hands the ring over any more but stray door connections, whose events the ring
    // may do without.
    waiting_on->set("diagnostics writer");
    if (host.seams.diagnostics.close) host.seams.diagnostics.close();
    waiting_on->set("control socket file");
    if (socket_file) socket_file->remove();
  }
};

// Start-up's file work: on the daemon's file pool, never on the io thread that runs the start.
template <class F>
Task<std::invoke_result_t<F&>> on_file_pool(const DaemonPools& pools, F work) {
  return kelvo_support::blocking_pool::run(pools.file->get_executor(), std::move(work));
}

// A task the run cannot go on without: its failure stops the run, which drains and then ends
// with that failure.
TaskEnded needed_by_the_run(StopObjects stop, std::string name) {
  return
      [stop = std::move(stop), name = std::move(name)](const std::optional<std::string>& failure) {
        if (failure) stop.fail(FailedTask{name, *failure});
      };
}

Task<void> reconcile_app_operations(std::shared_ptr<control::ControlState> control,
                                    std::shared_ptr<control::HubAccessCell> hub,
                                    std::shared_ptr<asio::thread_pool> blocking, StopObjects stop,
                                    DaemonSeams* seams) {
  if (!control) co_return;
  const consume::ConsumeContext context{
      .hub = std::move(hub),
      .state = control,
      .blocking = kelvo_support::blocking_pool::executor_of(blocking)};
  namespace reconcile = app_operation_reconciler;
  reconcile::AppOperationReconciler reconciler(
      blocking, std::chrono::seconds(5), reconcile::UnresolvedBound::from_call_limits(),
      std::chrono::steady_clock::now,
      seams->caller_retry_wait.value_or(app_operations::kCallerRetryWait));
  auto next_tick = Clock::now();
  for (;;) {
    if (stop.stopping()) co_return;
    // While passes settle more than a batch, the next one follows at once: operations settle as
    // fast as apps start them.
    if (const auto now = Clock::now(); next_tick > now && !reconciler.more_due()) {
      // A cancel, a doubtful post or a filling journal wakes the reconciler before its tick.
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

// Reports the running code identity against the enrolled one, and hands it back for signing.
std::optional<attestation_identity::MeasuredCodeIdentity> emit_code_identity(
    const EventSink& events, const fs::path& state_dir) {
  auto running = attestation_identity::sense_running_code_identity();
  if (!running.measured) {
    events("attestation-code-identity",
           {{"measured", false}, {"error", running.unmeasured_reason}});
    return std::nullopt;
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
  return std::move(running.measured);
}

std::expected<identity::IdentityRecord, std::string> custody_record(std::string_view state_path) {
  auto loaded = linux_state::load(std::string(state_path));
  if (!loaded) {
    return std::unexpected(linux_state::refusal(loaded.error(), std::string(state_path)));
  }
  return std::move(*loaded);
}

// Writers killed mid-write leave their temporaries behind, wherever they write. Other processes
// of this user write in these directories at any time (commands, a second daemon), so only a
// temporary no live writer holds goes; the app-operation journal's own temporaries are its own to
// clear, under its lock.
void sweep_stale_temporaries(const fs::path& state_dir, const fs::path& journal_path,
                             const fs::path& policy_path,
                             const std::optional<fs::path>& socket_path,
                             const kelvo_support::environment::EnvLookup& env) {
  std::optional<fs::path> run_dir;
  if (socket_path) {
    if (auto found = control::run_directory(*socket_path)) run_dir = std::move(*found);
  }
  sweep_write_directories(
      private_write_directories(state_dir, journal_path, policy_path, run_dir, env));
}

std::uint64_t whole_milliseconds_since(Clock::time_point at) {
  const auto since = Clock::now() - at;
  if (since <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The floor under every stop: whatever the run still waits for once the drain's budget and a
// short grace have passed since the stop (a cycle step whose pool write is stuck on a hung mount,
// say), the process ends there, as a kill would end it; the journal takes up what it left at the
// next start, as it does after a kill. Runs on the daemon's strand; `run_over` ends it. It keeps
// no share of what the run owns, which only ends on a thread of its own.
Task<void> watch_the_stop(StopObjects stop, EventSink events,
                          std::shared_ptr<OnceInstant> stop_noticed,
                          std::shared_ptr<Notifier> run_over) {
  auto noticing = stop_notified(*stop.stop) || notified(*run_over, true);
  const auto noticed_first = co_await std::move(noticing);
  if (noticed_first.index() == 1) co_return;
  const auto noticed = stop.signal_instant->get().value_or(Clock::now());
  stop_noticed->set(noticed);
  kelvo_support::writer_lock::cut_waits_at_stop(noticed + kDoorWritersAtStop);
  auto waiting =
      sleep_for(noticed + kDrainBudget + kStopGrace - Clock::now()) || notified(*run_over, true);
  const auto ended_first = co_await std::move(waiting);
  if (ended_first.index() == 1) co_return;
  const auto since = whole_milliseconds_since(noticed);
  events("shutdown-abandoned", {{"waitingOn", "the run"}, {"sinceSignalMilliseconds", since}});
  std::cerr << error_line(CommandError::message(
                   "the stop did not end within " + std::to_string(since) +
                   " ms: the daemon ended where it stood, as a kill would end it; what it left "
                   "is taken up at its next start"))
            << '\n';
  end_process_now(1);
}

// Ends what the run owns on a thread of its own, waiting for it until the drain's budget has
// passed since the stop, or since now when the run ended without one (a short grace when that has
// passed already), and no longer: false when the end was still running then. It goes on where it
// stands, holding what it needs, and the process must end without running destructors under it:
// work so abandoned is what a kill would leave. The end's thread takes the last share of `owned`,
// so what it owns ends there. Runs on the daemon's strand.
Task<bool> end_within_bounds(std::shared_ptr<RunOwned> owned) {
  const auto now = Clock::now();
  const auto noticed = owned->stop_noticed->get();
  // A run that ends by itself (a revoked credential, a failed start step) gets the budget a
  // stop would: its end writes the diagnostics that say why it ended.
  const auto deadline = std::max(now + kEndGrace, noticed.value_or(now) + kDrainBudget);
  const auto waiting_on = owned->waiting_on;
  const EventSink events = owned->events;
  auto strand = co_await asio::this_coro::executor;
  auto ending = Spawned<void>::start(strand, kelvo_support::blocking_pool::run_on_own_thread(
                                                 [owned = std::move(owned)] { owned->end(); }));
  auto waiting = ending.ended() || sleep_for(deadline - Clock::now());
  co_await std::move(waiting);
  if (auto end = ending.take()) {
    if (!*end) end->error().rethrow();
    co_return true;
  }
  events("shutdown-abandoned",
         {{"waitingOn", waiting_on->get()},
          {"sinceSignalMilliseconds", whole_milliseconds_since(noticed.value_or(now))}});
  co_return false;
}

Task<Outcome> daemon_main(RunOwned& owned) {
  DaemonHost& host = owned.host;
  std::ostream& out = host.out != nullptr ? *host.out : std::cout;
  const EventSink& events = owned.events;
  const auto& env = host.environment;
  DaemonSeams& seams = host.seams;
  // A closed standard output must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // The soft descriptor limit raised to the hard one; the doors' sockets come out of half of it,
  // and the other half stays the daemon's own.
  const auto door_seats = plan_door_seats();

  if (!local_work_enabled(env)) co_return local_work_disabled("run", out);
  auto policy_path = required_environment("KELVO_CONTRIBUTION_POLICY_PATH", env);
  if (!policy_path) co_return std::unexpected(std::move(policy_path.error()));
  auto state_path = required_environment("KELVO_AGENT_STATE_PATH", env);
  if (!state_path) co_return std::unexpected(std::move(state_path.error()));
  auto journal_path = required_environment("KELVO_AGENT_JOURNAL_PATH", env);
  if (!journal_path) co_return std::unexpected(std::move(journal_path.error()));
  // Every blocking kind of the run has its pool from here on, the start-up's file work first.
  const DaemonPools& pools = owned.pools.emplace(DaemonPools::make());
  const fs::path state_parent = fs::path(*state_path).parent_path();
  const fs::path dir_or_dot = state_parent.empty() ? fs::path(".") : state_parent;
  // An empty socket path counts as none, as it does for the commands that look for the socket.
  auto socket_text = text_environment("KELVO_AGENT_CONTROL_SOCKET_PATH", env);
  if (socket_text && socket_text->empty()) socket_text.reset();
  auto checking = on_file_pool(pools, [&]() -> Outcome {
    if (journal::names_one_file(*state_path, *journal_path)) {
      return failure("identity and work journal paths must be different");
    }
    if (auto checked = check_path_environment(env); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (auto usable = journal::check_directory(*journal_path); !usable) {
      return failure(fs::path(*journal_path).parent_path().string() + ": " +
                     usable.error().message());
    }
    return {};
  });
  if (auto checked = co_await std::move(checking); !checked) co_return checked;

  // One runner per node: from here on nothing runs beside another daemon or a run-once on this
  // state, nor under a removal; not even the launch gate or the diagnostics, whose files are the
  // running daemon's. An exec by the launch gate closes the hold with the old image, and the new
  // one takes it again. Without a path of its own the daemon serves where the commands look.
  // Where the commands look by default, told once: telling it may fork a probe.
  std::expected<fs::path, std::string> commands_default = std::unexpected(std::string());
  auto resolving = on_file_pool(pools, [&]() -> std::expected<fs::path, std::string> {
    if (socket_text) return fs::path(*socket_text);
    commands_default = mcp::default_control_socket_path();
    return mcp::resolve_control_socket_path(env, commands_default);
  });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return failure(std::move(resolved.error()));
  auto holding = on_file_pool(pools, [&, path = std::move(*resolved)]() mutable {
    auto held = linux_state::StateHold::for_run(
        *state_path, linux_state::StateRunner::of_this_process("run", path.string()));
    return std::pair{std::move(held), std::move(path)};
  });
  auto hold_and_socket = co_await std::move(holding);
  auto& state_hold = hold_and_socket.first;
  const fs::path& resolved_socket = hold_and_socket.second;
  if (!state_hold && state_hold.error().held_elsewhere) {
    co_return failure("the node's state at " + *state_path + " is held by " +
                      linux_state::holder_text(state_hold.error().holder) +
                      ": one runner works a node at a time, so this daemon did not start");
  }
  if (!state_hold) {
    co_return failure(state_hold.error().file.string() +
                      ": the state cannot be held for the run: " + state_hold.error().reason);
  }
  // The record only names the holder for a refused process; the lock is what holds.
  if (const auto& record = state_hold->runner_record()) {
    report_durability(events, record->path, record->written);
  }
  owned.state_hold.emplace(std::move(*state_hold));

  auto gating = on_file_pool(pools, [&] { return seams.updates.launch_gate(dir_or_dot, events); });
  if (auto request = co_await std::move(gating)) {
    events("update-exec", request->view());
    // On this thread: a pool's threads hold every signal blocked, and a new image would inherit
    // that.
    const auto error = seams.updates.exec(*request, std::nullopt);
    events("update-exec-failed", {{"into", request->into.string()}, {"error", error}});
  }

  if (seams.diagnostics.bind_events) seams.diagnostics.bind_events(events);
  auto arming = on_file_pool(pools, [&] { seams.diagnostics.arm(dir_or_dot, *policy_path); });
  co_await std::move(arming);
  if (seams.diagnostics.observer) events.observe_diagnostics(seams.diagnostics.observer);

  auto cycle_seconds = daemon_cycle_seconds(text_environment("KELVO_RUN_CYCLE_SECONDS", env));
  if (!cycle_seconds) co_return failure(std::move(cycle_seconds.error()));
  auto reading_citizenship =
      on_file_pool(pools, [&] { return membership::effective_citizenship(dir_or_dot, env); });
  auto citizenship = co_await std::move(reading_citizenship);
  if (!citizenship) co_return failure(std::move(citizenship.error()));

  // The hand-off arrives on a pipe from the parent, the identity file through its custody.
  auto taking = on_file_pool(pools, [&]() -> std::expected<identity::IdentityRecord, std::string> {
    identity::HandoffSources sources{
        .environment = env, .input_fd = host.input_fd, .custody = custody_record, .emit = events};
    if (auto inherited = identity::inherited_identity(*state_path, sources)) {
      return std::move(*inherited);
    }
    auto loaded = identity::load_identity(*state_path);
    if (!loaded) return std::unexpected(*state_path + ": " + loaded.error().message());
    return std::move(*loaded);
  });
  auto record = co_await std::move(taking);
  if (!record) co_return failure(std::move(record.error()));
  struct Wipe {
    identity::IdentityRecord& record;
    ~Wipe() { identity::wipe_credentials(record); }
  } wipe{*record};
  if (record->schema_version != identity::kIdentityTag) {
    co_return failure(*state_path + ": unsupported identity file version");
  }
  if (record->credential_state == identity::CredentialState::PendingActivation) {
    identity::wipe_credentials(*record);
    credential_rotation::RotationContext rotation;
    rotation.emit = events;
    auto finished = co_await credential_rotation::rotate_credential_cycle(false, rotation);
    if (!finished) co_return finished;
    auto reloading = on_file_pool(pools, [&] { return identity::load_identity(*state_path); });
    auto loaded = co_await std::move(reloading);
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
  auto reading_custody =
      on_file_pool(pools, [&] { return platform_credential_custody_status(env); });
  auto custody = co_await std::move(reading_custody);
  boost::json::object identity_view{
      {"nodeId", record->node_id.to_string()},
      {"organizationId", record->organization_id.to_string()},
      {"poolId", record->pool_id.to_string()},
      {"controlPlaneUrl",
       control_plane ? boost::json::value(*control_plane) : boost::json::value(nullptr)},
      {"credentialExpiresAt", record->credential_expires_at},
      {"custody", std::move(custody)},
      {"signIn", "device-credential"}};

  auto handoff = identity::identity_handoff_bytes(*state_path, *record);
  if (!handoff) co_return failure(std::move(handoff.error()));
  auto credential = protocol::DeviceCredential::parse(record->credential);
  if (!credential) co_return failure(std::string(protocol::message(credential.error())));
  // Its hub address may come from the pool file beside the identity.
  auto building = on_file_pool(pools, [&] { return client_from_environment(env); });
  auto client = co_await std::move(building);
  if (!client) co_return std::unexpected(std::move(client.error()));
  state::AgentMachine machine;
  if (auto started = machine.apply(state::AgentEvent{state::event::Started{record->node_id}});
      !started) {
    co_return failure(std::string(message(started.error())));
  }
  if (state_parent.empty()) {
    co_return failure(*state_path + ": the agent state path has no parent directory");
  }
  const fs::path& state_dir = state_parent;
  const bool disk_benchmark = text_environment("KELVO_DISK_BENCHMARK_ENABLED", env) == "1";
  const bool host_bandwidth =
      text_environment("KELVO_HOST_BANDWIDTH_BENCHMARK_ENABLED", env) == "1";
  auto reading_halt = on_file_pool(pools, [&] {
    return seams.halt.halted_at_start(state_dir, build_info::kAgentVersion, halt::now(), events);
  });
  auto halted = co_await std::move(reading_halt);

  auto executor = co_await asio::this_coro::executor;
  const StopObjects& stop = owned.stop;
  // From here on a background task that ends by an exception is told as an event of this run.
  report_background_failures(executor, events);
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
  const EndOfRun end_of_run{stop};

  auto claiming = on_file_pool(pools, [&]() -> std::expected<std::optional<fs::path>, std::string> {
    std::optional<fs::path> path = resolved_socket;
    if (!socket_text) {
      const bool fallback = commands_default && *path == *commands_default;
      if (auto claimed = control::claim_unconfigured_socket(*path, fallback); !claimed) {
        return std::unexpected(std::move(claimed.error()));
      }
    }
    return path;
  });
  auto claimed_path = co_await std::move(claiming);
  if (!claimed_path) co_return failure(std::move(claimed_path.error()));
  const std::optional<fs::path> socket_path = std::move(*claimed_path);
  auto sweeping = on_file_pool(pools, [&] {
    sweep_stale_temporaries(state_dir, *journal_path, *policy_path, socket_path, env);
  });
  co_await std::move(sweeping);
  std::shared_ptr<control::OwnedSocketFile> socket_file;
  std::shared_ptr<control::ControlState> control;
  std::unique_ptr<LocalDoors> doors;
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  if (socket_path) {
    auto ring = std::make_shared<kelvo_agent::ReceiptRing>();
    events.install_ring(ring);
    auto binding = on_file_pool(pools, [&] { return control::bind_control_socket(*socket_path); });
    auto bound = co_await std::move(binding);
    if (!bound && bound.error().kind == control::ControlSocketError::Answering) {
      co_return failure("another daemon already answers on the control socket " +
                        socket_path->string() +
                        ": stop it, or set KELVO_AGENT_CONTROL_SOCKET_PATH to give this one its "
                        "own");
    }
    if (!bound && bound.error().kind == control::ControlSocketError::Held) {
      co_return failure("another daemon holds the control socket " + socket_path->string() +
                        ": stop it, or set KELVO_AGENT_CONTROL_SOCKET_PATH to give this one its "
                        "own");
    }
    if (!bound) {
      const auto& at = bound.error().at.empty() ? *socket_path : bound.error().at;
      co_return failure(at.string() + ": " + bound.error().message());
    }
    // Whatever ends the run from here, the socket file goes with it, unless it is another's; the
    // binding lock goes with the file.
    socket_file = std::make_shared<control::OwnedSocketFile>(*socket_path, bound->file,
                                                             std::move(bound->lock));
    owned.socket_file = socket_file;
    // Its load opens the app-operation journal and the app registry: file work with lock waits.
    auto options =
        control::ControlStateOptions{.node_id = record->node_id,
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
                                     .policy = std::make_shared<contribution::SharedPolicy>(
                                         *policy_path, geteuid(), pools.policy),
                                     .door_seats = door_seats};
    auto creating = on_file_pool(pools, [&] {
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
                                                .blocking = pools.verbs,
                                                .hub = hub_access});
    // A halted daemon serves its socket and starts nothing else: each of these may reach the hub.
    if (!halted) {
      if (text_environment("KELVO_THEATER_GATEWAY_ENABLED", env) == "1") {
        // Opening the hand-off broker takes the lock of its storage.
        auto starting = on_file_pool(pools, [&] {
          return viewer_gateway_refusal(
              env, *citizenship, seams,
              ViewerGatewayInputs{control, stop, &io, pools.doors, *policy_path});
        });
        if (auto code = co_await std::move(starting)) {
          events("theater-gateway-unavailable", {{"code", *code}});
        }
      }
      spawn_background(executor, "app-operation-reconciler",
                       reconcile_app_operations(control, hub_access, pools.doors, stop, &seams),
                       needed_by_the_run(stop, "app-operation-reconciler"));
      spawn_background(executor, "account-identity-refresher",
                       run_refresher(hub_access->current(), control, stop, &seams),
                       needed_by_the_run(stop, "account-identity-refresher"));
      const auto socket_parent = socket_path->parent_path();
      if (socket_parent.empty()) {
        co_return failure("the control socket path has no parent directory");
      }
      spawn_background(
          executor, "sealed-file-lifecycle",
          seams.sealed_file_lifecycle(socket_parent, stop, control,
                                      kelvo_support::blocking_pool::executor_of(pools.doors)));
    }
    events("control-socket-bound", {{"path", socket_path->string()}});
    auto marking = on_file_pool(pools, [&] { seams.diagnostics.set_marker_phase("running"); });
    co_await std::move(marking);
  }

  if (halted) {
    // Made before it is awaited: g++ 12 mishandles a temporary argument inside `co_await`.
    auto held = run_halted(HaltedInputs{.seams = seams,
                                        .events = events,
                                        .current = std::move(*halted),
                                        .sleep = std::chrono::seconds(*cycle_seconds),
                                        .state_dir = state_dir,
                                        .stop = stop,
                                        .control = control,
                                        .lane = pools.lane,
                                        .files = pools.file});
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
                                           .blocking = pools.doors,
                                           .file_work = pools.file});
  }

  struct Sensed {
    std::optional<attestation_identity::MeasuredCodeIdentity> code_identity;
    std::optional<kelvo_agent_core::protocol::GuestProfile> guest_profile;
  };
  auto sensing = on_file_pool(pools, [&] {
    seams.updates.start(state_dir, *citizenship, control.get(), events);
    Sensed sensed;
    sensed.code_identity = emit_code_identity(events, state_dir);
    if (auto stored = membership::load_membership(state_dir); stored && *stored) {
      sensed.guest_profile = (*stored)->guest_profile;
    }
    return sensed;
  });
  auto sensed = co_await std::move(sensing);

  DaemonRuntime runtime{.seams = seams,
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
                        .membership = membership::MembershipRuntime::with_profile(
                            *citizenship, sensed.guest_profile, env),
                        .control = control,
                        .doors = std::move(doors),
                        .blocking = pools.file,
                        .lane = pools.lane,
                        .environment = env};
  // A probe program still running at the stop is killed, so sensing never holds the stop back.
  runtime.sensing.commands = hardware::CommandProbe(
      {}, {.give_up = std::shared_ptr<const std::atomic<bool>>(stop.stop, &stop.stop->stopping)});
  // Signing reuses the identity measured now; an unmeasured one is sensed again when needed.
  runtime.code_identity = std::move(sensed.code_identity);
  runtime.read_lane = read_lane;
  // The hub view reads the hub's address, the diagnostics view the collection's files.
  auto viewing = on_file_pool(pools, [&] {
    publish_hub_view(runtime);
    return std::pair{seams.diagnostics.started_view(), seams.diagnostics.status_view()};
  });
  auto [started_view, reporting] = co_await std::move(viewing);
  if (control) {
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
  tell_door_seats(*door_seats, events);
  identity::wipe_credentials(*record);
  co_return co_await run_cycle(runtime);
}

}  // namespace

boost::asio::awaitable<Outcome> run_daemon(DaemonHost host) {
  auto executor = co_await asio::this_coro::executor;
  // One strand for the daemon's own tasks: its waits rely on wake-ups not overtaking them.
  auto strand = asio::make_strand(executor);
  auto owned = std::make_shared<RunOwned>(std::move(host));
  auto run_over = std::make_shared<Notifier>();
  spawn_background(strand, "stop-watch",
                   watch_the_stop(owned->stop, owned->events, owned->stop_noticed, run_over));
  std::exception_ptr thrown;
  Outcome outcome;
  try {
    auto running = awaited_on(strand, daemon_main(*owned));
    outcome = co_await std::move(running);
  } catch (...) {
    thrown = std::current_exception();
  }
  bool ended = true;
  try {
    auto ending = awaited_on(strand, end_within_bounds(std::move(owned)));
    ended = co_await std::move(ending);
  } catch (...) {
    if (!thrown) thrown = std::current_exception();
  }
  // Once the end is over or given up: a watch still waiting would keep the runtime busy.
  run_over->notify_one();
  report_background_failures(executor, {});
  if (!ended) leave_threads_running();
  if (thrown) std::rethrow_exception(thrown);
  co_return outcome;
}

}  // namespace kelvo_agent::daemon
