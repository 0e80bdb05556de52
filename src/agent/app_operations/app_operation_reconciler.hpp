#pragma once

// Settles with the hub what the journal cannot know by itself: submissions whose outcome was
// lost, operations running at the hub, and cancellations still owed to it. A pass handles a small
// rotating batch, bounds every hub call, holds no journal lock across one, and reads an operation
// again before every write so that nothing that changed meanwhile is overwritten. It never posts
// a new request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/app_operations/app_operations_owner.hpp"
#include "agent_core/protocol/consumer_records.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent::control {
class ControlState;
class HubAccessCell;
}  // namespace kelvo_agent::control

namespace kelvo_agent::consume {
struct ConsumeContext;
}  // namespace kelvo_agent::consume

namespace kelvo_agent::app_operation_reconciler {

using app_operations::ReconcileWork;
using kelvo_support::Uuid;
namespace protocol = kelvo_agent_core::protocol;

template <class T>
using Task = boost::asio::awaitable<T>;

// How a hub call failed; a pass treats the three alike.
enum class TransportFailure : std::uint8_t { NotFound, Conflict, Failed };
template <class T>
using TransportResult = std::expected<T, TransportFailure>;

// The hub side of the reconciler.
class ReconcileTransport {
 public:
  virtual ~ReconcileTransport() = default;
  virtual Task<TransportResult<protocol::ConsumePoolResponse>> pool() = 0;
  virtual Task<TransportResult<protocol::ConsumeOperationResolveResponse>> resolve(
      const protocol::ConsumeOperationResolveRequest& request) = 0;
  virtual Task<TransportResult<protocol::ConsumeCancelReceipt>> cancel_job(const Uuid& job_id) = 0;
  virtual Task<TransportResult<protocol::ConsumeJobGroupStatusResponse>> job_group_status(
      const Uuid& group_id) = 0;
  virtual Task<TransportResult<protocol::ConsumeCancelReceipt>> cancel_job_group(
      const Uuid& group_id) = 0;
};

// The daemon's hub client with the credential current at each call; without a hub every call
// fails.
class AgentTransport final : public ReconcileTransport {
 public:
  explicit AgentTransport(std::shared_ptr<control::HubAccessCell> hub) : hub_(std::move(hub)) {}
  Task<TransportResult<protocol::ConsumePoolResponse>> pool() override;
  Task<TransportResult<protocol::ConsumeOperationResolveResponse>> resolve(
      const protocol::ConsumeOperationResolveRequest& request) override;
  Task<TransportResult<protocol::ConsumeCancelReceipt>> cancel_job(const Uuid& job_id) override;
  Task<TransportResult<protocol::ConsumeJobGroupStatusResponse>> job_group_status(
      const Uuid& group_id) override;
  Task<TransportResult<protocol::ConsumeCancelReceipt>> cancel_job_group(
      const Uuid& group_id) override;

 private:
  std::shared_ptr<control::HubAccessCell> hub_;
};

// The identity of one hub request, taken before a hub call and compared after it.
struct RequestStamp {
  std::string hub_idempotency_key;
  std::string effective_request_sha256;
  Uuid operation_id;
  Uuid owner_token_id;
  Uuid requester_node_id;
  Uuid consume_pool_id;
  std::uint64_t submission_attempt = 0;
  app_operations::OperationKind kind = app_operations::OperationKind::JobGroup;

  static RequestStamp from_work(const ReconcileWork& work);
  bool matches(const ReconcileWork& work, const Uuid& node_id, const Uuid& pool_id) const;
};

enum class GroupVerdict : std::uint8_t { Completed, Failed, NotYet, Invalid };

// What a job group's status says of the prepared group that the binding names.
GroupVerdict validate_group_status(const app_operations::PreparedOperation& prepared,
                                   const app_operations::RemoteBinding& binding,
                                   const protocol::ConsumeJobGroupStatusResponse& status);

// When a submission in doubt that the hub keeps resolving as "not found", and that no caller
// can post again, is given up: at the first such answer to a resolve sent at least `age` after the
// first "not found" (and not before `answers` of them). The reconciler first sees an attempt once
// it is begun, so by then every call of the attempt has ended, the pool read and the post each
// within its own time limit; one more post limit lets a request the hub took at the last moment
// be recorded under its key before the answer is believed.
struct UnresolvedBound {
  std::size_t answers = 2;
  std::chrono::steady_clock::duration run_age{};
  std::chrono::steady_clock::duration group_age{};

  // From the hub client's own time limits: 90 s for a run or an embedding, 5 min for a job group,
  // whose registration and long creation post come after the pool read.
  static UnresolvedBound from_call_limits();
  std::chrono::steady_clock::duration age(app_operations::OperationKind kind) const {
    return kind == app_operations::OperationKind::JobGroup ? group_age : run_age;
  }
};
// The code an operation given up that way is refused with.
inline constexpr std::string_view kUnresolvedCode = app_operations::kUnresolvedCode;

// The event that counts the operations a pass ended because nothing would ever submit them.
inline constexpr std::string_view kAbandonedEvent = "app-operations-abandoned";

class AppOperationReconciler {
 public:
  static constexpr std::size_t kBatch = 8;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Milliseconds since the Unix epoch, the journal's own times.
  using WallClock = std::function<std::uint64_t()>;

  // Journal writes run on `blocking` when given, so no fsync holds an I/O thread. What took
  // nothing at the hub waits `caller_wait` for its caller's retry.
  explicit AppOperationReconciler(
      std::shared_ptr<boost::asio::thread_pool> blocking = nullptr,
      std::chrono::milliseconds call_limit = std::chrono::seconds(5),
      UnresolvedBound unresolved = UnresolvedBound::from_call_limits(),
      Clock clock = std::chrono::steady_clock::now,
      std::chrono::milliseconds caller_wait = app_operations::kCallerRetryWait,
      WallClock wall = app_operations::app_operation_now_ms)
      : blocking_(std::move(blocking)),
        call_limit_(call_limit),
        unresolved_bound_(unresolved),
        clock_(std::move(clock)),
        caller_wait_(caller_wait),
        wall_(std::move(wall)) {}

  // One pass over the daemon's hub. Never fails: what it leaves waits for a later pass.
  Task<void> tick(consume::ConsumeContext context);
  Task<void> tick_with(control::ControlState& state, ReconcileTransport& transport);

  std::size_t cursor() const { return cursor_; }
  // The last pass settled operations and left more than it took: the next need not wait for the
  // tick. A pass that settled nothing leaves the rest to the tick, so operations still running
  // at the hub are not asked after again and again.
  bool more_due() const { return settled_ > 0 && listed_ > taken_; }

 private:
  class Pass;

  // The "not found" answers one attempt has had in this process, or the passes that found it
  // in a pool the hub no longer reports.
  struct Unresolved {
    std::size_t answers = 0;
    std::chrono::steady_clock::time_point first;
  };

  std::shared_ptr<boost::asio::thread_pool> blocking_;
  std::chrono::milliseconds call_limit_;
  UnresolvedBound unresolved_bound_;
  Clock clock_;
  std::chrono::milliseconds caller_wait_;
  WallClock wall_;
  std::size_t cursor_ = 0;
  // Of the last pass: the operations listed, those it took and those it ended.
  std::size_t listed_ = 0;
  std::size_t taken_ = 0;
  std::size_t settled_ = 0;
  std::map<std::pair<Uuid, std::uint64_t>, Unresolved> unresolved_;
};

}  // namespace kelvo_agent::app_operation_reconciler
