#include "agent/control/control_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cerrno>

#include "agent/base/durable_write.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "support/crypto.hpp"
#include "support/file_access.hpp"
#include "support/file_lock.hpp"
#include "support/hex.hpp"
#include "support/json_value.hpp"
#include "support/os_error.hpp"
#include "support/private_file.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
using contribution::ContributionPolicy;
using Fault = PolicyDocumentFault;

std::unexpected<PolicyDocumentError> fail(Fault fault, std::string detail = {}) {
  return std::unexpected(PolicyDocumentError{fault, std::move(detail)});
}

std::unexpected<PolicyDocumentError> fail_os(int error_number) {
  return fail(Fault::System, kelvo_support::os_error_text(error_number));
}

template <class T>
bj::value policy_number_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, bool>) {
    return *value;
  } else {
    return static_cast<std::uint64_t>(*value);
  }
}

template <class E>
bj::value word_or_null(const std::optional<E>& value) {
  return value ? bj::value(json::word_text(*value)) : bj::value(nullptr);
}

struct Switch {
  std::string_view key;
  std::string_view effective_key;
  std::optional<bool> ContributionPolicy::*member;
  bool when_absent;
};

// In rendering order; only the two engine-door faces are on when the file leaves them out.
constexpr std::array<Switch, 15> kSwitches = {{
    {"agentAccess", "effectiveAgentAccess", &ContributionPolicy::agent_access, false},
    {"nativeJobs", "effectiveNativeJobs", &ContributionPolicy::native_jobs, false},
    {"appConnections", "effectiveAppConnections", &ContributionPolicy::app_connections, false},
    {"mesh", "effectiveMesh", &ContributionPolicy::mesh, false},
    {"awayHubAccess", "effectiveAwayHubAccess", &ContributionPolicy::away_hub_access, false},
    {"guestHubAccess", "effectiveGuestHubAccess", &ContributionPolicy::guest_hub_access, false},
    {"agentMessagingSend", "effectiveAgentMessagingSend", &ContributionPolicy::agent_messaging_send,
     false},
    {"engineDoor", "effectiveEngineDoor", &ContributionPolicy::engine_door, false},
    {"engineModels", "effectiveEngineModels", &ContributionPolicy::engine_models, false},
    {"compatibilityPorts", "effectiveCompatibilityPorts", &ContributionPolicy::compatibility_ports,
     false},
    {"engineDoorLmStudio", "effectiveEngineDoorLmStudio",
     &ContributionPolicy::engine_door_lm_studio, true},
    {"engineDoorOllama", "effectiveEngineDoorOllama", &ContributionPolicy::engine_door_ollama,
     true},
    {"engineServe", "effectiveEngineServe", &ContributionPolicy::engine_serve, false},
    {"engineExternalInference", "effectiveEngineExternalInference",
     &ContributionPolicy::engine_external_inference, false},
    {"teach", "effectiveTeach", &ContributionPolicy::teach, false},
}};

struct Door {
  std::string_view word;
  std::array<std::string_view, 3> keys;  // empty entries unused
};

constexpr std::array<Door, 11> kDoors = {{
    {"mesh", {"mesh"}},
    {"teach", {"teach"}},
    {"native-jobs", {"nativeJobs"}},
    {"engine-door", {"engineDoor"}},
    {"agent-access", {"agentAccess"}},
    {"engine-models", {"engineModels", "engineServe", "engineExternalInference"}},
    {"app-connections", {"appConnections"}},
    {"away-hub-access", {"awayHubAccess"}},
    {"agent-messaging", {"agentMessagingSend", "agentMessagingInbound"}},
    {"guest-hub-access", {"guestHubAccess"}},
    {"compatibility-ports", {"compatibilityPorts"}},
}};

PolicyDocumentResult<ContributionPolicy> read_policy(const std::filesystem::path& path,
                                                     Membership membership) {
  const auto bytes = contribution::read_private_policy_bytes(path);
  if (!bytes) return fail(Fault::Policy, bytes.error().message());
  auto policy = contribution::parse_contribution_policy_for(*bytes, membership);
  if (!policy) return fail(Fault::Policy, policy.error().message());
  return std::move(*policy);
}

