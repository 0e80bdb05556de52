#pragma once

// The door through which an app's request becomes an app operation: admission (scope, intent,
// pool, reservation), the preparation that stores the bounded request, and the session through
// which its owner submits and re-checks it. Everything durable lives in the journal.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/app_operations/app_operations_owner.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/consume/consume_refusal.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace kelvo_agent::app_operation_session {

using app_operations::AppOperations;
using app_operations::JournalError;
using app_operations::NewReservation;
using app_operations::OperationKind;
using app_operations::OperationView;
using app_operations::PreparedOperation;
using app_operations::Submission;
using consume::ConsumeContext;
using consume::CoreRefusal;
using kelvo_support::Uuid;

using BlockingPool = std::shared_ptr<boost::asio::thread_pool>;

class PreparationCarrier;

// Runs `work` on the pool and resumes on the caller's executor; inline when there is no pool.
boost::asio::awaitable<void> on_blocking(BlockingPool pool, std::function<void()> work);
// As a step of the request `context` serves: its writers wait as long as the request does.
boost::asio::awaitable<void> on_blocking(const ConsumeContext& context, BlockingPool pool,
                                         std::function<void()> work);

// "jobs" for a job group, "llm" for a run or an embedding.
std::string_view kind_scope(OperationKind kind);
// The refusal of a journal refusal kind: its code, no cause.
CoreRefusal journal_refusal(JournalError error);
// The context's open journal, or the refusal of a missing state or a closed journal.
std::expected<std::shared_ptr<AppOperations>, CoreRefusal> open_journal(
    const ConsumeContext& context);

// Whether the app may act for an operation of `kind`: state present, app connections on, and
// the authority admits the token with the kind's scope.
std::expected<void, CoreRefusal> check_app(const ConsumeContext& context,
                                           const std::filesystem::path& policy_path,
                                           const Uuid& token_id, OperationKind kind);

// "sha256:" over the compact, key-sorted text of the intent array; the text is wiped after.
std::expected<std::string, CoreRefusal> intent_sha256(const Uuid& token_id, OperationKind kind,
                                                      const boost::json::value& intent);

// One admitted operation as its owner sees it.
class AppOperationSession {
 public:
  AppOperationSession(std::filesystem::path policy_path, ConsumeContext context, Uuid token_id,
                      Uuid pool_id, Uuid operation_id, OperationKind kind, BlockingPool blocking);

  const std::filesystem::path& policy_path() const { return policy_path_; }
  const ConsumeContext& context() const { return context_; }
  const Uuid& token_id() const { return token_id_; }
  const Uuid& pool_id() const { return pool_id_; }
  const Uuid& operation_id() const { return operation_id_; }
  OperationKind kind() const { return kind_; }
  const BlockingPool& blocking() const { return blocking_; }

  // That the app still holds the operation and that it was not cancelled.
  std::expected<void, CoreRefusal> check() const;
  // The submission to post, none when there is nothing to post now. Writes the journal.
  std::expected<std::optional<Submission>, CoreRefusal> begin_explicit_submit() const;

 private:
  std::filesystem::path policy_path_;
  ConsumeContext context_;
  Uuid token_id_;
  Uuid pool_id_;
  Uuid operation_id_;
  OperationKind kind_;
  BlockingPool blocking_;
  // Shared by the copies of the session a commit hands out: when the last goes while the
  // operation is still "prepared", this request will never submit it.
  std::shared_ptr<const PreparationCarrier> carrier_;

  friend class AppPreparation;
};

// A reserved operation whose bounded request is not stored yet. Dropped uncommitted, it leaves
// the operation for a retry under the same caller key, or cancels it (on the blocking pool).
class AppPreparation {
 public:
  AppPreparation(AppOperationSession session, NewReservation reservation, bool caller_key_given);
  AppPreparation(AppPreparation&& other) noexcept;
  AppPreparation& operator=(AppPreparation&&) = delete;
  AppPreparation(const AppPreparation&) = delete;
  AppPreparation& operator=(const AppPreparation&) = delete;
  ~AppPreparation();

  const AppOperationSession& session() const { return session_; }
  const std::optional<NewReservation>& reservation() const { return reservation_; }
  bool caller_key_given() const { return caller_key_given_; }

  // Stores the request ("prepared", or "cancel-pending" for a revoked owner). Writes the
  // journal, so callers on the io threads run it on the blocking pool.
  std::expected<AppOperationSession, CoreRefusal> commit(PreparedOperation prepared) &&;

 private:
  void release() noexcept;

  AppOperationSession session_;
  std::optional<NewReservation> reservation_;
  bool caller_key_given_ = false;
};

// The operation an identical earlier request created.
struct ExistingOperation {
  AppOperationSession session;
  OperationView view;
};
using ReserveOutcome = std::variant<AppPreparation, ExistingOperation>;

struct ReserveRequest {
  std::filesystem::path policy_path;
  ConsumeContext context;
  Uuid token_id;
  OperationKind kind = OperationKind::JobGroup;
  // Whatever makes two requests the same request; digested, never stored.
  std::shared_ptr<const boost::json::value> intent;
  std::optional<std::string> caller_key;
  std::optional<Uuid> parent_operation_id;
  // Where the journal's commits run; inline when none.
  BlockingPool blocking;
};

// Admits a request: one hub call (the pool view), then the reservation on the blocking pool.
boost::asio::awaitable<std::expected<ReserveOutcome, CoreRefusal>> reserve(ReserveRequest request);

}  // namespace kelvo_agent::app_operation_session
