// Asio allocates coroutine frames with aligned_alloc and frees them with its own operator delete;
// once g++ 12 inlines both into one frame here it pairs them up wrongly and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_operations/app_operation_reconciler.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <vector>

#include "agent/app_operations/app_operation_authority.hpp"
#include "agent/app_operations/app_operation_resolution.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/run_states.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "support/blocking_pool.hpp"
#include "support/digest.hpp"
#include "support/json_record.hpp"

namespace kelvo_agent::app_operation_reconciler {
namespace {

namespace asio = boost::asio;
namespace ops = app_operations;
namespace resolution = app_operation_resolution;
using namespace asio::experimental::awaitable_operators;
using kelvo_agent_core::client::ClientError;
using JobState = protocol::ConsumeOperationJobState;

template <class T>
TransportResult<T> transported(std::expected<T, ClientError> answer) {
  if (answer) return std::move(*answer);
  if (const auto* rejection = answer.error().rejection()) {
    if (rejection->status == 404) return std::unexpected(TransportFailure::NotFound);
    if (rejection->status == 409) return std::unexpected(TransportFailure::Conflict);
  }
  return std::unexpected(TransportFailure::Failed);
}

// One call with the credential current now; without a hub it fails.
template <class T, class Start>
Task<TransportResult<T>> through_hub(std::shared_ptr<control::HubAccessCell> cell, Start start) {
  auto access = control::current_access(cell);
  if (!access) co_return std::unexpected(TransportFailure::Failed);
  auto call = start(*access);
  co_return transported(co_await std::move(call));
}

bool same_remote(const ops::RemoteBinding& a, const ops::RemoteBinding& b) {
  return ops::binding_kind(a) == ops::binding_kind(b) &&
         ops::primary_remote_id(a) == ops::primary_remote_id(b);
}

consume::RunEnd end_of(JobState state) {
  return consume::run_end(kelvo_support::json::word_text(state)).value_or(consume::RunEnd::Going);
}

bool settled_state(JobState state) { return end_of(state) != consume::RunEnd::Going; }

// What a run's final job state means for an operation nobody asked to cancel.
std::optional<ops::TerminalOutcome> run_outcome(JobState state) {
  switch (end_of(state)) {
    case consume::RunEnd::Accepted:
      return ops::TerminalOutcome::Completed;
    case consume::RunEnd::Cancelled:
      return ops::TerminalOutcome::Cancelled;
    case consume::RunEnd::Failed:
      return ops::TerminalOutcome::Failed;
    case consume::RunEnd::Going:
      break;
  }
  return std::nullopt;
}

bool stamp_equal(const RequestStamp& a, const RequestStamp& b) {
  return a.hub_idempotency_key == b.hub_idempotency_key &&
         a.effective_request_sha256 == b.effective_request_sha256 &&
         a.operation_id == b.operation_id && a.owner_token_id == b.owner_token_id &&
         a.requester_node_id == b.requester_node_id && a.consume_pool_id == b.consume_pool_id &&
         a.submission_attempt == b.submission_attempt && a.kind == b.kind;
}

}  // namespace

UnresolvedBound UnresolvedBound::from_call_limits() {
  const kelvo_agent_core::client::ClientLimits limits;
  // The pool read and the post, then one post limit more.
  const auto run_age = limits.exchange + limits.exchange + limits.exchange;
  // The pool read, the registration and the long group post, then one long limit more.
  const auto group_age = limits.exchange + limits.exchange + 2 * limits.long_exchange;
  return UnresolvedBound{.answers = 2, .run_age = run_age, .group_age = group_age};
}

RequestStamp RequestStamp::from_work(const ReconcileWork& work) {
  return RequestStamp{work.hub_idempotency_key, work.effective_request_sha256,
                      work.operation_id,        work.owner_token_id,
                      work.requester_node_id,   work.consume_pool_id,
                      work.submission_attempt,  work.kind};
}

bool RequestStamp::matches(const ReconcileWork& work, const Uuid& node_id,
                           const Uuid& pool_id) const {
  return operation_id == work.operation_id && owner_token_id == work.owner_token_id &&
         requester_node_id == node_id && work.requester_node_id == node_id &&
         consume_pool_id == pool_id && work.consume_pool_id == pool_id && kind == work.kind &&
         hub_idempotency_key == work.hub_idempotency_key &&
         submission_attempt == work.submission_attempt &&
         effective_request_sha256 == work.effective_request_sha256;
}

GroupVerdict validate_group_status(const ops::PreparedOperation& prepared,
                                   const ops::RemoteBinding& binding,
                                   const protocol::ConsumeJobGroupStatusResponse& status) {
  const auto* group = std::get_if<ops::PreparedJobGroup>(&prepared);
  const auto* bound = std::get_if<ops::JobGroupBinding>(&binding);
  if (group == nullptr || bound == nullptr || status.schema_version != protocol::kContractTag) {
    return GroupVerdict::Invalid;
  }
  const std::size_t n = group->shards.size();
  const bool consistent =
      status.group_id == bound->group_id && status.workload_id == bound->workload_id &&
      status.workload_id == group->workload_id && status.shard_count == n &&
      bound->shard_count == n && status.shards.size() == n && bound->job_ids.size() == n &&
      status.submitted_shards == n && status.max_attempts == group->max_attempts &&
      status.priority == group->priority && status.target_node_id == group->target_node_id &&
      (status.phase == "running" || status.phase == "completed" || status.phase == "failed");
  if (!consistent) return GroupVerdict::Invalid;

  std::size_t accepted = 0;
  std::size_t terminal = 0;
  bool timed_out = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& shard = status.shards[i];
    if (shard.shard_index != i || shard.job_id == Uuid{} || shard.job_id != bound->job_ids[i]) {
      return GroupVerdict::Invalid;
    }
    if (shard.output_digest && !kelvo_support::is_sha256_digest_text(*shard.output_digest)) {
      return GroupVerdict::Invalid;
    }
    const std::string_view state = shard.state;
    if (state == "queued" || state == "assigned" || state == "running" || state == "uploading" ||
        state == "verifying") {
      continue;
    }
    if (state == "accepted") {
      if (!shard.output_digest) return GroupVerdict::Invalid;
      ++accepted;
      ++terminal;
    } else if (state == "cancelled" || state == "quarantined" || state == "failed_exhausted") {
      ++terminal;
    } else if (state == "timed_out") {
      timed_out = true;
    } else {
      return GroupVerdict::Invalid;
    }
  }
  if (accepted != status.accepted_shards || terminal != status.terminal_shards || terminal > n ||
      accepted > terminal) {
    return GroupVerdict::Invalid;
  }
  if (timed_out) return GroupVerdict::NotYet;
  if (status.phase == "running") return terminal < n ? GroupVerdict::NotYet : GroupVerdict::Invalid;
  if (status.phase == "completed") {
    return accepted == n ? GroupVerdict::Completed : GroupVerdict::Invalid;
  }
  return terminal == n && accepted < n ? GroupVerdict::Failed : GroupVerdict::Invalid;
}

