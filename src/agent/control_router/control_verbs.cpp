// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "agent/agents/agents.hpp"
#include "agent/agents/messages.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/apps/app_verbs.hpp"
#include "agent/apps/apps.hpp"
#include "agent/base/background.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/control_directories.hpp"
#include "agent/control/control_policy.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/control_router/control_hardware_scan.hpp"
#include "agent/control_router/control_hub_verbs.hpp"
#include "agent/control_router/control_seal_verbs.hpp"
#include "agent/control_router/control_theater.hpp"
#include "agent/control_router/state_environment.hpp"
#include "agent/engine_door/engine_door.hpp"
#include "agent/lanes/package_update.hpp"
#include "agent/membership/membership_documents.hpp"
#include "agent/membership/membership_limits.hpp"
#include "agent/readiness/readiness_verb.hpp"
#include "agent/tools/tools.hpp"
#include "agent/updater/updater.hpp"
#include "support/json_value.hpp"
#include "support/text.hpp"

namespace kelvo_agent::control {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::object status_answer(ControlState& state, const std::filesystem::path& policy_path) {
  const auto snapshot = state.snapshot();
  bj::object answer;
  answer["schemaVersion"] = kControlSchema;
  answer["status"] = "ok";
  answer["node"] = state.node_id().to_string();
  answer["policyIdentity"] = json::to_value(state.policy_identity());
  answer["workEnabled"] = state.work_enabled();
  answer["policyStatus"] = snapshot.policy_status;
  answer["policy"] =
      snapshot.policy ? bj::value(policy_json(*snapshot.policy)) : bj::value(nullptr);
  answer["eligibility"] = snapshot.eligibility;
  answer["executingAssignmentId"] = snapshot.executing_assignment_id
                                        ? bj::value(snapshot.executing_assignment_id->to_string())
                                        : bj::value(nullptr);
  answer["diskBenchmark"] = snapshot.disk_benchmark;
  answer["hostBandwidth"] = snapshot.host_bandwidth;
  answer["capabilities"] = snapshot.capabilities;
  answer["capabilitiesSensedAt"] = optional_text(snapshot.capabilities_sensed_at);
  answer["lastHeartbeat"] = snapshot.last_heartbeat;
  answer["advertise"] = snapshot.advertise;
  answer["lan"] = snapshot.lan;
  answer["identity"] = snapshot.identity;
  answer["storage"] = snapshot.storage;
  answer["seal"] = snapshot.seal;
  answer["sealedWebdav"] = sealed_door_status(state);
  answer["software"] = snapshot.software;
  answer["updates"] = snapshot.updates;
  answer["hub"] = snapshot.hub;
  answer["diagnosticsReporting"] = snapshot.diagnostics_reporting;
  answer["attestation"] = snapshot.attestation;
  answer["membership"] = snapshot.membership;
  answer["halt"] = snapshot.halt;
  answer["packageUpdate"] = snapshot.package_update;
  auto apps = state.apps().view();
  const auto* authority = state.operation_authority();
  auto closed = authority != nullptr ? authority->closed_cause() : std::nullopt;
  apps["operationJournalError"] = closed ? bj::value(*closed) : bj::value(nullptr);
  answer["apps"] = std::move(apps);
  answer["bridges"] = telegram_bridge::status_view(state);
  answer["tools"] = tools::status_view(state, policy_path);
  answer["poolEngineModels"] = pool_engine_models_json(state.pool_engine_models());
  answer["receipts"] = state.receipts() != nullptr ? state.receipts()->entries() : bj::array{};
  return answer;
}

bj::object queued(bool already_pending) {
  return ok_response(bj::object{{"queued", true}, {"alreadyPending", already_pending}});
}

// A running benchmark keeps its view; anything else shows the on-demand request at once.
void mark_queued(bj::value& view) {
  auto* object = view.if_object();
  if (object == nullptr) return;
  const auto* phase = object->if_contains("phase");
  if (phase != nullptr && phase->is_string() && phase->get_string() == "running") return;
  (*object)["phase"] = "queued";
  (*object)["trigger"] = "on-demand";
}

bj::object shutdown(ControlState& state, StopSignal& stop) {
  state.record_shutdown_request();
  stop.stopping.exchange(true);
  stop.notifier.notify_all();
  return ok_response(bj::object{{"stopping", true}});
}

bj::object advertise(ControlState& state) {
  const bool already_pending = state.set_flag(RequestFlag::Advertise);
  state.wake().notify_one();
  const auto requested_at = state.clock().utc().to_rfc3339();
  state.update([&](ControlSnapshot& snapshot) {
    snapshot.advertise = bj::object{{"phase", "queued"}, {"requestedAt", requested_at}};
  });
  return queued(already_pending);
}

bj::object disk_benchmark(const ControlRequest& request, ControlState& state) {
  if (request.expected_identity && *request.expected_identity != state.policy_identity()) {
    return error_response("policy_identity_changed");
  }
  if (!state.disk_benchmark_enabled()) return error_response("disk_benchmark_disabled");
  const bool already_pending = state.set_flag(RequestFlag::DiskBenchmark);
  state.wake().notify_one();
  state.update([](ControlSnapshot& snapshot) { mark_queued(snapshot.disk_benchmark); });
  return ok_response(bj::object{{"queued", true},
                                {"policyIdentity", json::to_value(state.policy_identity())},
                                {"alreadyPending", already_pending}});
}

bj::object host_bandwidth_benchmark(ControlState& state) {
  if (!state.host_bandwidth_enabled()) return error_response("host_bandwidth_benchmark_disabled");
  const bool already_pending = state.set_flag(RequestFlag::HostBandwidth);
  state.wake().notify_one();
  state.update([](ControlSnapshot& snapshot) { mark_queued(snapshot.host_bandwidth); });
  return queued(already_pending);
}

bj::object lan_status(ControlState& state) {
  if (state.lan_enabled()) {
    state.set_flag(RequestFlag::LanRefresh);
    state.wake().notify_one();
  }
  return ok_response(
      bj::object{{"lan", state.snapshot().lan}, {"refreshQueued", state.lan_enabled()}});
}

bool endpoint_id_valid(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bj::object bandwidth_test(const ControlRequest& request, ControlState& state, bool mesh) {
  const std::string_view family = mesh ? "mesh" : "lan";
  if (!state.lan_enabled()) return error_response("lan_disabled");
  if (!request.peer_endpoint_id) {
    return error_response(std::string(family) + "_bandwidth_requires_peer_endpoint_id");
  }
  const auto& id = *request.peer_endpoint_id;
  if (!endpoint_id_valid(id)) {
    return error_response(std::string(family) + "_bandwidth_peer_endpoint_id_invalid");
  }
  const bool none_pending =
      mesh ? state.request_mesh_bandwidth(id) : state.request_lan_bandwidth(id);
  state.update([&](ControlSnapshot& snapshot) {
    auto* lan = snapshot.lan.if_object();
    if (lan == nullptr) return;
    const bj::object queued_test{{"phase", "queued"}, {"peerEndpointId", id}};
    if (!mesh) {
      (*lan)["bandwidth"] = queued_test;
      return;
    }
    if (!lan->contains("mesh")) (*lan)["mesh"] = bj::object{};
    if (auto* mesh_view = (*lan)["mesh"].if_object()) (*mesh_view)["bandwidth"] = queued_test;
  });
  return queued(!none_pending);
}

// Sensing runs on its pool; its switches come from the policy as it is on disk now, read there
// too.
BlockingAnswer hardware_scan(const std::filesystem::path& policy_path, ControlState& state) {
  auto shared = state.shared_from_this();
  return BlockingAnswer{
      .work =
          [shared, policy_path] {
            bool native_jobs = false;
            bool engine_serving = false;
            bool teach = false;
            if (const auto policy = contribution::load_current_policy(policy_path)) {
              native_jobs = policy->native_jobs == true;
              engine_serving = policy->engine_models == true && policy->engine_serve == true;
              teach = policy->teach == true;
            }
            const bool teaching = teach && pool_keyring_present(shared->state_dir());
            return hardware_scan_response(*shared, native_jobs, engine_serving, teaching);
          },
      .finish =
          [shared](std::expected<bj::object, std::string> scanned) {
            if (!scanned) return error_response_with_cause("hardware_scan_failed", scanned.error());
            shared->set_flag(RequestFlag::CapabilityRescan);
            shared->wake().notify_one();
            return std::move(*scanned);
          },
      .family = VerbFamily::Sensing,
      .busy = {},
      .deadline = {}};
}

using Finish = std::function<bj::object(std::expected<bj::object, std::string>)>;
using AwaitedRun = std::function<asio::awaitable<bj::object>(asio::any_io_executor)>;

// A verb's work that failed is an event as well as its answer's cause, so the owner sees it in
// the receipts even when the caller went away. The state outlives the connection that answers.
void tell_verb_failed(const ControlState& state, std::string_view verb, const bj::object& answer,
                      const std::string& error) {
  const auto* code = answer.if_contains("code");
  state.emit(kControlVerbFailed,
             bj::object{{"verb", verb},
                        {"code", code != nullptr ? *code : bj::value("control_verb_unavailable")},
                        {"error", kelvo_support::text::first_chars(error, kCauseMaxChars)}});
}

Finish told_failure(std::string verb, const ControlState& state, Finish finish) {
  return [finish = std::move(finish), verb = std::move(verb),
          at = &state](std::expected<bj::object, std::string> answered) {
    std::optional<std::string> failure;
    if (!answered) failure = answered.error();
    auto reply = finish(std::move(answered));
    if (failure) tell_verb_failed(*at, verb, reply, *failure);
    return reply;
  };
}

// An awaited verb that throws is answered, with the exception's text as its cause, rather than
// leaving its caller with a closed connection; a cancellation (the stop) goes on as one.
asio::awaitable<bj::object> answered_or_failed(AwaitedRun run, asio::any_io_executor pool,
                                               std::string verb, const ControlState* state) {
  std::exception_ptr thrown;
  try {
    auto answering = run(std::move(pool));
    co_return co_await std::move(answering);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (is_cancellation(thrown)) std::rethrow_exception(thrown);
  const std::string text = kelvo_agent::failure_text(thrown);
  auto reply = error_response_with_cause("control_verb_unavailable", text);
  tell_verb_failed(*state, verb, reply, text);
  co_return reply;
}

// What the router answers while the daemon holds no diagnostics family: the family's three
// verbs are known but not served, any other verb of it is unknown.
bj::object diagnostics_without_family(std::string_view verb) {
  if (verb != "diagnostics-show" && verb != "diagnostics-send" && verb != "diagnostics-discard") {
    return error_response("unknown_control_verb");
  }
  return error_response_with_cause(
      "control_verb_unavailable",
      std::string("this daemon does not serve \"") + std::string(verb) + "\" yet");
}

// The daemon's own verbs: views of its state and requests its loop takes up.
std::vector<VerbRow> daemon_verb_rows() {
  const auto at_once = [](std::string_view verb, VerbHandler handler) {
    return VerbRow{.verb = verb,
                   .match = VerbMatch::Exact,
                   .pool = std::nullopt,
                   .handler = std::move(handler)};
  };
  return {
      // The apps, tools and bridge views read their files, on a pool no other verb holds.
      {.verb = "status",
       .match = VerbMatch::Exact,
       .pool = VerbFamily::Status,
       .handler = [](VerbCall& call) -> Routed {
         return pooled_work(
             [shared = call.state.shared_from_this(), policy_path = call.policy_path] {
               return status_answer(*shared, policy_path);
             });
       }},
      at_once("shutdown", [](VerbCall& call) -> Routed { return shutdown(call.state, call.stop); }),
      at_once("advertise", [](VerbCall& call) -> Routed { return advertise(call.state); }),
      at_once("disk-benchmark",
              [](VerbCall& call) -> Routed { return disk_benchmark(call.request, call.state); }),
      at_once("host-bandwidth-benchmark",
              [](VerbCall& call) -> Routed { return host_bandwidth_benchmark(call.state); }),
      at_once("lan-status", [](VerbCall& call) -> Routed { return lan_status(call.state); }),
      at_once(
          "lan-bandwidth-test",
          [](VerbCall& call) -> Routed { return bandwidth_test(call.request, call.state, false); }),
      at_once(
          "mesh-bandwidth-test",
          [](VerbCall& call) -> Routed { return bandwidth_test(call.request, call.state, true); }),
      {.verb = "hardware-scan",
       .match = VerbMatch::Exact,
       .pool = VerbFamily::Sensing,
       .handler = [](VerbCall& call) -> Routed {
         return hardware_scan(call.policy_path, call.state);
       }},
      // Every verb of the family, an unknown one too, refreshes the diagnostics view, which reads
      // the store's files.
      {.verb = "diagnostics-",
       .match = VerbMatch::Prefix,
       .pool = VerbFamily::Files,
       .handler = [](VerbCall& call) -> Routed {
         if (!call.state.diagnostics_verbs()) return diagnostics_without_family(call.verb);
         return call.state.diagnostics_verbs()->respond(call.verb, call.request.diagnostics,
                                                        call.state, call.policy_path);
       }},
  };
}

VerbTable build_verb_table() {
  VerbTable table;
  table.add(daemon_verb_rows());
  table.add(policy_verb_rows());
  table.add(hub_verb_rows());
  table.add(theater_verb_rows());
  table.add(seal_verb_rows());
  table.add(apps::verb_rows());
  table.add(membership::verb_rows());
  table.add(agents::verb_rows());
  table.add(messages::verb_rows());
  table.add(telegram_bridge::verb_rows());
  table.add(tools::verb_rows());
  table.add(package_update::verb_rows());
  table.add(updater::verb_rows());
  table.add(readiness::verb_rows());
  table.add(engine_door::verb_rows());
  return table;
}

}  // namespace

const VerbTable& control_verb_table() {
  static const VerbTable table = build_verb_table();
  return table;
}

Routed route(const std::filesystem::path& policy_path, const std::optional<std::string>& line,
             ControlState& state, StopSignal& stop, const std::shared_ptr<HubAccessCell>& hub) {
  if (!line) return error_response("request_line_invalid_or_oversized");
  auto parsed = parse_control_request(*line);
  if (auto* refusal = std::get_if<bj::object>(&parsed)) return std::move(*refusal);
  auto& request = std::get<ControlRequest>(parsed);
  const std::string verb = request.verb;
  if (!state.snapshot().halt.is_null() && verb != "status" && verb != "shutdown") {
    return error_response("halted");
  }
  if (auto refusal = membership::membership_gate(state.membership(), verb)) {
    return error_response(*refusal);
  }
  const VerbRow* row = control_verb_table().find(verb);
  if (row == nullptr) return error_response("unknown_control_verb");
  VerbCall call{verb, request, state, policy_path, stop, hub};
  auto routed = row->handler(call);
  // The row is the one place that says which pool its blocking work runs on.
  if (auto* blocking = std::get_if<BlockingAnswer>(&routed)) {
    if (row->pool) blocking->family = *row->pool;
    blocking->finish = told_failure(verb, state, std::move(blocking->finish));
  }
  if (auto* awaited = std::get_if<AwaitedAnswer>(&routed)) {
    awaited->family = row->pool;
    awaited->run = [run = std::move(awaited->run), verb, at = &state](asio::any_io_executor pool) {
      return answered_or_failed(run, std::move(pool), verb, at);
    };
  }
  return routed;
}

bj::object answer(const std::filesystem::path& policy_path, const std::optional<std::string>& line,
                  ControlState& state, StopSignal& stop,
                  const std::shared_ptr<HubAccessCell>& hub) {
  auto routed = route(policy_path, line, state, stop, hub);
  if (auto* done = std::get_if<bj::object>(&routed)) return std::move(*done);
  if (auto* awaited = std::get_if<AwaitedAnswer>(&routed)) return run_awaited(*awaited);
  auto& blocking = std::get<BlockingAnswer>(routed);
  std::expected<bj::object, std::string> value = std::unexpected(std::string());
  try {
    value = blocking.work();
  } catch (...) {
    // A failed job is answered with its text, as on the blocking pool.
    value = std::unexpected(kelvo_agent::failure_text(std::current_exception()));
  }
  return blocking.finish(std::move(value));
}

bool is_media_control(std::string_view line) {
  auto parsed = parse_control_request(line);
  const auto* request = std::get_if<ControlRequest>(&parsed);
  if (request == nullptr || !request->theater_media) return false;
  if (request->theater_media->compact == "null") return false;
  return request->verb == "media-open" || request->verb == "media-close" ||
         request->verb == "media-status";
}

}  // namespace kelvo_agent::control
