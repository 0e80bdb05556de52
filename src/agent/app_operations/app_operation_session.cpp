// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_operations/app_operation_session.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <span>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/base/daemon_wait.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent/host/shared_policy.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/protocol_error.hpp"
#include "support/blocking_pool.hpp"
#include "support/crypto.hpp"
#include "support/digest.hpp"
#include "support/json_value.hpp"
#include "support/wipe.hpp"

namespace kelvo_agent::app_operation_session {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using app_operations::TerminalOutcome;
using app_operations::TokenStanding;

constexpr std::string_view kIntentTag = "kelvo.app-operation-intent/1";

bool session_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool session_key_shape(std::string_view key) {
  return key.size() >= 16 && key.size() <= 128 && std::ranges::all_of(key, session_key_char);
}

std::expected<void, CoreRefusal> standing_check(const AppOperations& journal,
                                                const Uuid& operation_id, const Uuid& pool_id) {
  auto standing = journal.operation_authority(operation_id, pool_id);
  if (!standing) return std::unexpected(journal_refusal(standing.error()));
  switch (*standing) {
    case TokenStanding::Live:
      return {};
    case TokenStanding::Revoked:
      return std::unexpected(CoreRefusal::named("app_operation_cancelled"));
    case TokenStanding::JournalFailed:
      break;
  }
  return std::unexpected(CoreRefusal::named("app_operation_journal_unavailable"));
}

}  // namespace

asio::awaitable<void> on_blocking(BlockingPool pool, std::function<void()> work) {
  if (!pool) {
    work();
    co_return;
  }
  auto running = kelvo_support::blocking_pool::run_void(pool->get_executor(), std::move(work));
  co_await std::move(running);
}

asio::awaitable<void> on_blocking(const ConsumeContext& context, BlockingPool pool,
                                  std::function<void()> work) {
  return on_blocking(std::move(pool), consume::request_step(context, std::move(work)));
}

std::string_view kind_scope(OperationKind kind) {
  return kind == OperationKind::JobGroup ? "jobs" : "llm";
}

CoreRefusal journal_refusal(JournalError error) {
  return CoreRefusal::named(app_operations::journal_error_code(error));
}

std::expected<std::shared_ptr<AppOperations>, CoreRefusal> open_journal(
    const ConsumeContext& context) {
  if (!context.state) return std::unexpected(CoreRefusal::named("consume_unavailable"));
  auto* authority = context.state->operation_authority();
  if (authority == nullptr) return std::unexpected(journal_refusal(JournalError::Unavailable));
  auto journal = authority->operations();
  if (!journal) return std::unexpected(journal_refusal(journal.error()));
  return *journal;
}

std::expected<void, CoreRefusal> check_app(const ConsumeContext& context,
                                           const std::filesystem::path& policy_path,
                                           const Uuid& token_id, OperationKind kind) {
  if (!context.state) return std::unexpected(CoreRefusal::named("consume_unavailable"));
  const auto policy = contribution::policy_reading(context.state->shared_policy(), policy_path);
  if (!contribution::app_connections_allowed(*policy)) {
    return std::unexpected(CoreRefusal::named("app_connections_disabled"));
  }
  auto* authority = context.state->operation_authority();
  if (authority == nullptr) return std::unexpected(journal_refusal(JournalError::Unavailable));
  auto admitted = authority->authorize(context.state->app_registry(), token_id, kind_scope(kind));
  if (!admitted) return std::unexpected(CoreRefusal::named(admitted.error()));
  return {};
}

std::expected<std::string, CoreRefusal> intent_sha256(const Uuid& token_id, OperationKind kind,
                                                      const bj::value& intent) {
  std::string text;
  try {
    bj::array parts{bj::value(kIntentTag), bj::value(token_id.to_string()),
                    bj::value(app_operations::kind_word(kind)), intent};
    text = kelvo_support::json::write_sorted(bj::value(std::move(parts)));
  } catch (const std::exception&) {
    kelvo_support::wipe_string(text);
    return std::unexpected(CoreRefusal::named("app_operation_intent_invalid"));
  }
  const auto digest = kelvo_support::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  kelvo_support::wipe_string(text);
  return kelvo_support::sha256_digest_text(digest);
}