Task<TransportResult<protocol::ConsumePoolResponse>> AgentTransport::pool() {
  return through_hub<protocol::ConsumePoolResponse>(hub_, [](const control::HubAccess& hub) {
    return hub.client().consume_pool(hub.credential());
  });
}

Task<TransportResult<protocol::ConsumeOperationResolveResponse>> AgentTransport::resolve(
    const protocol::ConsumeOperationResolveRequest& request) {
  return through_hub<protocol::ConsumeOperationResolveResponse>(
      hub_, [request](const control::HubAccess& hub) {
        return hub.client().consume_resolve_operation(hub.credential(), request);
      });
}

Task<TransportResult<protocol::ConsumeCancelReceipt>> AgentTransport::cancel_job(
    const Uuid& job_id) {
  return through_hub<protocol::ConsumeCancelReceipt>(hub_, [job_id](const control::HubAccess& hub) {
    return hub.client().consume_cancel_job(hub.credential(), job_id);
  });
}

Task<TransportResult<protocol::ConsumeJobGroupStatusResponse>> AgentTransport::job_group_status(
    const Uuid& group_id) {
  return through_hub<protocol::ConsumeJobGroupStatusResponse>(
      hub_, [group_id](const control::HubAccess& hub) {
        return hub.client().consume_job_group_status(hub.credential(), group_id);
      });
}

