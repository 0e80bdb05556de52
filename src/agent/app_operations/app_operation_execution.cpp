// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_operations/app_operation_execution.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <set>

#include "agent/apps/apps.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "agent_core/runners/runner.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operation_execution {

namespace {

namespace asio = boost::asio;
using app_operation_session::journal_refusal;
using app_operation_session::open_journal;
using app_operations::AppOperations;
using app_operations::JournalError;
using app_operations::TerminalOutcome;
using app_operations::TokenStanding;
using kelvo_agent_core::client::ClientError;

constexpr std::string_view kTrustBasis = "owner-accepted-personal-preview";
constexpr std::uint64_t kMaxFootprint = (std::uint64_t{1} << 53) - 1;

constexpr std::array<std::string_view, 15> kStableCodes{
    "app_scope_denied",         "app_operation_busy",       "app_operation_full",
    "app_operation_stale",      "consume_unavailable",      "app_knowledge_denied",
    "app_operation_invalid",    "app_operation_unknown",    "app_state_unavailable",
    "app_operation_conflict",   "app_permission_revoked",   "app_operation_cancelled",
    "app_connections_disabled", "app_operation_unwritable", "app_operation_journal_unavailable"};

// A decoded chat or embedding request: it holds the app's content, so it wipes itself.
template <class T>
class ExecutionHeld {
 public:
  explicit ExecutionHeld(T value) : value_(std::move(value)) {}
  ExecutionHeld(const ExecutionHeld&) = delete;
  ExecutionHeld& operator=(const ExecutionHeld&) = delete;
  ~ExecutionHeld() {
    if constexpr (std::is_same_v<T, consume::PreparedChat>) {
      if (value_.prompt) kelvo_support::wipe_string(*value_.prompt);
    } else {
      if (value_.inputs) {
        for (auto& input : *value_.inputs) kelvo_support::wipe_string(input);
      }
    }
  }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;
};

template <class T>
std::unique_ptr<ExecutionHeld<T>> decode_held(const app_operations::PreparedText& text) {
  auto read = kelvo_support::json::read<T>(text.json);
  if (!read) return nullptr;
  auto held = std::make_unique<ExecutionHeld<T>>(std::move(*read));
  if constexpr (std::is_same_v<T, consume::PreparedChat>) {
    if (read->prompt) kelvo_support::wipe_string(*read->prompt);
  } else if (read->inputs) {
    for (auto& input : *read->inputs) kelvo_support::wipe_string(input);
  }
  return held;
}

bool custody_rule(bool sealed, const std::optional<std::string>& custody) {
  return custody && *custody == (sealed ? "sealed" : "hub-readable");
}

PromptCustody custody_of(bool sealed) {
  return sealed ? PromptCustody::Sealed : PromptCustody::HubReadable;
}

void notify_reconciler(control::ControlState& state) { state.reconcile_notifier().notify_one(); }

// Everything `submit` and its checks share about one attempt.
struct Attempt {
  const AppOperationSession& session;
  AttemptIds ids;
  const Submission& submission;
  OperationKind kind;