// ---- session --------------------------------------------------------------------------------

// The request that stored a preparation, for as long as it may still submit it.
class PreparationCarrier {
 public:
  PreparationCarrier(std::weak_ptr<AppOperations> journal, const Uuid& operation_id)
      : journal_(std::move(journal)), operation_id_(operation_id) {}
  PreparationCarrier(const PreparationCarrier&) = delete;
  PreparationCarrier& operator=(const PreparationCarrier&) = delete;
  ~PreparationCarrier() {
    try {
      // Memory only: the reconciler ends what nobody will submit.
      if (const auto journal = journal_.lock()) journal->abandon_prepared(operation_id_);
    } catch (const std::exception&) {
      // Nothing may leave a destructor; the preparation then ends after its wait.
    }
  }

 private:
  std::weak_ptr<AppOperations> journal_;
  Uuid operation_id_;
};

AppOperationSession::AppOperationSession(std::filesystem::path policy_path, ConsumeContext context,
                                         Uuid token_id, Uuid pool_id, Uuid operation_id,
                                         OperationKind kind, BlockingPool blocking)
    : policy_path_(std::move(policy_path)),
      context_(std::move(context)),
      token_id_(token_id),
      pool_id_(pool_id),
      operation_id_(operation_id),
      kind_(kind),
      blocking_(std::move(blocking)) {}

std::expected<void, CoreRefusal> AppOperationSession::check() const {
  if (auto ok = check_app(context_, policy_path_, token_id_, kind_); !ok) return ok;
  auto journal = open_journal(context_);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto view = (*journal)->owner_operation_view(token_id_, pool_id_, operation_id_);
  if (!view) return std::unexpected(journal_refusal(view.error()));
  if (view->kind != kind_) return std::unexpected(CoreRefusal::named("app_operation_unknown"));
  // A refused operation answers every later ask, a replay included, with the hub's refusal.
  if (view->refusal_code) return std::unexpected(CoreRefusal::named(*view->refusal_code));
  const bool ended_short = view->outcome && *view->outcome != TerminalOutcome::Completed;
  if (view->cancel_pending || ended_short) {
    return std::unexpected(CoreRefusal::named("app_operation_cancelled"));
  }
  return standing_check(**journal, operation_id_, pool_id_);
}

std::expected<std::optional<Submission>, CoreRefusal> AppOperationSession::begin_explicit_submit()
    const {
  if (auto ok = check(); !ok) return std::unexpected(std::move(ok.error()));
  auto journal = open_journal(context_);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto view = (*journal)->owner_operation_view(token_id_, pool_id_, operation_id_);
  if (!view) return std::unexpected(journal_refusal(view.error()));
  const std::uint64_t now = app_operations::app_operation_now_ms();
  std::expected<Submission, JournalError> begun = std::unexpected(JournalError::Stale);
  if (view->phase == "prepared") {
    begun = (*journal)->begin_submit(operation_id_, pool_id_, now);
  } else if (view->phase == "submitting") {
    // A hub limit holds the attempt until its Retry-After: nothing goes to the hub before.
    if (const auto until = (*journal)->submit_held_until(operation_id_); until && now < *until) {
      const std::uint64_t wait_s = (*until - now + 999) / 1000;
      return std::unexpected(CoreRefusal::limited(
          "consume_rate_limited",
          "the hub limited this operation; send it again with the same key in " +
              std::to_string(wait_s) + "s",
          consume::RefusalLimit{wait_s, std::nullopt}));
    }
    auto work = (*journal)->reconciliation_work(operation_id_);
    if (!work) return std::unexpected(journal_refusal(work.error()));
    begun = (*journal)->begin_explicit_retry(token_id_, pool_id_, operation_id_,
                                             work->submission_attempt, now);
  } else {
    return std::nullopt;
  }
  if (begun) return std::optional<Submission>(std::move(*begun));
  // Another caller holds the attempt, or the operation moved on: answer from the journal.
  if (begun.error() == JournalError::Busy || begun.error() == JournalError::Stale) {
    return std::nullopt;
  }
  return std::unexpected(journal_refusal(begun.error()));
}