Task<TransportResult<protocol::ConsumeCancelReceipt>> AgentTransport::cancel_job_group(
    const Uuid& group_id) {
  return through_hub<protocol::ConsumeCancelReceipt>(
      hub_, [group_id](const control::HubAccess& hub) {
        return hub.client().consume_cancel_job_group(hub.credential(), group_id);
      });
}

// One pass: the journal's state is read afresh before every write, and no lock is held across a
// hub call.
class AppOperationReconciler::Pass {
 public:
  Pass(AppOperationReconciler& owner, control::ControlState& state,
       std::shared_ptr<ops::AppOperations> journal, ReconcileTransport& transport,
       const Uuid& node_id)
      : owner_(owner),
        state_(state),
        journal_(std::move(journal)),
        transport_(transport),
        node_id_(node_id) {}

  Task<void> run() {
    owner_.listed_ = 0;
    owner_.taken_ = 0;
    co_await end_abandoned();
    auto listing = on_journal([journal = journal_] { return journal->reconciliation_ids(); });
    auto listed = co_await std::move(listing);
    if (!listed) co_return;
    // Counts of "not found" answers live only as long as their operation waits.
    std::erase_if(owner_.unresolved_, [&](const auto& entry) {
      return std::ranges::find(*listed, entry.first.first) == listed->end();
    });
    const std::vector<Uuid> batch = take_batch(*listed);
    owner_.listed_ = listed->size();
    owner_.taken_ = batch.size();

    bool needs_hub = false;
    for (const auto& id : batch) {
      enum class Local : std::uint8_t { NotLocal, Kept, Ended };
      auto settling = on_journal([journal = journal_, id] {
        auto cancel = journal->cancellation_work(id);
        // What never reached the hub has nothing to withdraw there.
        if (cancel && !cancel->remote && cancel->submission_attempt == 0) {
          return journal->record_terminal(id, cancel->consume_pool_id,
                                          ops::TerminalOutcome::Cancelled, std::nullopt,
                                          ops::app_operation_now_ms())
                         .has_value()
                     ? Local::Ended
                     : Local::Kept;
        }
        return Local::NotLocal;
      });
      const Local local = co_await std::move(settling);
      if (local == Local::Ended) ++owner_.settled_;
      if (local != Local::NotLocal) continue;
      auto asking = on_journal([journal = journal_, id, node = node_id_] {
        auto work = journal->reconciliation_work(id);
        return work && work->requester_node_id == node && !journal->awaits_caller(id);
      });
      if (co_await std::move(asking)) needs_hub = true;
    }
    if (!needs_hub) co_return;

    auto pool_call = transport_.pool();
    auto pool_bounded = bounded(std::move(pool_call));
    auto pool = co_await std::move(pool_bounded);
    if (!pool || pool->schema_version != protocol::kContractTag || pool->pool_id == Uuid{}) {
      co_return;
    }
    for (const auto& id : batch) co_await reconcile_one(id, pool->pool_id);
  }

