// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/heartbeat.hpp"

#include <utility>

#include "agent/base/node_beat.hpp"
#include "agent/daemon/attestation_upkeep.hpp"
#include "agent/daemon/credential_upkeep.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/daemon/offer.hpp"
#include "agent/daemon/session.hpp"
#include "agent/linux_state/credential_lifecycle_view.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace json = boost::json;
namespace protocol = kelvo_agent_core::protocol;
using kelvo_agent_core::client::ClientError;
using kelvo_agent_core::client::ClientErrorKind;
using kelvo_support::Timestamp;

std::string rfc3339_text(const Timestamp& at) {
  const auto text = credential_lifecycle::rfc3339(std::optional<Timestamp>(at));
  return text.is_string() ? std::string(text.as_string()) : std::string();
}

// The refusal codes with which the hub turns a heartbeat away; none for any other failure.
std::optional<std::string> beat_refusal(const ClientError& error) {
  const auto* rejection = error.rejection();
  if (error.kind() != ClientErrorKind::Rejected || rejection == nullptr) return std::nullopt;
  if (rejection->status != 409) return std::nullopt;
  if (rejection->code != "heartbeat_session_rejected" && rejection->code != "heartbeat_rejected") {
    return std::nullopt;
  }
  return rejection->code;
}

bool device_authentication_failed(const ClientError& error) {
  const auto* rejection = error.rejection();
  return error.kind() == ClientErrorKind::Rejected && rejection != nullptr &&
         rejection->status == 401 && rejection->code == "device_authentication_failed";
}

protocol::NodeHeartbeat make_beat(DaemonRuntime& runtime, const Timestamp& now,
                                  protocol::CapacityOffer offer,
                                  std::optional<std::vector<protocol::EngineModel>> models,
                                  std::optional<std::vector<std::string>> handles, bool available) {
  auto beat = node_beat(runtime.node_id, runtime.session->session_id, runtime.heartbeat_sequence,
                        now, available ? kDaemonAvailabilitySeconds : 0, *runtime.capabilities);
  beat.attestation = runtime.challenge_ledger.take_for_beat(runtime.session->session_id);
  beat.offer = std::move(offer);
  beat.agent_handles = std::move(handles);
  beat.engine_models = std::move(models);
  return beat;
}

// A beat the hub refuses for the credential goes once more with the one a rotation has just
// made, the daemon's own or one made by hand beside it: the session outlives a rotation.
Task<std::expected<protocol::HeartbeatReceipt, ClientError>> send_beat(
    DaemonRuntime& runtime, const protocol::NodeHeartbeat& beat) {
  const auto credential = runtime.credential->get();
  auto receipt = co_await runtime.hub->heartbeat(credential, beat);
  if (receipt || !device_authentication_failed(receipt.error()) || co_await cancelled()) {
    co_return receipt;
  }
  auto choosing = credential_after_refusal(runtime, credential);
  auto retry = co_await std::move(choosing);
  if (!retry) co_return receipt;
  auto retried = co_await runtime.hub->heartbeat(retry->credential, beat);
  if (retried && retry->custody) adopt_custody_credential(runtime, std::move(*retry->custody));
  co_return retried;
}

// What every accepted beat does, full or light.
Task<void> beat_accepted(DaemonRuntime& runtime, const Timestamp& now,
                         protocol::HeartbeatReceipt receipt, std::uint64_t sequence) {
  ++runtime.heartbeat_sequence;
  if (receipt.lan_endpoint) {
    runtime.emit("lan-endpoint", {{"outcome", *receipt.lan_endpoint}, {"sequence", sequence}});
  }
  runtime.challenge_ledger.beat_succeeded();
  if (runtime.control) {
    const json::object view{{"at", rfc3339_text(now)},
                            {"sequence", sequence},
                            {"sessionId", runtime.session->session_id.to_string()}};
    runtime.control->update(
        [&view](control::ControlSnapshot& snapshot) { snapshot.last_heartbeat = view; });
  }
  co_await apply_hub_relays(runtime, now, std::move(receipt), sequence);
}