// ---- preparation ----------------------------------------------------------------------------

AppPreparation::AppPreparation(AppOperationSession session, NewReservation reservation,
                               bool caller_key_given)
    : session_(std::move(session)),
      reservation_(std::move(reservation)),
      caller_key_given_(caller_key_given) {}

AppPreparation::AppPreparation(AppPreparation&& other) noexcept
    : session_(other.session_),
      reservation_(std::exchange(other.reservation_, std::nullopt)),
      caller_key_given_(other.caller_key_given_) {}

AppPreparation::~AppPreparation() { release(); }

void AppPreparation::release() noexcept {
  auto reservation = std::exchange(reservation_, std::nullopt);
  if (!reservation) return;
  try {
    auto journal = open_journal(session_.context());
    if (!journal) return;
    // Memory only: a retry of the same request under the same key takes it over, and what
    // nobody takes over the reconciler ends.
    (*journal)->restore_reclaimable_preparing(reservation->operation_id,
                                              reservation->preparation_epoch);
    if (caller_key_given_) return;
    // Nobody can address a keyless preparation again, so it ends now. The cancel writes the
    // journal, which a destructor must not wait for; should it be refused, the reconciler ends
    // the preparation instead.
    auto cancel = [state = session_.context().state, token = session_.token_id(),
                   pool = session_.pool_id(), operation = reservation->operation_id] {
      (void)state->cancel_app_operation(token, pool, operation);
    };
    if (session_.blocking()) {
      asio::post(*session_.blocking(),
                 consume::request_step(session_.context(), std::move(cancel)));
    } else {
      cancel();
    }
  } catch (const std::exception&) {
    // Nothing may leave a destructor; the reconciler still finds the operation.
  }
}

std::expected<AppOperationSession, CoreRefusal> AppPreparation::commit(
    PreparedOperation prepared) && {
  const auto& session = session_;
  if (auto ok = session.check(); !ok) return std::unexpected(std::move(ok.error()));
  if (!reservation_) return std::unexpected(CoreRefusal::named("app_operation_stale"));
  auto journal = open_journal(session.context());
  if (!journal) return std::unexpected(std::move(journal.error()));
  const NewReservation& held = *reservation_;
  const std::uint64_t now = app_operations::app_operation_now_ms();
  // The pipeline checks the digest, the request, the epoch, the kind and the attribution.
  auto committed = (*journal)->commit_preparation(held.operation_id, held.preparation_epoch,
                                                  held.hub_idempotency_key, prepared, now);
  if (!committed) return std::unexpected(journal_refusal(committed.error()));

  auto identity = (*journal)->operation_identity(held.operation_id);
  if (!identity) return std::unexpected(journal_refusal(identity.error()));
  if (const auto standing = (*journal)->authority(identity->first);
      standing != TokenStanding::Live) {
    if (*committed) {
      (void)(*journal)->request_cancel(identity->first, identity->second, held.operation_id, now);
    }
    return std::unexpected(CoreRefusal::named(standing == TokenStanding::Revoked
                                                  ? "app_token_revoked"
                                                  : "app_operation_journal_unavailable"));
  }
  reservation_.reset();
  if (auto ok = session.check(); !ok) {
    // With a caller key a retry finds the stored request; without one nobody ever will.
    if (!caller_key_given_ && session.context().state) {
      auto cancelled = session.context().state->cancel_app_operation(
          session.token_id(), session.pool_id(), session.operation_id());
      // Refused, it is left for the reconciler to end.
      if (!cancelled) (*journal)->abandon_prepared(session.operation_id());
    }
    return std::unexpected(std::move(ok.error()));
  }
  AppOperationSession carried = session;
  carried.carrier_ = std::make_shared<const PreparationCarrier>(*journal, session.operation_id());
  return carried;
}

// ---- admission ------------------------------------------------------------------------------