 private:
  // The batch from the rotating cursor; the cursor moves before any hub call, so a pass cut
  // short still moves on.
  std::vector<Uuid> take_batch(const std::vector<Uuid>& ids) {
    const std::size_t n = ids.size();
    if (n == 0) {
      owner_.cursor_ = 0;
      return {};
    }
    const std::size_t start = owner_.cursor_ % n;
    const std::size_t take = std::min(n, kBatch);
    std::vector<Uuid> batch;
    batch.reserve(take);
    for (std::size_t i = 0; i < take; ++i) batch.push_back(ids[(start + i) % n]);
    owner_.cursor_ = (start + take) % n;
    return batch;
  }

  // What took nothing at the hub and that nothing in this process will carry on ends here,
  // counted in an event.
  Task<void> end_abandoned() {
    auto ending = on_journal(
        [journal = journal_, &state = state_, now = owner_.wall_(), wait = owner_.caller_wait_] {
          auto ended = journal->end_abandoned(now, wait);
          if (!ended || ended->total() == 0) return std::size_t{0};
          state.emit(kAbandonedEvent, {{"preparing", ended->preparing},
                                       {"prepared", ended->prepared},
                                       {"submitting", ended->submitting}});
          return ended->total();
        });
    owner_.settled_ += co_await std::move(ending);
  }

  template <class F>
  Task<std::invoke_result_t<F&>> on_journal(F work) {
    if (!owner_.blocking_) co_return work();
    auto running =
        kelvo_support::blocking_pool::run(owner_.blocking_->get_executor(), std::move(work));
    co_return co_await std::move(running);
  }