// The document a write puts in place: built from the body alone, so an optional field the body
// leaves out is gone afterwards.
PolicyDocumentResult<ContributionPolicy> policy_of_body(const PolicyWriteBody& body) {
  ContributionPolicy policy{
      .schema_version = std::string(contribution::kPolicySchema),
      .enabled = body.enabled,
      .idle_seconds = body.idle_seconds,
      .only_on_ac = body.only_on_ac,
      .min_battery_percent = body.min_battery_percent,
      .active_hours = body.active_hours,
      .storage_budget_bytes = body.storage_budget_bytes,
      .agent_access = body.agent_access,
      .native_jobs = body.native_jobs,
      .app_connections = body.app_connections,
      .mesh = body.mesh,
      .away_hub_access = body.away_hub_access,
      .guest_hub_access = body.guest_hub_access,
      .engine_door = body.engine_door,
      .engine_models = body.engine_models,
      .compatibility_ports = body.compatibility_ports,
      .engine_door_lm_studio = body.engine_door_lm_studio,
      .engine_serve = body.engine_serve,
      .engine_external_inference = body.engine_external_inference,
      .engine_door_ollama = body.engine_door_ollama,
      .teach = body.teach,
      .app_gateway_port = body.app_gateway_port,
      .updates = body.updates,
      .agent_messaging_send = body.agent_messaging_send,
      .agent_messaging_inbound = std::nullopt,
      .diagnostics = body.diagnostics,
      .share_ceilings = body.share_ceilings,
  };
  if (body.agent_messaging_inbound) {
    for (const auto& word : json_words(contribution::AgentInboundRail{})) {
      if (word.text == *body.agent_messaging_inbound) policy.agent_messaging_inbound = word.value;
    }
    if (!policy.agent_messaging_inbound) return fail(Fault::InboundRail);
  }
  return policy;
}

}  // namespace

std::string PolicyDocumentError::message() const {
  switch (fault) {
    case Fault::InboundRail:
      return "the agent inbound rail is off or my-devices";
    case Fault::LockNotCanonical:
      return "policy lock is not a canonical regular file";
    case Fault::LockNotPrivate:
      return "policy lock is not private";
    case Fault::Busy:
      return "policy transaction busy; retry after reading the policy";
    case Fault::IdentityRequired:
      return "policy_identity_required";
    case Fault::IdentityChanged:
      return "policy_identity_changed";
    case Fault::RevisionRequired:
      return "policy_revision_required";
    case Fault::RevisionConflict:
      return "policy_revision_conflict: read the current policy before applying";
    case Fault::ParentUnavailable:
      return "policy parent unavailable";
    case Fault::ChangedDuringReadback:
      return "policy changed during readback";
    case Fault::UnknownDoor:
      return "unknown machine door" + detail;
    case Fault::DoorNeedsHome:
      return "machine door requires home membership";
    case Fault::Policy:
    case Fault::File:
    case Fault::System:
      return detail;
  }
  return detail;
}

bj::object policy_json(const ContributionPolicy& policy) {
  bj::object view;
  view["schemaVersion"] = policy.schema_version;
  view["enabled"] = policy.enabled;
  view["idleSeconds"] = policy.idle_seconds;
  view["onlyOnAc"] = policy.only_on_ac;
  view["minBatteryPercent"] = static_cast<std::uint64_t>(policy.min_battery_percent);
  view["activeHours"] = policy.active_hours
                            ? bj::value(bj::object{{"start", policy.active_hours->start},
                                                   {"end", policy.active_hours->end}})
                            : bj::value(nullptr);
  view["storageBudgetBytes"] = policy_number_or_null(policy.storage_budget_bytes);
  view["effectiveStorageBudgetBytes"] = policy.storage_budget_bytes.value_or(0);
  for (const Switch& s : kSwitches) {
    const auto& value = policy.*(s.member);
    view[s.key] = policy_number_or_null(value);
    view[s.effective_key] = value.value_or(s.when_absent);
  }
  view["agentMessagingInbound"] = word_or_null(policy.agent_messaging_inbound);
  view["effectiveAgentMessagingInbound"] =
      json::word_text(policy.agent_messaging_inbound.value_or(contribution::AgentInboundRail::Off));
  view["appGatewayPort"] = policy_number_or_null(policy.app_gateway_port);
  if (policy.share_ceilings) {
    const auto& c = *policy.share_ceilings;
    view["shareCeilings"] = bj::object{{"gpuPercent", policy_number_or_null(c.gpu_percent)},
                                       {"cpuPercent", policy_number_or_null(c.cpu_percent)},
                                       {"ramPercent", policy_number_or_null(c.ram_percent)},
                                       {"diskPercent", policy_number_or_null(c.disk_percent)}};
  } else {
    view["shareCeilings"] = nullptr;
  }
  const auto basis = [](bool given) { return given ? "explicit" : "absent-default"; };
  view["updates"] = word_or_null(policy.updates);
  view["effectiveUpdateMode"] =
      json::word_text(policy.updates.value_or(contribution::UpdateMode::Notify));
  view["updateModeBasis"] = basis(policy.updates.has_value());
  view["diagnostics"] = word_or_null(policy.diagnostics);
  view["effectiveDiagnosticsMode"] =
      json::word_text(policy.diagnostics.value_or(contribution::DiagnosticsMode::Off));
  view["diagnosticsModeBasis"] = basis(policy.diagnostics.has_value());
  view["effectiveEngineServing"] =
      policy.engine_serve.value_or(false) && policy.engine_models.value_or(false);

  const std::string compact = json::write_sorted(view);
  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size()));
  view["revision"] = kelvo_support::hex::encode(digest);
  return view;
}