asio::awaitable<std::expected<ReserveOutcome, CoreRefusal>> reserve(ReserveRequest request) {
  using Outcome = std::expected<ReserveOutcome, CoreRefusal>;
  const auto& context = request.context;
  if (auto ok = check_app(context, request.policy_path, request.token_id, request.kind); !ok) {
    co_return Outcome(std::unexpect, std::move(ok.error()));
  }
  if (request.caller_key && !session_key_shape(*request.caller_key)) {
    co_return Outcome(std::unexpect, CoreRefusal::named("app_idempotency_key_invalid"));
  }
  const bj::value no_intent;
  auto intent =
      intent_sha256(request.token_id, request.kind, request.intent ? *request.intent : no_intent);
  if (!intent) co_return Outcome(std::unexpect, std::move(intent.error()));

  const auto access = control::current_access(context.hub);
  if (!access) co_return Outcome(std::unexpect, CoreRefusal::named("consume_unavailable"));
  // Nothing is reserved yet: a drain ends the read where it waits.
  std::optional<std::expected<kelvo_agent_core::protocol::ConsumePoolResponse,
                              kelvo_agent_core::client::ClientError>>
      pool;
  auto pool_read = read_unless_drained(
      context, kelvo_agent::keep_result(access->client().consume_pool(access->credential()), pool));
  if (auto drained = co_await std::move(pool_read)) {
    co_return Outcome(std::unexpect, std::move(*drained));
  }
  if (!*pool) co_return Outcome(std::unexpect, CoreRefusal::from(std::move(pool->error())));
  if ((*pool)->schema_version != kelvo_agent_core::protocol::kContractTag ||
      (*pool)->pool_id == Uuid()) {
    co_return Outcome(std::unexpect, CoreRefusal::named("app_operation_pool_invalid"));
  }
  const Uuid pool_id = (*pool)->pool_id;

  // The hub call may have taken long enough for the owner to turn apps off or revoke the token.
  if (auto* policy = context.state ? context.state->shared_policy() : nullptr) {
    auto refreshing = policy->fresh();
    (void)co_await std::move(refreshing);
  }
  if (auto ok = check_app(context, request.policy_path, request.token_id, request.kind); !ok) {
    co_return Outcome(std::unexpect, std::move(ok.error()));
  }
  auto journal = open_journal(context);
  if (!journal) co_return Outcome(std::unexpect, std::move(journal.error()));

  const app_operations::OperationIntent asked{request.token_id,
                                              pool_id,
                                              request.caller_key,
                                              std::move(*intent),
                                              app_operations::app_operation_now_ms(),
                                              request.kind,
                                              request.parent_operation_id};
  std::expected<app_operations::Reservation, JournalError> reserved =
      std::unexpected(JournalError::Unavailable);
  bool settle_now = false;
  auto step = on_blocking(context, request.blocking, [&reserved, &journal, &asked, &settle_now] {
    reserved = (*journal)->reserve_intent(asked);
    settle_now = reserved ? (*journal)->settling_due() : reserved.error() == JournalError::Full;
  });
  co_await std::move(step);
  // Operations start faster than the reconciler's tick settles them: it passes now.
  if (settle_now && context.state) context.state->reconcile_notifier().notify_one();
  if (!reserved) co_return Outcome(std::unexpect, journal_refusal(reserved.error()));

  if (auto* fresh = std::get_if<NewReservation>(&*reserved)) {
    AppOperationSession session(request.policy_path, context, request.token_id, pool_id,
                                fresh->operation_id, request.kind, request.blocking);
    co_return Outcome(std::in_place, std::in_place_type<AppPreparation>, std::move(session),
                      std::move(*fresh), request.caller_key.has_value());
  }
  auto& existing = std::get<app_operations::ExistingReservation>(*reserved);
  AppOperationSession session(request.policy_path, context, request.token_id, pool_id,
                              existing.view.operation_id, request.kind, request.blocking);
  co_return Outcome(std::in_place, std::in_place_type<ExistingOperation>,
                    ExistingOperation{std::move(session), existing.view});
}

}  // namespace kelvo_agent::app_operation_session
