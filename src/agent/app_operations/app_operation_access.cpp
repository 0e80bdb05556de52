// g++ 12 pairs Asio's frame operator new and delete wrongly in coroutines with early returns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/app_operations/app_operation_access.hpp"

#include <chrono>
#include <mutex>

#include "agent/base/daemon_wait.hpp"
#include "agent/consume/consume_context.hpp"
#include "agent/control/control.hpp"
#include "agent/control/hub_access.hpp"
#include "agent_core/client/client.hpp"
#include "agent_core/protocol/protocol_error.hpp"

namespace kelvo_agent::app_operation_access {

namespace {

namespace asio = boost::asio;
namespace protocol = kelvo_agent_core::protocol;
using app_operation_session::journal_refusal;
using app_operation_session::open_journal;
using app_operations::TerminalOutcome;
using app_operations::TokenStanding;

constexpr std::chrono::seconds kPoolReadLimit{5};

CoreRefusal access_named(std::string_view code) { return CoreRefusal::named(code); }

bool deliverable(const OperationView& view) {
  return (view.phase == "active" && !view.cancel_pending) ||
         (view.phase == "terminal" && view.outcome == TerminalOutcome::Completed);
}

using PoolRead = std::optional<std::expected<protocol::ConsumePoolResponse,
                                             kelvo_agent_core::client::ClientError>>;

asio::awaitable<void> read_pool(const control::HubAccess& access, PoolRead& into) {
  auto call = access.client().consume_pool(access.credential());
  into = co_await std::move(call);
}

asio::awaitable<void> read_pool_within(const control::HubAccess& access, PoolRead& into,
                                       bool& in_time) {
  in_time = co_await kelvo_agent::within(read_pool(access, into), kPoolReadLimit);
}

}  // namespace

AppOperationAccess::AppOperationAccess(std::filesystem::path policy_path, ConsumeContext context,
                                       Uuid token_id, Uuid pool_id, Uuid operation_id,
                                       Uuid remote_id, OperationKind kind)
    : policy_path_(std::move(policy_path)),
      context_(std::move(context)),
      token_id_(token_id),
      pool_id_(pool_id),
      operation_id_(operation_id),
      remote_id_(remote_id),
      kind_(kind) {}

asio::awaitable<std::expected<AppOperationAccess, CoreRefusal>> AppOperationAccess::bind(
    std::filesystem::path policy_path, ConsumeContext context, Uuid token_id, Uuid remote_id,
    std::optional<std::pair<Uuid, Uuid>> expected, OperationKind kind) {
  using Bound = std::expected<AppOperationAccess, CoreRefusal>;
  if (token_id == Uuid() || remote_id == Uuid()) {
    co_return Bound(std::unexpect, access_named("app_operation_unknown"));
  }
  if (auto ok = app_operation_session::check_app(context, policy_path, token_id, kind); !ok) {
    co_return Bound(std::unexpect, std::move(ok.error()));
  }
  auto journal = open_journal(context);
  if (!journal) co_return Bound(std::unexpect, std::move(journal.error()));
  auto located = (*journal)->owner_remote_locator(token_id, kind, remote_id);
  if (!located) co_return Bound(std::unexpect, journal_refusal(located.error()));
  if (expected && *expected != *located) {
    co_return Bound(std::unexpect, access_named("app_operation_unknown"));
  }
  const auto access = control::current_access(context.hub);
  if (!access) co_return Bound(std::unexpect, access_named("consume_unavailable"));
  PoolRead pool;
  bool in_time = false;
  // At a door the drain ends the read where it waits.
  auto read = consume::read_unless_drained(context, read_pool_within(*access, pool, in_time),
                                           consume::DrainedRead::LookAgain);
  if (auto drained = co_await std::move(read)) co_return Bound(std::unexpect, std::move(*drained));
  if (!in_time || !pool) co_return Bound(std::unexpect, access_named("consume_hub_unreachable"));
  if (!*pool) co_return Bound(std::unexpect, CoreRefusal::from(std::move(pool->error())));
  if ((*pool)->schema_version != protocol::kContractTag || (*pool)->pool_id == Uuid() ||
      (*pool)->pool_id != located->second) {
    co_return Bound(std::unexpect, access_named("app_operation_pool_changed"));
  }
  AppOperationAccess handle(std::move(policy_path), std::move(context), token_id, located->second,
                            located->first, remote_id, kind);
  if (auto status = handle.check_status(); !status) {
    co_return Bound(std::unexpect, std::move(status.error()));
  }
  co_return Bound(std::move(handle));
}

asio::awaitable<std::expected<AppOperationAccess, CoreRefusal>> AppOperationAccess::bind_remote(
    std::filesystem::path policy_path, ConsumeContext context, Uuid token_id, Uuid remote_id,
    OperationKind kind) {
  return bind(std::move(policy_path), std::move(context), token_id, remote_id, std::nullopt, kind);
}

asio::awaitable<std::expected<AppOperationAccess, CoreRefusal>> AppOperationAccess::from_operation(
    std::filesystem::path policy_path, ConsumeContext context, Uuid token_id, Uuid remote_id,
    Uuid operation_id, Uuid pool_id, OperationKind kind) {
  return bind(std::move(policy_path), std::move(context), token_id, remote_id,
              std::pair{operation_id, pool_id}, kind);
}

std::expected<void, CoreRefusal> AppOperationAccess::check_app() const {
  return app_operation_session::check_app(context_, policy_path_, token_id_, kind_);
}

std::expected<OperationView, CoreRefusal> AppOperationAccess::check_status() const {
  if (auto ok = check_app(); !ok) return std::unexpected(std::move(ok.error()));
  auto journal = open_journal(context_);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto located = (*journal)->owner_remote_locator(token_id_, kind_, remote_id_);
  if (!located) return std::unexpected(journal_refusal(located.error()));
  if (located->first != operation_id_ || located->second != pool_id_) {
    return std::unexpected(access_named("app_operation_unknown"));
  }
  auto standing = (*journal)->operation_authority(operation_id_, pool_id_);
  if (!standing) return std::unexpected(journal_refusal(standing.error()));
  if (*standing == TokenStanding::Revoked) {
    return std::unexpected(access_named("app_operation_cancelled"));
  }
  if (*standing == TokenStanding::JournalFailed) {
    return std::unexpected(access_named("app_operation_journal_unavailable"));
  }
  auto view = (*journal)->owner_operation_view(token_id_, pool_id_, operation_id_);
  if (!view) return std::unexpected(journal_refusal(view.error()));
  if (view->kind != kind_ || view->remote_id != remote_id_) {
    return std::unexpected(access_named("app_operation_unknown"));
  }
  if (auto ok = check_app(); !ok) return std::unexpected(std::move(ok.error()));
  return *view;
}

std::expected<OperationView, CoreRefusal> AppOperationAccess::check_output_once() const {
  auto view = check_status();
  if (!view) return view;
  if (!deliverable(*view)) return std::unexpected(access_named("app_operation_output_unavailable"));
  return view;
}

std::expected<OperationView, CoreRefusal> AppOperationAccess::check_output() const {
  if (auto first = check_output_once(); !first) return first;
  return check_output_once();
}

std::expected<OperationView, CoreRefusal> AppOperationAccess::prepare_output() const {
  if (!context_.state) return std::unexpected(access_named("consume_unavailable"));
  auto& state = *context_.state;
  const auto gate = state.app_gate().enter();
  if (!gate) return std::unexpected(access_named("app_state_unavailable"));
  auto first = check_output();
  if (!first) {
    state.forget_sealed_run(remote_id_);
    return first;
  }
  auto journal = open_journal(context_);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto recovery = (*journal)->owner_active_output_recovery(token_id_, pool_id_, kind_, remote_id_);
  if (!recovery) return std::unexpected(journal_refusal(recovery.error()));
  if (*recovery) {
    if (auto restored = (*recovery)->restore(state, remote_id_); !restored) {
      return std::unexpected(std::move(restored.error()));
    }
  }
  auto second = check_output();
  if (!second && *recovery) state.forget_sealed_run(remote_id_);
  return second;
}

std::expected<RemoteBinding, CoreRefusal> AppOperationAccess::exact_remote_binding() const {
  auto journal = open_journal(context_);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto binding = (*journal)->owner_remote_binding(token_id_, pool_id_, operation_id_);
  if (!binding) return std::unexpected(journal_refusal(binding.error()));
  if (!*binding) return std::unexpected(access_named("app_operation_unknown"));
  return std::move(**binding);
}

std::expected<std::string, CoreRefusal> AppOperationAccess::model_digest() const {
  if (auto status = check_status(); !status) return std::unexpected(std::move(status.error()));
  auto binding = exact_remote_binding();
  if (!binding) return std::unexpected(std::move(binding.error()));
  std::string digest;
  if (const auto* run = std::get_if<app_operations::LlmRunBinding>(&*binding)) {
    if (run->job_id != remote_id_) return std::unexpected(access_named("app_operation_unknown"));
    digest = run->model_digest;
  } else if (const auto* embed = std::get_if<app_operations::EmbeddingBinding>(&*binding)) {
    if (embed->job_id != remote_id_) return std::unexpected(access_named("app_operation_unknown"));
    digest = embed->model_digest;
  } else {
    return std::unexpected(access_named("app_operation_unknown"));
  }
  if (auto status = check_status(); !status) return std::unexpected(std::move(status.error()));
  return digest;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, CoreRefusal>
AppOperationAccess::embedding_shape() const {
  if (auto status = check_status(); !status) return std::unexpected(std::move(status.error()));
  auto binding = exact_remote_binding();
  if (!binding) return std::unexpected(std::move(binding.error()));
  const auto* embed = std::get_if<app_operations::EmbeddingBinding>(&*binding);
  if (embed == nullptr || embed->job_id != remote_id_) {
    return std::unexpected(access_named("app_operation_unknown"));
  }
  const std::pair shape{embed->dimensions, embed->input_count};
  if (auto status = check_status(); !status) return std::unexpected(std::move(status.error()));
  return shape;
}

}  // namespace kelvo_agent::app_operation_access
