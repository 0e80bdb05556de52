// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/daemon/attestation_upkeep.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <utility>

#include "agent/attestation/attestation_lifecycle.hpp"
#include "agent/attestation/serving_key.hpp"
#include "agent/daemon/daemon_pool.hpp"
#include "agent/daemon/daemon_runtime.hpp"
#include "agent/daemon/daemon_steps.hpp"
#include "agent/linux_state/credential_lifecycle_view.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::daemon {
namespace {

namespace json = boost::json;
namespace lifecycle = attestation_lifecycle;
using kelvo_agent_core::client::ClientErrorKind;
using kelvo_support::Timestamp;
using kelvo_support::Uuid;

constexpr std::string_view kNoCustody = "no attestation custody on this device";
constexpr std::int64_t kFreshKeyGraceSeconds = 60;

bool fit_for_statement(std::string_view challenge) {
  return challenge.size() <= kLongestChallenge &&
         challenge.find_first_of("\r\n") == std::string_view::npos;
}

std::optional<Uuid> session_id_of(const DaemonRuntime& runtime) {
  if (!runtime.session) return std::nullopt;
  return runtime.session->session_id;
}

SigningOutcome sign_challenge(const std::filesystem::path& state_dir, const std::string& challenge,
                              std::optional<attestation_identity::MeasuredCodeIdentity> cached,
                              const Uuid& node_id, const Uuid& session_id) {
  if (!cached) {
    auto sensed = attestation_identity::sense_running_code_identity();
    if (!sensed.measured) return CodeIdentityUnmeasurable{std::move(sensed.unmeasured_reason)};
    cached = std::move(sensed.measured);
  }
  auto custody = lifecycle::load(state_dir);
  if (!custody) return SigningFailed{std::move(custody.error().text)};
  if (!*custody) return SigningFailed{std::string(kNoCustody)};
  auto counter = lifecycle::advance_counter(state_dir);
  if (!counter) return SigningFailed{std::move(counter.error().text)};
  auto answer =
      lifecycle::build_answer(**custody, *cached, node_id, session_id, challenge, *counter);
  if (!answer) return SigningFailed{std::move(answer.error().text)};
  return SignedAnswer{challenge, std::move(*answer), session_id, std::move(*cached)};
}

BindingOutcome bind_serving_key(const std::filesystem::path& state_dir, const Uuid& node_id) {
  auto custody = lifecycle::load(state_dir);
  if (!custody) return BindingFailed{std::move(custody.error().text)};
  if (!*custody) return NoCustody{};
  auto key = serving_key::load_or_mint(state_dir);
  if (!key) return BindingFailed{std::move(key.error().text)};
  auto binding =
      lifecycle::build_binding(**custody, node_id, key->key_pair.public_key_base64(), key->counter);
  if (!binding) return BindingFailed{std::move(binding.error().text)};
  return BoundKey{std::move(*binding), key->minted_at};
}

template <class T>
Task<T> run_job(std::function<T()> body) {
  co_return body();
}

// The jobs read key files and write the counter: they go to the blocking pool, never to the
// loop. A runtime built without one (as in tests) gets one here, as the credential jobs do.
template <class T>
Spawned<T> start_job(DaemonRuntime& runtime, std::function<T()> work) {
  if (!runtime.blocking) runtime.blocking = std::make_shared<boost::asio::thread_pool>(2);
  return Spawned<T>::start(runtime.blocking->get_executor(), run_job(std::move(work)));
}

void spawn_attestation_signing(DaemonRuntime& runtime, std::string challenge, Uuid session_id) {
  std::function<SigningOutcome()> work =
      [state_dir = runtime.state_dir, challenge = std::move(challenge),
       cached = runtime.code_identity, node = runtime.node_id,
       session_id] { return sign_challenge(state_dir, challenge, cached, node, session_id); };
  runtime.signing_task = start_job(runtime, std::move(work));
}

void signing_failed(DaemonRuntime& runtime, std::string text, bool unmeasurable) {
  runtime.challenge_ledger.signing_failed();
  runtime.attestation_error = text;
  json::object fields{{"error", std::move(text)}};
  if (unmeasurable) fields["reason"] = "code-identity-unmeasurable";
  runtime.emit("attestation-sign-failed", fields);
}

void collect_signing(DaemonRuntime& runtime, const Timestamp& now) {
  auto finished = runtime.signing_task.take();
  if (!finished) return;
  if (!*finished) {
    signing_failed(runtime, std::move(finished->error().text), false);
    return;
  }
  auto& outcome = **finished;
  if (auto* unmeasurable = std::get_if<CodeIdentityUnmeasurable>(&outcome)) {
    signing_failed(runtime, std::move(unmeasurable->message), true);
    return;
  }
  if (auto* failed = std::get_if<SigningFailed>(&outcome)) {
    signing_failed(runtime, std::move(failed->text), false);
    return;
  }
  auto& signed_answer = std::get<SignedAnswer>(outcome);
  runtime.code_identity = signed_answer.code;
  const json::object ready{{"codeIdentityKind", signed_answer.answer.code_identity_kind},
                           {"sourceSha", signed_answer.answer.source_sha}};
  runtime.challenge_ledger.answer_ready(signed_answer.challenge, signed_answer.session_id,
                                        std::move(signed_answer.answer));
  runtime.last_answer_at = now;
  runtime.attestation_error.reset();
  runtime.emit("attestation-answer-ready", ready);
  const auto session = session_id_of(runtime);
  if (!session) return;
  if (auto again = runtime.challenge_ledger.needs_signing(*session)) {
    runtime.emit("attestation-answer-resigned", {{"reason", "session-rotated"}});
    spawn_attestation_signing(runtime, std::move(*again), *session);
  }
}

void settle_binding(DaemonRuntime& runtime, const std::optional<Uuid>& session) {
  runtime.serving_key_settled_for = session;
  runtime.custody_missing_noted_for.reset();
}

Task<void> poll_serving_key_work(DaemonRuntime& runtime, const Timestamp& now) {
  auto finished = runtime.binding_task.take();
  if (!finished) co_return;
  const auto session = session_id_of(runtime);
  const bool custody_appeared = session && runtime.custody_missing_noted_for == session;
  if (!*finished) {
    settle_binding(runtime, session);
    runtime.emit("serving-key-unbound",
                 {{"reason", std::move(finished->error().text)}, {"retriesOn", "next-session"}});
    co_return;
  }
  auto& outcome = **finished;
  if (auto* failed = std::get_if<BindingFailed>(&outcome)) {
    settle_binding(runtime, session);
    runtime.emit("serving-key-unbound",
                 {{"reason", std::move(failed->text)}, {"retriesOn", "next-session"}});
    co_return;
  }
  if (std::holds_alternative<NoCustody>(outcome)) {
    if (runtime.custody_missing_noted_for != session) {
      runtime.emit("serving-key-unbound",
                   {{"reason", kNoCustody}, {"retriesOn", "custody-appears"}});
    }
    runtime.custody_missing_noted_for = session;
    co_return;
  }
  auto& bound = std::get<BoundKey>(outcome);
  const auto credential = runtime.credential->get();
  auto posted = co_await runtime.hub->bind_serving_key(credential, bound.binding);
  if (co_await cancelled()) co_return;
  if (posted) {
    settle_binding(runtime, session);
    json::object fields{{"status", posted->status},
                        {"counter", posted->counter},
                        {"mintedAt", bound.minted_at},
                        {"quarantines", posted->quarantines}};
    if (custody_appeared) fields["after"] = "custody-appeared";
    runtime.emit("serving-key-bound", fields);
    co_return;
  }
  const auto& error = posted.error();
  const auto* rejection = error.rejection();
  if (error.kind() != ClientErrorKind::Rejected || rejection == nullptr) {
    runtime.emit("serving-key-post-failed", {{"error", error.message()}});
    co_return;
  }
  if (rejection->status == 404) {
    settle_binding(runtime, session);
    runtime.emit("serving-key-hub-unsupported", {{"retriesOn", "next-session"}});
    co_return;
  }
  const auto& seen = runtime.attestation_key_seen_at;
  const bool fresh_key =
      seen && now >= *seen &&
      now < Timestamp::from_unix(seen->unix_seconds() + kFreshKeyGraceSeconds, seen->nanos());
  if (!fresh_key) settle_binding(runtime, session);
  runtime.emit("serving-key-refused", {{"status", rejection->status},
                                       {"code", rejection->code},
                                       {"retriesOn", fresh_key ? "next-tick" : "next-session"}});
}

Task<void> maybe_bind_serving_key(DaemonRuntime& runtime, const Timestamp& now) {
  const auto session = session_id_of(runtime);
  if (!session || runtime.serving_key_settled_for == session || !runtime.binding_task.empty()) {
    co_return;
  }
  auto looking = on_pool(
      runtime, [&state_dir = runtime.state_dir] { return lifecycle::pointer_present(state_dir); });
  if (co_await std::move(looking)) {
    if (!runtime.attestation_key_seen_at) runtime.attestation_key_seen_at = now;
  } else if (runtime.custody_missing_noted_for == session) {
    co_return;
  }
  std::function<BindingOutcome()> work = [state_dir = runtime.state_dir, node = runtime.node_id] {
    return bind_serving_key(state_dir, node);
  };
  runtime.binding_task = start_job(runtime, std::move(work));
}

json::value time_or_null(const std::optional<Timestamp>& at) {
  return credential_lifecycle::rfc3339(at);
}

}  // namespace

