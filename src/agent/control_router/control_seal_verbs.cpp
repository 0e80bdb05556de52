#include "agent/control_router/control_seal_verbs.hpp"

#include "agent/apps/apps.hpp"
#include "agent/attestation/attestation_pins.hpp"
#include "agent/control/control_answers.hpp"
#include "agent/control/verb_table.hpp"
#include "agent/seal/sealed_access.hpp"
#include "support/private_file.hpp"
#include "support/writer_lock.hpp"

namespace kelvo_agent::control {
namespace {

namespace bj = boost::json;
using kelvo_support::Uuid;

constexpr std::size_t kSealPathMaxBytes = 4096;
constexpr std::size_t kSealNameMaxBytes = 512;
constexpr std::size_t kFingerprintMaxBytes = 64;

// Empty or over the bound counts as missing.
std::optional<std::string> bounded_text(const std::optional<std::string>& text,
                                        std::size_t max_bytes) {
  if (!text || text->empty() || text->size() > max_bytes) return std::nullopt;
  return *text;
}

std::optional<Uuid> uuid_text(const std::optional<std::string>& text) {
  return text ? Uuid::parse(*text) : std::nullopt;
}

bj::object queued_ok() { return ok_response(bj::object{{"queued", true}}); }

bj::object seal_put(const ControlRequest& request, ControlState& state) {
  if (!state.lan_enabled()) return error_response("lan_disabled");
  if (!request.seal) return error_response("seal_requires_a_body");
  const auto path = bounded_text(request.seal->path, kSealPathMaxBytes);
  if (!path) return error_response("seal_put_requires_path");
  if (!path->starts_with('/')) return error_response("seal_path_must_be_absolute");
  const auto& name = request.seal->name;
  if (name && (name->empty() || name->size() > kSealNameMaxBytes)) {
    return error_response("seal_name_invalid");
  }
  if (!state.request_seal(SealPut{*path, name})) return error_response("seal_busy");
  return queued_ok();
}

bj::object seal_get(const ControlRequest& request, ControlState& state) {
  if (!state.lan_enabled()) return error_response("lan_disabled");
  if (!request.seal) return error_response("seal_requires_a_body");
  const auto file_id = uuid_text(request.seal->file_id);
  if (!file_id) return error_response("seal_get_requires_file_id");
  const auto out_path = bounded_text(request.seal->out_path, kSealPathMaxBytes);
  if (!out_path) return error_response("seal_get_requires_out_path");
  if (!out_path->starts_with('/')) return error_response("seal_path_must_be_absolute");
  if (!state.request_seal(SealGet{*out_path, *file_id})) return error_response("seal_busy");
  return queued_ok();
}

bj::object keyring_request(ControlState& state) {
  const bool already_pending = state.set_flag(RequestFlag::Keyring);
  state.wake().notify_one();
  return ok_response(bj::object{{"queued", true}, {"alreadyPending", already_pending}});
}

bj::object keyring_approve(const ControlRequest& request, ControlState& state) {
  if (!request.seal) return error_response("seal_requires_a_body");
  const auto request_id = uuid_text(request.seal->request_id);
  if (!request_id) return error_response("keyring_approve_requires_request_id");
  const auto fingerprint = bounded_text(request.seal->fingerprint, kFingerprintMaxBytes);
  if (!fingerprint) return error_response("keyring_approve_requires_fingerprint");
  if (!state.request_keyring_approval(*request_id, *fingerprint)) {
    return error_response("keyring_approve_busy");
  }
  return queued_ok();
}

bj::object pins_forget(const ControlRequest& request, ControlState& state) {
  const auto node_id = request.sealed ? uuid_text(request.sealed->node_id) : std::nullopt;
  if (!node_id) return error_response("sealed_pins_forget_requires_node_id");
  auto forgotten = attestation_pins::forget(state.state_dir(), *node_id);
  if (!forgotten) {
    return error_response_with_cause(
        forgotten.error().busy ? "sealed_pins_busy" : "sealed_pins_unwritable",
        forgotten.error().text);
  }
  const auto node_text = node_id->to_string();
  state.emit("sealed-pins-forgotten", bj::object{{"nodeId", node_text}, {"wasPinned", *forgotten}});
  return ok_response(
      bj::object{{"nodeId", node_text},
                 {"wasPinned", *forgotten},
                 {"note",
                  "the next sealed ask pins whatever attestation key the pool view shows "
                  "for this node"}});
}

bj::object door_view(ControlState& state) {
  return ok_response(bj::object{{"sealedWebdav", state.sealed_access().view(state)}});
}

bj::object door_enable(const ControlRequest& request, ControlState& state) {
  if (!request.storage || !request.storage->enabled)
    return error_response("storage_enabled_required");
  const bool on = *request.storage->enabled;
  if (on && !state.lan_enabled()) return error_response("lan_disabled");
  if (auto set = state.sealed_access().set_enabled(on); !set) return error_response(set.error());
  return door_view(state);
}

// Withdrawing every right skips the authority, so a revoked token's grant can still be cleared.
bj::object door_grant(const ControlRequest& request, ControlState& state) {
  if (!request.storage) return error_response("storage_grant_body_required");
  const auto& body = *request.storage;
  if (!body.token_id) return error_response("storage_token_id_required");
  if (!body.read || !body.write) return error_response("storage_grant_permissions_required");
  const bool read = *body.read;
  const bool write = *body.write;
  if (read || write) {
    if (auto refused = sealed_access::authorize_storage(state, *body.token_id)) {
      return error_response(*refused);
    }
  }
  auto set = state.sealed_access().set_grant(state.apps(), *body.token_id, read, write);
  if (!set) return error_response(set.error());
  return door_view(state);
}

// Takes back a token minted for a credential that is not handed out; however late, so that no
// stored token outlives its refused credential: its writer waits a step's bound from now, in place
// of the verb's. False when the token may still be stored.
bool revoke_minted(ControlState& state, const Uuid& token_id) {
  namespace writer_lock = kelvo_support::writer_lock;
  const writer_lock::OwnBound bound(writer_lock::Clock::now() + writer_lock::kStepBound);
  const kelvo_support::private_file::CommitDeadline undo(std::nullopt);
  const bool undone = state.apps().revoke(token_id).has_value();
  state.wake().notify_one();
  return undone;
}

bj::object door_credential(const ControlRequest& request, ControlState& state) {
  if (!request.storage) return error_response("storage_credential_body_required");
  const auto& body = *request.storage;
  if (!body.app_name) return error_response("storage_app_name_required");
  if (!body.read || !body.write || (!*body.read && !*body.write)) {
    return error_response("storage_grant_permissions_required");
  }
  auto ticket = state.apps().create_ask(*body.app_name, {"storage"});
  if (!ticket) return error_response(ticket.error());
  auto approved = state.approve_app(ticket->request_id);
  if (!approved) return error_response(approved.error());
  const auto token_id = approved->first;
  auto outcome = state.apps().poll(ticket->request_id, ticket->poll_secret);
  auto* delivered = std::get_if<apps::PollDelivered>(&outcome);
  if (delivered == nullptr) {
    // A token whose undo failed may still be stored: never answered as nothing kept.
    if (!revoke_minted(state, token_id)) return error_response("storage_credential_failed");
    const auto* failed = std::get_if<apps::PollFailed>(&outcome);
    // Its row was not stored in time: nothing was kept, and asking again is safe.
    if (failed != nullptr && failed->ran_out) return error_response("app_state_unavailable");
    return error_response("storage_credential_failed");
  }
  auto set = state.sealed_access().set_grant(state.apps(), token_id, *body.read, *body.write);
  if (!set) {
    if (!revoke_minted(state, token_id)) return error_response("storage_credential_failed");
    return error_response(set.error());
  }
  return ok_response(bj::object{{"tokenId", token_id.to_string()},
                                {"token", std::move(delivered->token)},
                                {"read", *body.read},
                                {"write", *body.write},
                                {"oneTime", true}});
}

}  // namespace

bj::object sealed_door_status(ControlState& state) { return state.sealed_access().view(state); }

std::optional<bj::object> seal_verb(std::string_view verb, const ControlRequest& request,
                                    ControlState& state) {
  if (verb == "seal-put") return seal_put(request, state);
  if (verb == "seal-get") return seal_get(request, state);
  if (verb == "seal-status") return ok_response(bj::object{{"seal", state.snapshot().seal}});
  if (verb == "seal-keyring-request") return keyring_request(state);
  if (verb == "seal-keyring-approve") return keyring_approve(request, state);
  if (verb == "sealed-pins-forget") return pins_forget(request, state);
  if (verb == "sealed-webdav-status") return door_view(state);
  if (verb == "sealed-webdav-enable") return door_enable(request, state);
  if (verb == "sealed-webdav-grant") return door_grant(request, state);
  if (verb == "sealed-webdav-credential") return door_credential(request, state);
  return std::nullopt;
}

// The seal requests are queued for the daemon loop; the sealed door's switch and grants, the app
// registry and the attestation pins are files, worked on the file pool.
std::vector<VerbRow> seal_verb_rows() {
  std::vector<VerbRow> rows;
  for (const std::string_view verb :
       {"seal-put", "seal-get", "seal-status", "seal-keyring-request", "seal-keyring-approve"}) {
    rows.push_back({.verb = verb,
                    .match = VerbMatch::Exact,
                    .pool = std::nullopt,
                    .handler = [](VerbCall& call) -> Routed {
                      return *seal_verb(call.verb, call.request, call.state);
                    }});
  }
  for (const std::string_view verb :
       {"sealed-pins-forget", "sealed-webdav-status", "sealed-webdav-enable", "sealed-webdav-grant",
        "sealed-webdav-credential"}) {
    rows.push_back({.verb = verb,
                    .match = VerbMatch::Exact,
                    .pool = VerbFamily::Files,
                    .handler = [](VerbCall& call) -> Routed {
                      return pooled_work([shared = call.state.shared_from_this(),
                                          verb = std::string(call.verb),
                                          request = std::move(call.request)] {
                        return *seal_verb(verb, request, *shared);
                      });
                    }});
  }
  return rows;
}

}  // namespace kelvo_agent::control
