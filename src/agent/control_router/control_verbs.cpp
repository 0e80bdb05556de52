#include <algorithm>

#include "agent/agents/agents.hpp"
#include "agent/agents/messages.hpp"
#include "agent/agents/telegram_bridge.hpp"
#include "agent/apps/app_verbs.hpp"
#include "agent/apps/apps.hpp"
#include "agent/base/cli_environment.hpp"
#include "agent/control/control.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/control_directories.hpp"
#include "agent/control/control_policy.hpp"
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

namespace kelvo_agent::control {
namespace {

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
  apps["operationJournalError"] = authority != nullptr && authority->closed_cause()
                                      ? bj::value(*authority->closed_cause())
                                      : bj::value(nullptr);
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

bj::object unavailable(std::string_view verb) {
  return error_response_with_cause(
      "control_verb_unavailable",
      std::string("this daemon does not serve \"") + std::string(verb) + "\" yet");
}

// Verb families that other subsystems answer; none is served by this build yet.
bool routed_elsewhere(std::string_view verb) {
  constexpr std::array<std::string_view, 2> kExact = {"readiness", "engine-models-preview"};
  constexpr std::array<std::string_view, 10> kPrefixes = {
      "agents-", "bridge-",  "messages-",    "collections-", "site-keys-",
      "bots-",   "consume-", "diagnostics-", "update-",      "app-update-"};
  if (std::ranges::find(kExact, verb) != kExact.end()) return true;
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return verb.starts_with(p); });
}

// What the router answers itself, before any family's subsystem: the verbs a family does not
// have, and the families that need a hub client this daemon does not hold.
std::optional<bj::object> answered_without_family(std::string_view verb) {
  if (verb.starts_with("diagnostics-") && verb != "diagnostics-show" &&
      verb != "diagnostics-send" && verb != "diagnostics-discard") {
    return error_response("unknown_control_verb");
  }
  if (verb == "pool-availability") return error_response("consume_context_unavailable");
  return std::nullopt;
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
          [shared](std::optional<bj::object> scanned) {
            if (!scanned) return error_response("hardware_scan_failed");
            shared->set_flag(RequestFlag::CapabilityRescan);
            shared->wake().notify_one();
            return std::move(*scanned);
          },
      .family = VerbFamily::Sensing,
      .busy = {}};
}

// A verb answered from local files, run on the local file pool.
BlockingAnswer on_file_pool(std::function<bj::object()> work) {
  return BlockingAnswer{.work = std::move(work),
                        .finish =
                            [](std::optional<bj::object> answered) {
                              return answered ? std::move(*answered)
                                              : error_response("control_verb_unavailable");
                            },
                        .family = VerbFamily::Files,
                        .busy = {}};
}

}  // namespace

bj::object respond_to(ControlRequest request, ControlState& state,
                      const std::filesystem::path& policy_path, StopSignal& stop) {
  const std::string_view verb = request.verb;
  if (verb.size() < 6 || verb.size() > 29) return error_response("unknown_control_verb");
  if (verb == "status") return status_answer(state, policy_path);
  if (verb == "shutdown") return shutdown(state, stop);
  if (verb == "advertise") return advertise(state);
  if (verb == "disk-benchmark") return disk_benchmark(request, state);
  if (verb == "host-bandwidth-benchmark") return host_bandwidth_benchmark(state);
  if (verb == "lan-status") return lan_status(state);
  if (verb == "lan-bandwidth-test") return bandwidth_test(request, state, false);
  if (verb == "mesh-bandwidth-test") return bandwidth_test(request, state, true);
  if (verb == "policy-read") return policy_read(state, policy_path);
  if (auto answered = apps::respond(verb, request, state)) return std::move(*answered);
  if (auto theater = theater_verb(verb, request.theater, state)) return std::move(*theater);
  if (auto sealed = seal_verb(verb, request, state)) return std::move(*sealed);
  return error_response("unknown_control_verb");
}