void note_attestation_challenge(DaemonRuntime& runtime, std::string_view challenge,
                                const Timestamp& now) {
  runtime.last_challenge_at = now;
  // Such a challenge would break the statement's lines apart, so it is neither noted nor signed.
  if (!fit_for_statement(challenge)) {
    runtime.attestation_error = std::string(kChallengeUnfit);
    runtime.emit("attestation-sign-failed", {{"error", kChallengeUnfit}});
    return;
  }
  runtime.emit("attestation-challenge-received", {{"challenge", challenge}});
  const auto session = session_id_of(runtime);
  if (!session) return;
  auto received = runtime.challenge_ledger.challenge_received(challenge, *session);
  switch (received.disposition) {
    case attestation_liveness::ChallengeDisposition::Sign:
      // A running task leaves the new challenge to the resign step of its collection.
      if (runtime.signing_task.empty()) {
        spawn_attestation_signing(runtime, std::move(*received.challenge), *session);
      }
      break;
    case attestation_liveness::ChallengeDisposition::Held:
      runtime.emit("attestation-challenge-represented", {{"held", "answer"}});
      break;
    case attestation_liveness::ChallengeDisposition::Answered:
      runtime.emit("attestation-challenge-represented", {{"held", "verified"}});
      break;
  }
}

void attestation_beat_failed(DaemonRuntime& runtime) {
  if (runtime.challenge_ledger.beat_failed()) {
    runtime.emit("attestation-answer-retained", {{"reason", "beat-failed"}});
  }
}