template <class T>
std::vector<T> or_empty(std::optional<std::vector<T>> list) {
  return list ? std::move(*list) : std::vector<T>{};
}

bool available_for(const DaemonRuntime& runtime, const protocol::CapacityOffer& offer) {
  return !runtime.membership.withheld_cause && offer.eligible;
}

}  // namespace

Task<void> apply_hub_relays(DaemonRuntime& runtime, const Timestamp& now,
                            protocol::HeartbeatReceipt receipt, std::uint64_t sequence) {
  if (receipt.attestation_challenge) {
    const std::string challenge = std::move(*receipt.attestation_challenge);
    note_attestation_challenge(runtime, challenge, now);
  }
  // Each list the receipt leaves out empties the one the doors read.
  if (runtime.control) {
    runtime.control->set_agent_directory(or_empty(std::move(receipt.agent_directory)));
    runtime.control->set_bots(or_empty(std::move(receipt.bots)));
    runtime.control->set_pool_engine_models(or_empty(std::move(receipt.pool_engine_models)));
    runtime.control->set_tool_directory(or_empty(std::move(receipt.tool_directory)));
  }
  if (receipt.collection_releases) {
    auto& releases = *receipt.collection_releases;
    if (!releases.empty()) {
      runtime.emit("collection-releases-relayed",
                   {{"sequence", sequence}, {"count", releases.size()}});
    }
    for (auto& release : releases) runtime.collection_releases.push_back(std::move(release));
  }
  if (receipt.claim_requested.value_or(false)) {
    runtime.hub_claim_requested = true;
    runtime.emit("claim-requested-by-hub", {{"sequence", sequence}, {"advisory", true}});
  }
  if (receipt.disk_benchmark_requested.value_or(false)) {
    runtime.hub_disk_benchmark_requested = true;
    runtime.emit("disk-benchmark-requested-by-hub", {{"sequence", sequence}, {"advisory", true}});
  }
  co_return;
}

Task<std::expected<bool, CommandError>> heartbeat(DaemonRuntime& runtime, const Timestamp& now) {
  // The cycle has sensed the capabilities already when they were due.
  if (!runtime.session) co_return false;
  const auto& policy = runtime.policy.state().policy;
  if (runtime.capabilities) {
    runtime.capabilities->storage_budget_bytes =
        policy && policy->storage_budget_bytes ? *policy->storage_budget_bytes : 0;
    runtime.capabilities->storage_used_bytes =
        runtime.storage.usage ? runtime.storage.usage->used_bytes() : 0;
  }
  auto offer = co_await current_offer(runtime, now);
  auto models = co_await published_engine_models(runtime);
  if (!runtime.capabilities) co_return false;
  auto handles = co_await published_agent_handles(runtime);
  const std::uint64_t sequence = runtime.heartbeat_sequence;
  const bool available = available_for(runtime, offer);
  const auto beat =
      make_beat(runtime, now, std::move(offer), std::move(models), std::move(handles), available);
  auto sent = co_await send_beat(runtime, beat);
  if (co_await cancelled()) co_return false;
  if (sent) {
    co_await beat_accepted(runtime, now, std::move(*sent), sequence);
    auto& link = runtime.hub_link;
    if (link.state != credential_lifecycle::LinkState::CredentialExpired) {
      link.state = credential_lifecycle::LinkState::Connected;
    }
    link.last_answered_at = now;
    link.last_accepted_at = now;
    link.next_attempt_at.reset();
    link.consecutive_failures = 0;
    link.fallback_tried = false;
    if (runtime.advertise_requested) {
      runtime.advertise_requested = false;
      runtime.emit("advertised", {{"sequence", sequence}, {"trigger", "confirm-and-advertise"}});
      if (runtime.control) {
        const json::object advertise{{"phase", "advertised"},
                                     {"lastAdvertisedAt", rfc3339_text(now)},
                                     {"sequence", sequence}};
        runtime.control->update(
            [&advertise](control::ControlSnapshot& snapshot) { snapshot.advertise = advertise; });
      }
    }
    co_return true;
  }
  const auto& error = sent.error();
  if (auto code = beat_refusal(error)) {
    runtime.emit("heartbeat-rejected", {{"code", *code}});
    attestation_beat_failed(runtime);
    auto dropped = drop_session(runtime);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    co_return false;
  }
  const bool drop = device_authentication_failed(error);
  runtime.hub_link.failed(session_failure_of(error).link, error.message(), now, std::nullopt);
  attestation_beat_failed(runtime);
  runtime.emit("heartbeat-unavailable", {{"error", error.message()}, {"sessionDropped", drop}});
  if (drop) {
    auto dropped = drop_session(runtime);
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
  }
  co_await publish_hub_view_on_pool(runtime);
  co_return false;
}