  const consume::ConsumeContext& context() const { return session.context(); }
};

// The collections an llm-run request cites must all be open to the app's knowledge grant.
std::expected<void, CoreRefusal> knowledge_check(const Attempt& attempt) {
  if (attempt.kind != OperationKind::LlmRun) return {};
  const auto* text = std::get_if<app_operations::PreparedChatText>(&attempt.submission.prepared);
  if (text == nullptr) return std::unexpected(CoreRefusal::named("app_operation_invalid"));
  auto chat = decode_held<consume::PreparedChat>(*text);
  if (!chat) return std::unexpected(CoreRefusal::named("app_operation_invalid"));
  if (!(*chat)->citations) return {};
  auto& apps = attempt.context().state->apps();
  for (const auto& citation : *(*chat)->citations) {
    if (!apps.knowledge_allows(attempt.session.token_id(), citation.collection_id)) {
      return std::unexpected(CoreRefusal::named("app_knowledge_denied"));
    }
  }
  return {};
}

// The app may still act and its cited collections are still granted: the journal to check the
// attempt against.
std::expected<std::shared_ptr<AppOperations>, CoreRefusal> journal_for_check(
    const Attempt& attempt) {
  const auto& session = attempt.session;
  if (auto ok = app_operation_session::check_app(attempt.context(), session.policy_path(),
                                                 session.token_id(), attempt.kind);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!attempt.context().state) return std::unexpected(CoreRefusal::named("consume_unavailable"));
  if (auto ok = knowledge_check(attempt); !ok) return std::unexpected(std::move(ok.error()));
  return open_journal(attempt.context());
}

// That the submission is still the operation's current attempt, untouched by any cancel.
std::expected<void, CoreRefusal> check_fresh(const Attempt& attempt) {
  auto journal = journal_for_check(attempt);
  if (!journal) return std::unexpected(std::move(journal.error()));
  const auto& session = attempt.session;
  auto work = (*journal)->reconciliation_work(attempt.ids.operation_id);
  if (!work) return std::unexpected(journal_refusal(work.error()));
  const auto& submission = attempt.submission;
  auto digest = app_operations::effective_request_sha256(
      submission.prepared, submission.hub_idempotency_key, (*journal)->rules());
  if (!digest) return std::unexpected(journal_refusal(digest.error()));
  const bool same = work->operation_id == attempt.ids.operation_id &&
                    work->owner_token_id == session.token_id() &&
                    work->requester_node_id == submission.identity.requester_node_id &&
                    work->consume_pool_id == attempt.ids.pool_id && work->kind == attempt.kind &&
                    work->hub_idempotency_key == submission.hub_idempotency_key &&
                    work->submission_attempt == attempt.ids.attempt &&
                    work->effective_request_sha256 == *digest && !work->remote &&
                    !work->cancel_requested;
  if (!same) return std::unexpected(CoreRefusal::named("app_operation_stale"));
  return {};
}

// The attempt may be posted again by one explicit submit, or settled by the reconciler.
void mark_uncertain(const Attempt& attempt) {
  const auto& state = attempt.context().state;
  if (!state) return;
  if (auto journal = open_journal(attempt.context())) {
    (*journal)->mark_retryable_submit(attempt.ids.operation_id, attempt.ids.pool_id,
                                      attempt.ids.attempt);
  }
  notify_reconciler(*state);
}

// Nothing of this attempt was posted.
void cancel_before_post(const Attempt& attempt) {
  const auto& state = attempt.context().state;
  if (!state) return;
  auto journal = open_journal(attempt.context());
  if (!journal) return;
  const std::uint64_t now = app_operations::app_operation_now_ms();
  (void)(*journal)->request_cancel(attempt.session.token_id(), attempt.ids.pool_id,
                                   attempt.ids.operation_id, now);
  // Only a first attempt surely never reached the hub; a later one is the reconciler's.
  if (attempt.ids.attempt == 1) {
    (void)(*journal)->end_unposted_attempt(attempt.ids.operation_id, attempt.ids.pool_id, 1,
                                           std::nullopt, now);
  }
  notify_reconciler(*state);
}

// The hub holds the request but the app may not have it.
void cancel_after_post(control::ControlState& state, const Attempt& attempt) {
  if (auto journal = open_journal(attempt.context())) {
    (void)(*journal)->request_cancel(attempt.session.token_id(), attempt.ids.pool_id,
                                     attempt.ids.operation_id,
                                     app_operations::app_operation_now_ms());
  }
  notify_reconciler(state);
}

std::expected<void, CoreRefusal> check_delivery(const Attempt& attempt,
                                                const RemoteBinding& expected) {
  auto journal = journal_for_check(attempt);
  if (!journal) return std::unexpected(std::move(journal.error()));
  const auto& session = attempt.session;
  auto standing = (*journal)->operation_authority(attempt.ids.operation_id, attempt.ids.pool_id);
  if (!standing) return std::unexpected(journal_refusal(standing.error()));
  if (*standing == TokenStanding::Revoked) {
    return std::unexpected(CoreRefusal::named("app_operation_cancelled"));
  }
  if (*standing == TokenStanding::JournalFailed) {
    return std::unexpected(CoreRefusal::named("app_operation_journal_unavailable"));
  }
  auto view = (*journal)->owner_operation_view(session.token_id(), attempt.ids.pool_id,
                                               attempt.ids.operation_id);
  if (!view) return std::unexpected(journal_refusal(view.error()));
  const bool deliverable =
      view->kind == attempt.kind && !view->cancel_pending &&
      (view->phase == "active" ||
       (view->phase == "terminal" && view->outcome == TerminalOutcome::Completed)) &&
      view->remote_id == app_operations::primary_remote_id(expected);
  if (!deliverable) return std::unexpected(CoreRefusal::named("app_operation_cancelled"));
  auto binding = (*journal)->owner_remote_binding(session.token_id(), attempt.ids.pool_id,
                                                  attempt.ids.operation_id);
  if (!binding) return std::unexpected(journal_refusal(binding.error()));
  if (!*binding || **binding != expected) {
    return std::unexpected(CoreRefusal::named("app_operation_stale"));
  }
  return {};
}

// Records an accepted receipt and hands it over only while the app still holds the operation.
// Synchronous: it writes the journal and holds the app gate, so it runs on the blocking pool.
SubmitOutcome adopt_and_deliver(const Attempt& attempt, const RemoteBinding& binding,
                                SubmittedOperation result) {
  // The hub accepted the run: whatever keeps it from the app now, the run stands.
  const auto after_post = [](std::string_view code) {
    return Refused{CoreRefusal::named(code).with_run_start(consume::RunStart::MayHaveStarted)};
  };
  const auto& state = attempt.context().state;
  if (!state) return after_post("consume_unavailable");
  const Journaled journaled{attempt.ids.operation_id};
  const bool stale = !check_fresh(attempt);
  if (stale) cancel_after_post(*state, attempt);
  auto journal = open_journal(attempt.context());
  if (!journal) return after_post(stable_code(journal.error().code()));
  auto recorded = (*journal)->record_receipt(attempt.submission, binding,
                                             app_operations::app_operation_now_ms());
  if (!recorded) {
    notify_reconciler(*state);
    return after_post(stable_code(app_operations::journal_error_code(recorded.error())));
  }
  if (stale || *recorded) {
    notify_reconciler(*state);
    return journaled;
  }
  // Behind a holder of the app gate that the disk keeps, the receipt stays journaled for the app
  // to ask after, neither handed over nor cancelled.
  if (attempt.kind == OperationKind::JobGroup) {
    auto gate = state->app_gate().enter();
    if (!gate) return journaled;
    auto delivered = check_delivery(attempt, binding);
    gate->unlock();
    if (!delivered) {
      cancel_after_post(*state, attempt);
      return journaled;
    }
    return result;
  }
  const Uuid job_id = app_operations::primary_remote_id(binding);
  auto gate = state->app_gate().enter();
  if (!gate) return journaled;
  const auto refuse = [&](bool forget) -> SubmitOutcome {
    if (forget) state->forget_sealed_run(job_id);
    if (gate && gate->owns_lock()) gate->unlock();
    cancel_after_post(*state, attempt);
    return journaled;
  };
  const auto& session = attempt.session;
  if (!app_operation_session::check_app(attempt.context(), session.policy_path(),
                                        session.token_id(), attempt.kind)) {
    return refuse(false);
  }
  auto recovery = (*journal)->owner_active_output_recovery(session.token_id(), attempt.ids.pool_id,
                                                           attempt.kind, job_id);
  if (!recovery) return refuse(false);
  if (*recovery && !(*recovery)->restore(*state, job_id)) return refuse(false);
  if (!check_delivery(attempt, binding)) return refuse(true);
  gate->unlock();
  const auto* run = std::get_if<SubmittedLlmRun>(&result);
  if (run != nullptr && run->outcome == "formed") {
    // The pool formed a group for this run: claim its work now rather than at the next turn.
    state->set_flag(control::RequestFlag::Claim);
    state->wake().notify_one();
  }
  gate = state->app_gate().enter();
  if (!gate) return journaled;
  if (!check_delivery(attempt, binding)) return refuse(true);
  gate->unlock();
  return result;
}

asio::awaitable<SubmitOutcome> adopt_off_io(const Attempt& attempt, RemoteBinding binding,
                                            SubmittedOperation result) {
  SubmitOutcome outcome = Journaled{attempt.ids.operation_id};
  auto step = app_operation_session::on_blocking(
      attempt.context(), attempt.session.blocking(),
      [&] { outcome = adopt_and_deliver(attempt, binding, std::move(result)); });
  co_await std::move(step);
  co_return outcome;
}

asio::awaitable<void> cancel_before_post_off_io(const Attempt& attempt) {
  auto step = app_operation_session::on_blocking(attempt.context(), attempt.session.blocking(),
                                                 [&] { cancel_before_post(attempt); });
  co_await std::move(step);
}

// The hub refused the attempt before acting on it: the operation ends "refused" and frees its
// place. Should the journal not take that, the attempt stays in doubt for the reconciler.
void end_refused(const Attempt& attempt, std::string_view code) {
  const auto& state = attempt.context().state;
  if (!state) return;
  auto journal = open_journal(attempt.context());
  if (!journal) return;
  auto ended = (*journal)->end_unposted_attempt(attempt.ids.operation_id, attempt.ids.pool_id,
                                                attempt.ids.attempt, journal_refusal_code(code),
                                                app_operations::app_operation_now_ms());
  if (!ended) mark_uncertain(attempt);
  // Descendants cancelled with it are withdrawn by the reconciler.
  notify_reconciler(*state);
}

// After a hub call that failed. What the hub took nothing of (a limit, or a run-start request
// that never left) waits for a keyed caller's retry, or ends a keyless first attempt; the hub's
// own refusal ends a first attempt; anything else leaves the attempt in doubt. A later attempt is
// settled by its key, since an earlier one may have landed. `unposted` says that the run-start
// request never left: the call that failed came before it, or failed before sending a byte.
asio::awaitable<SubmitOutcome> after_failed_call(const Attempt& attempt, const ClientError& error,
                                                 bool unposted) {
  auto refused = hub_refusal(error);
  const bool took_nothing = refused ? refused->limit().has_value() : unposted;
  if (took_nothing) {
    // A caller who keyed the operation may post it again, after the hub's limit if it set one.
    const auto wait_s = refused ? refused->limit()->retry_after_seconds.value_or(1) : 0;
    const auto& state = attempt.context().state;
    auto journal = open_journal(attempt.context());
    if (state && journal &&
        (*journal)->hold_limited_submit(attempt.ids.operation_id, attempt.ids.attempt,
                                        app_operations::app_operation_now_ms() + wait_s * 1000)) {
      co_return Refused{refused ? std::move(*refused) : CoreRefusal::from(error)};
    }
    // Without a key nobody can post it again: a first attempt ends, freeing its place.
    if (!refused) refused = CoreRefusal::from(error);
  }
  if (!refused || attempt.ids.attempt != 1) {
    mark_uncertain(attempt);
    co_return Journaled{attempt.ids.operation_id};
  }
  auto step = app_operation_session::on_blocking(attempt.context(), attempt.session.blocking(),
                                                 [&] { end_refused(attempt, refused->code()); });
  co_await std::move(step);
  co_return Refused{std::move(*refused)};
}

// The run-start post failed: only one that sent nothing took nothing.
asio::awaitable<SubmitOutcome> after_failed_post(const Attempt& attempt, const ClientError& error) {
  return after_failed_call(attempt, error, error.nothing_sent());
}

// A call before the run-start post failed, so nothing of the run left.
asio::awaitable<SubmitOutcome> after_failed_read(const Attempt& attempt, const ClientError& error) {
  return after_failed_call(attempt, error, true);
}

// The drain cut a read short before the run-start post, so the hub took nothing of the attempt:
// a keyed caller may post it again once the daemon is back, and a keyless first attempt ends.
asio::awaitable<SubmitOutcome> after_drained_read(const Attempt& attempt, CoreRefusal drained) {
  auto journal = open_journal(attempt.context());
  if (journal && (*journal)->hold_limited_submit(attempt.ids.operation_id, attempt.ids.attempt,
                                                 app_operations::app_operation_now_ms())) {
    co_return Refused{std::move(drained)};
  }
  co_await cancel_before_post_off_io(attempt);
  co_return Refused{std::move(drained)};
}

// A door's post, unless the door's drain begins first: none then, and the post was dropped with
// its transfer. The hub may hold it all the same, so the attempt is left in doubt for the
// reconciler, as after a lost answer.
template <class T>
asio::awaitable<std::optional<T>> post_unless_drained(const Attempt& attempt,
                                                      asio::awaitable<T> post) {
  std::optional<T> posted;
  auto posting = consume::post_unless_drained(attempt.context().drain,
                                              kelvo_agent::keep_result(std::move(post), posted));
  if (co_await std::move(posting)) {
    mark_uncertain(attempt);
    co_return std::nullopt;
  }
  co_return posted;
}

asio::awaitable<SubmitOutcome> submit_job_group(const Attempt& attempt,
                                                const control::HubAccess& access) {
  const Journaled journaled{attempt.ids.operation_id};
  const auto& prepared = std::get<PreparedJobGroup>(attempt.submission.prepared);
  // The client's calls start when awaited and read their request then: it must outlive the wait.
  const auto registration = workload_registration(prepared);
  auto register_call = access.client().consume_register_workload(access.credential(), registration);
  auto register_answer = co_await post_unless_drained(attempt, std::move(register_call));
  if (!register_answer) co_return journaled;
  auto& registered = *register_answer;
  if (!registered) co_return co_await after_failed_read(attempt, registered.error());
  if (!valid_workload_receipt(prepared, *registered)) {
    mark_uncertain(attempt);
    co_return journaled;
  }
  if (!check_fresh(attempt)) {
    co_await cancel_before_post_off_io(attempt);
    co_return journaled;
  }
  const auto group_body = job_group_request(prepared, attempt.submission.hub_idempotency_key);
  auto group_call = access.client().consume_create_job_group(access.credential(), group_body);
  auto group_answer = co_await post_unless_drained(attempt, std::move(group_call));
  if (!group_answer) co_return journaled;
  auto& group = *group_answer;
  if (!group) co_return co_await after_failed_post(attempt, group.error());
  if (!valid_group_receipt(prepared, *group)) {
    mark_uncertain(attempt);
    co_return journaled;
  }
  app_operations::JobGroupBinding binding{group->group_id, prepared.workload_id, group->shard_count,
                                          group->job_ids};
  SubmittedJobGroup result{attempt.ids.operation_id, group->group_id, prepared.workload_id,
                           group->shard_count, group->job_ids};
  co_return co_await adopt_off_io(attempt, RemoteBinding(std::move(binding)),
                                  SubmittedOperation(std::move(result)));
}

asio::awaitable<SubmitOutcome> submit_llm_run(const Attempt& attempt,
                                              const control::HubAccess& access) {
  const Journaled journaled{attempt.ids.operation_id};
  const auto& text = std::get<app_operations::PreparedChatText>(attempt.submission.prepared);
  auto chat = decode_held<consume::PreparedChat>(text);
  auto recipients = chat ? (*chat)->sealed_recipient_count()
                         : std::expected<std::optional<std::size_t>, CoreRefusal>(
                               std::unexpect, CoreRefusal::named("app_operation_prepared_invalid"));
  if (!recipients) {
    co_await cancel_before_post_off_io(attempt);
    co_return Refused{CoreRefusal::named("app_operation_prepared_invalid")};
  }
  if (!check_fresh(attempt)) {
    co_await cancel_before_post_off_io(attempt);
    co_return journaled;
  }
  auto request = (*chat)->request(attempt.submission.hub_idempotency_key);
  auto post = access.client().consume_start_llm_run(access.credential(), request);
  auto answered = co_await post_unless_drained(attempt, std::move(post));
  if (request.prompt) kelvo_support::wipe_string(*request.prompt);
  if (!answered) co_return journaled;
  auto& receipt = *answered;
  if (!receipt) co_return co_await after_failed_post(attempt, receipt.error());
  if (!valid_llm_receipt(**chat, *receipt)) {
    mark_uncertain(attempt);
    co_return journaled;
  }
  const bool sealed = (*chat)->sealed.has_value();
  app_operations::LlmRunBinding binding{receipt->job_id, receipt->group_id, (*chat)->model_digest,
                                        custody_of(sealed)};
  SubmittedLlmRun result{attempt.ids.operation_id, receipt->job_id,       receipt->group_id,
                         custody_of(sealed),       (*chat)->model_digest, receipt->outcome,
                         receipt->trust_basis,     *recipients,           *receipt};
  co_return co_await adopt_off_io(attempt, RemoteBinding(std::move(binding)),
                                  SubmittedOperation(std::move(result)));
}

asio::awaitable<SubmitOutcome> submit_embedding(const Attempt& attempt,
                                                const control::HubAccess& access) {
  const Journaled journaled{attempt.ids.operation_id};
  const auto& text = std::get<app_operations::PreparedEmbedText>(attempt.submission.prepared);
  auto embed = decode_held<consume::PreparedEmbed>(text);
  auto counts =
      embed ? (*embed)->input_and_sealed_recipient_counts()
            : std::expected<std::pair<std::size_t, std::optional<std::size_t>>, CoreRefusal>(
                  std::unexpect, CoreRefusal::named("app_operation_prepared_invalid"));
  if (!counts || counts->first > std::numeric_limits<std::uint32_t>::max()) {
    co_await cancel_before_post_off_io(attempt);
    co_return Refused{CoreRefusal::named("app_operation_prepared_invalid")};
  }
  if (!check_fresh(attempt)) {
    co_await cancel_before_post_off_io(attempt);
    co_return journaled;
  }
  auto request = (*embed)->request(attempt.submission.hub_idempotency_key);
  auto post = access.client().consume_start_embed(access.credential(), request);
  auto answered = co_await post_unless_drained(attempt, std::move(post));
  if (request.inputs) {
    for (auto& input : *request.inputs) kelvo_support::wipe_string(input);
  }
  if (!answered) co_return journaled;
  auto& receipt = *answered;
  if (!receipt) co_return co_await after_failed_post(attempt, receipt.error());
  if (!valid_embed_receipt(**embed, *receipt)) {
    mark_uncertain(attempt);
    co_return journaled;
  }
  const bool sealed = (*embed)->sealed.has_value();
  const auto inputs = static_cast<std::uint32_t>(counts->first);
  app_operations::EmbeddingBinding binding{receipt->job_id,        receipt->group_id,
                                           (*embed)->model_digest, custody_of(sealed),
                                           receipt->dimensions,    inputs};
  SubmittedEmbedding result{
      attempt.ids.operation_id, receipt->job_id, receipt->group_id,      custody_of(sealed),
      receipt->dimensions,      inputs,          (*embed)->model_digest, receipt->outcome,
      receipt->trust_basis,     counts->second};
  co_return co_await adopt_off_io(attempt, RemoteBinding(std::move(binding)),
                                  SubmittedOperation(std::move(result)));
}

}  // namespace