std::filesystem::path policy_lock_path(const std::filesystem::path& policy_path) {
  return std::filesystem::path(policy_path).replace_extension("policy-lock");
}

namespace {

// The lock file is checked once; the wait is for its holder only.
PolicyDocumentResult<PolicyFileLock> policy_file_lock(const std::filesystem::path& policy_path,
                                                      std::chrono::milliseconds patience) {
  const auto path = policy_lock_path(policy_path);
  namespace file_access = kelvo_support::file_access;
  // Non-blocking, so a FIFO planted at the lock path cannot hold the open.
  auto opened = file_access::open_lock_file(path, 0600);
  if (!opened) {
    const auto& failure = opened.error();
    // A link, or something opened that is no regular file; the system's own errors stay its own.
    if (failure.kind == file_access::FileError::SymbolicLink ||
        (failure.kind == file_access::FileError::NotRegularFile && failure.sys_errno == 0)) {
      return fail(Fault::LockNotCanonical);
    }
    return fail_os(failure.sys_errno != 0 ? failure.sys_errno : EIO);
  }
  kelvo_support::UniqueFd fd = std::move(opened->fd);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail_os(errno);
  const auto canonical = contribution::spelled_canonically(path);
  if (!canonical) return fail_os(canonical.error());
  if (!*canonical) return fail(Fault::LockNotCanonical);
  if (info.st_nlink != 1 || (info.st_mode & 077) != 0) return fail(Fault::LockNotPrivate);
  if (auto locked = kelvo_support::lock_within(fd.get(), patience); !locked) {
    return locked.error().busy ? fail(Fault::Busy) : fail_os(locked.error().error_number);
  }
  return PolicyFileLock(std::move(fd));
}

}  // namespace

PolicyDocumentResult<PolicyFileLock> try_policy_file_lock(
    const std::filesystem::path& policy_path) {
  return policy_file_lock(policy_path, std::chrono::milliseconds(0));
}

PolicyDocumentResult<PolicyTurn> take_policy_turn(const std::filesystem::path& policy_path,
                                                  PolicyGate& gate,
                                                  std::chrono::milliseconds patience,
                                                  std::chrono::steady_clock::time_point asked_at) {
  // A writer that waited out its patience behind others is refused, even with the gate free now.
  const auto gate_deadline = asked_at + patience;
  if (std::chrono::steady_clock::now() >= gate_deadline || !gate.enter_until(gate_deadline)) {
    return fail(Fault::Busy);
  }
  // Given back on every path below unless the turn takes it over.
  struct Entered {
    PolicyGate* gate;
    ~Entered() {
      if (gate != nullptr) gate->leave();
    }
  } entered{&gate};
  auto lock = policy_file_lock(policy_path, patience);
  if (!lock) return std::unexpected(std::move(lock.error()));
  entered.gate = nullptr;
  return PolicyTurn(gate, std::move(*lock));
}