  template <class T>
  Task<TransportResult<T>> bounded(Task<TransportResult<T>> call) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(owner_.call_limit_);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(call) || std::move(expiry));
    if (raced.index() == 1) co_return std::unexpected(TransportFailure::Failed);
    co_return std::get<0>(std::move(raced));
  }

  Task<std::expected<ReconcileWork, ops::JournalError>> reconciliation_work(const Uuid& id) {
    auto reading =
        on_journal([journal = journal_, id] { return journal->reconciliation_work(id); });
    co_return co_await std::move(reading);
  }

  Task<void> record_submitted_terminal(const ReconcileWork& work, const ops::RemoteBinding& binding,
                                       ops::TerminalOutcome outcome) {
    auto settling =
        on_journal([journal = journal_, id = work.operation_id, pool = work.consume_pool_id,
                    attempt = work.submission_attempt, binding, outcome] {
          return journal->record_reconciled_terminal(id, pool, attempt, outcome, binding,
                                                     ops::app_operation_now_ms());
        });
    if (co_await std::move(settling)) ++owner_.settled_;
  }

  Task<void> reconcile_one(const Uuid& id, const Uuid& pool_id) {
    // The hub has nothing of an attempt held for its caller; the journal ends it at its time.
    auto held = on_journal([journal = journal_, id] { return journal->awaits_caller(id); });
    if (co_await std::move(held)) co_return;
    auto work = co_await reconciliation_work(id);
    if (!work || work->requester_node_id != node_id_) co_return;
    if (work->consume_pool_id != pool_id) {
      co_await note_elsewhere(*work);
      co_return;
    }
    const RequestStamp stamp = RequestStamp::from_work(*work);
    protocol::ConsumeOperationResolveRequest request;
    request.operation_kind = resolution::hub_kind(work->kind);
    request.idempotency_key = work->hub_idempotency_key;
    const auto sent = owner_.clock_();
    auto resolve_call = transport_.resolve(request);
    auto resolve_bounded = bounded(std::move(resolve_call));
    auto resolved = co_await std::move(resolve_bounded);

    auto again = co_await reconciliation_work(id);
    if (!again || !stamp.matches(*again, node_id_, pool_id)) co_return;
    auto answer = resolved
                      ? resolution::bind_resolution(again->prepared, *resolved, journal_->rules())
                      : resolution::Resolution{resolution::NotFound{}};
    if (std::holds_alternative<resolution::Refusal>(answer)) co_return;
    if (std::holds_alternative<resolution::NotFound>(answer)) {
      // The hub cannot say what became of it; a known job is withdrawn all the same.
      if (again->cancel_requested && again->remote) {
        co_await cancel_bound(stamp, *again->remote);
      } else if (resolved && !again->remote) {
        co_await note_not_found(*again, sent);
      }
      co_return;
    }
    owner_.unresolved_.erase({id, again->submission_attempt});

    const auto* run = std::get_if<resolution::BoundRun>(&answer);
    const auto* group = std::get_if<resolution::BoundGroup>(&answer);
    const ops::RemoteBinding binding = run != nullptr ? run->binding : group->binding;
    // A binding the journal holds already is not written again.
    if (!again->remote || *again->remote != binding) {
      auto receiving = on_journal([journal = journal_, stamp, binding] {
        ops::Submission key;
        key.operation_id = stamp.operation_id;
        key.consume_pool_id = stamp.consume_pool_id;
        key.submission_attempt = stamp.submission_attempt;
        return journal->record_receipt(key, binding, ops::app_operation_now_ms());
      });
      if (!co_await std::move(receiving)) co_return;
    }

    auto latest = co_await reconciliation_work(id);
    if (!latest || !stamp.matches(*latest, node_id_, pool_id) || !latest->remote ||
        !same_remote(*latest->remote, binding)) {
      co_return;
    }
    if (latest->cancel_requested) {
      const bool already_over =
          run != nullptr ? settled_state(run->job_state) : group->cancel_requested;
      if (already_over) {
        co_await record_submitted_terminal(*latest, binding, ops::TerminalOutcome::Cancelled);
      } else {
        const RequestStamp latest_stamp = RequestStamp::from_work(*latest);
        co_await cancel_bound(latest_stamp, *latest->remote);
      }
      co_return;
    }
    if (run != nullptr) {
      if (auto outcome = run_outcome(run->job_state)) {
        co_await record_submitted_terminal(*latest, binding, *outcome);
      }
      co_return;
    }
    if (group->cancel_requested) {
      co_await record_submitted_terminal(*latest, binding, ops::TerminalOutcome::Cancelled);
      co_return;
    }
    const RequestStamp latest_stamp = RequestStamp::from_work(*latest);
    co_await refresh_group(latest_stamp, binding);
  }

  // The hub answered that it holds nothing under the key of an attempt in doubt. Past the bound
  // the attempt cannot have reached the hub: unless its caller can still post it again, the
  // operation ends and frees its place.
  Task<void> note_not_found(const ReconcileWork& work, std::chrono::steady_clock::time_point sent) {
    if (past_unresolved_bound(work, sent)) co_await give_up(work);
  }

  // An operation of a pool the hub no longer reports cannot be asked after; past the same bound
  // it ends all the same.
  Task<void> note_elsewhere(const ReconcileWork& work) {
    if (past_unresolved_bound(work, owner_.clock_())) co_await give_up(work);
  }

  // Counts one more pass that learnt nothing of the attempt; whether, at `at`, it is past the
  // bound of an attempt the hub never answered for.
  bool past_unresolved_bound(const ReconcileWork& work, std::chrono::steady_clock::time_point at) {
    auto& seen = owner_.unresolved_[{work.operation_id, work.submission_attempt}];
    if (seen.answers++ == 0) seen.first = owner_.clock_();
    const auto& bound = owner_.unresolved_bound_;
    return seen.answers >= bound.answers && at - seen.first >= bound.age(work.kind);
  }

  // Ends an operation given up on as the journal knows it: a run the hub took failed (cancelled
  // when its cancel was owed), an attempt in doubt refused unresolved, unless its caller can
  // still post it again.
  Task<void> give_up(const ReconcileWork& work) {
    auto ending = on_journal([journal = journal_, id = work.operation_id,
                              pool = work.consume_pool_id, attempt = work.submission_attempt,
                              remote = work.remote, cancelled = work.cancel_requested,
                              now = owner_.wall_(), wait = owner_.caller_wait_] {
      if (remote) {
        const auto outcome =
            cancelled ? ops::TerminalOutcome::Cancelled : ops::TerminalOutcome::Failed;
        return journal->record_reconciled_terminal(id, pool, attempt, outcome, *remote, now)
            .has_value();
      }
      if (journal->resumable_by_caller(id, now, wait)) return false;
      return journal->end_unposted_attempt(id, pool, attempt, std::string(kUnresolvedCode), now)
          .has_value();
    });
    if (co_await std::move(ending)) {
      owner_.unresolved_.erase({work.operation_id, work.submission_attempt});
      ++owner_.settled_;
    }
  }

  Task<void> cancel_bound(const RequestStamp& stamp, const ops::RemoteBinding& binding) {
    const Uuid remote_id = ops::primary_remote_id(binding);
    auto call = std::holds_alternative<ops::JobGroupBinding>(binding)
                    ? transport_.cancel_job_group(remote_id)
                    : transport_.cancel_job(remote_id);
    auto cancel_bounded = bounded(std::move(call));
    auto receipt = co_await std::move(cancel_bounded);

    auto reading = on_journal(
        [journal = journal_, id = stamp.operation_id] { return journal->cancellation_work(id); });
    auto cancel = co_await std::move(reading);
    if (!cancel) co_return;
    const bool confirmed = cancel->consume_pool_id == stamp.consume_pool_id &&
                           cancel->submission_attempt == stamp.submission_attempt &&
                           cancel->remote && same_remote(*cancel->remote, binding) && receipt &&
                           receipt->schema_version == protocol::kContractTag &&
                           receipt->status == "cancelled";
    if (!confirmed) co_return;
    auto settling = on_journal([journal = journal_, stamp, binding] {
      return journal->record_reconciled_terminal(
          stamp.operation_id, stamp.consume_pool_id, stamp.submission_attempt,
          ops::TerminalOutcome::Cancelled, binding, ops::app_operation_now_ms());
    });
    if (co_await std::move(settling)) ++owner_.settled_;
  }

  Task<void> refresh_group(const RequestStamp& stamp, const ops::RemoteBinding& binding) {
    auto call = transport_.job_group_status(ops::primary_remote_id(binding));
    auto status_bounded = bounded(std::move(call));
    auto status = co_await std::move(status_bounded);
    auto work = co_await reconciliation_work(stamp.operation_id);
    if (!work || !stamp_equal(RequestStamp::from_work(*work), stamp) || !work->remote ||
        !same_remote(*work->remote, binding) || !status) {
      co_return;
    }
    switch (validate_group_status(work->prepared, binding, *status)) {
      case GroupVerdict::Completed:
        co_await record_submitted_terminal(*work, binding, ops::TerminalOutcome::Completed);
        break;
      case GroupVerdict::Failed:
        co_await record_submitted_terminal(*work, binding, ops::TerminalOutcome::Failed);
        break;
      case GroupVerdict::NotYet:
      case GroupVerdict::Invalid:
        break;
    }
  }

  AppOperationReconciler& owner_;
  control::ControlState& state_;
  std::shared_ptr<ops::AppOperations> journal_;
  ReconcileTransport& transport_;
  Uuid node_id_;
};

Task<void> AppOperationReconciler::tick(consume::ConsumeContext context) {
  settled_ = 0;
  if (!context.state) co_return;
  AgentTransport transport(context.hub);
  co_await tick_with(*context.state, transport);
}

Task<void> AppOperationReconciler::tick_with(control::ControlState& state,
                                             ReconcileTransport& transport) {
  settled_ = 0;
  auto* authority = state.operation_authority();
  if (authority == nullptr) co_return;
  auto journal = authority->operations();
  if (!journal) co_return;
  Pass pass(*this, state, std::move(*journal), transport, state.node_id());
  co_await pass.run();
}

}  // namespace kelvo_agent::app_operation_reconciler