Uuid submitted_operation_id(const SubmittedOperation& submitted) {
  return std::visit([](const auto& s) { return s.operation_id; }, submitted);
}

bool digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  return text.size() == 71 && text.starts_with(kPrefix) &&
         std::ranges::all_of(text.substr(kPrefix.size()), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<CoreRefusal> hub_refusal(const ClientError& error) {
  if (!consume::refused_before_acting(error)) return std::nullopt;
  return CoreRefusal::from(error);
}

std::string journal_refusal_code(std::string_view code) {
  if (app_operations::refusal_code_ok(code)) return std::string(code);
  return "hub_refused";
}

std::string stable_code(std::string_view code) {
  if (std::ranges::find(kStableCodes, code) != kStableCodes.end()) return std::string(code);
  return "app_operation_unavailable";
}

std::string core_error(CoreRefusal refusal) { return stable_code(refusal.code()); }

protocol::ConsumeWorkloadRegisterRequest workload_registration(const PreparedJobGroup& prepared) {
  protocol::ConsumeWorkloadRegisterRequest request;
  request.schema_version = std::string(protocol::kContractTag);
  request.name = prepared.workload_name;
  request.version = "1.0.0";
  request.module_digest = prepared.module_digest;
  request.data_classification = "internal";
  request.allowed_operating_systems = {"linux", "macos", "windows"};
  request.allowed_architectures = {"x86_64", "aarch64"};
  request.max_runtime_seconds = prepared.max_runtime_seconds;
  request.runner_class.reset();
  request.resources =
      protocol::ConsumeWorkloadResources{1, 134'217'728, 16'777'216, std::nullopt, std::nullopt};
  return request;
}

protocol::ConsumeJobGroupCreateRequest job_group_request(const PreparedJobGroup& prepared,
                                                         std::string_view hub_key) {
  protocol::ConsumeJobGroupCreateRequest request;
  request.schema_version = std::string(protocol::kContractTag);
  request.workload_id = prepared.workload_id;
  request.idempotency_key = std::string(hub_key);
  request.max_attempts = prepared.max_attempts;
  request.priority = prepared.priority;
  request.target_node_id = prepared.target_node_id;
  for (const auto& shard : prepared.shards)
    request.shards.push_back({shard.digest, shard.size_bytes});
  request.app_attribution = prepared.app_attribution;
  return request;
}

bool valid_workload_receipt(const PreparedJobGroup& prepared,
                            const protocol::ConsumeWorkloadRegisterReceipt& receipt) {
  return receipt.schema_version == protocol::kContractTag &&
         receipt.workload_id == prepared.workload_id && receipt.name == prepared.workload_name &&
         receipt.version == "1.0.0" && receipt.module_digest == prepared.module_digest &&
         receipt.runner_digest == kelvo_agent_core::runner::wasm_batch_runner_digest() &&
         digest(receipt.verifier_digest) && receipt.trust_basis == kTrustBasis;
}

bool valid_group_receipt(const PreparedJobGroup& prepared,
                         const protocol::ConsumeJobGroupCreateReceipt& receipt) {
  if (receipt.schema_version != protocol::kContractTag || receipt.group_id == Uuid()) return false;
  if (receipt.shard_count != prepared.shards.size() ||
      receipt.job_ids.size() != receipt.shard_count) {
    return false;
  }
  std::set<Uuid> seen;
  for (const auto& job : receipt.job_ids) {
    if (job == Uuid() || !seen.insert(job).second) return false;
  }
  return true;
}

bool valid_llm_receipt(const consume::PreparedChat& prepared,
                       const protocol::ConsumeLlmRunCreateReceipt& receipt) {
  if (receipt.schema_version != protocol::kContractTag || receipt.job_id == Uuid()) return false;
  const bool grouped = receipt.group_id && *receipt.group_id != Uuid();
  if (receipt.outcome == "queued") {
    if (receipt.group_id || receipt.kind || receipt.estimated_footprint_bytes) return false;
  } else if (receipt.outcome == "formed") {
    const bool kind_ok =
        receipt.kind && (*receipt.kind == "sharded" || *receipt.kind == "single-node");
    const bool footprint_ok = receipt.estimated_footprint_bytes &&
                              *receipt.estimated_footprint_bytes >= 1 &&
                              *receipt.estimated_footprint_bytes <= kMaxFootprint;
    if (!grouped || !kind_ok || !footprint_ok) return false;
  } else if (receipt.outcome == "replayed") {
    if (!grouped || receipt.kind || receipt.estimated_footprint_bytes) return false;
  } else {
    return false;
  }
  if (!custody_rule(prepared.sealed.has_value(), receipt.prompt_custody)) return false;
  if (receipt.trust_basis != kTrustBasis) return false;
  const std::size_t cited = prepared.citations ? prepared.citations->size() : 0;
  if (receipt.citations.size() != cited) return false;
  for (std::size_t i = 0; i < cited; ++i) {
    const auto& view = receipt.citations[i];
    if (view.rank != i + 1 || view.citation() != (*prepared.citations)[i]) return false;
  }
  return true;
}

bool valid_embed_receipt(const consume::PreparedEmbed& prepared,
                         const protocol::ConsumeEmbedCreateReceipt& receipt) {
  return receipt.schema_version == protocol::kContractTag && receipt.job_id != Uuid() &&
         receipt.group_id && *receipt.group_id != Uuid() &&
         receipt.model_digest == prepared.model_digest && prepared.dimensions &&
         receipt.dimensions == *prepared.dimensions &&
         (receipt.outcome == "replayed" || receipt.outcome == "formed") &&
         custody_rule(prepared.sealed.has_value(), receipt.prompt_custody) &&
         receipt.trust_basis == kTrustBasis;
}

std::expected<OperationKind, CoreRefusal> validate_submission(
    const Uuid& node_id, const Uuid& token_id, const AttemptIds& ids, const Submission& submission,
    const app_operations::PreparedRequestRules& rules) {
  const auto& identity = submission.identity;
  const bool ok = ids.operation_id != Uuid() && ids.pool_id != Uuid() && ids.attempt >= 1 &&
                  identity.operation_id == ids.operation_id &&
                  identity.consume_pool_id == ids.pool_id &&
                  identity.submission_attempt == ids.attempt &&
                  identity.owner_token_id == token_id && identity.requester_node_id == node_id &&
                  app_operations::validate_prepared(submission.prepared, rules) &&
                  app_operations::effective_request_sha256(submission.prepared,
                                                           submission.hub_idempotency_key, rules);
  if (!ok) return std::unexpected(CoreRefusal::named("app_operation_invalid"));
  return app_operations::prepared_kind(submission.prepared);
}

asio::awaitable<SubmitOutcome> submit(Submission submission, const AppOperationSession& session) {
  const auto& context = session.context();
  const AttemptIds ids{submission.operation_id, submission.consume_pool_id,
                       submission.submission_attempt};
  const Journaled journaled{ids.operation_id};
  if (!context.state) co_return Refused{CoreRefusal::named("consume_unavailable")};
  Attempt attempt{session, ids, submission, session.kind()};
  auto journal = open_journal(context);
  if (!journal) {
    mark_uncertain(attempt);
    co_return Refused{CoreRefusal::named("app_operation_invalid")};
  }
  auto kind = validate_submission(context.state->node_id(), session.token_id(), ids, submission,
                                  (*journal)->rules());
  if (!kind) {
    mark_uncertain(attempt);
    co_return Refused{CoreRefusal::named("app_operation_invalid")};
  }
  attempt.kind = *kind;
  if (!check_fresh(attempt)) {
    co_await cancel_before_post_off_io(attempt);
    co_return journaled;
  }
  const auto access = control::current_access(context.hub);
  if (!access) {
    mark_uncertain(attempt);
    co_return Refused{CoreRefusal::named("consume_unavailable")};
  }
  // Nothing of this attempt has left yet: a drain ends the read where it waits.
  std::optional<std::expected<protocol::ConsumePoolResponse, ClientError>> pool;
  auto pool_read = consume::read_unless_drained(
      context, kelvo_agent::keep_result(access->client().consume_pool(access->credential()), pool));
  if (auto drained = co_await std::move(pool_read)) {
    co_return co_await after_drained_read(attempt, std::move(*drained));
  }
  if (!*pool) co_return co_await after_failed_read(attempt, pool->error());
  if ((*pool)->schema_version != protocol::kContractTag || (*pool)->pool_id != ids.pool_id) {
    mark_uncertain(attempt);
    co_return Refused{CoreRefusal::named("app_operation_pool_invalid")};
  }
  if (!check_fresh(attempt)) {
    co_await cancel_before_post_off_io(attempt);
    co_return journaled;
  }
  switch (attempt.kind) {
    case OperationKind::JobGroup:
      co_return co_await submit_job_group(attempt, *access);
    case OperationKind::LlmRun:
      co_return co_await submit_llm_run(attempt, *access);
    case OperationKind::Embedding:
      break;
  }
  co_return co_await submit_embedding(attempt, *access);
}

}  // namespace kelvo_agent::app_operation_execution