void attestation_session_opened(DaemonRuntime& runtime, const Timestamp&) {
  if (!runtime.session) return;
  auto challenge = runtime.challenge_ledger.session_opened(runtime.session->session_id);
  if (!challenge || !runtime.signing_task.empty()) return;
  runtime.emit("attestation-answer-resigned", {{"reason", "session-rotated"}});
  spawn_attestation_signing(runtime, std::move(*challenge), runtime.session->session_id);
}

void attestation_node_refused(DaemonRuntime& runtime) { runtime.challenge_ledger.node_refused(); }

Task<void> attestation_upkeep(DaemonRuntime& runtime, const Timestamp& now) {
  collect_signing(runtime, now);
  co_await poll_serving_key_work(runtime, now);
  if (runtime.session_held) co_await maybe_bind_serving_key(runtime, now);
}

Task<void> publish_attestation_view(DaemonRuntime& runtime) {
  if (!runtime.control) co_return;
  auto reading = on_pool(
      runtime, [&state_dir = runtime.state_dir] { return lifecycle::read_pointer(state_dir); });
  auto pointer = co_await std::move(reading);
  std::map<std::string, json::value> view;
  if (pointer && *pointer) {
    const auto& read = **pointer;
    view = {{"enrolled", true},
            {"tier", json::value(read.tier)},
            {"keyDigest", json::value(read.key_digest)},
            {"counter", read.counter},
            {"codeIdentityKind", json::value(read.code_identity_kind)},
            {"enrolledAt", json::value(read.enrolled_at)},
            {"lastChallengeAt", time_or_null(runtime.last_challenge_at)},
            {"lastAnswerAt", time_or_null(runtime.last_answer_at)},
            {"lastError", runtime.attestation_error ? json::value(*runtime.attestation_error)
                                                    : json::value(nullptr)},
            {"answerPending",
             !runtime.signing_task.empty() || runtime.challenge_ledger.answer_pending()},
            {"custodySelfReported", true},
            {"vendorAttested", false},
            {"credentialPrinted", false}};
  } else {
    view = {{"enrolled", false}, {"tier", "none"}, {"credentialPrinted", false}};
  }
  json::object object;
  for (auto& [key, value] : view) object[key] = std::move(value);
  runtime.control->update(
      [&object](control::ControlSnapshot& snapshot) { snapshot.attestation = std::move(object); });
}

}  // namespace kelvo_agent::daemon