Routed route(const std::filesystem::path& policy_path, const std::optional<std::string>& line,
             ControlState& state, StopSignal& stop, const std::shared_ptr<HubAccessCell>& hub) {
  if (!line) return error_response("request_line_invalid_or_oversized");
  auto parsed = parse_control_request(*line);
  if (auto* refusal = std::get_if<bj::object>(&parsed)) return std::move(*refusal);
  auto& request = std::get<ControlRequest>(parsed);
  const std::string_view verb = request.verb;
  if (!state.snapshot().halt.is_null() && verb != "status" && verb != "shutdown") {
    return error_response("halted");
  }
  if (auto refusal = membership::membership_gate(state.membership(), verb)) {
    return error_response(*refusal);
  }
  // Only a home daemon gets here with this family. The lane fetch blocks on the network, so it
  // runs on the lane pool.
  if (verb.starts_with("membership-")) {
    if (verb != "membership-join-document") {
      return membership::respond(verb, state.state_dir(), state.lane_reader());
    }
    auto shared = state.shared_from_this();
    return BlockingAnswer{
        .work =
            [shared, verb = std::string(verb)] {
              // A lane client that throws is a lane that could not be read, not a failed verb.
              const membership::LaneReader guarded =
                  [shared](const std::filesystem::path& dir,
                           std::string_view target) -> membership::LaneOutcome {
                try {
                  return membership::fetch_lane_target(shared->lane_reader(), dir, target);
                } catch (const std::exception& error) {
                  return std::unexpected(
                      membership::LaneFailure{membership::LaneFailureKind::Failed, error.what()});
                }
              };
              return membership::respond(verb, shared->state_dir(), guarded);
            },
        .finish =
            [](std::optional<bj::object> answered) {
              return answered ? std::move(*answered) : error_response("control_verb_unavailable");
            },
        .family = VerbFamily::Lane,
        .busy = {}};
  }
  if (verb == "hardware-scan") return hardware_scan(policy_path, state);
  // Their lock waits and file work run on the policy pool, never on the connection's io thread.
  if (verb == "policy-write") return policy_write(request, state, policy_path);
  if (verb == "policy-disable-door") return policy_disable_door(request, state, policy_path);
  if (verb == "engine-models-preview") {
    return AwaitedAnswer([policy_path] { return engine_door::engine_models_preview(policy_path); });
  }
  if (verb == "pool-availability" && hub) return pool_availability(hub);
  if (verb.starts_with("account-")) return account_verb(std::string(verb), state, hub);
  if (verb.starts_with("consume-")) {
    return consume_verb(std::move(request), policy_path, state, hub);
  }
  if (verb.starts_with("crews-")) {
    return crews_verb(std::string(verb), std::move(request.crews), state, hub);
  }
  if (verb.starts_with("bots-")) {
    return bots_verb(std::string(verb), policy_path, std::move(request.bots), state, hub);
  }
  // Ahead of the router's own answers: every verb of the family, an unknown one too, refreshes
  // the diagnostics view.
  if (verb.starts_with("diagnostics-") && state.diagnostics_verbs()) {
    return state.diagnostics_verbs()->respond(verb, request.diagnostics, state, policy_path);
  }
  if (auto answered = answered_without_family(verb)) return std::move(*answered);
  if (verb.starts_with("collections-")) {
    return collections_verb(std::string(verb), policy_path, std::move(request.collections), state,
                            hub);
  }
  if (verb.starts_with("site-keys-")) {
    return site_keys_verb(std::string(verb), std::move(request.site_keys), state, hub);
  }
  if (verb.starts_with("package-update-")) return package_update::respond(verb, state);
  if (verb.starts_with("update-") || verb.starts_with("app-update-")) {
    return updater::respond(verb, state);
  }
  // The registries of these families are files in the state directory.
  auto shared = state.shared_from_this();
  if (verb.starts_with("agents-")) {
    std::optional<agents::AgentsBody> body;
    agents::read_body(request.agents, body);
    return on_file_pool([shared, verb = std::string(verb), body = std::move(body), policy_path] {
      return agents::respond(verb, body, *shared, policy_path);
    });
  }
  if (verb.starts_with("messages-")) {
    std::optional<messages::MessagesBody> body;
    messages::read_body(request.messages, body);
    return on_file_pool([shared, verb = std::string(verb), body = std::move(body)] {
      return messages::respond(verb, body, *shared);
    });
  }
  if (verb.starts_with("bridge-")) {
    std::optional<telegram_bridge::BridgeBody> body;
    telegram_bridge::read_body(request.bridge, body);
    return on_file_pool([shared, verb = std::string(verb), body = std::move(body)] {
      return telegram_bridge::respond(verb, body, *shared);
    });
  }
  if (verb.starts_with("tools-")) {
    return on_file_pool([shared, verb = std::string(verb), policy_path] {
      return tools::respond(verb, *shared, policy_path);
    });
  }
  if (verb == "policy-read") {
    return on_file_pool([shared, policy_path] { return policy_read(*shared, policy_path); });
  }
  if (verb == "readiness") return readiness::respond(state, hub);
  if (routed_elsewhere(verb)) return unavailable(verb);
  return respond_to(std::move(request), state, policy_path, stop);
}

bj::object answer(const std::filesystem::path& policy_path, const std::optional<std::string>& line,
                  ControlState& state, StopSignal& stop,
                  const std::shared_ptr<HubAccessCell>& hub) {
  auto routed = route(policy_path, line, state, stop, hub);
  if (auto* done = std::get_if<bj::object>(&routed)) return std::move(*done);
  if (auto* awaited = std::get_if<AwaitedAnswer>(&routed)) return run_awaited(*awaited);
  auto& blocking = std::get<BlockingAnswer>(routed);
  std::optional<bj::object> value;
  try {
    value = blocking.work();
  } catch (const std::exception&) {
    // A failed job is answered as such, as on the blocking pool.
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