PolicyDocumentResult<std::string> current_policy_revision(const std::filesystem::path& policy_path,
                                                          Membership membership) {
  if (const auto seen = kelvo_support::file_access::status(policy_path); !seen) {
    if (seen.error().kind == kelvo_support::file_access::FileError::NotFound) {
      return std::string(kMissingPolicyRevision);
    }
    return fail_os(seen.error().sys_errno != 0 ? seen.error().sys_errno : EIO);
  }
  const auto policy = read_policy(policy_path, membership);
  if (!policy) return std::unexpected(policy.error());
  return std::string(policy_json(*policy).at("revision").as_string());
}

PolicyDocumentResult<ContributionPolicy> persist_policy_document(
    const std::filesystem::path& policy_path, const bj::value& document, Membership membership,
    const Emit& emit) {
  const std::string text = json::write_indented(document, true) + '\n';
  auto validated = contribution::parse_contribution_policy_for(text, membership);
  if (!validated) return fail(Fault::Policy, validated.error().message());
  if (!policy_path.has_parent_path()) return fail(Fault::ParentUnavailable);
  auto written = kelvo_support::private_file::write_atomic(policy_path, text);
  // Given up at its caller's deadline, the write left the policy as it was, as a busy one does.
  if (!written && kelvo_support::private_file::past_deadline(written.error())) {
    return fail(Fault::Busy);
  }
  if (!written) return fail(Fault::File, kelvo_support::private_file::describe(written.error()));
  report_durability(emit, policy_path, *written);
  auto read_back = read_policy(policy_path, membership);
  if (!read_back) return read_back;
  if (*read_back != *validated) return fail(Fault::ChangedDuringReadback);
  return read_back;
}

PolicyDocumentResult<ContributionPolicy> write_policy_atomically(
    const std::filesystem::path& policy_path, const PolicyWriteBody& body, ControlState& state,
    std::chrono::steady_clock::time_point asked_at) {
  const auto policy = policy_of_body(body);
  if (!policy) return policy;
  auto turn = take_policy_turn(policy_path, state.policy_transaction(), kPolicyPatience, asked_at);
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (!body.expected_identity) return fail(Fault::IdentityRequired);
  if (*body.expected_identity != state.policy_identity()) return fail(Fault::IdentityChanged);
  if (!body.expected_revision) return fail(Fault::RevisionRequired);
  const auto current = current_policy_revision(policy_path, state.membership());
  if (!current) return std::unexpected(current.error());
  if (*current != *body.expected_revision) return fail(Fault::RevisionConflict);
  return persist_policy_document(
      policy_path, json::to_value(*policy), state.membership(),
      [&state](std::string_view event, const bj::object& fields) { state.emit(event, fields); });
}

PolicyDocumentResult<ContributionPolicy> disable_policy_door(
    const std::filesystem::path& policy_path, const std::string& door, Membership membership,
    PolicyGate& transaction, std::chrono::steady_clock::time_point asked_at) {
  const auto found = std::ranges::find(kDoors, door, &Door::word);
  if (found == kDoors.end()) {
    std::string known;
    for (const Door& each : kDoors) known += (known.empty() ? "" : ", ") + std::string(each.word);
    return fail(Fault::UnknownDoor, " " + door + "; the doors are " + known);
  }
  if (membership != Membership::Home) return fail(Fault::DoorNeedsHome);
  auto turn = take_policy_turn(policy_path, transaction, kPolicyPatience, asked_at);
  if (!turn) return std::unexpected(std::move(turn.error()));

  const auto bytes = contribution::read_private_policy_bytes(policy_path);
  if (!bytes) return fail(Fault::Policy, bytes.error().message());
  if (auto home = contribution::parse_contribution_policy_for(*bytes, Membership::Home); !home) {
    return fail(Fault::Policy, home.error().message());
  }
  boost::system::error_code error;
  bj::value document = bj::parse(*bytes, error);
  if (error || !document.is_object()) return fail(Fault::Policy, error.message());
  auto& members = document.as_object();
  for (const std::string_view key : found->keys) {
    if (key.empty()) continue;
    auto* value = members.if_contains(key);
    if (value == nullptr || value->is_null()) continue;
    *value = key == "agentMessagingInbound" ? bj::value("off") : bj::value(false);
  }
  return persist_policy_document(policy_path, document, Membership::Home);
}

bj::object policy_read(ControlState& state, const std::filesystem::path& policy_path) {
  auto policy = read_policy(policy_path, state.membership());
  auto reply = policy ? ok_response(bj::object{{"nodeId", state.node_id().to_string()},
                                               {"policyStatus", "loaded"},
                                               {"policy", policy_json(*policy)}})
                      : error_response_with_cause("policy_unavailable", policy.error().message());
  reply["policyIdentity"] = json::to_value(state.policy_identity());
  return reply;
}