Task<LightBeat> heartbeat_light(DaemonRuntime& runtime, const Timestamp& now, bool farewell) {
  if (!runtime.session) co_return LightBeat::NotSent;
  auto offer = co_await current_offer(runtime, now);
  if (runtime.session->expires_at <= now) {
    runtime.emit("heartbeat-degraded", {{"reason", "session-expired"}});
    co_return LightBeat::NotSent;
  }
  auto models = co_await published_engine_models(runtime);
  if (!runtime.capabilities || !runtime.session) co_return LightBeat::NotSent;
  auto handles = co_await published_agent_handles(runtime);
  const std::uint64_t sequence = runtime.heartbeat_sequence;
  const bool available = !farewell && available_for(runtime, offer);
  const auto beat =
      make_beat(runtime, now, std::move(offer), std::move(models), std::move(handles), available);
  auto sent = co_await send_beat(runtime, beat);
  const bool stopped = co_await cancelled();
  if (stopped) {
    if (!sent) runtime.challenge_ledger.beat_failed();
    co_return LightBeat::NotSent;
  }
  if (sent) {
    co_await beat_accepted(runtime, now, std::move(*sent), sequence);
    co_return LightBeat::Accepted;
  }
  const auto& error = sent.error();
  if (auto code = beat_refusal(error)) {
    runtime.emit("heartbeat-degraded", {{"code", *code}});
    attestation_beat_failed(runtime);
    co_return LightBeat::Refused;
  }
  attestation_beat_failed(runtime);
  runtime.emit("heartbeat-unavailable", {{"error", error.message()}});
  co_return LightBeat::Unavailable;
}

Task<bool> heartbeat_during_execution(DaemonRuntime& runtime, const Timestamp& now) {
  const auto beat = co_await heartbeat_light(runtime, now, false);
  if (beat == LightBeat::Accepted) runtime.light_beat_accepted = true;
  co_return beat == LightBeat::Accepted || beat == LightBeat::Unavailable;
}

Task<bool> farewell(DaemonRuntime& runtime, const Timestamp& now) {
  if (!runtime.session) {
    runtime.emit("farewell-skipped", {{"reason", "no-session"}});
    co_return false;
  }
  const auto beat = co_await heartbeat_light(runtime, now, true);
  const bool stopped = co_await cancelled();
  if (stopped) co_return false;
  switch (beat) {
    case LightBeat::Accepted:
      runtime.emit("farewell-sent", {{"nodeId", runtime.node_id.to_string()}});
      co_return true;
    // The hub never heard it: saying it was sent would mislead whoever reads the log.
    case LightBeat::Unavailable:
      runtime.emit("farewell-skipped", {{"reason", "hub-unavailable"}});
      co_return false;
    case LightBeat::Refused:
    case LightBeat::NotSent:
      break;
  }
  runtime.emit("farewell-skipped", {{"reason", "beat-refused"}});
  co_return false;
}

}  // namespace kelvo_agent::daemon