namespace {

std::string busy_cause() { return PolicyDocumentError{Fault::Busy, {}}.message(); }

bj::object policy_write_answer(const std::optional<PolicyWriteBody>& body, ControlState& state,
                               const std::filesystem::path& policy_path,
                               std::chrono::steady_clock::time_point asked_at) {
  if (!body) return error_response("policy_write_requires_a_policy_body");
  const auto written = write_policy_atomically(policy_path, *body, state, asked_at);
  if (!written) return error_response_with_cause("policy_write_failed", written.error().message());
  state.wake().notify_one();
  return ok_response(bj::object{{"policy", policy_json(*written)},
                                {"policyIdentity", json::to_value(state.policy_identity())},
                                {"nodeId", state.node_id().to_string()},
                                {"appliedThroughHotReload", true},
                                {"tickWoken", true}});
}

bj::object door_disable_answer(const std::optional<DoorDisableBody>& door, ControlState& state,
                               const std::filesystem::path& policy_path,
                               std::chrono::steady_clock::time_point asked_at) {
  if (!door) return error_response("door_body_required");
  if (door->expected_node_id != state.node_id()) return error_response("door_identity_changed");
  const auto disabled = disable_policy_door(policy_path, door->target, state.membership(),
                                            state.policy_transaction(), asked_at);
  if (!disabled) {
    return error_response_with_cause("door_disable_failed", disabled.error().message());
  }
  state.wake().notify_one();
  return ok_response(bj::object{{"nodeId", state.node_id().to_string()},
                                {"actionEpoch", door->action_epoch},
                                {"door", door->target},
                                {"policyStatus", "loaded"},
                                {"policy", policy_json(*disabled)},
                                {"tickWoken", true}});
}

// The policy pool's work; a writer that finds the pool full is refused as one that found the
// lock held, and a failed job as the verb's failure.
BlockingAnswer policy_transaction(std::string_view code, std::function<bj::object()> work) {
  return BlockingAnswer{
      .work = std::move(work),
      .finish =
          [code = std::string(code)](std::expected<bj::object, std::string> answered) {
            return answered ? std::move(*answered)
                            : error_response_with_cause(code, answered.error());
          },
      .family = VerbFamily::Policy,
      .busy = [code = std::string(code)] { return error_response_with_cause(code, busy_cause()); },
      .deadline = {}};
}

}  // namespace

BlockingAnswer policy_write(const ControlRequest& request, ControlState& state,
                            const std::filesystem::path& policy_path) {
  return policy_transaction("policy_write_failed",
                            [body = request.policy, state = state.shared_from_this(), policy_path,
                             asked_at = std::chrono::steady_clock::now()] {
                              return policy_write_answer(body, *state, policy_path, asked_at);
                            });
}

BlockingAnswer policy_disable_door(const ControlRequest& request, ControlState& state,
                                   const std::filesystem::path& policy_path) {
  return policy_transaction("door_disable_failed",
                            [door = request.door, state = state.shared_from_this(), policy_path,
                             asked_at = std::chrono::steady_clock::now()] {
                              return door_disable_answer(door, *state, policy_path, asked_at);
                            });
}

// Reading and writing the policy file never happens on the io thread.
std::vector<VerbRow> policy_verb_rows() {
  return {{.verb = "policy-read",
           .match = VerbMatch::Exact,
           .pool = VerbFamily::Files,
           .handler = [](VerbCall& call) -> Routed {
             return pooled_work(
                 [shared = call.state.shared_from_this(), policy_path = call.policy_path] {
                   return policy_read(*shared, policy_path);
                 });
           }},
          {.verb = "policy-write",
           .match = VerbMatch::Exact,
           .pool = VerbFamily::Policy,
           .handler = [](VerbCall& call) -> Routed {
             return policy_write(call.request, call.state, call.policy_path);
           }},
          {.verb = "policy-disable-door",
           .match = VerbMatch::Exact,
           .pool = VerbFamily::Policy,
           .handler = [](VerbCall& call) -> Routed {
             return policy_disable_door(call.request, call.state, call.policy_path);
           }}};
}

}  // namespace kelvo_agent::control
